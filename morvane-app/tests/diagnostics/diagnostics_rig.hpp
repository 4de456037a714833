// One application with diagnostics for a test: a temporary data folder, a
// runtime, a recording application handle with `Diagnostics` registered and
// set as `APP`, the maker's service stand-in, a wall clock the test moves,
// and short periods and time-outs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "block_on.hpp"
#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/lifecycle.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_app/state/app_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "service_stand_in.hpp"
#include "temp_dir.hpp"
#include "test_app.hpp"

namespace diagnostics_test {

// 2025-03-09 12:00:00 UTC.
inline constexpr std::int64_t kNoon = 1'741'521'600;
inline constexpr std::int64_t kDay = 86'400;
// How long a link failure waits for a listing to say whether its phone left.
inline constexpr std::chrono::milliseconds kUnplugWait{300};

struct RigOptions {
  bool enabled = true;
  bool notice_seen = true;
  bool with_service = true;
};

class Rig {
 public:
  explicit Rig(RigOptions options = {}) {
    runtime_.start();
    auto [app, host] = tov_test::make_app(runtime_.executor(), {.data_dir = temp_.path() / "data", .resource_dir = {}});
    app_ = std::make_unique<platform::shell::AppHandle>(app);
    host_ = host;
    if (options.with_service) service_ = std::make_unique<tov_test::ServiceStandIn>();
    diagnostics_ = make_diagnostics();
    app.manage(std::make_shared<morvane_app::state::AppState>());
    app.manage(morvane_app::known_devices::KnownDevices::load(temp_.path() / "data"));
    app.manage(diagnostics_);
    morvane_app::diagnostics::reset_app_for_testing();
    morvane_app::diagnostics::APP.set(app);
    morvane_app::diagnostics::SURFACE.store(morvane_app::diagnostics::kSurfaceApp);
    diagnostics_->save_settings({1, options.enabled, options.notice_seen});
  }
  ~Rig() {
    runtime_.stop();
    runtime_.join();
    morvane_app::diagnostics::reset_app_for_testing();
    morvane_app::diagnostics::ENABLED.store(true);
  }

  // Another state over the same folder, as the next launch reads it.
  std::shared_ptr<morvane_app::diagnostics::Diagnostics> make_diagnostics() {
    morvane_app::diagnostics::Diagnostics::Options o;
    o.data_dir = temp_.path() / "data";
    o.version = "0.3.5";
    o.webview_version = "2.50.1";
    o.home = "/home/alice";
    o.user_name = "alice";
    // Without a stand-in, requests meet a closed port at once.
    o.service = {.origin = service_ ? service_->origin() : "http://127.0.0.1:1", .allow_http = true};
    o.timing = {.period = std::chrono::hours(1),
                .pause = std::chrono::milliseconds(5),
                .connect_timeout = std::chrono::milliseconds(2'000),
                .total_timeout = std::chrono::milliseconds(1'500),
                .unplug_wait = kUnplugWait};
    o.wall = [clock = clock_] { return clock->load(); };
    o.monotonic = [ahead = ahead_] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load()); };
    return morvane_app::diagnostics::Diagnostics::load(std::move(o));
  }

  [[nodiscard]] platform::shell::AppHandle& app() { return *app_; }
  [[nodiscard]] morvane_app::diagnostics::Diagnostics& d() { return *diagnostics_; }
  [[nodiscard]] std::shared_ptr<morvane_app::diagnostics::Diagnostics> shared() { return diagnostics_; }
  [[nodiscard]] tov_test::ServiceStandIn& service() { return *service_; }
  [[nodiscard]] tov_test::RecordingHost& host() { return *host_; }
  [[nodiscard]] platform::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] std::filesystem::path dir() const { return temp_.path() / "data" / "diagnostics"; }
  [[nodiscard]] const std::filesystem::path& root() const { return temp_.path(); }

  void set_clock(std::int64_t unix_seconds) { clock_->store(unix_seconds); }
  // Moves the monotonic clock of plug-ins and trust waits forward.
  void advance_monotonic(std::chrono::seconds by) { ahead_->fetch_add(by.count()); }
  [[nodiscard]] std::int64_t clock() const { return clock_->load(); }

  template <typename F>
  void run(F make) {
    tovtest::block_on(runtime_, std::move(make), std::chrono::seconds(30));
  }

 private:
  TempDir temp_;
  platform::runtime::Runtime runtime_{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 4}};
  std::unique_ptr<platform::shell::AppHandle> app_;
  std::shared_ptr<tov_test::RecordingHost> host_;
  std::unique_ptr<tov_test::ServiceStandIn> service_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(kNoon);
  std::shared_ptr<std::atomic<std::int64_t>> ahead_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<morvane_app::diagnostics::Diagnostics> diagnostics_;
};

// Polls `done` until it holds or two seconds pass.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace diagnostics_test
