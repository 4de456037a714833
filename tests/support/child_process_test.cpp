// A peer started through ChildProcess dies with the test that started it,
// even when that test is killed and runs no destructor (as under ctest's
// time-out): otherwise a peer that serves until killed keeps ctest's output
// pipe open and the whole run hangs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `pid` (a child of ours) to end; its wait status.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ChildProcess, APeerDiesWithAKilledTest) {
  // Orphans are handed to us rather than to init, so we can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The "test": starts a peer that would serve for a minute, tells the
    // real test its pid, and waits to be killed.
    ::close(report[0]);
    tov_test::ChildProcess peer({"/bin/sh", "-c", "echo $$; exec sleep 60"});
    const std::string line = peer.first_line() + "\n";
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string line;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(report[0]);
  const pid_t peer = static_cast<pid_t>(std::atoi(line.c_str()));
  ASSERT_GT(peer, 0) << "the peer reported no pid";

  ::kill(test, SIGKILL);
  ASSERT_TRUE(reap_within(test, 5s));
  const auto status = reap_within(peer, 5s);
  if (!status) {
    ::kill(peer, SIGKILL);
    (void)reap_within(peer, 5s);
  }
  ASSERT_TRUE(status) << "the peer outlived the test that started it";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

}  // namespace
