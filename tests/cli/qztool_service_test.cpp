// qztool for service work: results that can be trusted (valid JSON, signed differences,
// failures that are failures), nothing lost on Ctrl+C or a full disk, usage as people expect.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qztool_fixture.h"

namespace {

using qztooltest::eventually;
using qztooltest::Json;
using qztooltest::Qztool;
using qztooltest::Result;
using qztooltest::slurp;

// Flags C0 control bytes other than newline, plus DEL. Each char is cast to unsigned char so that
// bytes from 0x80 up, as used in UTF-8, are not negative and are allowed.
bool hasControlBytes(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n') || c == 0x7F;
  });
}

TEST_F(Qztool, ControllerTextsGiveValidJsonAndSafeTerminalLines) {
  qzsim::Controller c;
  // Each panel name holds one Latin-1 byte followed by zero bytes.
  for (auto& p : c.panels) p.name = {'P', '\xE9', 'N', 'E', 'L', 0, 0, 0};  // Latin-1 "PéNEL"
  c.chips[0].modelLetter = 0xDB;  // the letter byte becomes ESC
  c.tail = "esc\x1b[2Jname";
  serveHid(c);

  Result info = run({"info", "--json"});
  ASSERT_EQ(info.rc, 0) << info.err;
  Json j = json(info);  // the parser refuses invalid UTF-8
  // In UTF-8 the é takes two bytes, so "PéNEL" is six bytes. The zero bytes after it are not
  // compared.
  EXPECT_EQ(j["panelName"].get<std::string>().substr(0, 6), "P\xC3\xA9NEL");
  EXPECT_EQ(j["model"].get<std::string>(), "QZ4321\x1B");  // JSON keeps the byte, escaped as \u001b
  EXPECT_NE(info.out.find("\\u001b"), std::string::npos) << info.out;

  // Plain-text info and list must print the byte as the escape \x1B and show no raw control byte.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"list"}}) {
    Result r = run(args);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(hasControlBytes(r.out)) << args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("QZ4321\\x1B"), std::string::npos) << r.out;
  }
  Result list = run({"list", "--json"});
  // The path in list --json keeps the tail's raw ESC, which the JSON encoding escapes.
  EXPECT_EQ(json(list)["controllers"][0]["path"].get<std::string>(), "\\\\?\\hid#vid_7a3d&pid_7480#esc\x1b[2Jname");
}

TEST_F(Qztool, ModeDifferencesAreSignedEverywhere) {
  serveHid();  // the simulator's differences run from -4 to 4
  Result r = run({"raw", "--mode-diff", "1", "--json", "--csv", "d.csv", "--png", "d.png"});
  ASSERT_EQ(r.rc, 0) << r.err;
  Json f = json(r);
  EXPECT_EQ(f["kind"].get<std::string>(), "mode-diff");
  int lowest = 0, highest = 0;
  for (const auto& row : f["mutual"])
    for (const auto& v : row) lowest = std::min(lowest, v.get<int>()), highest = std::max(highest, v.get<int>());
  // Both ends of the simulator's range must appear, so the signs have to survive into the JSON.
  EXPECT_EQ(lowest, -4);
  EXPECT_EQ(highest, 4);
  const std::string csv = slurp(work + "/d.csv");
  EXPECT_NE(csv.find("-4"), std::string::npos) << csv;
  // A -4 read as unsigned 16-bit would be 65532, which starts with 6553. Finding no 6553 in the
  // CSV or the text shows the values stay signed.
  EXPECT_EQ(csv.find("6553"), std::string::npos) << csv;
  Result text = run({"raw", "--mode-diff", "1"});
  // The text table right-aligns each value, so -4 follows padding spaces.
  EXPECT_NE(text.out.find("    -4"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("6553"), std::string::npos) << text.out;
}

// 8-bit RGB pixels, row-major. at(x, y) reads three bytes from (y * w + x) * 3, so at(1, 0) reads
// bytes 3 to 5.
struct Png {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  std::vector<int> at(int x, int y) const {
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

bool readPng(const std::string& path, Png* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any read error. Both structures and the file are then released, and
  // false is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->w = int(png_get_image_width(png, info));
  out->h = int(png_get_image_height(png, info));
  out->rgb.resize(size_t(out->w) * out->h * 3);
  // Rows are read as stored, with no colour conversion set, so the file is taken to be 8-bit RGB.
  for (int y = 0; y < out->h; ++y) png_read_row(png, &out->rgb[size_t(y) * out->w * 3], nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  return true;
}

TEST_F(Qztool, DifferencePictureIsCentredOnZero) {
  serveHid();
  Result r = run({"raw", "--mode-diff", "1", "--json", "--png", "d.png"});
  ASSERT_EQ(r.rc, 0) << r.err;
  Json f = json(r);
  Png png;
  ASSERT_TRUE(readPng(work + "/d.png", &png));
  // Each node is a 16-pixel cell after an 8-pixel border, and the sample is the cell's centre. Row
  // 1, column 0 gives pixel (16, 32).
  auto node = [&](int row, int col) { return png.at(8 + col * 16 + 8, 8 + row * 16 + 8); };
  // Zero is near white, negative blue-ish, positive red-ish: -4 and 4 never look alike as
  // 65532 and 4 did.
  for (int row = 0; row < 12; ++row)
    for (int col = 0; col < 16; ++col) {
      const int v = f["mutual"][row][col].get<int>();
      const auto px = node(row, col);
      // A smallest channel above 200 means all three channels are high, which is close to white.
      const int whitest = std::min({px[0], px[1], px[2]});
      const int blueMinusRed = px[2] - px[0];
      if (v == 0) {
        EXPECT_GT(whitest, 200) << row << "," << col;
      } else {
        // The sign of the value must match whether blue outweighs red.
        EXPECT_EQ(blueMinusRed > 0, v < 0) << row << "," << col << " holds " << v;
      }
    }
  // A fixed range makes pictures comparable: the same value, the same colour.
  ASSERT_EQ(run({"raw", "--mode-diff", "1", "--png", "a.png", "--range", "-100:100"}).rc, 0);
  // Both pictures use the same -100:100 range, so a colour depends only on the value.
  ASSERT_EQ(run({"raw", "--mode-diff", "2", "--png", "b.png", "--range", "-100:100"}).rc, 0);
  Png a, b;
  ASSERT_TRUE(readPng(work + "/a.png", &a));
  ASSERT_TRUE(readPng(work + "/b.png", &b));
  EXPECT_EQ(a.at(8 + 8, 8 + 8 + 16), b.at(8 + 8, 8 + 8));  // (1,0) of mode 1 and (0,0) of mode 2 hold 2 - 4 + 1
}

// Signals during raw and log: the work done is kept, the controller is restored, the exit
// status says which signal.
TEST_F(Qztool, RawInterruptedKeepsTheLastWholeFrame) {
  struct Case {
    int signal, rc;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    // Each signal gets its own simulator, so the command count starts from zero. f.csv is first
    // filled with "old" to show that it gets replaced.
    qzsim::Simulator own;
    auto& dev = own.addHid({});
    own.start();
    own.exportEnvironment();
    { std::ofstream(work + "/f.csv") << "old\n"; }
    pid_t pid = start({"raw", "--frames", "10000", "--csv", "f.csv", "--png", "f.png"});
    // More than 200 commands means capture is well under way when the signal arrives.
    ASSERT_TRUE(eventually([&] { return dev.commands().size() > 200; }));
    kill(pid, c.signal);
    Result r = finish(pid);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_NE(r.err.find("after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("of 10000 frames"), std::string::npos) << r.err;
    const std::string csv = slurp(work + "/f.csv");
    // Exactly 12 lines remain, so neither the old contents nor a partly written frame is left.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 12) << csv;
    Png png;
    EXPECT_TRUE(readPng(work + "/f.png", &png));
    // The controller must be out of diagnostic mode after the interrupted run.
    EXPECT_FALSE(dev.state().diagnostic);
  }
}

TEST_F(Qztool, LogInterruptedEndsAtALineAndRestoresTheController) {
  auto& dev = serveHid();
  pid_t pid = start({"log"});
  // Wait for the data phase: the raw-count tables need the diagnostic mode.
  ASSERT_TRUE(eventually([&] { return dev.state().diagnostic; }));
  kill(pid, SIGINT);
  Result r = finish(pid);
  EXPECT_EQ(r.rc, 130) << r.err;
  EXPECT_NE(r.err.find("ends early"), std::string::npos) << r.err;
  const std::string log = slurp(work + "/QZ4321A Firmware Information.csv");  // the current directory
  ASSERT_FALSE(log.empty());
  // The file ends with CRLF, so the log stops at the end of a line. Scanning is back on and
  // diagnostic mode off.
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  EXPECT_TRUE(dev.state().scanning);
  EXPECT_FALSE(dev.state().diagnostic);
}

TEST_F(Qztool, LogGoesWhereAskedOrFails) {
  serveHid();
  const std::string data = work + "/data";
  // XDG_DATA_HOME points inside work, so any directory created there without being asked for can
  // be seen.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  Result bad = run({"log", "--dir", "/nonexistent/logs"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("/nonexistent/logs"), std::string::npos) << bad.err;
  // The failed run must not have created the data directory.
  EXPECT_NE(access(data.c_str(), F_OK), 0) << "no directory the user did not ask for";
  ASSERT_EQ(mkdir((work + "/logs").c_str(), 0755), 0);
  Result ok = run({"log", "--dir", "logs", "--json"});
  ASSERT_EQ(ok.rc, 0) << ok.err;
  // A relative --dir is reported relative, with the fixed file name inside it.
  EXPECT_EQ(json(ok)["file"].get<std::string>(), "logs/QZ4321A Firmware Information.csv");
  EXPECT_TRUE(json(ok)["complete"].get<bool>());
  unsetenv("XDG_DATA_HOME");
}

TEST_F(Qztool, FailuresAreNotReportedAsResults) {
  struct Case {
    std::vector<std::string> args;
    uint8_t opcode;  // the controller goes away at this command
    const char* says;
  };
  const Case cases[] = {
      {{"diag", "on"}, 0xF9, "does not answer"},
      {{"diag", "off"}, 0xF9, "does not answer"},
      {{"freqhop"}, 0xF5, "does not answer"},
  };
  // For each case, the controller vanishes at the given command. The command must exit with 1,
  // print nothing on standard output, and give an error without "()".
  for (const auto& c : cases) {
    qzsim::Simulator own;
    auto& dev = own.addHid({});
    own.start();
    own.exportEnvironment();
    dev.addFault(qzsim::Fault::vanish(c.opcode));
    Result r = run(c.args);
    EXPECT_EQ(r.rc, 1) << c.args[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("()"), std::string::npos) << r.err;
  }
}

TEST_F(Qztool, RowTooLongForTheLibraryIsNotARefusal) {
  qzsim::Controller c;
  // A 255 by 255 panel must end with status 1, naming 255, without calling it a refusal.
  c.sensor.sensorLines = 255;
  c.sensor.driverLines = 255;
  serveHid(c);
  Result r = run({"raw"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("255"), std::string::npos) << r.err;
}

TEST_F(Qztool, NumbersOutsideTheirRangeAreUsageErrors) {
  auto& dev = serveHid();
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"echo", "--", "-1", "2", "3", "4"}, "'-1' is not a byte"},
      {{"echo", "+1", "2", "3", "4"}, "'+1' is not a byte"},
      {{"list", "--serial", "3@115201"}, "unsupported line speed 115201"},
      {{"list", "--serial", "3@0"}, "bad line speed"},
      {{"raw", "--range", "5:5"}, "--range '5:5'"},
      {{"raw", "--range", "nan:1"}, "--range 'nan:1'"},
      {{"raw", "--range", "0:99999999999"}, "MIN:MAX"},
      {{"raw", "--frames", "0"}, ""},
      {{"raw", "--frames", "1e3"}, ""},
  };
  // Requests are cleared first, so the commands checked after the loop come only from these runs.
  dev.clearRequests();
  for (const auto& c : cases) {
    Result r = run(c.args);
    // Every case is a usage error with status 2. "--" lets "-1" through as an argument, so it is
    // the byte check that rejects it. An empty says string matches any error text.
    EXPECT_EQ(r.rc, 2) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // No command may start with 0xFC, the opcode this test checks as an echo.
  for (const auto& p : dev.commands()) EXPECT_NE(p[0], 0xFC) << "no echo was sent";
}

TEST_F(Qztool, UsageAsPeopleExpect) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"inof"}, 2, "", "did you mean 'info'?"},
      {{"raww"}, 2, "", "did you mean 'raw'?"},
      {{"xyzzy"}, 2, "", "Run `qztool help`"},
      {{}, 2, "", "qztool help"},
      {{"-V"}, 0, "qztool 1.", ""},
      {{"help"}, 0, "info", ""},
      {{"help", "raw"}, 0, "--mode-diff", ""},
      {{"help", "params", "load"}, 0, "--backup", ""},
      {{"help", "inof"}, 2, "", "did you mean 'info'?"},
  };
  // An empty out or err string is found in any output, so it only leaves that stream unchecked.
  for (const auto& c : cases) {
    Result r = run(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.rc, c.rc) << what << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
    // No case may print the generic missing-subcommand message.
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
  }
}

TEST_F(Qztool, LostStandardOutputIsAFailure) {
  serveHid();
  const std::string tool = QZTOOL_PATH;
  // Writes to /dev/full fail with ENOSPC, and both text and JSON output must turn that into status
  // 1.
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' info > /dev/full 2>/dev/null").c_str())), 1);
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' info --json > /dev/full 2>/dev/null").c_str())), 1);
  // A reader that stops early is no failure of ours.
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' help | head -c 1 > /dev/null").c_str())), 0);
}

TEST_F(Qztool, OutputFilesSurviveAFullDisk) {
  serveHid();
  const std::string old(5000, 'x');
  { std::ofstream(work + "/f.csv") << old; }
  { std::ofstream(work + "/f.png") << old; }
  // Writes past 100 bytes fail, as on a full disk (the signal for it ignored).
  inChild = [] {
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  Result r = run({"raw", "--csv", "f.csv", "--png", "f.png"});
  // inChild is cleared, so the next run writes without the size limit.
  inChild = nullptr;
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("previous file is unchanged"), std::string::npos) << r.err;
  // Both 5000-byte files must be left as they were even though the run failed.
  EXPECT_EQ(slurp(work + "/f.csv"), old);
  EXPECT_EQ(slurp(work + "/f.png"), old);
  Result again = run({"raw", "--csv", "f.csv"});
  ASSERT_EQ(again.rc, 0) << again.err;
  // With no limit, f.csv is fully replaced and no 'x' is left.
  EXPECT_EQ(slurp(work + "/f.csv").find('x'), std::string::npos);
}

TEST_F(Qztool, WaterModeWorksOnEveryShippedScenario) {
  for (const char* name : {"krxm-one-chip", "krxm-master-two-slaves", "2k"}) {
    qzsim::Simulator own;
    own.loadScenario(std::string(QZSIM_SCENARIO_DIR) + "/" + name + ".scenario");
    own.start();
    own.exportEnvironment();
    // The current water mode is read, flipped, then read back. Each scenario has its own
    // simulator, so the flip does not carry over.
    Result read = run({"water", "--json"});
    ASSERT_EQ(read.rc, 0) << name << ": " << read.err;
    const std::string was = json(read)["waterMode"].get<std::string>();
    const std::string other = was == "on" ? "off" : "on";
    Result flip = run({"water", other});
    EXPECT_EQ(flip.rc, 0) << name << ": " << flip.err;
    EXPECT_EQ(json(run({"water", "--json"}))["waterMode"].get<std::string>(), other) << name;
  }
}

TEST_F(Qztool, EveryResultHasJsonWithASchemaVersion) {
  serveHid(qzsim::Controller{});
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"info"}, {"scan", "on"}, {"report", "on"}, {"diag", "off"}, {"freqhop"}, {"echo", "1", "2", "3", "4"},
      {"live"}, {"reset"}, {"mpu-reset"}, {"water"}, {"raw"}, {"boot", "--yes"},
  };
  for (auto args : commands) {
    args.push_back("--json");
    Result r = run(args);
    // The plain controller has no water mode, so this command must exit with 5 instead of giving
    // JSON.
    if (args[0] == "water") {
      EXPECT_EQ(r.rc, 5) << r.err;  // the plain controller has no water mode: a refusal, no JSON
      continue;
    }
    ASSERT_EQ(r.rc, 0) << args[0] << ": " << r.err;
    // Each JSON line of output, not just the first, must carry schemaVersion 1.
    for (const Json& line : parseLines(r.out)) EXPECT_EQ(line["schemaVersion"].get<int>(), 1) << args[0];
  }
}

TEST_F(Qztool, CompletionScriptsFollowTheCommands) {
  Result bash = run({"completion", "bash"});
  ASSERT_EQ(bash.rc, 0) << bash.err;
  // The script must register _qztool for qztool and contain case branches for info and params
  // load, plus the --mode-diff option.
  for (const char* word : {"complete -o filenames -F _qztool qztool", "\"|info\")", "\"params|load\")", "--mode-diff"})
    EXPECT_NE(bash.out.find(word), std::string::npos) << word;
  Result zsh = run({"completion", "zsh"});
  ASSERT_EQ(zsh.rc, 0) << zsh.err;
  EXPECT_EQ(zsh.out.substr(0, 16), "#compdef qztool\n");
  // bash itself accepts the script and completes a command from it.
  const std::string script = work + "/qztool.bash";
  { std::ofstream(script) << bash.out; }
  struct Case {
    const char* words;
    const char* want;
  };
  const Case cases[] = {
      {"qztool inf", "info"},
      {"qztool scan o", "on off"},
      {"qztool params lo", "load"},
      {"qztool raw --mode", "--mode-diff"},
      {"qztool completion ", "bash zsh"},
  };
  for (const auto& c : cases) {
    // Runs _qztool with COMP_WORDS and COMP_CWORD set by hand, then compares COMPREPLY joined by
    // spaces. A trailing space is lost when the words are split, so an empty word is added:
    // "qztool completion " becomes (qztool completion ""), with COMP_CWORD 2.
    const std::string check = "bash -c 'source \"" + script + "\"; COMP_WORDS=(" + c.words + "); " +
                              "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                              (std::string(c.words).back() == ' ' ? "COMP_WORDS+=(\"\"); COMP_CWORD=${#COMP_WORDS[@]}-1; " : "") +
                              "_qztool; [ \"${COMPREPLY[*]}\" = \"" + c.want + "\" ]'";
    EXPECT_EQ(std::system(check.c_str()), 0) << c.words;
  }
}

// zsh loads the generated script through compinit and offers the expected words at a Tab
// typed in an interactive shell (run in a pseudo-terminal through zsh's zpty module).
TEST_F(Qztool, ZshCompletesCommandsFromTheGeneratedScript) {
  // Skips without zsh. The rc file clears the prompts so the pane shows only the lines that the
  // compadd wrapper prints.
  if (std::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "zsh is not installed";
  Result zsh = run({"completion", "zsh"});
  ASSERT_EQ(zsh.rc, 0) << zsh.err;
  const std::string dir = work + "/zfunc";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  { std::ofstream(dir + "/_qztool") << zsh.out; }
  // Started in the interactive shell: compinit finds _qztool on fpath; every compadd also
  // prints the words it was given that fit the typed prefix.
  const std::string rc = work + "/rc.zsh";
  // The temporary stream is flushed and closed at the end of this statement, before any zsh reads
  // the file.
  std::ofstream(rc) << "PS1= PROMPT= RPROMPT=\n"
                       "fpath=('" << dir << "' $fpath)\n"
                       "autoload -Uz compinit && compinit -u -D\n"
                       "compadd() {\n"
                       "  local -a hits\n"
                       "  builtin compadd -O hits \"$@\"\n"
                       "  print -r -- \"MATCHES:${(j: :)hits}:END\"\n"
                       "  builtin compadd \"$@\"\n"
                       "}\n";
  // Types the words and a Tab, prints the first offer.
  const std::string drive = work + "/drive.zsh";
  // $1 is the rc path, quoted for the inner shell with ${(q)1}, and $2 is the typed text, sent
  // with a Tab and no newline. Exit 2 means zpty is missing and exit 3 means no match line was
  // read.
  std::ofstream(drive) << "zmodload zsh/zpty || exit 2\n"
                          "zpty z zsh -f -i\n"
                          "zpty -w z \"source ${(q)1}\"\n"
                          "zpty -w -n z \"$2\"$'\\t'\n"
                          "local line\n"
                          "zpty -r z line '*MATCHES:*:END*' || exit 3\n"
                          "line=${line##*MATCHES:}\n"
                          "print -r -- ${line%%:END*}\n"
                          "zpty -d z\n";
  struct Case {
    const char* typed;
    const char* want;
  };
  const Case cases[] = {
      {"qztool inf", "info"},
      {"qztool scan ", "on off"},
      {"qztool params lo", "load"},
      {"qztool raw --mode", "--mode-diff"},
      {"qztool record --kind ", "raw baseline delta mode-diff"},
      {"qztool help wat", "water"},
  };
  for (const auto& c : cases) {
    // The bound only ends a shell that never offers anything; the result is not timed.
    const std::string cmd = "timeout 120 zsh -f '" + drive + "' '" + rc + "' '" + c.typed + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string offered;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) offered += buf;
    // The status is checked for exit code 2 before any comparison, so a zsh without zpty skips
    // instead of failing.
    const int status = pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "zsh has no zpty module";
    while (!offered.empty() && (offered.back() == '\n' || offered.back() == '\r')) offered.pop_back();
    EXPECT_EQ(offered, c.want) << "typed '" << c.typed << "', exit status " << status;
  }
}

}  // namespace
