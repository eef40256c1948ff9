// The qztool tests' fixture: a simulator served by the test process and qztool run as a
// user runs it, in a scratch directory, with its output, files and exit code kept.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files.h"
#include "run_program.h"
#include "qzsim/simulator.h"

namespace qztooltest {

using Json = nlohmann::json;

struct Result {
  int rc = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) { return qztest::readFile(path); }

// Waits up to 20 s for the condition; the bound only keeps a broken run from hanging.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Qztool : public ::testing::Test {
 protected:
  qzsim::Simulator sim;
  std::string work;
  // Runs in the child before qztool starts (limits, signal dispositions); kept for every run.
  std::function<void()> inChild;

  void SetUp() override {
    char tmpl[] = "/tmp/qztool-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + work + "'").c_str()); }

  qzsim::Device& serveHid(qzsim::Controller c = {}) {
    auto& d = sim.addHid(c);
    sim.start();
    sim.exportEnvironment();
    return d;
  }

  // Starts qztool without waiting for it; finish() collects it.
  pid_t start(std::vector<std::string> args, const std::string& input = "") {
    const std::string out = work + "/stdout", err = work + "/stderr", in = work + "/stdin";
    { std::ofstream(in) << input; }
    return qztest::startProgram(QZTOOL_PATH, std::move(args), {work, in, out, err, inChild});
  }

  // Waits for the program (killing it after 30 s: a hang fails the test, not the run).
  Result finish(pid_t pid) {
    bool hung = false;
    const int rc = qztest::waitProgram(pid, std::chrono::seconds(30), &hung);
    if (hung) ADD_FAILURE() << "qztool did not end";
    return {rc, slurp(work + "/stdout"), slurp(work + "/stderr")};
  }

  Result run(std::vector<std::string> args, const std::string& input = "") {
    return finish(start(std::move(args), input));
  }

  Json json(const Result& r) { return parse(r.out); }
  // A document that is not valid JSON (or not valid UTF-8) fails the test.
  Json parse(const std::string& text) {
    try {
      return Json::parse(text);
    } catch (const Json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << text;
      return Json::object();
    }
  }
  // JSON Lines: every line one valid document.
  std::vector<Json> parseLines(const std::string& text) {
    std::vector<Json> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
};

}  // namespace qztooltest
