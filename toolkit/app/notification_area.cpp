/*
 * Decides how the program's icon reaches the desktop: a status-notifier item when the watcher
 * reports a registered host, otherwise a Qt tray icon when the handler reports an X11 tray
 * manager, otherwise none, with balloons sent as desktop notifications. choose() picks the road
 * from hostPresent_ and that check; apply() puts icon_, tip_ and an optional balloon on it.
 * Watcher owner changes and host signals update hostPresent_ and run choose() again. Nothing is
 * chosen before show() sets shown_, and hide() takes everything down and drops the item.
 */
#include "app/notification_area.h"

#include <cstdio>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/desktop_notifications.h"
#include "app/status_notifier_item.h"
#include "app/tray_balloon.h"
#include "core/toolkit_core.h"
#include "core/texts.h"

namespace qz::toolkit {
namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

QDBusMessage hostQuery() {
  QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kWatcherService), QLatin1String(kWatcherPath),
                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  m << QLatin1String(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
  return m;
}

// An error reply, a timeout or a missing argument all count as no host.
bool hostFromReply(const QDBusMessage& r) {
  return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() &&
         r.arguments().first().value<QDBusVariant>().variant().toBool();
}

}  // namespace

NotificationArea::NotificationArea(Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  notifications_ = std::make_unique<DesktopNotifications>(bus);
  menu_ = std::make_unique<DBusMenuExporter>(
      bus, DBusMenuExporter::Handlers{handlers_.menu, [this](int id) {
                                        if (handlers_.command) handlers_.command(id);
                                      }});
  // A context click maps to a right button release, any other click to a left one.
  item_ = std::make_unique<StatusNotifierItem>(bus, QLatin1String(DBusMenuExporter::kPath), [this](bool context) {
    if (handlers_.click) handlers_.click(context ? kRightButtonUp : kLeftButtonUp);
  });
  // Without a session bus nothing is published or watched; hostPresent_ stays false, so choose()
  // can pick only XEmbed or None.
  if (!bus.isConnected()) return;
  // The menu is published before any item registers, so the path the item names is already served.
  menu_->publish();
  watcher_ = new QDBusServiceWatcher(QLatin1String(kWatcherService), bus,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &NotificationArea::onWatcherOwner);
  bus.connect(QLatin1String(kWatcherService), QLatin1String(kWatcherPath), QLatin1String(kWatcherService),
              QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(onHostRegistered()));
  bus.connect(QLatin1String(kWatcherService), QLatin1String(kWatcherPath), QLatin1String(kWatcherService),
              QStringLiteral("StatusNotifierHostUnregistered"), this, SLOT(onHostUnregistered()));
  // The first road is chosen before the icon is shown, so a desktop with a host never sees
  // the icon in its XEmbed tray first. A watcher that does not answer in 2 s counts as none.
  if (bus.interface() && bus.interface()->isServiceRegistered(QLatin1String(kWatcherService)).value())
    hostPresent_ = hostFromReply(bus.call(hostQuery(), QDBus::Block, 2000));
}

NotificationArea::~NotificationArea() = default;

void NotificationArea::askHost() {
  // Asynchronous with a 5 s timeout, unlike the blocking query in the constructor.
  auto* w = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(hostQuery(), 5000), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    hostPresent_ = hostFromReply(w->reply());
    // A watcher that came back keeps no items of its predecessor.
    if (road_ == Road::StatusNotifier && hostPresent_) item_->registerWithWatcher();
    choose();
  });
}

void NotificationArea::onWatcherOwner(const QString&, const QString&, const QString& newOwner) {
  // An empty new owner means the watcher left the bus.
  if (newOwner.isEmpty()) {
    hostPresent_ = false;
    choose();
  } else {
    askHost();
  }
}

void NotificationArea::onHostRegistered() {
  hostPresent_ = true;
  choose();
}

// Another host may still be registered, so ask instead of assuming none.
void NotificationArea::onHostUnregistered() { askHost(); }

void NotificationArea::choose() {
  // Before the first show() and after hide() no road is chosen.
  if (!shown_) return;
  const bool xembed = handlers_.trayManagerPresent && handlers_.trayManagerPresent();
  // A host beats the tray manager: with both present the road is StatusNotifier. item_ is null
  // after hide(), which excludes that road.
  const Road want = hostPresent_ && item_ ? Road::StatusNotifier : xembed ? Road::XEmbed : Road::None;
  // Staying on None passes once, so the missing tray is announced; after that it returns early.
  if (want == road_ && (road_ != Road::None || noTrayAnnounced_)) return;
  // Leaving XEmbed clears its balloon and hides the icon; the tray object is kept for a later
  // return.
  if (road_ == Road::XEmbed && tray_) {
    trayBalloon(QString(), QString());
    tray_->hide();
  }
  road_ = want;
  if (want == Road::StatusNotifier) {
    // Registers with the watcher only if publishing succeeded.
    if (item_->publish()) item_->registerWithWatcher();
  } else if (want == Road::XEmbed) {
    if (!tray_) {
      // Created only while no status-notifier host is there: Qt decides once, at the first
      // tray icon, whether its icons go over the bus.
      tray_ = new QSystemTrayIcon(this);
      connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        const uint32_t message = r == QSystemTrayIcon::Trigger   ? kLeftButtonUp
                                 : r == QSystemTrayIcon::Context ? kRightButtonUp
                                                                 : kMouseMove;  // only brings the window forward
        // Out of the icon's own event handling: "&Exit" deletes the icon's window.
        QTimer::singleShot(0, this, [this, message] {
          if (handlers_.click) handlers_.click(message);
        });
      });
    }
  } else {
    announceNoTray();
  }
  // Puts the current icon and tip on the new road, without a balloon.
  apply(false, QString());
}

const QIcon& NotificationArea::balloonIcon() {
  // Looked up once: a balloon given only its kind looks the picture up in the icon theme
  // again, and caches it again, every time.
  if (balloonIcon_.isNull()) balloonIcon_ = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
  return balloonIcon_;
}

void NotificationArea::trayBalloon(const QString& title, const QString& text) {
  if (text.isEmpty()) {
    // An empty text hides a balloon that exists; none is created just to be hidden.
    if (balloon_) balloon_->showMessage(QString(), QString(), QIcon(), QRect());
    return;
  }
  if (!balloon_) balloon_ = std::make_unique<TrayBalloon>();
  // Placed by the tray icon's geometry when there is one, else given an empty rect.
  balloon_->showMessage(title, text, balloonIcon(), tray_ ? tray_->geometry() : QRect());
}

void NotificationArea::announceNoTray() {
  // Announced at most once per object.
  if (noTrayAnnounced_) return;
  noTrayAnnounced_ = true;
  fprintf(stderr,
          "QZToolKit: this session has no notification area (no status-notifier host on the session bus, "
          "no X11 system tray). The program keeps watching the controller and shows its icon when one "
          "appears; until then its balloons come as desktop notifications. \"QZToolKit --reset\" and "
          "\"QZToolKit --log\" run its commands.\n");
  notifications_->notice(QLatin1String(text::kInfoTitle),
                         QStringLiteral("Tarvanel Tool Kit is running without an icon: this session has no "
                                        "notification area. Use \"QZToolKit --reset\" and \"QZToolKit --log\" "
                                        "for its commands."));
}

// withBalloon false serves road changes; with it true an empty balloon text closes the shown
// balloon on every road.
void NotificationArea::apply(bool withBalloon, const QString& balloon) {
  const QString title = QLatin1String(text::kInfoTitle);
  switch (road_) {
    case Road::StatusNotifier:
      item_->setIcon(icon_);
      item_->setToolTip(tip_);
      if (withBalloon) notifications_->show(title, balloon);
      break;
    case Road::XEmbed:
      tray_->setIcon(icon_);
      tray_->setToolTip(tip_);
      if (!tray_->isVisible()) tray_->show();
      if (withBalloon) trayBalloon(title, balloon);
      break;
    case Road::None:
      if (withBalloon) notifications_->show(title, balloon);
      break;
  }
}

// choose() runs first so the balloon goes to the road just picked; choose() itself applies the
// icon without a balloon.
void NotificationArea::show(const QIcon& icon, const QString& tip, const QString& balloon) {
  icon_ = icon;
  tip_ = tip;
  shown_ = true;
  choose();
  apply(true, balloon);
}

// Only the balloon, not the icon; unless on XEmbed with a tray icon, it goes out as a desktop
// notification.
void NotificationArea::balloon(const QString& text) {
  if (road_ == Road::XEmbed && tray_)
    trayBalloon(QLatin1String(text::kInfoTitle), text);
  else
    notifications_->show(QLatin1String(text::kInfoTitle), text);
}

void NotificationArea::hide() {
  shown_ = false;
  trayBalloon(QString(), QString());
  if (tray_) tray_->hide();
  // Blocks up to 1 s so the notification is gone before returning.
  notifications_->closeNow();
  item_.reset();  // gives up the item's name: the panel drops it
  // noTrayAnnounced_ is kept, so a later None road is not announced again.
  road_ = Road::None;
}

// Reads the entries again and signals the panel if they changed.
void NotificationArea::menuChanged() { menu_->refresh(); }

}  // namespace qz::toolkit
