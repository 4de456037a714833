// Crash capture in child processes (crash_child.cpp): each way of failing
// (an uncaught exception, std::terminate, and every fatal signal, raised by
// the instruction or call that raises it in a program or sent by `kill`)
// leaves exactly one crash file and ends with the same signal or exit status
// as without the hook; the next launch finishes the file (frames named and
// cut, texts redacted, at most 64 frames and 16 KiB), and the next start
// queues it as a crash report instead of counting an unclean exit; with
// reports off no file is written. The frame cut and the crash file's reader
// are tested here too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/crash.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace crash = morvane_app::diagnostics::crash;
using diagnostics_test::read_all;
using diagnostics_test::TempDir;

struct Ran {
  int status = -1;  // as waitpid gives it
  std::string out;
};

// With `kill_when_ready`, that signal is sent to the child once it has
// printed "ready".
Ran run_child(const std::vector<std::string>& args, const fs::path& home, int kill_when_ready = 0) {
  std::vector<std::string> env_text = {"HOME=" + home.string(), "USER=alice", "PATH=/usr/bin:/bin",
                                       // Leaks of a process that dies on purpose are no finding.
                                       "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=0"};
  std::vector<char*> argv;
  std::vector<std::string> all = {TOV_CRASH_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Ran r;
  char buf[4096];
  ssize_t n;
  bool sent = false;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    r.out.append(buf, static_cast<std::size_t>(n));
    if (kill_when_ready != 0 && !sent && r.out.find("ready\n") != std::string::npos) {
      sent = true;
      ::kill(pid, kill_when_ready);
    }
  }
  ::close(out[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "other " + std::to_string(status);
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

struct Mode {
  const char* name;
  const char* thread;
  // A function the kept frames must name: the innermost one, unless the
  // signal came from outside while the child waited in the C library.
  const char* frame;
  bool frame_first;
  const char* message;
  // The signal the process ends by without the hook.
  int signal;
  // Sent by the test once the child is ready (0: the child fails by itself).
  int kill = 0;
};

// One way of failing, from the failure to the report the next start
// queues.
void fail_and_start_again(const Mode& mode) {
  TempDir tmp;
  const fs::path home = tmp / "home-of-alice";
  const fs::path data = tmp / "data";
  const fs::path crashes = data / "diagnostics" / "crashes";

  const Ran bare = run_child({data.string(), mode.name, "bare"}, home, mode.kill);
  EXPECT_TRUE(files_in(crashes).empty());
  // A sanitizer's own handler of SIGSEGV, SIGBUS or SIGFPE ends the
  // process with its exit code; every other signal ends it.
  const bool sanitizer_takes_it =
      WIFEXITED(bare.status) && (mode.signal == SIGSEGV || mode.signal == SIGBUS || mode.signal == SIGFPE);
  if (!sanitizer_takes_it) EXPECT_EQ(describe(bare.status), "signal " + std::to_string(mode.signal));
  const Ran hooked = run_child({data.string(), mode.name}, home, mode.kill);
  EXPECT_EQ(describe(hooked.status), describe(bare.status));
  EXPECT_FALSE(WIFEXITED(hooked.status) && WEXITSTATUS(hooked.status) == 0) << describe(hooked.status);

  auto files = files_in(crashes);
  if (files.size() != 1) {
    const Ran start = run_child({data.string(), "next_start"}, home);
    ADD_FAILURE() << files.size() << " crash files, not 1; the next start saw: " << start.out;
    return;
  }
  EXPECT_LE(fs::file_size(files[0]), crash::kMaxFileBytes);
  EXPECT_EQ(files[0].extension(), ".json");

  // The next launch finishes the file.
  const Ran next = run_child({data.string(), "next_launch"}, home);
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << describe(next.status);
  const auto listed = nlohmann::json::parse(next.out);
  ASSERT_EQ(listed.size(), 1u) << next.out;
  files = files_in(crashes);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_all(files[0]);
  EXPECT_LE(text.size(), crash::kMaxFileBytes);
  auto file = crash::CrashFile::decode(text);
  ASSERT_TRUE(file) << file.error().describe() << "\n" << text;
  EXPECT_EQ(file->surface, "app");
  ASSERT_TRUE(file->phone);
  EXPECT_EQ(file->phone->model, "iPhone 15 Pro");
  EXPECT_EQ(file->crash.thread, mode.thread);
  EXPECT_FALSE(file->crash.survived);
  EXPECT_EQ(text.find(home.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("bob@example.com"), std::string::npos) << text;
  ASSERT_FALSE(file->crash.backtrace.empty());
  EXPECT_LE(file->crash.backtrace.size(), crash::kMaxFrames);
  const auto& frames = file->crash.backtrace;
  if (mode.frame_first) {
    EXPECT_NE(frames.front().find(mode.frame), std::string::npos) << testing::PrintToString(frames);
  } else {
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [&](const std::string& f) { return f.find(mode.frame) != std::string::npos; }))
        << testing::PrintToString(frames);
  }
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.find("platform::crash"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("__libc_start"), std::string::npos) << frame;
  }
  EXPECT_EQ(file->crash.message, mode.message);

  // The next start counts a crash, not an unclean exit, and queues one
  // crash report carrying the record.
  const Ran start = run_child({data.string(), "next_start"}, home);
  ASSERT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 0) << describe(start.status);
  const auto counted = nlohmann::json::parse(start.out);
  EXPECT_EQ(counted["unclean_exits"], 0) << start.out;
  EXPECT_EQ(counted["crashes"], 1) << start.out;
  ASSERT_EQ(counted["reports"].size(), 1u) << start.out;
  const auto& report = counted["reports"][0];
  EXPECT_EQ(report["source"], "crash");
  EXPECT_EQ(report["crash"]["message"], mode.message);
  EXPECT_EQ(report["crash"]["thread"], mode.thread);
  EXPECT_EQ(report["crash"]["survived"], false);
  EXPECT_EQ(report["crash"]["backtrace"], nlohmann::json(frames));
  EXPECT_TRUE(files_in(crashes).empty());
}

TEST(CrashCapture, EachFailureLeavesOneFileTheSameEndAndAReportAtTheNextStart) {
  const std::vector<Mode> modes = {
      {"worker_exception", "worker", "tov_throw_on_worker", true,
       "std::runtime_error: cannot open ~/secret/notes.txt for <email>", SIGABRT},
      {"terminate_main", "main", "tov_terminate_on_main", true, "std::terminate called without an active exception",
       SIGABRT},
      {"segv", "main", "tov_write_to_a_locked_page", true, "fatal signal SIGSEGV", SIGSEGV},
      {"bus", "main", "tov_read_past_a_mapped_file", true, "fatal signal SIGBUS", SIGBUS},
      {"fpe", "main", "tov_divide_by_zero", true, "fatal signal SIGFPE", SIGFPE},
      {"ill", "main", "tov_run_an_undefined_instruction", true, "fatal signal SIGILL", SIGILL},
      {"trap", "main", "tov_trap_now", true, "fatal signal SIGTRAP", SIGTRAP},
      {"abort", "main", "tov_abort_now", true, "fatal signal SIGABRT", SIGABRT},
      {"wait", "main", "tov_wait_for_a_signal", false, "fatal signal SIGTRAP", SIGTRAP, SIGTRAP},
      {"wait", "main", "tov_wait_for_a_signal", false, "fatal signal SIGSEGV", SIGSEGV, SIGSEGV},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(std::string(mode.name) + (mode.kill != 0 ? " killed by " + std::to_string(mode.kill) : ""));
    fail_and_start_again(mode);
  }
}

// What a fatal signal without a record looks like to the next start: a run
// that SIGKILL ended (nothing can be written) is an unclean exit, counted,
// with no report.
TEST(CrashCapture, AnExitWithoutACrashFileIsCountedUncleanAtTheNextStart) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const Ran killed = run_child({data.string(), "wait"}, tmp / "home", SIGKILL);
  EXPECT_EQ(describe(killed.status), "signal " + std::to_string(SIGKILL));
  EXPECT_TRUE(files_in(data / "diagnostics" / "crashes").empty());
  const Ran start = run_child({data.string(), "next_start"}, tmp / "home");
  ASSERT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 0) << describe(start.status);
  const auto counted = nlohmann::json::parse(start.out);
  EXPECT_EQ(counted["unclean_exits"], 1) << start.out;
  EXPECT_EQ(counted["crashes"], 0) << start.out;
  EXPECT_TRUE(counted["reports"].empty()) << start.out;
}

TEST(CrashCapture, NothingIsWrittenWithReportsOff) {
  for (const char* mode : {"worker_exception", "segv"}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const fs::path data = tmp / "data";
    const Ran bare = run_child({data.string(), mode, "bare"}, tmp / "home");
    const Ran off = run_child({data.string(), mode, "off"}, tmp / "home");
    EXPECT_EQ(describe(off.status), describe(bare.status));
    EXPECT_TRUE(files_in(data / "diagnostics" / "crashes").empty());
  }
}

TEST(CrashFrames, TheMachineryAndStartUpAreCutAndRunsKeptOnce) {
  using V = std::vector<std::string>;
  EXPECT_EQ(crash::cut(V{"platform::crash::(anonymous namespace)::on_terminate()", "__cxxabiv1::__terminate(void (*)())",
                         "std::terminate()", "__cxa_throw", "f()", "g()", "main", "libc.so.6+0x2724a",
                         "__libc_start_main", "_start"}),
            (V{"f()", "g()", "main"}));
  EXPECT_EQ(crash::cut(V{"libc.so.6+0x8ae3c", "raise", "abort", "abort_session()", "std::thread::_State_impl<x>::_M_run()",
                         "libstdc++.so.6+0xd44a3"}),
            (V{"abort_session()"}));
  // A sanitizer's interceptor of abort is machinery like abort itself.
  EXPECT_EQ(crash::cut(V{"___interceptor_abort", "tov_abort_now()", "main", "__libc_start_main"}),
            (V{"tov_abort_now()", "main"}));
  EXPECT_EQ(crash::cut(V{"__interceptor_raise", "__interceptor_abort", "f()"}), (V{"f()"}));
  // The body inlined into its thread's start (an optimised build): that frame
  // is all there is, and is kept.
  EXPECT_EQ(crash::cut(V{"std::terminate()", "std::thread::_State_impl<work()::$_0>::_M_run()",
                         "libstdc++.so.6+0xd44a3", "start_thread"}),
            (V{"std::thread::_State_impl<work()::$_0>::_M_run()"}));
  // No machinery: everything up to the stop; a recursion keeps one entry
  // per run.
  EXPECT_EQ(crash::cut(V{"r(int)", "r(int)", "r(int)", "s()", "r(int)", "asio::detail::scheduler::run()"}),
            (V{"r(int)", "s()", "r(int)"}));
  V deep;
  for (int i = 0; i < 200; ++i) deep.push_back("f" + std::to_string(i) + "()");
  deep.insert(deep.begin(), "abort");
  const V kept = crash::cut(deep);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "f0()");
  EXPECT_EQ(kept.back(), "f63()");
}

TEST(CrashFile, ReadStrictly) {
  const std::string good =
      R"({"v":1,"at_unix":5,"surface":"app","crash":{"message":"m","survived":true,"uptime_s":3,"backtrace":["a"]}})";
  auto f = crash::CrashFile::decode(good);
  ASSERT_TRUE(f) << f.error().describe();
  EXPECT_FALSE(f->phone);
  EXPECT_FALSE(f->crash.location);
  EXPECT_FALSE(f->crash.thread);
  EXPECT_EQ(crash::CrashFile::decode(f->encode())->encode(), f->encode());
  for (const std::string& bad : {
           std::string("{}"),
           std::string(R"({"v":1,"at_unix":5,"surface":"app","crash":{"message":"m","uptime_s":3,"backtrace":[]}})"),
           std::string(R"({"v":1,"v":1,"at_unix":5,"surface":"app","crash":{"message":"m","survived":true,"uptime_s":3,"backtrace":[]}})"),
           good + " x",
       }) {
    EXPECT_FALSE(crash::CrashFile::decode(bad)) << bad;
  }
}

TEST(CrashFile, PendingKeepsTheNewestFiveAndDropsWhatDoesNotParse) {
  TempDir tmp;
  const fs::path folder = tmp / "crashes";
  fs::create_directories(folder);
  crash::CrashFile f;
  f.crash.message = "x";
  for (int i = 1; i <= 7; ++i) diagnostics_test::write_all(folder / (std::to_string(i) + "-0000000a.json"), f.encode());
  diagnostics_test::write_all(folder / "8-0000000a.JSON", f.encode());
  diagnostics_test::write_all(folder / "9-0000000a.json", "{}");
  const auto got = crash::pending(folder);
  // 1..7 and 9 are eight "json" files: the three oldest go unread, 9 does
  // not parse and is deleted.
  std::vector<std::string> names;
  for (const auto& [p, file] : got) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"4-0000000a.json", "5-0000000a.json", "6-0000000a.json", "7-0000000a.json"}));
  EXPECT_FALSE(fs::exists(folder / "1-0000000a.json"));
  EXPECT_FALSE(fs::exists(folder / "9-0000000a.json"));
  EXPECT_TRUE(fs::exists(folder / "8-0000000a.JSON"));
}

}  // namespace
