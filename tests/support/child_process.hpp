// A helper process started from a test (a Python peer that prints its port,
// a ready line), owning the one process it started: destruction sends it
// SIGTERM and reaps it. Not thread-safe; use it from the test's thread.
//
// The child is also killed when the thread that started it dies: a test that
// crashes or is killed by ctest's time-out runs no destructor, and a peer
// that serves until killed (tests/sim/instruments_hub.py) would otherwise
// live on, holding ctest's output pipe open through the standard error it
// inherited, so ctest would wait for it forever.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tov_test {

class ChildProcess {
 public:
  // `argv[0]` is the program's path; the child's standard output is ours to
  // read through `first_line()`.
  explicit ChildProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {
    // Built before fork: the child may only make async-signal-safe calls
    // until exec, and the test may run threads.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A parent that died before the request took effect has already
      // handed us to another process: go with it.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_) ::fclose(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends `sig` to the child (while it has not been reaped).
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // What the child printed first, without the newline; empty when it printed
  // nothing before ending.
  std::string first_line() {
    std::string line;
    if (!out_) return line;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace tov_test
