// The tray menu exported over com.canonical.dbusmenu, for panels that show a status-notifier
// item's menu themselves (KDE Plasma, the GNOME AppIndicator extension, and others).
// The items come from a provider that the panel's "about to show" refreshes, so they carry
// the states the menu opened by a click would have; a clicked item runs its command.
#pragma once
#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <functional>
#include <vector>

#include "app/sni_types.h"

namespace qz::toolkit {

struct MenuEntry {
  int id = 0;
  int parent = 0;  // 0: the top level
  QString type;    // "standard" or "separator"
  QString label;   // with '&' before the mnemonic, as the desktop's menus write it
  bool enabled = true;
  int toggle = -1;  // -1 no check mark; 0 or 1 a check mark off or on
  bool submenu = false;
  bool operator==(const MenuEntry&) const = default;
};

class DBusMenuExporter : public QDBusVirtualObject {
 public:
  struct Handlers {
    // The entries; refresh: the panel is about to show the menu (read what the click reads).
    std::function<std::vector<MenuEntry>(bool refresh)> entries;
    std::function<void(int id)> activated;  // called later, never inside the bus call
  };
  static constexpr char kPath[] = "/MenuBar";
  static constexpr char kInterface[] = "com.canonical.dbusmenu";

  DBusMenuExporter(QDBusConnection bus, Handlers handlers);
  ~DBusMenuExporter() override;
  bool publish();
  // Reads the entries again and tells the panel about what changed.
  void refresh();
  unsigned revision() const { return revision_; }

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  bool update(bool refresh);
  const MenuEntry* find(int id) const;
  QVariantMap properties(const MenuEntry& e, const QStringList& names) const;
  MenuLayoutItem layout(int id, int depth, const QStringList& names) const;
  void click(int id);

  QDBusConnection bus_;
  Handlers handlers_;
  std::vector<MenuEntry> entries_;
  unsigned revision_ = 1;
  bool published_ = false;
};

// "&Reset" -> "_Reset"; a literal '&&' -> '&', a literal '_' -> '__'.
QString dbusMenuLabel(const QString& label);

}  // namespace qz::toolkit
