// A program that fails on purpose, for the crash-capture tests.
//
//   crash_child <data dir> <mode> [bare|off]
//
// Modes that fail: worker_exception (an uncaught exception on a thread
// named "worker"), terminate_main (std::terminate on the main thread), and
// one per fatal signal, each raised the way it comes about in a program:
// segv (a write to a page that may not be written), bus (a read past the
// end of a mapped file), fpe (an integer division by zero), ill (an
// undefined instruction), trap (a trap instruction, as a library's failed
// assertion ends), abort (abort()), and wait (prints "ready" and waits for
// the test's `kill`). "bare" fails without the crash hook, for the exit
// status the hook must keep; "off" fails with reports turned off.
//
// Modes that do not fail: next_launch loads diagnostics as a new run would
// and prints the waiting crash files as one JSON array; next_start starts as
// the application does (the sender's start counts an unclean exit when the
// last run left no crash file), takes the waiting crash files up as the
// sender's pass does, and prints {"unclean_exits","crashes","reports"}: the
// day's totals and the queued reports' bodies.
//
// Diagnostics are set up as the application does (load, register, init,
// the sender's start), with the surface "app" and a phone's facts
// remembered, so a file shows both. The notice of reports is never marked
// seen, so nothing is sent, and the runtime runs only in next_start. HOME
// and USER come from the environment the test gives.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/lifecycle.hpp"
#include "morvane_app/diagnostics/send.hpp"
#include "test_app.hpp"

namespace {

namespace diag = morvane_app::diagnostics;

// Kept out of line so each shows as a frame of its own.
[[gnu::noinline]] void tov_throw_on_worker() {
  std::thread worker([] {
    pthread_setname_np(pthread_self(), "worker");
    const char* home = std::getenv("HOME");
    throw std::runtime_error(std::string("cannot open ") + (home ? home : "") +
                             "/secret/notes.txt for bob@example.com");
  });
  worker.join();
}

[[gnu::noinline]] void tov_terminate_on_main() {
  std::terminate();
}

[[gnu::noinline]] void tov_write_to_a_locked_page() {
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::exit(3);
  *static_cast<volatile int*>(page) = 42;
}

[[gnu::noinline]] void tov_abort_now() {
  std::abort();
}

// A file of no length mapped: its first page has nothing behind it.
[[gnu::noinline]] void tov_read_past_a_mapped_file() {
  const int fd = ::memfd_create("empty", MFD_CLOEXEC);
  if (fd < 0) std::exit(3);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) std::exit(3);
  (void)*static_cast<volatile int*>(page);
}

// The sanitizer's check of the division would abort first.
[[gnu::noinline, clang::no_sanitize("undefined")]] void tov_divide_by_zero() {
  volatile int zero = 0;
  volatile int quotient = 1 / zero;
  (void)quotient;
}

[[gnu::noinline]] void tov_run_an_undefined_instruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#elif defined(__aarch64__)
  asm volatile("udf #0");
#else
  __builtin_trap();
#endif
}

// A trap instruction (int3 on x86-64): the signal arrives after it ran, so
// a handler that returned would carry on here.
[[gnu::noinline]] void tov_trap_now() {
  __builtin_debugtrap();
  std::exit(4);
}

[[gnu::noinline]] void tov_wait_for_a_signal() {
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[2];
  const std::string_view how = argc > 3 ? argv[3] : "";
  // No core files from the failures on purpose.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  asio::io_context io;
  if (how != "bare") {
    auto [app, host] = tov_test::make_app(io.get_executor(), {.data_dir = std::filesystem::path(argv[1]), .resource_dir = {}});
    (void)diag::load_and_init(app);
    auto d = app.state<diag::Diagnostics>();
    if (how == "off") d->save_settings({1, false, true});
    diag::set_surface(diag::kSurfaceApp);
    diag::facts::Phone phone;
    phone.model = "iPhone 15 Pro";
    phone.ios = "17.4.1";
    diag::crash::set_last_phone(phone);
    if (mode == "next_launch") {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& [path, file] : diag::crash::pending(*d->dir / "crashes")) {
        out.push_back({{"path", path.string()}, {"file", nlohmann::ordered_json::parse(file.encode())}});
      }
      std::printf("%s\n", out.dump().c_str());
      return 0;
    }
    // The sender's start counts the last run's unclean exit and leaves this
    // run's marker.
    auto sender = diag::spawn(app);
    if (mode == "next_start") {
      // Its pass would wait for the notice: the crash files are taken up
      // here as that pass does.
      sender.abort();
      bool done = false;
      asio::co_spawn(io, diag::send_crashes(app), [&](const std::exception_ptr& error) { done = !error; });
      io.run();
      if (!done) return 5;
      std::uint64_t unclean = 0;
      std::uint64_t crashes = 0;
      for (const auto& [day, counts] : d->ledger.days()) {
        unclean += counts.unclean_exits;
        crashes += counts.crashes;
      }
      nlohmann::ordered_json reports = nlohmann::ordered_json::array();
      for (const auto& entry : d->queue.entries()) reports.push_back(nlohmann::ordered_json::parse(entry.body));
      const nlohmann::ordered_json out = {{"unclean_exits", unclean}, {"crashes", crashes}, {"reports", reports}};
      std::printf("%s\n", out.dump().c_str());
      return 0;
    }
  }
  if (mode == "worker_exception") tov_throw_on_worker();
  if (mode == "terminate_main") tov_terminate_on_main();
  if (mode == "segv") tov_write_to_a_locked_page();
  if (mode == "bus") tov_read_past_a_mapped_file();
  if (mode == "fpe") tov_divide_by_zero();
  if (mode == "ill") tov_run_an_undefined_instruction();
  if (mode == "trap") tov_trap_now();
  if (mode == "abort") tov_abort_now();
  if (mode == "wait") tov_wait_for_a_signal();
  return 0;
}
