// The tray program on desktops without an XEmbed tray: a status-notifier host on the session
// bus (KDE Plasma, the GNOME AppIndicator extension, Xfce, Cinnamon, Wayland panels) and
// sessions with no notification area at all. The panel and the notification server are the
// test's own (panel_fakes.h) on a private bus; the X11 display is Xvfb without a tray, for the
// boxes the menu opens. Skips where Xvfb or the bus cannot start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_session.h"
#include "panel_fakes.h"
#include "virtual_touch.h"
#ifdef QZ_HAVE_SIM
#include "qzsim/simulator.h"
#endif

namespace qz::toolkit::testing {
namespace {

const char* const kConfirmTitle = "^QZToolKit : Reset Touch Panel$";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PanelRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApp();
    desktop_ = std::make_unique<DesktopSession>(/*withTray=*/false);
    if (!desktop_->skipWhy.empty()) GTEST_SKIP() << desktop_->skipWhy;
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromLocal8Bit(getenv("DBUS_SESSION_BUS_ADDRESS")),
                                      QStringLiteral("panel%1").arg(++connections_)));
    if (!bus_->isConnected()) GTEST_SKIP() << "cannot connect to the private session bus";
    registerSniTypes();
    notifications_ = std::make_unique<FakeNotificationServer>(*bus_);
    ASSERT_TRUE(notifications_->start());
    log_ = desktop_->dir + "/toolkit.log";
    hidDir_ = desktop_->dir + "/hid";
    mkdir(hidDir_.c_str(), 0700);
    setenv("QZ_VIRTUAL_HID_DIR", hidDir_.c_str(), 1);
  }
  void TearDown() override {
    program_.stop();
    watcher_.reset();
    notifications_.reset();
    if (bus_) QDBusConnection::disconnectFromBus(bus_->name());
    bus_.reset();
    desktop_.reset();
    unsetenv("QZ_VIRTUAL_HID_DIR");
    unsetenv("QZ_DRIVER_DIR");
  }

  void setNotification(bool on) {
    const std::string d = desktop_->dir + "/config/Tarvanel";
    mkdir(d.c_str(), 0700);
    std::ofstream(d + "/ToolKit.conf") << "[General]\nToolKit%20Show%20Disable%20Touch%20Message%20Window="
                                       << (on ? 1 : 0) << "\n";
  }
  std::string setting() { return readAll(desktop_->dir + "/config/Tarvanel/ToolKit.conf"); }

  void startWatcher(bool withHost = true) {
    watcher_ = std::make_unique<FakeWatcher>(*bus_, withHost);
    ASSERT_TRUE(watcher_->start());
  }
  void start() { program_ = spawn({QZTOOLKIT_PATH}, false, log_); }

  // The item the program registered with the watcher.
  ItemView item() {
    EXPECT_TRUE(spin(10000, [&] { return watcher_ && !watcher_->items.empty(); }))
        << "no item registered; log in " << log_;
    return ItemView{*bus_, watcher_ && !watcher_->items.empty() ? watcher_->items.back() : QString()};
  }

  bool tipBecomes(const ItemView& v, const char* tip) {
    return spin(5000, [&] { return v.tip() == QLatin1String(tip); });
  }

  static std::string stateOf(const MenuLayoutItem& root, int id) {
    const MenuLayoutItem* e = ItemView::find(root, id);
    if (!e) return "missing";
    std::string s = e->properties.value(QStringLiteral("enabled"), true).toBool() ? "enabled" : "disabled";
    if (e->properties.contains(QStringLiteral("toggle-state")))
      s += e->properties.value(QStringLiteral("toggle-state")).toInt() ? ",checked" : ",unchecked";
    return s;
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<FakeWatcher> watcher_;
  std::unique_ptr<FakeNotificationServer> notifications_;
  Child program_;
  std::string log_, hidDir_;
  static inline int connections_ = 0;
};

TEST_F(PanelRoad, ItemTipIconMenuAndNotificationsFollowTheTouchState) {
  setNotification(true);
  VirtualTouch touch(hidDir_, "hid#vid_7a3d&pid_7480#touch0");
  ASSERT_TRUE(touch.ok());
  startWatcher();
  start();
  ItemView v = item();
  ASSERT_FALSE(v.service.isEmpty());

  // The item: the menu is exported, the tip is the program's, the icon has pictures.
  EXPECT_EQ(v.menuPath(), QStringLiteral("/MenuBar"));
  EXPECT_TRUE(v.property("ItemIsMenu").toBool());
  EXPECT_EQ(v.tip(), QStringLiteral("Tarvanel Tool Kit"));
  const SniPixmaps normal = v.icon();
  ASSERT_FALSE(normal.isEmpty());
  for (const SniPixmap& p : normal) EXPECT_EQ(p.argb.size(), qsizetype(p.width) * p.height * 4);

  // Disabled: crossed-out icon, disabled tip, one notification.
  ASSERT_TRUE(spin(5000, [&] { return touch.readers() > 0; })) << "the program reads no input reports";
  touch.send({0x00, 0x8A});
  EXPECT_TRUE(tipBecomes(v, "Tarvanel Tool Kit (Touch Disabled)"));
  ASSERT_TRUE(spin(5000, [&] { return notifications_->open.size() == 1; }));
  const uint first = notifications_->open.begin()->first;
  EXPECT_EQ(notifications_->open.begin()->second.body, QStringLiteral("KRX Device Touch Disabled."));
  EXPECT_EQ(notifications_->open.begin()->second.summary, QStringLiteral("QZToolKit"));
  EXPECT_NE(v.icon().first().argb, normal.first().argb);
  // While the notification is up the tip still tells the touch state.
  EXPECT_EQ(v.tip(), QStringLiteral("Tarvanel Tool Kit (Touch Disabled)"));

  // Enabled: the next notification replaces the last, never stands beside it.
  touch.send({0x00, 0x0A});
  EXPECT_TRUE(tipBecomes(v, "Tarvanel Tool Kit (Touch Enabled)"));
  ASSERT_TRUE(spin(5000, [&] { return notifications_->sentWith(QStringLiteral("KRX Device Touch Enabled.")) == 1; }));
  EXPECT_EQ(notifications_->sent.back().replaces, first);
  EXPECT_EQ(notifications_->openBodies(), std::vector<std::string>{"KRX Device Touch Enabled."});
  EXPECT_EQ(v.icon().first().argb, normal.first().argb);

  // The menu as a click would open it: no controller, so no water mode.
  ASSERT_EQ(v.menuCall("AboutToShow", {0}).type(), QDBusMessage::ReplyMessage);
  MenuLayoutItem root = v.layout();
  std::vector<std::string> labels;
  for (const MenuLayoutItem& c : root.children)
    labels.push_back(c.properties.value(QStringLiteral("label")).toString().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"_Reset Touch Panel", "_Water Mode", "_Log FW Info",
                                              "_Show Notification", "_Exit", "", "APP ver : 1.1.10"}));
  EXPECT_EQ(root.children.at(5).properties.value(QStringLiteral("type")).toString(), QStringLiteral("separator"));
  ASSERT_EQ(root.children.at(1).children.size(), 1);
  EXPECT_EQ(root.children.at(1).children[0].properties.value(QStringLiteral("label")).toString(),
            QStringLiteral("Device _0"));
  struct Row {
    int id;
    const char* withoutSibling;
    const char* withSibling;
  };
  const Row rows[] = {
      {300, "enabled", "disabled"},           {1000, "disabled", "disabled"},
      {301, "enabled", "disabled"},           {302, "enabled,checked", "disabled,checked"},
      {303, "enabled", "enabled"},            {304, "disabled", "disabled"},
  };
  for (const Row& r : rows) EXPECT_EQ(stateOf(root, r.id), r.withoutSibling) << "item " << r.id;

  // A sibling's hands-off shows in the exported menu at once, and goes again.
  auto handsOff = [&](int on) {
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("com.tarvanel.ToolKit"),
                                                    QStringLiteral("/com/tarvanel/ToolKit"),
                                                    QStringLiteral("com.tarvanel.ToolKit1"), QStringLiteral("HandsOff"));
    m << on << 0;
    return bus_->call(m, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  };
  ASSERT_TRUE(handsOff(1));
  root = v.layout();
  for (const Row& r : rows) EXPECT_EQ(stateOf(root, r.id), r.withSibling) << "item " << r.id << " hands off";
  // A disabled item does nothing when a panel sends its click all the same.
  EXPECT_TRUE(v.click(302));
  spin(500, [] { return false; });
  EXPECT_NE(setting().find("Window=1"), std::string::npos);
  ASSERT_TRUE(handsOff(0));
  root = v.layout();
  for (const Row& r : rows) EXPECT_EQ(stateOf(root, r.id), r.withoutSibling) << "item " << r.id << " hands on";

  // "&Show Notification" from the panel: stored, and its check mark follows.
  EXPECT_TRUE(v.click(302));
  EXPECT_TRUE(spin(5000, [&] { return setting().find("Window=0") != std::string::npos; })) << setting();
  EXPECT_TRUE(spin(5000, [&] { return stateOf(v.layout(), 302) == "enabled,unchecked"; }));

  // "&Exit" from the panel ends the program: the item goes, its notification closes.
  EXPECT_TRUE(v.click(303));
  EXPECT_EQ(program_.wait(5000), 0);
  EXPECT_TRUE(spin(3000, [&] { return !bus_->interface()->isServiceRegistered(v.service).value(); }));
  EXPECT_TRUE(spin(3000, [&] { return notifications_->open.empty(); }));
}

TEST_F(PanelRoad, WithoutANotificationAreaItSaysSoOnceAndShowsTheIconWhenAPanelComes) {
  setNotification(true);
  VirtualTouch touch(hidDir_, "hid#vid_7a3d&pid_7480#touch0");
  ASSERT_TRUE(touch.ok());
  // A watcher without a host is no notification area either.
  startWatcher(/*withHost=*/false);
  start();
  ASSERT_TRUE(spin(10000, [&] { return occurrences(readAll(log_), "no notification area") == 1; }))
      << readAll(log_);
  ASSERT_TRUE(spin(5000, [&] { return notifications_->sent.size() == 1; }));
  EXPECT_NE(notifications_->sent[0].body.indexOf(QStringLiteral("no notification area")), -1);

  // Its balloons come as notifications meanwhile.
  ASSERT_TRUE(spin(5000, [&] { return touch.readers() > 0; }));
  touch.send({0x00, 0x8A});
  EXPECT_TRUE(spin(5000, [&] { return notifications_->sentWith(QStringLiteral("KRX Device Touch Disabled.")) == 1; }));

  // A host registers: the item comes, with the state's tip.
  EXPECT_TRUE(watcher_->items.empty());
  watcher_->registerHost();
  ItemView v = item();
  EXPECT_TRUE(tipBecomes(v, "Tarvanel Tool Kit (Touch Disabled)"));

  // The panel goes and a new one comes (a restarted shell): the item registers again.
  watcher_->stop();
  spin(500, [] { return false; });
  watcher_ = std::make_unique<FakeWatcher>(*bus_, true);
  ASSERT_TRUE(watcher_->start());
  v = item();
  EXPECT_EQ(v.tip(), QStringLiteral("Tarvanel Tool Kit (Touch Disabled)"));

  // Gone for good: an XEmbed tray that appears takes the icon. Said once, still.
  watcher_.reset();
  ASSERT_TRUE(desktop_->startTray());
  EXPECT_TRUE(spin(10000, [&] {
    return shell("xwininfo -root -tree 2>/dev/null | grep -c '\"QZToolKit\": (\"QZToolKit\"'") != "0\n";
  })) << "no icon in the XEmbed tray";
  EXPECT_EQ(occurrences(readAll(log_), "no notification area"), 1);
  kill(program_.pid, SIGTERM);
  EXPECT_EQ(program_.wait(5000), 0);
}

#ifdef QZ_HAVE_SIM
// After a removal and after a successful reset the program empties the balloon text: the
// notification shown goes at that moment.
TEST_F(PanelRoad, RemovalAndResetCloseTheTouchDisabledNotification) {
  setNotification(true);
  qzsim::Simulator sim;
  qzsim::Device* dev = &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  sim.start();
  sim.exportEnvironment();
  startWatcher();
  start();
  ItemView v = item();
  ASSERT_TRUE(spin(5000, [&] { return dev->outstandingNotifications() == 2; }));

  dev->raiseTouchState(0x8A);
  ASSERT_TRUE(spin(5000, [&] { return notifications_->open.size() == 1; }));
  dev->remove();
  EXPECT_TRUE(spin(3000, [&] { return notifications_->open.empty(); })) << "the notification stays after the removal";
  EXPECT_TRUE(tipBecomes(v, "Tarvanel Tool Kit"));

  dev = &sim.addDriverObject(qzsim::Controller{}, "QZUKRXM_API0");
  ASSERT_TRUE(spin(10000, [&] { return dev->outstandingNotifications() == 2; })) << "not watched again";
  dev->raiseTouchState(0x8A);
  ASSERT_TRUE(spin(5000, [&] { return notifications_->open.size() == 1; }));

  // With a controller the water mode is offered.
  ASSERT_EQ(v.menuCall("AboutToShow", {0}).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(stateOf(v.layout(), 1000), "enabled");

  // "&Reset Touch Panel" from the panel asks first; Yes resets.
  EXPECT_TRUE(v.click(300));
  std::string confirm;
  ASSERT_TRUE(spin(6000, [&] {
    auto w = DesktopSession::windows(kConfirmTitle);
    if (!w.empty()) confirm = w[0];
    return !confirm.empty();
  })) << "no confirmation";
  shell("xdotool windowfocus --sync " + confirm + " 2>/dev/null; xdotool key Return");
  EXPECT_TRUE(tipBecomes(v, "Tarvanel Tool Kit (Touch Enabled)")) << "no successful reset";
  EXPECT_TRUE(spin(3000, [&] { return notifications_->open.empty(); })) << "the notification stays after the reset";
  kill(program_.pid, SIGTERM);
  EXPECT_EQ(program_.wait(5000), 0);
}
#endif

// Wayland: no XEmbed tray and no global key grabs. Under weston's headless back end the icon
// takes the status-notifier road, the keys are announced once as unavailable, and "--log" /
// "--reset" reach the running program over the bus.
TEST_F(PanelRoad, OnAHeadlessWaylandCompositor) {
  if (!onPath("weston")) GTEST_SKIP() << "weston is not installed (Debian package weston)";
  if (shell("ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so 2>/dev/null").empty())
    GTEST_SKIP() << "Qt's Wayland platform is not installed (Debian package qt6-wayland)";
  const std::string run = desktop_->dir + "/run";
  Child weston = spawn({"weston", "--backend=headless-backend.so", "--socket=qz-wayland", "--idle-time=0"}, false,
                       desktop_->dir + "/weston.log");
  struct stat st;
  if (!spin(10000, [&] { return stat((run + "/qz-wayland").c_str(), &st) == 0; })) {
    weston.stop();
    GTEST_SKIP() << "weston's headless back end does not start here (see " << desktop_->dir << "/weston.log)";
  }
  const std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "qz-wayland", 1);
  setenv("QT_QPA_PLATFORM", "wayland", 1);

  // The program beside its libraries in a directory of the test's own, where the log goes.
  const std::string bin = desktop_->dir + "/bin";
  ASSERT_EQ(shell("mkdir -p '" + bin + "' && cp '" QZTOOLKIT_PATH "' '" + bin + "/' && ln -s '" QZ_LIB_DIR "' '" +
                  desktop_->dir + "/lib' && echo ok"),
            "ok\n");
  setNotification(false);
  // Qt's Wayland client keeps some of libwayland's allocations to the end; not the program's.
  std::ofstream(desktop_->dir + "/lsan.supp") << "leak:libwayland-client.so\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + desktop_->dir + "/lsan.supp").c_str(), 1);
#ifdef QZ_HAVE_SIM
  qzsim::Simulator sim;
  sim.addHid(qzsim::Controller{});
  sim.start();
  sim.exportEnvironment();
#endif
  startWatcher();
  program_ = spawn({bin + "/QZToolKit"}, false, log_);
  ItemView v = item();
  EXPECT_EQ(v.tip(), QStringLiteral("Tarvanel Tool Kit"));
  EXPECT_EQ(v.menuPath(), QStringLiteral("/MenuBar"));

  auto keyNotices = [&] {
    int n = 0;
    for (const auto& s : notifications_->sent) n += s.body.contains(QStringLiteral("Ctrl+Shift+R and Ctrl+Shift+L"));
    return n;
  };
  EXPECT_TRUE(spin(5000, [&] { return keyNotices() == 1; })) << "no notice about the keys";

  int status = -1;
  const std::string forward = "env -u DISPLAY '" + bin + "/QZToolKit' ";
#ifdef QZ_HAVE_SIM
  shell(forward + "--log 2>>'" + log_ + "'", &status);
  EXPECT_EQ(status, 0);
  std::string written;
  EXPECT_TRUE(spin(60000, [&] {
    written = shell("cat '" + bin + "'/*' Firmware Information.csv' 2>/dev/null");
    return written.find("Raw Count 5 :") != std::string::npos;
  })) << "no log written after --log; " << readAll(log_);
#endif
  shell(forward + "--reset 2>>'" + log_ + "'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(program_.running());
  EXPECT_EQ(keyNotices(), 1);
  kill(program_.pid, SIGTERM);
  EXPECT_EQ(program_.wait(5000), 0);
  weston.stop();
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("LSAN_OPTIONS");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace qz::toolkit::testing
