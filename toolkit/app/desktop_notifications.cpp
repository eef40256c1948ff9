/*
 * Shows balloons as desktop notifications through asynchronous session-bus calls. shownId_ holds
 * the server's id of the notification shown, busy_ marks a call in flight, and waiting_ holds at
 * most one later request, which the finished handler of each call sends. Several requests made
 * during one call therefore end in only the newest being sent.
 */
#include "app/desktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace qz::toolkit {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

QDBusMessage notifyMessage(uint replaces, const QString& title, const QString& text) {
  QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                  QLatin1String(kInterface), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("QZToolKit"));
  // Notify arguments: application name, id replaced (0 for a new one), no icon, summary, body, no
  // actions, hints, and -1 for the server's default timeout.
  m << QStringLiteral("QZToolKit") << replaces << QString() << title << text << QStringList{} << hints << -1;
  return m;
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  bus_.connect(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
               QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

bool DesktopNotifications::serverPresent() const {
  QDBusConnectionInterface* i = bus_.interface();
  return i && i->isServiceRegistered(QLatin1String(kService)).value();
}

void DesktopNotifications::show(const QString& title, const QString& text) {
  if (busy_) {
    // A request already waiting is overwritten: only the newest is kept.
    waiting_ = Request{title, text};
    return;
  }
  send(Request{title, text});
}

void DesktopNotifications::send(const Request& r) {
  QDBusMessage m;
  if (r.text.isEmpty()) {
    // With nothing shown there is nothing to close, and busy_ stays as it is.
    if (shownId_ == 0) return;
    m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath), QLatin1String(kInterface),
                                       QStringLiteral("CloseNotification"));
    m << shownId_;
    // Cleared at once, so a show after this close creates a new notification.
    shownId_ = 0;
  } else {
    m = notifyMessage(shownId_, r.title, r.text);
  }
  QDBusPendingCall call = bus_.asyncCall(m);
  busy_ = true;
  const bool closing = r.text.isEmpty();
  auto* w = new QDBusPendingCallWatcher(call, this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, closing](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (!closing) {
      QDBusPendingReply<uint> reply = *w;
      // An error or invalid reply leaves 0, so the next balloon is created anew rather than
      // replacing.
      shownId_ = reply.isValid() ? reply.value() : 0;
    }
    busy_ = false;
    if (waiting_) {
      Request next = *waiting_;
      waiting_.reset();
      // The queued request goes out only now, with the id just received.
      send(next);
    }
  });
}

void DesktopNotifications::closeNow() {
  waiting_.reset();
  if (shownId_ == 0) return;
  QDBusMessage m = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                  QLatin1String(kInterface), QStringLiteral("CloseNotification"));
  m << shownId_;
  shownId_ = 0;
  // Waits at most 1000 ms for the server.
  bus_.call(m, QDBus::Block, 1000);
}

void DesktopNotifications::notice(const QString& title, const QString& text) {
  // Replaces id 0 and ignores the reply, so shownId_ is left alone.
  bus_.asyncCall(notifyMessage(0, title, text));
}

void DesktopNotifications::onClosed(uint id, uint) {
  // Expired or dismissed: the next balloon is a new notification.
  if (id == shownId_ && !busy_) shownId_ = 0;
}

}  // namespace qz::toolkit
