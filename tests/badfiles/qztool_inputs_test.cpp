// qztool's input files, bad in every way: a clear message of bounded length, exit code 6,
// and for params load not one byte written to the controller.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bad_files.h"
#include "run_program.h"
#include "qzsim/simulator.h"

namespace {

// Exit code and captured output of one qztool run; rc stays -1 until a run fills it in.
struct Result {
  int rc = -1;
  std::string out, err;
};

class QztoolInputs : public ::testing::Test {
 protected:
  qzsim::Simulator sim;
  badfiles::TempDir work;

  // Runs qztool from the work directory with its stdout and stderr sent to two files there. It
  // waits up to five minutes, then reads both files back, so each run's output replaces the last
  // run's.
  Result run(std::vector<std::string> args) {
    const std::string out = work / ".stdout", err = work / ".stderr";
    const pid_t pid = qztest::startProgram(QZTOOL_PATH, std::move(args), {work.path(), "", out, err, {}});
    const int rc = qztest::waitProgram(pid, std::chrono::minutes(5));
    return {rc, badfiles::readFile(out), badfiles::readFile(err)};
  }

  // A file in the work directory, or a path of `length` characters when length is given.
  std::string place(const std::string& name, size_t length = 0) {
    // With no length given, the name is simply joined to the work directory.
    if (!length) return work / name;
    std::string p = badfiles::pathOfLength(work.path(), length);
    // Only the last directory of the path is made, and a failed mkdir is ignored. A path with
    // several directory levels therefore keeps its missing parents and cannot be opened.
    mkdir(p.substr(0, p.rfind('/')).c_str(), 0755);
    return p;
  }
};

// Two CRLF-ended lines: `ap` values "007 ", then `boot` values "009 ". For example,
// parameterFile(64, 16) is 64·4+2 plus 16·4+2, which is 324 characters.
std::string parameterFile(int ap, int boot) {
  std::string s;
  for (int i = 0; i < ap; ++i) s += "007 ";
  s += "\r\n";
  for (int i = 0; i < boot; ++i) s += "009 ";
  return s + "\r\n";
}

TEST_F(QztoolInputs, ParameterFilesThatAreNoneAreNeverWritten) {
  auto& dev = sim.addHid(qzsim::Controller{});
  sim.start();
  sim.exportEnvironment();
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  };
  const std::string good = parameterFile(64, 16);
  std::vector<Case> cases = {
      {"binary", place("binary.txt"), "not a byte value"},
      {"not UTF-8", place("latin.txt"), "not a byte value"},
      {"one line only", place("cut.txt"), "line 2 holds 0 boot values"},
      {"cut in a value", place("cut2.txt"), "line 2 holds 9 boot values"},
      {"100 MB sparse", place("sparse.txt"), "longer than 4096 characters"},
      {"a directory", place("adir"), "is a directory"},
      {"missing", place("missing.txt"), "cannot be opened: No such file"},
      {"a path of 4096 characters", place("", 4096), "cannot be opened: File name too long"},
  };
  // The three fixed bytes at the start make sure the file opens with bytes that cannot be a value,
  // whatever the generator yields next.
  badfiles::writeFile(cases[0].path, std::string("\x01\x02\x80", 3) + badfiles::binary(64 * 1024));
  badfiles::writeFile(cases[1].path, badfiles::notUtf8());
  // Keeping text only up to the first CRLF leaves the boot line with no values at all.
  badfiles::writeFile(cases[2].path, good.substr(0, good.find("\r\n") + 2));
  // Cutting 33 characters drops the final CRLF (2) and 31 of the 64 boot characters. That leaves 8
  // whole "009 " values and the "0" of a ninth, which the expected message counts as 9 values.
  badfiles::writeFile(cases[3].path, good.substr(0, good.size() - 4 * 8 - 1));
  // 100 << 20 is 104857600 bytes of zeros, so the first line is far longer than the 4096
  // characters allowed.
  ASSERT_TRUE(badfiles::sparseFile(cases[4].path, 100l << 20));
  mkdir(cases[5].path.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each bad file goes through both commands: load must refuse it just as diff does.
    for (const char* command : {"diff", "load"}) {
      SCOPED_TRACE(command);
      // Cleared so that commands() holds only what this run sent.
      dev.clearRequests();
      Result r = run({"params", command, c.path});
      EXPECT_EQ(r.rc, 6) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      // The limit grows with the path, so a 4096-character path may appear in the message and
      // still pass.
      EXPECT_LT(r.err.size(), c.path.size() + 400) << "the message stays short";
      // No command of this run may start with 0xE1.
      for (const auto& p : dev.commands()) EXPECT_NE(p[0], 0xE1) << "nothing written to the controller";
    }
  }
  // The sound file itself diffs clean, so the refusals above are about the files. The
  // library is handed a private copy, so a path longer than it takes is read all the same.
  for (const std::string& path : {work / "good.txt", place("", 260)}) {
    badfiles::writeFile(path, good);
    Result r = run({"params", "diff", path});
    // Exit code 1 reports a difference, not a refusal.
    EXPECT_EQ(r.rc, 1) << r.err;  // the simulator's lists differ from the 7s and 9s
    EXPECT_NE(r.out.find("AP[0x00]: file 0x07"), std::string::npos) << r.out;
  }
}

TEST_F(QztoolInputs, PackagesThatCannotBeReadSayWhy) {
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"binary", place("binary.qzf"), "not a sound firmware package"},
      {"100 MB sparse", place("sparse.qzc"), "not a sound firmware package"},
      {"empty", place("empty.qzf"), "not a sound firmware package"},
      {"a directory", place("adir.qzf"), "is a directory"},
      {"missing", place("missing.qzf"), "cannot be opened: No such file"},
      {"a path of 260 characters", place("", 260), "not a sound firmware package"},
      {"a path of 4096 characters", place("", 4096), "cannot be opened: File name too long"},
  };
  badfiles::writeFile(cases[0].path, badfiles::binary(64 * 1024));
  ASSERT_TRUE(badfiles::sparseFile(cases[1].path, 100l << 20));
  badfiles::writeFile(cases[2].path, "");
  mkdir(cases[3].path.c_str(), 0755);
  // Four bytes of "QZFF" behind a 260-character path must still be refused as a package.
  badfiles::writeFile(cases[5].path, "QZFF");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run({"package", "verify", c.path});
    EXPECT_EQ(r.rc, 6) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_LT(r.err.size(), c.path.size() + 400);
  }
}

}  // namespace
