// Runs a program of the build as a user would: its own process, standard input from a file
// (or /dev/null), output and errors into files, in a working directory.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qztest {

struct ProgramFiles {
  std::string workDir;  // empty: the test's own
  std::string in;       // empty: /dev/null
  std::string out, err;
  std::function<void()> inChild;  // runs in the child just before exec (limits, identity)
};

// Starts path with args; the child's exit code 127 means it could not be started.
// The argument list is built before the fork: a child of a process with threads (an
// in-process simulator) must not allocate, or it may wait for ever on a copied lock.
inline pid_t startProgram(const std::string& path, std::vector<std::string> args, const ProgramFiles& f) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!f.workDir.empty() && chdir(f.workDir.c_str()) != 0) _exit(127);
    int i = open(f.in.empty() ? "/dev/null" : f.in.c_str(), O_RDONLY);
    int o = open(f.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(f.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) _exit(127);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (f.inChild) f.inChild();
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the program; one still running after timeout is killed. The exit code, or -1
// when it ended by a signal or was killed (*hung set then).
inline int waitProgram(pid_t pid, std::chrono::milliseconds timeout, bool* hung = nullptr) {
  int status = 0;
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (hung) *hung = !ended;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qztest
