// A program that fails on purpose, for the crash-capture tests.
//
//   crash_child <data dir> <mode> [bare|off]
//
// Modes: worker_exception (an uncaught exception on a thread named
// "worker"), terminate_main (std::terminate on the main thread), segv (a
// write to a page that may not be written), abort, and next_launch (no
// failure: loads diagnostics as a new run would and prints the waiting crash
// files as one JSON array). "bare" fails without the crash hook, for the
// exit status the hook must keep; "off" fails with reports turned off.
//
// Diagnostics are set up as the application does (load, register, init),
// with the surface "app" and a phone's facts remembered, so a file shows
// both. HOME and USER come from the environment the test gives.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/lifecycle.hpp"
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
  }
  if (mode == "worker_exception") tov_throw_on_worker();
  if (mode == "terminate_main") tov_terminate_on_main();
  if (mode == "segv") tov_write_to_a_locked_page();
  if (mode == "abort") tov_abort_now();
  return 0;
}
