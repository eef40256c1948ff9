// Where the tray program's log goes: beside the program only when the user running it owns
// that directory, so an installed program never writes into /usr/bin, root or not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/firmware_log.h"

namespace qz::toolkit::log {
namespace {

TEST(LogLocation, BesideTheProgramOnlyInADirectoryTheUserOwns) {
  char tmpl[] = "/tmp/qz-logdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string mine = std::string(tmpl) + "/", data = "/data/Tarvanel ToolKit/";
  const uid_t me = geteuid();
  struct Case {
    std::string dir;
    uid_t user;
    std::string want;
  };
  const Case cases[] = {
      {mine, me, mine},                         // a build tree or a copy at home
      {mine, me + 1, data},                     // someone else's copy
      {"/usr/bin/", me == 0 ? 1u : me, data},   // installed: not the user's own
      {"/nonexistent/bin/", me, data},
  };
  for (const auto& c : cases) EXPECT_EQ(logDirectoryFor(c.dir, c.user, data), c.want) << c.dir << " as " << c.user;
  if (me == 0) {
    // root does not own a directory by being root.
    ASSERT_EQ(chown(tmpl, 65534, 65534), 0);
    EXPECT_EQ(logDirectoryFor(mine, 0, data), data);
  }
  rmdir(tmpl);
}

TEST(LogLocation, ARunningProgramUsesItsOwnDirectoryOrTheDataDirectory) {
  SystemEnvironment env;
  setenv("XDG_DATA_HOME", "/xdg", 1);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, size_t(n));
  dir.resize(dir.rfind('/') + 1);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(env.programDirectory(), st.st_uid == geteuid() ? dir : std::string("/xdg/Tarvanel ToolKit/"));
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qz::toolkit::log
