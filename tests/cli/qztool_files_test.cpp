// qztool's parameter, golden sample and package files against the simulator: files of
// another controller refused, backups that never replace anything, inputs read once (pipes,
// FIFOs, NUL bytes), interrupts that never leave a half-written controller, and the JSON
// of params diff, package verify and golden read.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qztool_fixture.h"

namespace {

using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// Builds a parameter file with no model line, so it carries no origin. Each list is written as
// plain decimal values, each followed by a blank, and each list ends with CRLF; there is no zero
// padding. For example, ap {5,5} and boot {6} give "5 5 \r\n6 \r\n".
std::string listsText(const std::vector<uint8_t>& ap, const std::vector<uint8_t>& boot) {
  std::string s;
  // The loop variable is an int, so each uint8_t is printed as a number and not as a character.
  for (int v : ap) s += std::to_string(v) + " ";
  s += "\r\n";
  for (int v : boot) s += std::to_string(v) + " ";
  return s + "\r\n";
}

// Number 2150 starts from the 2K template and any other number from the default controller. The
// application list is filled with fill+i, wrapping modulo 256: fill 10 gives 10, 11, 12, and so
// on. The tests' expected names show letter 2 as "B", letter 1 as "A" and letter 0 as no letter.
qzsim::Controller model(uint16_t number, uint8_t letter, const char* tail, uint8_t fill) {
  qzsim::Controller c = number == 2150 ? qzsim::Controller::twoK() : qzsim::Controller{};
  c.chips[0].modelNumber = number;
  c.chips[0].modelLetter = letter;
  c.tail = tail;
  for (size_t i = 0; i < c.parameters.application.size(); ++i) c.parameters.application[i] = uint8_t(fill + i);
  return c;
}

// Reads the device's current lists through modify(). The lambda only copies the descriptor's
// parameters out and changes nothing.
qzsim::Parameters listsOf(qzsim::Device& d) {
  qzsim::Parameters p;
  d.modify([&](qzsim::ControllerModel& m) { p = m.desc().parameters; });
  return p;
}

// Reports whether any request recorded since the last clearRequests() begins with one of the three
// command bytes. The tests treat such a request as a write to the controller.
bool wrote(const qzsim::Device& d) {
  for (const auto& p : d.commands())
    if (p[0] == 0xE1 || p[0] == 0xEA || p[0] == 0xEC) return true;
  return false;
}

// Lists the names in dir that begin with prefix; rfind(prefix, 0) == 0 is a test for a prefix. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// A non-JSON output fails the expectation and shows the text. Parsing with exceptions off then
// gives a discarded value instead of throwing, so the test goes on and its later checks fail.
nlohmann::json parsed(const Result& r) {
  EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// The file's fixture adds a way to serve a text through a named pipe to a single reader.
class QztoolFiles : public Qztool {
 protected:
  // Writes `text` into the FIFO `name` once a reader has opened it (at most 20 s).
  std::thread feedFifo(const std::string& name, std::string text) {
    const std::string path = work + "/" + name;
    // The FIFO is created in the scratch directory, so TearDown removes it with everything else.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return std::thread([path, text] {
      for (int i = 0; i < 2000; ++i) {
        // A non-blocking open for writing fails at once while no reader has the FIFO open. Each
        // try therefore returns immediately, and the loop retries every 10 ms up to 2000 times.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          // Clearing O_NONBLOCK makes the write block until the reader has taken every byte,
          // instead of returning a short write.
          fcntl(fd, F_SETFL, 0);
          EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
          // Closing the write end gives the reader end of file after the text. If no reader ever
          // comes, the thread ends without writing, and join() still returns.
          close(fd);
          return;
        }
        usleep(10000);
      }
    });
  }
};

TEST_F(QztoolFiles, ParameterFileOfAnotherModelOrFamilyNeedsForce) {
  // The two KRXM controllers differ only in model. The third belongs to another family. Fills 10
  // and 50 make AP[0] 0x0A on a and 0x32 on b.
  auto& a = sim.addHid(model(1234, 2, "simA", 10));  // QZ1234B, KRXM
  auto& b = sim.addHid(model(4321, 1, "simB", 50));  // QZ4321A, KRXM
  auto& k = sim.addHid(model(2150, 0, "simK", 90));  // QZ2150, 2K
  sim.start();
  sim.exportEnvironment();
  // The file is saved from a, so its model line names QZ1234B.
  ASSERT_EQ(run({"params", "save", "a.txt", "--device", a.path()}).rc, 0);
  const std::string saved = slurp(work + "/a.txt");
  // The lists exactly as the data files library writes them, then the model line.
  std::string expected;
  // Each value is zero-padded to three digits by the nested conditional: 5 gives "005", 10 gives
  // "010" and 123 is kept as "123".
  for (int v : listsOf(a).application) expected += (v < 100 ? v < 10 ? "00" : "0" : "") + std::to_string(v) + " ";
  expected += "\r\n";
  for (int v : listsOf(a).boot) expected += (v < 100 ? v < 10 ? "00" : "0" : "") + std::to_string(v) + " ";
  expected += "\r\nModel:,QZ1234B,Family:,KRXM\r\n";
  EXPECT_EQ(saved, expected);

  // Each case gives the target device, extra flags, the expected exit code, text that stderr must
  // contain, and whether a write may reach the controller.
  struct Case {
    const char* what;
    qzsim::Device* dev;
    std::vector<std::string> flags;
    int rc;
    const char* says;
    bool writes;
  };
  // The order matters because the devices are shared. The dry runs on b must come before "forced"
  // loads a's lists into b, or b's AP[0] would no longer be 0x32.
  const Case cases[] = {
      {"another model", &b, {}, 6,
       "saved from a QZ1234B (KRXM family), but the controller \\\\?\\hid#vid_7a3d&pid_7480#simB is a QZ4321A "
       "(KRXM family): the model differs",
       false},
      {"another family", &k, {}, 6, "is a QZ2150 (2K family): the model and the family differ", false},
      {"dry run", &b, {"--dry-run"}, 6, "give --force", false},
      {"dry run, forced", &b, {"--dry-run", "--force"}, 0, "loading it anyway", false},
      {"forced", &b, {"--force"}, 0, "loading it anyway", true},
      {"the same model", &a, {}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the recorded requests lets wrote() see only this run.
    c.dev->clearRequests();
    // The backup count before the run shows whether this run made one.
    const size_t backups = filesStartingWith(work, "a.txt.backup-").size();
    std::vector<std::string> args = {"params", "load", "a.txt", "--device", c.dev->path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = run(args);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(wrote(*c.dev), c.writes);
    // A refused load and a dry run must both leave no backup.
    EXPECT_EQ(filesStartingWith(work, "a.txt.backup-").size(), backups + (c.writes ? 1 : 0)) << "a backup only "
                                                                                               "before a write";
    // The dry run prints each difference: a's file holds 10 (0x0A) at AP[0] and b holds 50 (0x32).
    if (c.flags.size() && c.flags[0] == "--dry-run") {
      EXPECT_NE(r.out.find("AP[0x00]: file 0x0A, controller 0x32"), std::string::npos) << r.out;
    }
    if (c.writes) {
      // After a write, the device holds a's first value, 10, whatever it held before.
      EXPECT_EQ(listsOf(*c.dev).application[0], 10);
    }
  }
}

TEST_F(QztoolFiles, BackupsNeverReplaceAFileNorFollowALink) {
  // The backup names below are built for model 4321 with letter 1, which the tool names QZ4321A.
  auto& dev = serveHid(model(4321, 1, "sim0", 0));
  const std::string file = work + "/new.txt";
  { std::ofstream(file, std::ios::binary) << listsText(std::vector<uint8_t>(64, 5), std::vector<uint8_t>(16, 6)); }
  // Two loads in one second: the names the default backups would take are already there.
  const time_t now = time(nullptr);
  // Plants six files, one for each second from one second before now to four after, named the way
  // a default backup is stamped in local time. Both loads then find their default name taken, and
  // must choose other names without overwriting.
  for (time_t t = now - 1; t <= now + 4; ++t) {
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime(&t));
    std::ofstream(file + ".backup-QZ4321A-" + stamp) << "precious";
  }
  ASSERT_EQ(run({"params", "load", "new.txt"}).rc, 0);
  ASSERT_EQ(run({"params", "load", "new.txt"}).rc, 0);
  std::vector<std::string> made;
  // Any backup whose content is not "precious" was made by one of the two loads.
  for (const auto& n : filesStartingWith(work, "new.txt.backup-QZ4321A-"))
    if (slurp(work + "/" + n) != "precious") made.push_back(n);
  EXPECT_EQ(made.size(), 2u) << "two backups beside the six planted files";

  // The link points at victim. Following the link would overwrite "keep me", which the test checks
  // afterwards.
  const std::string victim = work + "/victim";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_EQ(symlink(victim.c_str(), (work + "/link").c_str()), 0);
  { std::ofstream(work + "/exists") << "old"; }
  struct Case {
    const char* what;
    std::string backup;
    const char* says;
  };
  const Case cases[] = {
      {"a planted link", "link", "exists already (a file or a link)"},
      {"a file already there", "exists", "exists already"},
      {"a directory that does not exist", work + "/nodir/b.txt", "its directory does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev.clearRequests();
    // An explicit --backup must be a new file in a directory that exists. If it is not, the load
    // stops before anything reaches the controller.
    Result r = run({"params", "load", "new.txt", "--backup", c.backup});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(wrote(dev));
  }
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(work + "/exists"), "old");
  struct stat st;
  // A backup path in a directory that does not exist fails without creating that directory.
  EXPECT_NE(stat((work + "/nodir").c_str(), &st), 0) << "no directory is created";
  // The defaults command checks its --backup path the same way.
  Result d = run({"params", "defaults", "ap", "--backup", work + "/nodir/b.txt"});
  EXPECT_EQ(d.rc, 1) << d.err;
  EXPECT_NE(stat((work + "/nodir").c_str(), &st), 0);
}

TEST_F(QztoolFiles, ParameterFilesAreReadOnce) {
  auto& dev = serveHid(model(4321, 1, "sim0", 0));
  std::vector<uint8_t> ap(64), boot(16, 3);
  // The application list counts down from 200 (0xC8) to 137, so it differs from the device's fill
  // of 0..63.
  for (size_t i = 0; i < ap.size(); ++i) ap[i] = uint8_t(200 - i);
  const std::string text = listsText(ap, boot);

  // A FIFO gives its bytes once: what was checked is what is written and verified.
  std::thread writer = feedFifo("fifo", text);
  // A FIFO yields its bytes only once. A tool that read the file again to write it would get
  // nothing, and the device's lists would not match ap.
  Result r = run({"params", "load", "fifo", "--backup", "b.txt"});
  // Joining after the run is safe: once the tool has read the FIFO, the thread ends.
  writer.join();
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("wrote, stored and verified"), std::string::npos) << r.out;
  EXPECT_EQ(listsOf(dev).application, ap);
  EXPECT_EQ(listsOf(dev).boot, boot);

  // The file's AP[0] is 1, while the device now holds 200 (0xC8) from the previous load. The diff
  // therefore exits 1.
  writer = feedFifo("fifo2", listsText(std::vector<uint8_t>(64, 1), boot));
  Result diff = run({"params", "diff", "fifo2"});
  writer.join();
  EXPECT_EQ(diff.rc, 1) << diff.err;
  EXPECT_NE(diff.out.find("AP[0x00]: file 0x01, controller 0xC8"), std::string::npos) << diff.out;

  // Inputs the library would read as something else are refused with their line; a FIFO
  // nobody writes is given up.
  ASSERT_EQ(mkfifo((work + "/silent").c_str(), 0600), 0);
  std::string nul = text;
  // The text begins "200 ", so this turns the first value into three NUL bytes followed by a
  // blank.
  nul.replace(0, 3, std::string(3, '\0'));
  { std::ofstream(work + "/nul.txt", std::ios::binary) << nul; }
  { std::ofstream(work + "/extra.txt", std::ios::binary) << text << "1 2 3\r\n"; }
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"nul.txt", "line 1 holds '\\x00\\x00\\x00', not a byte value"},
      {"extra.txt", "line 3 holds '1 2 3' after the two lists"},
      {"silent", "gave nothing for 5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dev.clearRequests();
    Result bad = run({"params", "load", c.file});
    // Exit code 6 marks an input file that is refused. None of these cases may write.
    EXPECT_EQ(bad.rc, 6) << bad.err;
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
    EXPECT_FALSE(wrote(dev));
  }
}

TEST_F(QztoolFiles, InterruptedLoadFinishesTheWriteAndVerifiesIt) {
  struct Case {
    int sig, rc;
    const char* word;
  };
  // The expected exit codes follow the 128-plus-signal convention: SIGINT is 2, giving 130, and
  // SIGTERM is 15, giving 143.
  const Case cases[] = {{SIGINT, 130, "interrupted"}, {SIGTERM, 143, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each case gets its own simulator with a serial device, so the faults and lists of one case
    // do not reach the next.
    qzsim::Simulator local;
    auto& dev = local.addSerial(model(4321, 1, "", 0));
    local.start();
    // Filling with the signal number (2 or 15) makes the lists differ from the device's 0..63, so
    // a half-written list would show.
    std::vector<uint8_t> ap(64, c.sig), boot(16, 4);
    { std::ofstream(work + "/new.txt", std::ios::binary) << listsText(ap, boot); }
    // Each written byte takes 10 ms, so the signal comes while the lists are being written.
    dev.addFault(qzsim::Fault::delay(0xE1, 10, qzsim::kForever));
    dev.clearRequests();
    // start() does not wait, so the signal can be sent while the load is still running.
    pid_t pid = start({"params", "load", "new.txt", "--serial", dev.path(), "--backup", std::string("b") + c.word});
    // Waits until the first write request has been seen. Only then does the signal arrive after
    // the write has begun.
    ASSERT_TRUE(qztooltest::eventually([&] {
      for (const auto& p : dev.commands())
        if (p[0] == 0xE1) return true;
      return false;
    }));
    kill(pid, c.sig);
    Result r = finish(pid);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    // The tool finishes the whole write and its verification before it exits with the signal's
    // code.
    EXPECT_NE(r.out.find("wrote, stored and verified 64 application and 16 boot bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string(c.word) + "; the write had begun, so it was finished and verified first"),
              std::string::npos) << r.err;
    EXPECT_EQ(listsOf(dev).application, ap) << "no mix of old and new lists";
    EXPECT_EQ(listsOf(dev).boot, boot);
  }
}

TEST_F(QztoolFiles, FailedWriteIsUndone) {
  const qzsim::Controller before = model(4321, 1, "sim0", 0);
  auto& dev = serveHid(before);
  { std::ofstream(work + "/new.txt", std::ios::binary) << listsText(std::vector<uint8_t>(64, 9), std::vector<uint8_t>(16, 8)); }
  // The 30th byte is refused: the first 29 were written.
  for (int i = 0; i < 29; ++i) dev.addFault(qzsim::Fault::delay(0xE1, 0, 1));
  dev.addFault(qzsim::Fault::refuse(0xE1, 1));
  Result r = run({"params", "load", "new.txt", "--backup", "b.txt"});
  // After the failure the tool restores the controller, but the run still exits 1.
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("writing the lists failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the previous lists were written back and verified"), std::string::npos) << r.err;
  // The comparison is with the controller as built, which shows that the old lists were written
  // back.
  EXPECT_EQ(listsOf(dev).application, before.parameters.application) << "the controller holds what it held";
  EXPECT_EQ(listsOf(dev).boot, before.parameters.boot);

  // A controller that stops answering cannot be restored: the message says so.
  dev.clearFaults();
  for (int i = 0; i < 29; ++i) dev.addFault(qzsim::Fault::delay(0xE1, 0, 1));
  dev.addFault(qzsim::Fault::noAnswer(0xE1, qzsim::kForever));
  Result gone = run({"params", "load", "new.txt", "--backup", "b2.txt"});
  EXPECT_EQ(gone.rc, 1) << gone.err;
  // The message points to the backup, which was taken before the write began.
  EXPECT_NE(gone.err.find("may hold a mix of old and new lists. Restore them with: qztool params load b2.txt"),
            std::string::npos) << gone.err;
}

TEST_F(QztoolFiles, ParamsDiffJson) {
  auto& dev = serveHid(model(4321, 1, "sim0", 0));
  // The saved file ends with the model line, so the diff can report where the file came from.
  ASSERT_EQ(run({"params", "save", "p.txt"}).rc, 0);
  Result same = run({"params", "diff", "p.txt", "--json"});
  EXPECT_EQ(same.rc, 0) << same.err;
  nlohmann::json s = parsed(same);
  EXPECT_EQ(s["schema"], 1);
  EXPECT_EQ(s["same"], true);
  EXPECT_EQ(s["fileOrigin"]["model"], "QZ4321A");
  EXPECT_EQ(s["device"]["family"], "KRXM");
  EXPECT_EQ(s["differences"], nlohmann::json::array());

  // The device's boot[2] becomes 0xE9 (233), while the saved file holds 0 there.
  dev.modify([](qzsim::ControllerModel& m) { m.desc().parameters.boot[2] = 0xE9; });
  { std::ofstream(work + "/plain.txt", std::ios::binary) << slurp(work + "/p.txt").substr(0, slurp(work + "/p.txt").find("Model:")); }
  Result differ = run({"params", "diff", "plain.txt", "--json"});
  // Exit code 1 means the lists differ; exit code 0 means they are the same.
  EXPECT_EQ(differ.rc, 1) << differ.err;
  nlohmann::json d = parsed(differ);
  EXPECT_EQ(d["same"], false);
  EXPECT_TRUE(d["fileOrigin"].is_null());
  ASSERT_EQ(d["differences"].size(), 1u) << differ.out;
  // The single difference lies in the boot list at index 2: the file holds 0 and the controller
  // 0xE9.
  EXPECT_EQ(d["differences"][0], (nlohmann::json{{"list", "boot"}, {"index", 2}, {"file", 0}, {"controller", 0xE9}}));
  EXPECT_EQ(d["apLength"], 64);
  EXPECT_EQ(d["bootLength"], 16);
}

TEST_F(QztoolFiles, PackageVerifyJsonAndPipes) {
  sim.start();
  sim.exportEnvironment();
  // One block: "QZFF", 4 bytes, length 2 (LE), 3 bytes, a check byte making the 16 add up
  // to 0xFF; the two data bytes and a check making check plus data 0xFFFFFFFF.
  std::string block = std::string("QZFF") + std::string(4, '\0') + std::string("\x02\0\0\0", 4) + std::string(3, '\0');
  unsigned sum = 0;
  for (unsigned char ch : block) sum += ch;
  // (0xFF - 0x139) & 0xFF gives 0xC6, and 0x139 + 0xC6 = 0x1FF, whose low byte is 0xFF.
  block += char((0xFF - sum) & 0xFF);
  // The check is 0xFFFFFFFF - 0x30 = 0xFFFFFFCF, and it is appended low byte first as CF FF FF FF.
  const uint32_t check = 0xFFFFFFFFu - (0x10 + 0x20);
  block += std::string("\x10\x20", 2);
  for (int i = 0; i < 4; ++i) block += char((check >> (8 * i)) & 0xFF);
  { std::ofstream(work + "/fw.qzf", std::ios::binary) << block; }
  { std::ofstream(work + "/two.qzc", std::ios::binary) << block << block; }
  { std::ofstream(work + "/cut.qzf", std::ios::binary) << block.substr(0, 20); }
  Result good = run({"package", "verify", "fw.qzf", "--json"});
  EXPECT_EQ(good.rc, 0) << good.err;
  EXPECT_EQ(parsed(good), (nlohmann::json{{"schema", 1}, {"file", "fw.qzf"}, {"sound", true}, {"reason", nullptr},
                                          {"blocks", nlohmann::json::array({{{"index", 1}, {"dataBytes", 2}}})}}));
  Result two = run({"package", "verify", "two.qzc", "--json"});
  EXPECT_EQ(two.rc, 0) << two.err;
  EXPECT_EQ(parsed(two)["blocks"].size(), 2u) << "the copy the library reads keeps the .qzc ending";
  Result cut = run({"package", "verify", "cut.qzf", "--json"});
  // An unsound package exits 6 and still prints its JSON, with sound false and a reason.
  EXPECT_EQ(cut.rc, 6);
  nlohmann::json c = parsed(cut);
  EXPECT_EQ(c["sound"], false);
  EXPECT_NE(c["reason"].get<std::string>().find("not a sound firmware package"), std::string::npos);

  // The package is read once from the FIFO. Verifying it needs the same bytes that were read.
  std::thread writer = feedFifo("fifo.qzf", block);
  Result piped = run({"package", "verify", "fifo.qzf"});
  writer.join();
  EXPECT_EQ(piped.rc, 0) << piped.err;
  EXPECT_NE(piped.out.find("block 1: 2 data bytes, checks good"), std::string::npos) << piped.out;
}

// A panel with 3 sensor lines and 4 driver lines, whose golden table holds 3 x (4 - 1) = 9 values.
qzsim::Controller smallPanel() {
  qzsim::Controller c;
  c.sensor.sensorLines = 3;
  c.sensor.driverLines = 4;
  return c;
}

TEST_F(QztoolFiles, GoldenReadJsonAndTolerance) {
  serveHid(smallPanel());
  ASSERT_EQ(run({"golden", "write", "g.csv"}).rc, 0);
  Result r = run({"golden", "read", "g.csv", "--json"});
  EXPECT_EQ(r.rc, 0) << r.err;
  nlohmann::json j = parsed(r);
  EXPECT_EQ(j["schema"], 1);
  EXPECT_EQ(j["sensors"], 3);
  EXPECT_EQ(j["drivers"], 4);
  // All nine table values are compared.
  EXPECT_EQ(j["compared"], 9);
  EXPECT_TRUE(j["tolerancePercent"].is_number());
  EXPECT_TRUE(j["maxPercent"].is_number());
  EXPECT_EQ(j["outside"], nlohmann::json::array());
  // The sample was taken from this controller, so its firmware matches.
  EXPECT_EQ(j["sampleFirmware"], j["firmware"]);
  // The same firmware is no news, though the controller's version text ends with a blank
  // that the file does not keep.
  Result text = run({"golden", "read", "g.csv"});
  EXPECT_EQ(text.out.find("note:"), std::string::npos) << text.out;

  // A tolerance no difference can be compared with is a usage error, not "all within".
  for (const char* t : {"nan", "NaN", "inf", "-inf", "1e999", "-1", "1001", "10%", ""}) {
    SCOPED_TRACE(t);
    Result bad = run({"golden", "read", "g.csv", "--tolerance", t});
    EXPECT_EQ(bad.rc, 2) << bad.out << bad.err;
    // A refused tolerance must never produce a "within" summary.
    EXPECT_EQ(bad.out.find("within"), std::string::npos) << bad.out;
  }
}

TEST_F(QztoolFiles, GoldenFilesAreReadOnce) {
  serveHid(smallPanel());
  ASSERT_EQ(run({"golden", "write", "g.csv"}).rc, 0);
  const std::string good = slurp(work + "/g.csv");
  std::thread writer = feedFifo("fifo", good);
  Result r = run({"golden", "read", "fifo"});
  writer.join();
  EXPECT_EQ(r.rc, 0) << r.err;
  // The default tolerance of 10% applies when no --tolerance is given.
  EXPECT_NE(r.out.find("9 of 9 values within 10%"), std::string::npos) << r.out;
  // A product file: a header value, then two lines of three values each, which --product 2x3 reads
  // as 2 sensors by 3 drivers.
  writer = feedFifo("fifo2", "17\r\n1 2 3 \r\n4 5 6 \r\n");
  Result p = run({"golden", "show", "fifo2", "--product", "2x3", "--json"});
  writer.join();
  EXPECT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(parsed(p)["values"], nlohmann::json::parse("[[1,2,3],[4,5,6]]"));
  ASSERT_EQ(mkfifo((work + "/silent").c_str(), 0600), 0);
  // The silent FIFO from the test above this one does not exist here; this one is created fresh
  // just before.
  Result silent = run({"golden", "show", "silent"});
  EXPECT_EQ(silent.rc, 6);
  EXPECT_NE(silent.err.find("gave nothing for 5 s"), std::string::npos) << silent.err;
  { std::ofstream(work + "/nul.txt", std::ios::binary) << std::string("17\r\n1 2\0 3 \r\n4 5 6 \r\n", 20); }
  Result nul = run({"golden", "show", "nul.txt", "--product", "2x3"});
  EXPECT_EQ(nul.rc, 6);
  EXPECT_NE(nul.err.find("line 2 holds a NUL byte"), std::string::npos) << nul.err;
}

// The station test reads its golden sample and limits once, before it holds the controller:
// from a FIFO or a pipe, and a silent FIFO is given up without asking the controller anything.
TEST_F(QztoolFiles, StationTestReadsItsInputFilesOnce) {
  qzsim::Device& d = serveHid(smallPanel());
  ASSERT_EQ(run({"golden", "write", "g.csv"}).rc, 0);
  const std::string good = slurp(work + "/g.csv");
  std::thread writer = feedFifo("fifo", good);
  // A tolerance of 50 percent gives the station test room to pass against a sample taken from this
  // same simulated panel.
  Result fromFifo = run({"test", "--golden", "fifo", "--tolerance", "50"});
  writer.join();
  EXPECT_EQ(fromFifo.rc, 0) << fromFifo.out << fromFifo.err;
  // The limits are passed as the child's standard input, so they arrive through a pipe or file
  // that can be read only once.
  Result fromPipe = run({"test", "--limits", "/dev/stdin"}, "*,*,0,65535\n");
  EXPECT_EQ(fromPipe.rc, 0) << fromPipe.out << fromPipe.err;
  // Nine bytes: the NUL comes just before the line's newline.
  Result limitsNul = run({"test", "--limits", "/dev/stdin"}, std::string("*,*,0,6\0\n", 9));
  EXPECT_EQ(limitsNul.rc, 6) << limitsNul.err;
  EXPECT_NE(limitsNul.err.find("line 1 holds a NUL byte"), std::string::npos) << limitsNul.err;

  ASSERT_EQ(mkfifo((work + "/silent").c_str(), 0600), 0);
  // With either option, the tool must give up on the silent FIFO before it sends a single request
  // to the controller.
  for (const char* option : {"--golden", "--limits"}) {
    d.clearRequests();
    Result silent = run({"test", option, "silent"});
    EXPECT_EQ(silent.rc, 6) << option;
    EXPECT_NE(silent.err.find("silent gave nothing for 5 s"), std::string::npos) << silent.err;
    EXPECT_TRUE(d.commands().empty()) << option << ": the controller was asked while waiting for the file";
  }
}

TEST_F(QztoolFiles, InterruptedGoldenWriteKeepsTheCompleteFrames) {
  struct Case {
    int sig, rc;
    const char* word;
  };
  const Case cases[] = {{SIGINT, 130, "interrupted"}, {SIGTERM, 143, "terminated"}};
  // The device is shared by both cases, so its diagnostic state after the first signal is the
  // starting state for the second.
  auto& dev = serveHid(smallPanel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string name = std::string(c.word) + ".csv";
    dev.clearRequests();
    // A thousand frames keep the write running long enough for the signal to arrive part way
    // through.
    pid_t pid = start({"golden", "write", name, "--frames", "1000"});
    // Once a few frames were read (each ends with a D3 size query or bulk blocks).
    ASSERT_TRUE(dev.waitForRequests(200, std::chrono::seconds(20)));
    kill(pid, c.sig);
    Result r = finish(pid);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string(c.word) + " after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of 1000 frames; the file holds the mean of the"), std::string::npos) << r.err;
    const std::string file = slurp(work + "/" + name);
    // The file keeps its column header row and at least the first labelled row, so the frames
    // averaged so far were written.
    EXPECT_NE(file.find("[Golden Sample]\r\n0,1,2,3,\r\n1,"), std::string::npos) << file;
    // The interrupted tool still leaves diagnostic mode before it exits.
    EXPECT_FALSE(dev.state().diagnostic) << "the diagnostic mode is left as found";
  }
}

}  // namespace
