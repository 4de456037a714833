// The application as the session commands see it, without a window: a
// runtime, a handle whose host records every event, the managed states, and
// calls made as the page makes them (a command name and a JSON argument
// object in, the JSON answer, error object or shell text out).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "morvane_app/dispatch/dispatch.hpp"
#include "morvane_app/invoke/invoke.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/tuning/tuning.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"

namespace morvane_app::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  json payload;
};

// Keeps every event in order; runs main-thread work inline.
class RecordingHost final : public platform::shell::Host {
 public:
  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(event), json::parse(payload_json)});
    changed_.notify_all();
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void clipboard_write_text(std::string) override {}
  void open_url(std::string) override {}
  void exit(int) override {}
  void restart() override {}

  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<json> payloads(std::string_view name) const {
    std::vector<json> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until `pred(events)` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // Waits for an event named `name` whose payload satisfies `pred`.
  bool wait_event(std::string_view name, const std::function<bool(const json&)>& pred,
                  std::chrono::milliseconds limit = 20s) const {
    return wait_for(
        [&](const std::vector<Event>& events) {
          for (const auto& e : events) {
            if (e.name == name && pred(e.payload)) return true;
          }
          return false;
        },
        limit);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// A clock that moves only when the test says so.
class VirtualClock final : public tuning::Clock {
 public:
  VirtualClock() {
    auto [tx, rx] = platform::runtime::make_watch<time_point>(time_point{} + std::chrono::hours(1));
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  time_point now() const override { return rx_.borrow(); }
  asio::awaitable<void> sleep_until(time_point at) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(at);
    }
    auto rx = rx_;
    for (;;) {
      if (rx.borrow_and_update() >= at) co_return;
      if (!co_await rx.changed()) co_return;
    }
  }
  void advance(std::chrono::nanoseconds d) {
    tx_.send_modify([d](time_point& t) { t += std::chrono::duration_cast<time_point::duration>(d); });
  }
  // The times waited for so far, in the order the waits began.
  [[nodiscard]] std::vector<time_point> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<time_point> sleeps_;
  platform::runtime::WatchSender<time_point> tx_;
  platform::runtime::WatchReceiver<time_point> rx_;
};

// One call's answer as the page receives it.
struct Reply {
  platform::shell::Outcome::Kind kind = platform::shell::Outcome::Kind::text;
  json body;         // the value or the error object
  std::string text;  // the shell's text
  [[nodiscard]] bool ok() const { return kind == platform::shell::Outcome::Kind::value; }
  [[nodiscard]] std::string error_kind() const {
    return kind == platform::shell::Outcome::Kind::error_object ? body.value("kind", "") : "";
  }
};

class AppRig {
 public:
  explicit AppRig(platform::runtime::RuntimeOptions options = {.io_threads = 4, .blocking_threads = 4})
      : runtime_(options) {
    runtime_.start();
    std::string templ = (std::filesystem::temp_directory_path() / "tov-app-XXXXXX").string();
    data_dir_ = ::mkdtemp(templ.data());
    auto parts = std::make_shared<platform::shell::AppParts>();
    parts->package = {"Tovrelanda", "0.3.5", "org.tovrelanda.test"};
    parts->executor = runtime_.executor();
    parts->host = host_;
    parts->data_dir = data_dir_;
    app_.emplace(std::move(parts));
    state_ = std::make_shared<state::AppState>();
    known_ = known_devices::KnownDevices::load(data_dir_);
    tuning_ = std::make_shared<tuning::Tuning>(tuning::defaults());
    app_->manage(state_);
    app_->manage(known_);
    app_->manage(tuning_);
  }

  ~AppRig() {
    state_->set_watch(std::nullopt);
    // Close what is still open so no session outlives the runtime's threads.
    (void)call("session_close", json::object(), 30s);
    runtime_.stop();
    runtime_.join();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  // Makes one call as the page does and waits for its answer.
  Reply call(std::string_view name, const json& args, std::chrono::milliseconds limit = 60s) {
    auto parsed = platform::json::parse(args.dump());
    EXPECT_TRUE(parsed.has_value());
    auto promise = std::make_shared<std::promise<platform::shell::Outcome>>();
    auto answered = promise->get_future();
    platform::shell::Responder responder(std::string(name),
                                         [promise](platform::shell::Outcome o) { promise->set_value(std::move(o)); });
    platform::shell::Invocation invocation{*app_, platform::shell::Args(std::string(name), std::move(*parsed)),
                                           std::move(responder)};
    // The application's own invoke handler.
    if (!dispatch::dispatch(invocation)) return Reply{platform::shell::Outcome::Kind::text, {}, "not handled"};
    if (answered.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer in time";
      return {};
    }
    auto outcome = answered.get();
    Reply r;
    r.kind = outcome.kind;
    if (outcome.kind == platform::shell::Outcome::Kind::text) {
      r.text = outcome.body;
    } else {
      r.body = json::parse(outcome.body);
    }
    return r;
  }

  [[nodiscard]] const platform::shell::AppHandle& app() const { return *app_; }
  [[nodiscard]] RecordingHost& host() { return *host_; }
  [[nodiscard]] state::AppState& state() { return *state_; }
  [[nodiscard]] known_devices::KnownDevices& known() { return *known_; }
  [[nodiscard]] tuning::Tuning& tuning() { return *tuning_; }
  [[nodiscard]] platform::runtime::Runtime& runtime() { return runtime_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  platform::runtime::Runtime runtime_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::filesystem::path data_dir_;
  std::optional<platform::shell::AppHandle> app_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<known_devices::KnownDevices> known_;
  std::shared_ptr<tuning::Tuning> tuning_;
};

// Polls `pred` until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace morvane_app::testing
