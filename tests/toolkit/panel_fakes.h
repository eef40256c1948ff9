// The desktop's side of the status-notifier road, small and in process: a
// StatusNotifierWatcher with its host and a notification server, served on a private session
// bus with QtDBus. They record what the program asked for; the test reads the program's
// item and menu back over the same connection. Calls arrive while the test spins the Qt event
// loop (spin()).
#pragma once
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/sni_types.h"

namespace qz::toolkit::testing {

// Runs the event loop until cond holds or ms pass.
inline bool spin(int ms, const std::function<bool()>& cond) {
  // Each pass handles pending events for up to 20 ms, checks cond, then sleeps 10 ms; the do-while
  // makes at least one pass even when ms is 0, and the final check after the deadline catches a
  // condition met during the last sleep.
  QElapsedTimer t;
  t.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (cond()) return true;
    QThread::msleep(10);
  } while (t.elapsed() < ms);
  return cond();
}

// Creates the process's one QCoreApplication on first use, or reuses one that already exists; argc
// and argv are static because Qt keeps referring to them for the application's lifetime.
inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "toolkit_panel_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

// Answers a panel's watcher calls on a virtual object: item and host registration and
// Properties.Get, while recording every registered item.
class FakeWatcher : public QDBusVirtualObject {
 public:
  static constexpr char kService[] = "org.kde.StatusNotifierWatcher";
  static constexpr char kPath[] = "/StatusNotifierWatcher";

  explicit FakeWatcher(QDBusConnection bus, bool withHost = true) : bus_(std::move(bus)), host_(withHost) {}
  ~FakeWatcher() override { stop(); }

  // The object path is registered before the service name, and && leaves the name unclaimed if the
  // path fails; running_ is true only when both succeed.
  bool start() {
    running_ = bus_.registerVirtualObject(QLatin1String(kPath), this) && bus_.registerService(QLatin1String(kService));
    return running_;
  }
  // The running_ guard keeps a manual stop followed by the destructor from unregistering twice.
  void stop() {
    if (!running_) return;
    bus_.unregisterService(QLatin1String(kService));
    bus_.unregisterObject(QLatin1String(kPath));
    running_ = false;
  }
  // Sets host_ so later Gets of IsStatusNotifierHostRegistered return true, and emits the signal a
  // program waiting for a host listens for.
  void registerHost() {
    host_ = true;
    bus_.send(QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kService),
                                         QStringLiteral("StatusNotifierHostRegistered")));
  }
  std::vector<QString> items;  // as registered, repeats included

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierHostRegistered\"/></interface>");
  }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    const QVariantList a = m.arguments();
    if (m.member() == QLatin1String("RegisterStatusNotifierItem") && a.size() == 1) {
      QString name = a[0].toString();
      // An item may register by object path; in that case the sender's unique bus name is stored,
      // so items always holds a name ItemView can call, e.g. "/StatusNotifierItem" sent from
      // ":1.5" stores ":1.5".
      items.push_back(name.startsWith(QLatin1Char('/')) ? m.service() : name);
      c.send(m.createReply());
      return true;
    }
    if (m.member() == QLatin1String("RegisterStatusNotifierHost")) {
      c.send(m.createReply());
      return true;
    }
    // The interface argument is ignored; only the property name in a[1] picks the answer.
    if (m.member() == QLatin1String("Get") && a.size() == 2) {
      const QString p = a[1].toString();
      // Any property other than the two named, RegisteredStatusNotifierItems included, gets the
      // item list.
      QVariant v = p == QLatin1String("IsStatusNotifierHostRegistered") ? QVariant(host_)
                   : p == QLatin1String("ProtocolVersion")              ? QVariant(0)
                                                                        : QVariant(QStringList(items.begin(), items.end()));
      // Properties.Get must return a variant, hence the QDBusVariant wrapper.
      c.send(m.createReply(QVariant::fromValue(QDBusVariant(v))));
      return true;
    }
    // Returning false lets QtDBus reply with an error for any unhandled call.
    return false;
  }

 private:
  QDBusConnection bus_;
  bool host_;
  bool running_ = false;
};

class FakeNotificationServer : public QDBusVirtualObject {
 public:
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";

  struct Notification {
    uint id = 0;
    uint replaces = 0;
    QString summary, body;
  };

  explicit FakeNotificationServer(QDBusConnection bus) : bus_(std::move(bus)) {}
  ~FakeNotificationServer() override {
    bus_.unregisterService(QLatin1String(kService));
    bus_.unregisterObject(QLatin1String(kPath));
  }
  bool start() {
    return bus_.registerVirtualObject(QLatin1String(kPath), this) && bus_.registerService(QLatin1String(kService));
  }

  std::vector<Notification> sent;  // every Notify, in order
  std::vector<uint> closed;        // every CloseNotification, in order
  // Notifications currently shown, keyed by id; a replacing Notify overwrites its entry in place.
  std::map<uint, Notification> open;

  // Texts on screen now.
  std::vector<std::string> openBodies() const {
    // Bodies come out in ascending id order because open is a std::map.
    std::vector<std::string> v;
    for (const auto& [id, n] : open) v.push_back(n.body.toStdString());
    return v;
  }
  int sentWith(const QString& body) const {
    int n = 0;
    for (const Notification& s : sent) n += s.body == body;
    return n;
  }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    const QVariantList a = m.arguments();
    // Notify's eight arguments follow the freedesktop order: index 1 is replaces_id, 3 the
    // summary, 4 the body.
    if (m.member() == QLatin1String("Notify") && a.size() == 8) {
      Notification n;
      n.replaces = a[1].toUInt();
      n.summary = a[3].toString();
      n.body = a[4].toString();
      // A replaces id is reused only while still open; otherwise a fresh id comes from next_, e.g.
      // open {1}: replaces 1 gives 1, replaces 5 gives next_.
      n.id = n.replaces && open.count(n.replaces) ? n.replaces : next_++;
      open[n.id] = n;
      sent.push_back(n);
      c.send(m.createReply(QVariant::fromValue(n.id)));
      return true;
    }
    if (m.member() == QLatin1String("CloseNotification") && a.size() == 1) {
      const uint id = a[0].toUInt();
      closed.push_back(id);
      // NotificationClosed goes out only for an id that was open; reason 3 means closed by
      // CloseNotification.
      if (open.erase(id)) {
        QDBusMessage s = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kService),
                                                    QStringLiteral("NotificationClosed"));
        s << id << 3u;
        c.send(s);
      }
      c.send(m.createReply());
      return true;
    }
    // Advertising only "body" tells the client no actions, markup or icons are supported.
    if (m.member() == QLatin1String("GetCapabilities")) {
      c.send(m.createReply(QStringList{QStringLiteral("body")}));
      return true;
    }
    if (m.member() == QLatin1String("GetServerInformation")) {
      c.send(m.createReply(QVariantList{QStringLiteral("test"), QStringLiteral("test"), QStringLiteral("1"),
                                        QStringLiteral("1.2")}));
      return true;
    }
    return false;
  }

 private:
  QDBusConnection bus_;
  // Ids start at 1 because 0 in replaces_id means replace nothing.
  uint next_ = 1;
};

// The program's item and menu as a panel reads them.
struct ItemView {
  QDBusConnection bus;
  QString service;

  QVariant property(const char* name) const {
    QDBusMessage m = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
    m << QStringLiteral("org.kde.StatusNotifierItem") << QLatin1String(name);
    // Blocking call with a 5 s timeout, so the caller waits without the event loop running.
    QDBusMessage r = bus.call(m, QDBus::Block, 5000);
    // An error reply or an empty one yields an invalid QVariant, which callers turn into empty
    // values.
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return r.arguments().first().value<QDBusVariant>().variant();
  }
  QString tip() const {
    SniToolTip t;
    QVariant v = property("ToolTip");
    // Structured properties arrive as QDBusArgument and are demarshalled with sni_types'
    // operator>>; anything else leaves the title empty.
    if (v.canConvert<QDBusArgument>()) v.value<QDBusArgument>() >> t;
    return t.title;
  }
  SniPixmaps icon() const {
    SniPixmaps p;
    QVariant v = property("IconPixmap");
    if (v.canConvert<QDBusArgument>()) v.value<QDBusArgument>() >> p;
    return p;
  }
  // Empty when the Menu property cannot be read.
  QString menuPath() const { return property("Menu").value<QDBusObjectPath>().path(); }

  // The menu path is read afresh through a property call on every menu call.
  QDBusMessage menuCall(const char* method, const QVariantList& args) const {
    QDBusMessage m = QDBusMessage::createMethodCall(service, menuPath(), QStringLiteral("com.canonical.dbusmenu"),
                                                    QLatin1String(method));
    m.setArguments(args);
    return bus.call(m, QDBus::Block, 5000);
  }
  MenuLayoutItem layout() const {
    MenuLayoutItem root;
    // Parent 0, depth -1 for every level, and an empty name list for all properties; the reply is
    // (revision, layout).
    QDBusMessage r = menuCall("GetLayout", {0, -1, QStringList{}});
    if (r.type() == QDBusMessage::ReplyMessage && r.arguments().size() == 2)
      r.arguments()[1].value<QDBusArgument>() >> root;
    return root;
  }
  // The entry with this id anywhere in the layout.
  static const MenuLayoutItem* find(const MenuLayoutItem& at, int id) {
    // Depth-first; the result points into at, so it is valid only while that layout lives.
    if (at.id == id) return &at;
    for (const MenuLayoutItem& c : at.children)
      if (const MenuLayoutItem* f = find(c, id)) return f;
    return nullptr;
  }
  // True only means the Event call got a reply, not that the entry acted; a disabled entry still
  // replies.
  bool click(int id) const {
    return menuCall("Event", {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u}).type() ==
           QDBusMessage::ReplyMessage;
  }
};

}  // namespace qz::toolkit::testing
