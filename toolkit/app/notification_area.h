// Where the program's icon, tip, menu and balloons go on this desktop. Three roads:
//  - a status-notifier host on the session bus (a StatusNotifierWatcher that reports a
//    registered host): the program's own status-notifier item with its exported menu, and
//    balloons as desktop notifications;
//  - else an XEmbed tray on the X11 display: Qt's tray icon and a balloon window of its own;
//  - else none: said once, balloons as desktop notifications, and the icon shown as soon as
//    either appears (the road is chosen again whenever the watcher, its hosts or the tray
//    selection change; Qt's own tray icon would choose once, when it is created).
#pragma once
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "app/dbus_menu.h"

class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace qz::toolkit {

class StatusNotifierItem;
class DesktopNotifications;
class TrayBalloon;

class NotificationArea : public QObject {
  Q_OBJECT

 public:
  enum class Road { None, XEmbed, StatusNotifier };
  struct Handlers {
    std::function<void(uint32_t mouseMessage)> click;          // a click on the icon
    std::function<std::vector<MenuEntry>(bool refresh)> menu;  // the menu's items and states
    std::function<void(int command)> command;                  // an item of the exported menu
    std::function<bool()> trayManagerPresent;                  // an XEmbed tray is on the display
  };
  NotificationArea(Handlers handlers, QObject* parent);
  ~NotificationArea() override;

  // Shows the icon with this picture and tip. balloon: shown in place of the last balloon;
  // empty: the balloon still on screen goes.
  void show(const QIcon& icon, const QString& tip, const QString& balloon);
  // A balloon that is not about the touch state.
  void balloon(const QString& text);
  // Takes the icon and its balloon away.
  void hide();
  // The menu's states changed without a click (hands-off, a command).
  void menuChanged();
  Road road() const { return road_; }

 private slots:
  void onWatcherOwner(const QString& service, const QString& oldOwner, const QString& newOwner);
  void onHostRegistered();
  void onHostUnregistered();

 private:
  void askHost();
  void choose();
  void apply(bool withBalloon, const QString& balloon);
  void announceNoTray();
  const QIcon& balloonIcon();
  // The balloon at the XEmbed icon; an empty text takes it away.
  void trayBalloon(const QString& title, const QString& text);

  Handlers handlers_;
  std::unique_ptr<DesktopNotifications> notifications_;
  std::unique_ptr<DBusMenuExporter> menu_;
  std::unique_ptr<StatusNotifierItem> item_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<TrayBalloon> balloon_;
  QDBusServiceWatcher* watcher_ = nullptr;
  Road road_ = Road::None;
  bool shown_ = false;
  bool hostPresent_ = false;
  bool noTrayAnnounced_ = false;
  QIcon icon_;
  QIcon balloonIcon_;
  QString tip_;
};

}  // namespace qz::toolkit
