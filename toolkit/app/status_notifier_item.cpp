/*
 * Publishes the program's icon as a status-notifier item by answering the D-Bus messages of one
 * virtual object by hand. publish exports the object and takes a per-process bus name;
 * registerWithWatcher then hands that name to the watcher. setIcon and setToolTip keep the state
 * that property reads return, and each emits its change signal only when the value changed.
 * handleMessage serves Properties Get and GetAll from property, and turns Activate,
 * SecondaryActivate and ContextMenu into a later call of the activate callback.
 */
#include "app/status_notifier_item.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QImage>
#include <QTimer>
#include <QtEndian>

namespace qz::toolkit {
namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The names GetAll reports. property answers each of them, with an empty string for those the item
// does not fill, and any other name reads as invalid.
const char* const kPropertyNames[] = {
    "Category",          "Id",           "Title",           "Status",          "WindowId",
    "IconThemePath",     "IconName",     "IconPixmap",      "OverlayIconName", "OverlayIconPixmap",
    "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};

}  // namespace

SniPixmaps sniPixmaps(const QIcon& icon) {
  SniPixmaps out;
  // A size the icon cannot render is skipped, so the list may be shorter than four or empty.
  for (int size : {16, 22, 32, 48}) {
    QImage image = icon.pixmap(size, size).toImage();
    if (image.isNull()) continue;
    // Scaling keeps the aspect ratio inside size × size, so a wide picture can come out 16 × 8;
    // width and height are therefore read back from the image.
    image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_ARGB32);
    SniPixmap p;
    p.width = image.width();
    p.height = image.height();
    p.argb.resize(qsizetype(p.width) * p.height * 4);
    auto* dst = reinterpret_cast<quint32*>(p.argb.data());
    for (int y = 0; y < image.height(); ++y) {
      const auto* src = reinterpret_cast<const quint32*>(image.constScanLine(y));
      // Format_ARGB32 stores each pixel as a native 32-bit word; converting to big-endian puts the
      // bytes in A, R, G, B order on any machine.
      for (int x = 0; x < image.width(); ++x) *dst++ = qToBigEndian(src[x]);
    }
    out.append(p);
  }
  return out;
}

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, QString menuPath, std::function<void(bool)> activate)
    : bus_(std::move(bus)), menuPath_(std::move(menuPath)), activate_(std::move(activate)) {
  registerSniTypes();
  // The process id makes the bus name differ between running copies of the program.
  service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(getpid());
}

StatusNotifierItem::~StatusNotifierItem() {
  // Nothing was exported if publish never succeeded, so there is nothing to undo.
  if (!published_) return;
  bus_.unregisterService(service_);
  bus_.unregisterObject(QLatin1String(kPath));
}

bool StatusNotifierItem::publish() {
  if (published_) return true;
  // SingleNode: the object answers only at kPath itself, not at paths below it.
  if (!bus_.isConnected() || !bus_.registerVirtualObject(QLatin1String(kPath), this, QDBusConnection::SingleNode))
    return false;
  if (!bus_.registerService(service_)) {
    // The object is taken back so that a later publish starts again from nothing.
    bus_.unregisterObject(QLatin1String(kPath));
    return false;
  }
  published_ = true;
  return true;
}

void StatusNotifierItem::registerWithWatcher() {
  if (!published_) return;
  QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kWatcherService), QLatin1String(kWatcherPath),
                                                  QLatin1String(kWatcherService),
                                                  QStringLiteral("RegisterStatusNotifierItem"));
  m << service_;
  // The reply is not waited for; if no watcher answers, the item stays unseen until
  // registerWithWatcher is called again.
  bus_.asyncCall(m);
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
  SniPixmaps p = sniPixmaps(icon);
  // Compares the pixel bytes size by size, so setting the same picture again sends no NewIcon and
  // panels do not reload it.
  bool same = p.size() == pixmaps_.size();
  for (qsizetype i = 0; same && i < p.size(); ++i) same = p[i].argb == pixmaps_[i].argb;
  if (same) return;
  pixmaps_ = p;
  signal("NewIcon");
}

void StatusNotifierItem::setToolTip(const QString& tip) {
  if (tip == tip_) return;
  tip_ = tip;
  signal("NewToolTip");
}

// The signals carry no arguments; a panel learns the new value by reading the property again
// through Get.
void StatusNotifierItem::signal(const char* name) {
  if (published_)
    bus_.send(QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), QLatin1String(name)));
}

QVariant StatusNotifierItem::property(const QString& n) const {
  if (n == QLatin1String("Category")) return QStringLiteral("Hardware");
  if (n == QLatin1String("Id") || n == QLatin1String("Title")) return QStringLiteral("QZToolKit");
  if (n == QLatin1String("Status")) return QStringLiteral("Active");
  if (n == QLatin1String("WindowId")) return 0;
  if (n == QLatin1String("IconPixmap")) return QVariant::fromValue(pixmaps_);
  if (n == QLatin1String("OverlayIconPixmap") || n == QLatin1String("AttentionIconPixmap"))
    return QVariant::fromValue(SniPixmaps{});
  // The tip goes out as the tool tip's title, with no icon name, no pictures and no text.
  if (n == QLatin1String("ToolTip")) return QVariant::fromValue(SniToolTip{QString(), {}, tip_, QString()});
  // A click opens the menu, as it does on the icon in the X11 tray.
  if (n == QLatin1String("ItemIsMenu")) return true;
  if (n == QLatin1String("Menu")) return QVariant::fromValue(QDBusObjectPath(menuPath_));
  // The remaining known names read as an empty string, so GetAll never holds an invalid variant.
  for (const char* s : kPropertyNames)
    if (n == QLatin1String(s)) return QString();
  return {};
}

QString StatusNotifierItem::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"org.kde.StatusNotifierItem\">"
      "<property name=\"Category\" type=\"s\" access=\"read\"/>"
      "<property name=\"Id\" type=\"s\" access=\"read\"/>"
      "<property name=\"Title\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
      "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
      "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
      "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
      "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
      "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
      "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
      "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
      "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
      "<signal name=\"NewTitle\"/><signal name=\"NewIcon\"/><signal name=\"NewAttentionIcon\"/>"
      "<signal name=\"NewOverlayIcon\"/><signal name=\"NewToolTip\"/>"
      "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
      "</interface>");
}

bool StatusNotifierItem::handleMessage(const QDBusMessage& m, const QDBusConnection& connection) {
  const QString member = m.member();
  const QVariantList a = m.arguments();
  if (m.interface() == QLatin1String(kPropertiesInterface)) {
    if (member == QLatin1String("Get") && a.size() == 2) {
      QVariant v = property(a[1].toString());
      // property returns an invalid variant only for a name it does not know.
      if (!v.isValid()) {
        connection.send(m.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("no such property")));
        return true;
      }
      // Get must reply with a variant, so the value is wrapped in QDBusVariant rather than sent
      // bare with its own signature.
      connection.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
      return true;
    }
    if (member == QLatin1String("GetAll")) {
      QVariantMap all;
      for (const char* n : kPropertyNames) all.insert(QLatin1String(n), property(QLatin1String(n)));
      connection.send(m.createReply(QVariant(all)));
      return true;
    }
    // Set and every other Properties member are left unhandled, so every property is read-only.
    return false;
  }
  // A call with no interface is taken as meant for this item.
  if (!m.interface().isEmpty() && m.interface() != QLatin1String(kInterface)) return false;
  const bool click = member == QLatin1String("Activate") || member == QLatin1String("SecondaryActivate");
  const bool context = member == QLatin1String("ContextMenu");
  if (click || context || member == QLatin1String("Scroll") ||
      member == QLatin1String("ProvideXdgActivationToken")) {
    // Scroll and ProvideXdgActivationToken get an empty reply and cause nothing else.
    connection.send(m.createReply());
    // The menu runs its own event loop: not inside the bus call.
    if ((click || context) && activate_) QTimer::singleShot(0, [fn = activate_, context] { fn(context); });
    return true;
  }
  return false;
}

}  // namespace qz::toolkit
