// The program's icon as a status-notifier item (org.kde.StatusNotifierItem) on the session
// bus, the road KDE Plasma, the GNOME AppIndicator extension, Cinnamon, Xfce and Wayland
// panels take. Its tip is whatever the program sets (the touch state), never a balloon text;
// the menu is the exported dbusmenu.
#pragma once
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QIcon>
#include <QString>
#include <functional>

#include "app/sni_types.h"

namespace qz::toolkit {

class StatusNotifierItem : public QDBusVirtualObject {
 public:
  static constexpr char kPath[] = "/StatusNotifierItem";
  static constexpr char kInterface[] = "org.kde.StatusNotifierItem";

  // activate(x, y, context): a click on the item (context: the secondary menu was asked for).
  StatusNotifierItem(QDBusConnection bus, QString menuPath, std::function<void(bool context)> activate);
  ~StatusNotifierItem() override;

  // Exports the object and takes the item's bus name; false when the bus refuses.
  bool publish();
  // Asks the watcher to show the item (again after the watcher restarted).
  void registerWithWatcher();
  QString serviceName() const { return service_; }

  void setIcon(const QIcon& icon);
  void setToolTip(const QString& tip);

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  QVariant property(const QString& name) const;
  void signal(const char* name);

  QDBusConnection bus_;
  QString menuPath_;
  std::function<void(bool)> activate_;
  QString service_;
  SniPixmaps pixmaps_;
  QString tip_;
  bool published_ = false;
};

// The sizes panels draw, as ARGB32 in network byte order.
SniPixmaps sniPixmaps(const QIcon& icon);

}  // namespace qz::toolkit
