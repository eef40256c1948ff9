/*
 * Serves the tray menu as a D-Bus virtual object at one fixed path. The entries come from the
 * provider handler and are cached in entries_, and every panel request (layout, properties,
 * events) is answered from that cache. update() reads the provider again, raises revision_ when
 * the list differs and, once published, signals the change. Clicks are checked against the cache
 * and passed to the activated handler from a zero-delay timer. The constructor fills the cache
 * before publish(), so the first GetLayout already sees the entries.
 */
#include "app/dbus_menu.h"

#include <QDBusMessage>
#include <QTimer>

namespace qz::toolkit {

// A lone '&' becomes '_', "&&" becomes a literal '&', and each literal '_' is doubled so the panel
// does not take it for a mnemonic; e.g. "Save && _Quit &Now" gives "Save & __Quit _Now".
QString dbusMenuLabel(const QString& label) {
  QString out;
  for (qsizetype i = 0; i < label.size(); ++i) {
    const QChar c = label[i];
    if (c == QLatin1Char('&')) {
      // A '&' at the very end has no next character and so takes the '_' branch.
      if (i + 1 < label.size() && label[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        ++i;
      } else {
        out += QLatin1Char('_');
      }
    } else if (c == QLatin1Char('_')) {
      out += QStringLiteral("__");
    } else {
      out += c;
    }
  }
  return out;
}

DBusMenuExporter::DBusMenuExporter(QDBusConnection bus, Handlers handlers)
    : bus_(std::move(bus)), handlers_(std::move(handlers)) {
  registerSniTypes();
  // Nothing is signalled here because nothing is published yet; a non-empty first list still moves
  // revision_ from 1 to 2.
  update(false);
}

DBusMenuExporter::~DBusMenuExporter() {
  // Unregisters only what publish() registered.
  if (published_) bus_.unregisterObject(QLatin1String(kPath));
}

bool DBusMenuExporter::publish() {
  // SingleNode: only this exact path is handled, not paths below it.
  published_ = bus_.registerVirtualObject(QLatin1String(kPath), this, QDBusConnection::SingleNode);
  return published_;
}

// Linear search; with duplicate ids the first entry wins.
const MenuEntry* DBusMenuExporter::find(int id) const {
  for (const MenuEntry& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

void DBusMenuExporter::refresh() { update(false); }

bool DBusMenuExporter::update(bool refresh) {
  // A missing provider counts as an empty menu.
  std::vector<MenuEntry> now = handlers_.entries ? handlers_.entries(refresh) : std::vector<MenuEntry>{};
  // An unchanged list raises no revision and sends no signal; the false result also tells
  // AboutToShow callers that nothing needs fetching.
  if (now == entries_) return false;
  std::vector<MenuEntry> before = std::move(entries_);
  entries_ = std::move(now);
  // The revision also rises before publishing, so a panel's first GetLayout gets the current
  // count.
  ++revision_;
  if (!published_) return true;
  // Same items, other states: the properties that changed; and the new revision.
  bool sameItems = before.size() == entries_.size();
  for (size_t i = 0; sameItems && i < before.size(); ++i)
    sameItems = before[i].id == entries_[i].id && before[i].parent == entries_[i].parent;
  if (sameItems) {
    MenuItemPropertiesList changed;
    for (size_t i = 0; i < before.size(); ++i)
      if (!(before[i] == entries_[i])) changed.append({entries_[i].id, properties(entries_[i], {})});
    QDBusMessage s = QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface),
                                                QStringLiteral("ItemsPropertiesUpdated"));
    s << QVariant::fromValue(changed) << QVariant::fromValue(MenuItemRemovedPropertiesList{});
    bus_.send(s);
  }
  // LayoutUpdated follows on every change, naming parent 0, the whole tree.
  QDBusMessage s =
      QDBusMessage::createSignal(QLatin1String(kPath), QLatin1String(kInterface), QStringLiteral("LayoutUpdated"));
  s << revision_ << 0;
  bus_.send(s);
  return true;
}

QVariantMap DBusMenuExporter::properties(const MenuEntry& e, const QStringList& names) const {
  QVariantMap p;
  // An empty names list selects every property.
  auto put = [&](const char* name, const QVariant& v) {
    if (names.isEmpty() || names.contains(QLatin1String(name))) p.insert(QLatin1String(name), v);
  };
  // Separators carry only their type, no label or state.
  if (e.type == QLatin1String("separator")) {
    put("type", e.type);
    return p;
  }
  put("label", dbusMenuLabel(e.label));
  put("enabled", e.enabled);
  put("visible", true);
  // toggle -1 adds no check mark; 0 or 1 becomes the toggle-state.
  if (e.toggle >= 0) {
    put("toggle-type", QStringLiteral("checkmark"));
    put("toggle-state", e.toggle);
  }
  if (e.submenu) put("children-display", QStringLiteral("submenu"));
  return p;
}

// Recurses from id: depth -1 means unlimited, 0 no children, n that many levels below. The root id
// 0 has no entry and gets only children-display; children come in entries_ order.
MenuLayoutItem DBusMenuExporter::layout(int id, int depth, const QStringList& names) const {
  MenuLayoutItem item;
  item.id = id;
  if (const MenuEntry* e = find(id)) item.properties = properties(*e, names);
  // Only the root and submenu entries list children; entries whose parent is an ordinary item are
  // never reached.
  if (id == 0 || (find(id) && find(id)->submenu)) {
    if (id == 0) item.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    if (depth != 0)
      for (const MenuEntry& e : entries_)
        if (e.parent == id) item.children.append(layout(e.id, depth < 0 ? -1 : depth - 1, names));
  }
  return item;
}

void DBusMenuExporter::click(int id) {
  const MenuEntry* e = find(id);
  // Unknown ids, submenus and separators do nothing.
  if (!e || e->submenu || e->type == QLatin1String("separator")) return;
  // The command may open a box with its own event loop: not inside the bus call.
  if (handlers_.activated) QTimer::singleShot(0, [fn = handlers_.activated, id] { fn(id); });
}

// The path is ignored: the object is registered at one path only.
QString DBusMenuExporter::introspect(const QString&) const {
  return QStringLiteral(
      "<interface name=\"com.canonical.dbusmenu\">"
      "<property name=\"Version\" type=\"u\" access=\"read\"/>"
      "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
      "<property name=\"Status\" type=\"s\" access=\"read\"/>"
      "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
      "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
      "<arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
      "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>"
      "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
      "<arg type=\"a(ia{sv})\" direction=\"out\"/></method>"
      "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
      "<arg type=\"v\" direction=\"out\"/></method>"
      "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
      "<arg type=\"v\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/></method>"
      "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/></method>"
      "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" direction=\"out\"/></method>"
      "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" direction=\"out\"/>"
      "<arg type=\"ai\" direction=\"out\"/></method>"
      "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/><arg type=\"a(ias)\"/></signal>"
      "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
      "<signal name=\"ItemActivationRequested\"><arg type=\"i\"/><arg type=\"u\"/></signal>"
      "</interface>");
}

namespace {

// Fixed values for the four menu properties; any other name yields an invalid QVariant, which Get
// turns into an error reply.
QVariant menuProperty(const QString& name) {
  if (name == QLatin1String("Version")) return QVariant::fromValue(3u);
  if (name == QLatin1String("TextDirection")) return QStringLiteral("ltr");
  if (name == QLatin1String("Status")) return QStringLiteral("normal");
  if (name == QLatin1String("IconThemePath")) return QStringList{};
  return {};
}

}  // namespace

// true means the message was answered here; false reports it as not handled.
bool DBusMenuExporter::handleMessage(const QDBusMessage& m, const QDBusConnection& connection) {
  const QString iface = m.interface();
  const QString member = m.member();
  const QVariantList a = m.arguments();
  auto reply = [&](const QVariantList& out) {
    connection.send(m.createReply(out));
    return true;
  };
  auto fail = [&](const QString& why) {
    connection.send(m.createErrorReply(QDBusError::InvalidArgs, why));
    return true;
  };

  if (iface == QLatin1String("org.freedesktop.DBus.Properties")) {
    // Get takes the interface name and the property name; the interface argument is not checked,
    // and neither is GetAll's.
    if (member == QLatin1String("Get") && a.size() == 2) {
      QVariant v = menuProperty(a[1].toString());
      if (!v.isValid()) return fail(QStringLiteral("no such property"));
      return reply({QVariant::fromValue(QDBusVariant(v))});
    }
    if (member == QLatin1String("GetAll")) {
      QVariantMap all;
      for (const char* n : {"Version", "TextDirection", "Status", "IconThemePath"})
        all.insert(QLatin1String(n), menuProperty(QLatin1String(n)));
      return reply({all});
    }
    return false;
  }
  // A call without an interface, which D-Bus allows, is treated as one for the menu.
  if (!iface.isEmpty() && iface != QLatin1String(kInterface)) return false;

  if (member == QLatin1String("GetLayout") && a.size() == 3) {
    const int parent = a[0].toInt();
    // The root 0 always exists; any other id must be in the cache.
    if (parent != 0 && !find(parent)) return fail(QStringLiteral("no such menu item"));
    // a[1] is the depth and a[2] the property names, both passed to layout().
    return reply({QVariant::fromValue(revision_), QVariant::fromValue(layout(parent, a[1].toInt(), a[2].toStringList()))});
  }
  if (member == QLatin1String("GetGroupProperties") && a.size() == 2) {
    // An empty id list selects every entry; ids not in the menu are skipped without error.
    QList<int> ids = qdbus_cast<QList<int>>(a[0]);
    const QStringList names = a[1].toStringList();
    MenuItemPropertiesList out;
    for (const MenuEntry& e : entries_)
      if (ids.isEmpty() || ids.contains(e.id)) out.append({e.id, properties(e, names)});
    return reply({QVariant::fromValue(out)});
  }
  if (member == QLatin1String("GetProperty") && a.size() == 2) {
    const MenuEntry* e = find(a[0].toInt());
    if (!e) return fail(QStringLiteral("no such menu item"));
    QVariantMap p = properties(*e, {a[1].toString()});
    // An empty map means the entry lacks that property, e.g. "label" on a separator or
    // "toggle-state" on an entry without a check mark.
    if (p.isEmpty()) return fail(QStringLiteral("no such property"));
    return reply({QVariant::fromValue(QDBusVariant(p.first()))});
  }
  if (member == QLatin1String("Event") && a.size() == 4) {
    // Only "clicked" acts; other events and unknown ids still get an empty reply.
    if (a[1].toString() == QLatin1String("clicked")) click(a[0].toInt());
    return reply({});
  }
  if (member == QLatin1String("EventGroup") && a.size() == 1) {
    QList<int> errors;
    // Each element is an (id, event name, data, timestamp) structure.
    const QDBusArgument events = a[0].value<QDBusArgument>();
    events.beginArray();
    while (!events.atEnd()) {
      int id = 0;
      QString what;
      QDBusVariant data;
      uint stamp = 0;
      events.beginStructure();
      events >> id >> what >> data >> stamp;
      events.endStructure();
      // Unknown ids go into the error reply; known ids with other event names are ignored.
      if (!find(id))
        errors.append(id);
      else if (what == QLatin1String("clicked"))
        click(id);
    }
    events.endArray();
    return reply({QVariant::fromValue(errors)});
  }
  // Reads the provider with refresh set; the reply is true only if the entries changed, and the
  // change signals go out too.
  if (member == QLatin1String("AboutToShow") && a.size() == 1) return reply({update(true)});
  if (member == QLatin1String("AboutToShowGroup") && a.size() == 1) {
    QList<int> updates, errors;
    // If anything changed, every id asked about is reported as updated; the error list is always
    // empty.
    if (update(true)) updates = qdbus_cast<QList<int>>(a[0]);
    return reply({QVariant::fromValue(updates), QVariant::fromValue(errors)});
  }
  return false;
}

}  // namespace qz::toolkit
