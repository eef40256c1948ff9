/*
 * Shows the balloon as one frameless tool-tip window that is refilled for each message.
 * showMessage sets the picture, title and text, fits the text width to the screen, places the
 * window by the icon and starts a 10-second timer. When the timer runs out, expire hides the
 * window unless the pointer is over it; a click hides it at once.
 */
#include "app/tray_balloon.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>

namespace qz::toolkit {
namespace {
constexpr int kShownMs = 10000;
constexpr int kIconSize = 18;
}  // namespace

TrayBalloon::TrayBalloon() : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
  setObjectName(QStringLiteral("TrayBalloon"));
  // Showing the balloon takes no focus from the window the user is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0xff, 0xff, 0xe1));
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);
  picture_ = new QLabel(this);
  picture_->setFixedSize(kIconSize + 4, kIconSize + 4);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  // Plain text: a message containing < or & is shown as written, not read as markup.
  title_->setTextFormat(Qt::PlainText);
  text_ = new QLabel(this);
  text_->setTextFormat(Qt::PlainText);
  text_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  text_->setWordWrap(true);
  auto* layout = new QGridLayout(this);
  layout->addWidget(picture_, 0, 0);
  layout->addWidget(title_, 0, 1);
  layout->addWidget(text_, 1, 0, 1, 2);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setContentsMargins(8, 6, 8, 8);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { expire(); });
}

void TrayBalloon::showMessage(const QString& title, const QString& text, const QIcon& icon, const QRect& anchor) {
  if (title.isEmpty() && text.isEmpty()) {
    timer_.stop();
    hide();
    return;
  }
  // The picture is drawn again only for another icon.
  if (icon.cacheKey() != iconKey_) {
    iconKey_ = icon.cacheKey();
    picture_->setPixmap(icon.pixmap(kIconSize, kIconSize));
  }
  picture_->setVisible(!icon.isNull());
  title_->setText(title);
  text_->setText(text);
  // A long text wraps at a third of the screen's width, as balloons do.
  const QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  // A screen 1920 pixels wide gives a limit of 640; with no screen at all the limit is 400.
  const int limit = screen ? screen->availableGeometry().width() / 3 : 400;
  // The natural width is the wider of two: the text on one line, or the title beside the picture
  // plus a gap.
  const int natural = qMax(text_->fontMetrics().horizontalAdvance(text),
                           title_->fontMetrics().horizontalAdvance(title) + kIconSize + 10);
  // A fixed width makes the word wrap break here, so a text wider than the limit wraps onto more
  // lines.
  text_->setFixedWidth(qMin(limit, natural + 2));
  // The layout is recomputed before adjustSize, so the window takes the size of the new text
  // rather than the old one.
  if (layout()) layout()->activate();
  adjustSize();
  place(anchor);
  show();
  raise();
  update();
  timer_.start(kShownMs);
}

void TrayBalloon::place(const QRect& anchor) {
  const QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  const QSize size = sizeHint();
  // Without the icon's place: the lower right corner, where most trays are.
  const QRect at = anchor.isValid() && !anchor.isEmpty() ? anchor : QRect(avail.bottomRight(), QSize(1, 1));
  // The balloon's right edge ends 24 pixels right of the icon's centre, so the balloon hangs to
  // the left of the icon.
  int x = at.center().x() - size.width() + 24;
  // Below the icon when the icon is in the upper half of the screen, above it otherwise.
  int y = at.center().y() < avail.center().y() ? at.bottom() + 4 : at.top() - size.height() - 4;
  // Clamped to 2 pixels inside the available area. qMax keeps the upper bound from falling below
  // the lower one, so a balloon wider than the screen sticks to the left edge.
  x = qBound(avail.left() + 2, x, qMax(avail.left() + 2, avail.right() - size.width() - 2));
  y = qBound(avail.top() + 2, y, qMax(avail.top() + 2, avail.bottom() - size.height() - 2));
  move(x, y);
}

void TrayBalloon::expire() {
  // Not while the pointer rests on it: the reader is still reading.
  if (underMouse()) {
    // Checked again every second until the pointer leaves.
    timer_.start(1000);
    return;
  }
  hide();
}

void TrayBalloon::mousePressEvent(QMouseEvent*) {
  timer_.stop();
  hide();
}

void TrayBalloon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.setPen(palette().color(QPalette::Window).darker(160));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace qz::toolkit
