#include "morvane_app/logs/logs.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>

#include "morvane_app/run/run.hpp"

namespace morvane_app::logs {
namespace {

TEST(LogsInit, ColourOnlyOnATerminalWithoutNoColor) {
  const struct {
    const char* no_color;
    bool terminal;
    bool colour;
  } cases[] = {
      {nullptr, true, true},  {"", true, true},   {"1", true, false},  {"0", true, false},
      {nullptr, false, false}, {"", false, false}, {"1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal);
    EXPECT_EQ(color_enabled(c.no_color, c.terminal), c.colour);
  }
}

TEST(LogsInitDeathTest, SecondInitIsFatal) {
  EXPECT_DEATH(
      {
        init();
        init();
      },
      "failed to set global default subscriber");
}

struct Started {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // everything written to standard output
};

// Runs the application's entry in a child process with the given environment
// (nullptr: unset) and collects its standard output, so logging is installed
// from the real environment exactly as at start-up. Standard output is a
// pipe, or with `terminal` a pseudo-terminal (raw, so the bytes arrive as
// written).
Started start_app(const char* morvane_log, const char* no_color, bool terminal = false) {
  Started result;
  int out[2];
  if (terminal) {
    if (::openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0) return result;
    termios raw{};
    ::tcgetattr(out[1], &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(out[1], TCSANOW, &raw);
  } else if (::pipe(out) != 0) {
    return result;
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& [name, value] : {std::pair{"MORVANE_LOG", morvane_log}, std::pair{"NO_COLOR", no_color}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    // Without a display the application logs its start and ends at once,
    // saying on standard error that it needs one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    platform::log::reset_for_tests();  // the child inherits whatever the parent installed
    const int status = run::run();
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(out[1]);
  char buf[4096];
  // A terminal's reader sees EIO, not an end, once the child has closed it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// The start-up line is the application's first output, shaped and filtered
// by the environment the process starts with; with no display to open a
// window on, the process fails after at most a few more lines.
TEST(Startup, LogsTheStartLineAsTheEnvironmentAsks) {
  const std::regex plain_line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO morvane_app: Tovrelanda starting version=0\.3\.5\n)");
  const struct {
    const char* name;
    const char* morvane_log;
    const char* no_color;
    bool terminal;
    bool logged;
    bool colour;
  } cases[] = {
      {"default_plain", nullptr, "1", true, true, false},
      {"default_coloured", nullptr, nullptr, true, true, true},
      {"no_color_empty_keeps_colour", nullptr, "", true, true, true},
      {"piped_plain", nullptr, nullptr, false, true, false},
      {"piped_no_color_empty_plain", nullptr, "", false, true, false},
      {"debug_everywhere", "debug", "1", false, true, false},
      {"invalid_value_gives_default", "morvane_core=loud", "1", false, true, false},
      {"valid_value_replaces_default", "corvex=debug", "1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Started s = start_app(c.morvane_log, c.no_color, c.terminal);
    EXPECT_EQ(s.status, 1);
    const std::string& log = s.out;
    if (!c.logged) {
      EXPECT_EQ(log, "");
      continue;
    }
    // The start line comes first; later lines (the map source chosen before
    // the display is checked) follow in the same form.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    const std::string first = log.substr(0, log.find('\n') + 1);
    EXPECT_NE(first.find("Tovrelanda starting"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b') != std::string::npos, c.colour) << log;
    if (!c.colour) EXPECT_TRUE(std::regex_match(first, plain_line)) << log;
  }
}

}  // namespace
}  // namespace morvane_app::logs
