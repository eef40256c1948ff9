// D-Bus types of status-notifier items (icons, tool tips) and exported menus (layout,
// item properties), shared by the program and the tests that play the panel.
#pragma once
#include <QByteArray>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace qz::toolkit {

// One picture of an icon: 32-bit ARGB pixels in network byte order.
struct SniPixmap {
  // Size in pixels; argb holds width × height × 4 bytes, so a 16 × 16 picture takes 1024 bytes.
  int width = 0;
  int height = 0;
  QByteArray argb;
};
using SniPixmaps = QList<SniPixmap>;

// Marshalled as (sa(iiay)ss): the fields go over the bus in exactly this order.
struct SniToolTip {
  QString iconName;
  SniPixmaps pixmaps;
  QString title;
  QString text;
};

// A menu item and, down to the depth asked for, the items below it.
struct MenuLayoutItem {
  int id = 0;
  QVariantMap properties;
  // Sent as an array of variants, each wrapping one child's structure, which gives the layout its
  // recursive shape.
  QList<MenuLayoutItem> children;
};

// An item's id with the properties that changed.
struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

// An item's id with the names of the properties it no longer has.
struct MenuItemRemovedProperties {
  int id = 0;
  QStringList names;
};
using MenuItemRemovedPropertiesList = QList<MenuItemRemovedProperties>;

inline QDBusArgument& operator<<(QDBusArgument& a, const SniPixmap& p) {
  a.beginStructure();
  a << p.width << p.height << p.argb;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, SniPixmap& p) {
  a.beginStructure();
  a >> p.width >> p.height >> p.argb;
  a.endStructure();
  return a;
}

inline QDBusArgument& operator<<(QDBusArgument& a, const SniToolTip& t) {
  a.beginStructure();
  a << t.iconName << t.pixmaps << t.title << t.text;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, SniToolTip& t) {
  a.beginStructure();
  a >> t.iconName >> t.pixmaps >> t.title >> t.text;
  a.endStructure();
  return a;
}

inline QDBusArgument& operator<<(QDBusArgument& a, const MenuLayoutItem& item) {
  a.beginStructure();
  a << item.id << item.properties;
  // The element type is declared up front, so an item without children still sends an empty array
  // of variants with the right signature.
  a.beginArray(qMetaTypeId<QDBusVariant>());
  // Each child is wrapped in a variant, and the wrapped child is written by this same operator,
  // one level down at a time.
  for (const MenuLayoutItem& child : item.children) a << QDBusVariant(QVariant::fromValue(child));
  a.endArray();
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, MenuLayoutItem& item) {
  a.beginStructure();
  a >> item.id >> item.properties;
  // Cleared first, so reading into a reused item does not append to its old children.
  item.children.clear();
  a.beginArray();
  while (!a.atEnd()) {
    QDBusVariant v;
    a >> v;
    MenuLayoutItem child;
    // A received variant holds the child still unread as a QDBusArgument, which this operator then
    // reads recursively.
    v.variant().value<QDBusArgument>() >> child;
    item.children.append(child);
  }
  a.endArray();
  a.endStructure();
  return a;
}

inline QDBusArgument& operator<<(QDBusArgument& a, const MenuItemProperties& p) {
  a.beginStructure();
  a << p.id << p.properties;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, MenuItemProperties& p) {
  a.beginStructure();
  a >> p.id >> p.properties;
  a.endStructure();
  return a;
}

inline QDBusArgument& operator<<(QDBusArgument& a, const MenuItemRemovedProperties& p) {
  a.beginStructure();
  a << p.id << p.names;
  a.endStructure();
  return a;
}
inline const QDBusArgument& operator>>(const QDBusArgument& a, MenuItemRemovedProperties& p) {
  a.beginStructure();
  a >> p.id >> p.names;
  a.endStructure();
  return a;
}

}  // namespace qz::toolkit

// These declarations let QVariant carry the types; registerSniTypes adds their D-Bus signatures at
// run time.
Q_DECLARE_METATYPE(qz::toolkit::SniPixmap)
Q_DECLARE_METATYPE(qz::toolkit::SniToolTip)
Q_DECLARE_METATYPE(qz::toolkit::MenuLayoutItem)
Q_DECLARE_METATYPE(qz::toolkit::MenuItemProperties)
Q_DECLARE_METATYPE(qz::toolkit::MenuItemRemovedProperties)

namespace qz::toolkit {

// Once per process, before any of these goes over the bus.
inline void registerSniTypes() {
  // A function-local static is initialized only once, even with concurrent callers, so the
  // registrations run once per process. The lists are registered alongside their element types so
  // that properties such as a(iiay) can be marshalled.
  static const bool done = [] {
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<MenuLayoutItem>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuItemRemovedProperties>();
    qDBusRegisterMetaType<MenuItemRemovedPropertiesList>();
    return true;
  }();
  (void)done;
}

}  // namespace qz::toolkit
