// A scripted stand-in for the connection pipeline and the phone behind it,
// for session tests that need no device: walks, location-channel requests,
// pushes and releases succeed, fail or hang as scripted, the heartbeat stops
// on request, and everything the session does is recorded as a line of text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_core/observe/observe.hpp"
#include "morvane_core/session/connector.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"
#include "session_waits.hpp"

namespace morvane_core::session::testing {

using error::MorvaneError;
using Result = std::expected<void, MorvaneError>;

// What one scripted operation does.
struct Op {
  enum class Kind { Ok, Fail, Hang };
  Kind kind = Kind::Ok;
  std::optional<MorvaneError> error;  // Fail; also the outcome of a Hang once its gate opens

  static Op ok() { return {}; }
  static Op fail(MorvaneError e) { return {Kind::Fail, std::move(e)}; }
  // Waits until `FakePhone::open_gates`, then succeeds (or fails with `e`).
  static Op hang(std::optional<MorvaneError> e = std::nullopt) { return {Kind::Hang, std::move(e)}; }
};

struct WalkScript {
  // Stages published before the walk ends.
  std::vector<Stage> stages{Stage::DeveloperMode, Stage::DiskImage, Stage::Tunnel, Stage::Dvt, Stage::Location};
  // What the walk does after its stages.
  Op outcome;
};

class FakePhone : public std::enable_shared_from_this<FakePhone> {
 public:
  FakePhone() {
    auto [tx, rx] = platform::runtime::make_watch<std::uint64_t>(0);
    changes_ = std::move(tx);
    changes_rx_ = std::move(rx);
  }

  // Scripts, taken in order; an empty queue means success.
  void script_walk(WalkScript w) {
    locked([&] { walks_.push_back(std::move(w)); });
  }
  void script_channel(Op o) {
    locked([&] { channels_.push_back(std::move(o)); });
  }
  void script_push(Op o) {
    locked([&] { pushes_.push_back(std::move(o)); });
  }
  void script_release(Op o) {
    locked([&] { releases_.push_back(std::move(o)); });
  }

  // Ends the heartbeat of the newest link.
  void stop_heartbeat() {
    std::lock_guard lock(mutex_);
    if (!heartbeats_.empty()) heartbeats_.back().send(true);
  }

  // Lets every hung operation go on.
  void open_gates() {
    std::vector<platform::runtime::OneshotSender<int>> gates;
    locked([&] { gates.swap(gates_); });
    for (auto& g : gates) (void)g.send(1);
  }

  [[nodiscard]] std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  void record(std::string event) {
    locked([&] { events_.push_back(std::move(event)); });
    changes_.send_modify([](std::uint64_t& v) { ++v; });
  }

  // Waits (at most `limit`) until `pred(events())` holds.
  asio::awaitable<bool> wait_until(std::function<bool(const std::vector<std::string>&)> pred,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace asio::experimental::awaitable_operators;
    auto rx = changes_rx_;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    for (;;) {
      (void)rx.borrow_and_update();
      if (pred(events())) co_return true;
      auto woke = co_await (rx.changed() || deadline.async_wait(asio::use_awaitable));
      if (woke.index() == 1) co_return pred(events());
    }
  }

  // Performs one scripted operation (the session task awaits it).
  asio::awaitable<Result> perform(Op op, std::string what) {
    if (op.kind == Op::Kind::Hang) {
      auto [tx, rx] = platform::runtime::make_oneshot<int>();
      locked([&] { gates_.push_back(std::move(tx)); });
      Unwound guard{this, what + " cancelled"};
      (void)co_await rx.receive();
      guard.armed = false;
      if (op.error) co_return std::unexpected(*op.error);
      co_return Result{};
    }
    if (op.kind == Op::Kind::Fail) co_return std::unexpected(*op.error);
    co_return Result{};
  }

  Op next(std::deque<Op>& queue) {
    std::lock_guard lock(mutex_);
    if (queue.empty()) return Op::ok();
    Op o = std::move(queue.front());
    queue.pop_front();
    return o;
  }

  // Records `what` when the frame holding it unwinds without disarming it
  // (the await was cancelled).
  struct Unwound {
    FakePhone* phone;
    std::string what;
    bool armed = true;
    ~Unwound() {
      if (armed) phone->record(what);
    }
  };

  template <typename F>
  void locked(F f) {
    std::lock_guard lock(mutex_);
    f();
  }

  platform::runtime::WatchReceiver<bool> new_heartbeat() {
    auto [tx, rx] = platform::runtime::make_watch<bool>(false);
    locked([&] { heartbeats_.push_back(std::move(tx)); });
    return rx;
  }

  std::deque<WalkScript> walks_;
  std::deque<Op> channels_;
  std::deque<Op> pushes_;
  std::deque<Op> releases_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<platform::runtime::OneshotSender<int>> gates_;
  std::vector<platform::runtime::WatchSender<bool>> heartbeats_;  // true once stopped
  platform::runtime::WatchSender<std::uint64_t> changes_;
  platform::runtime::WatchReceiver<std::uint64_t> changes_rx_;
};

class FakeLink final : public LiveLink {
 public:
  explicit FakeLink(std::shared_ptr<FakePhone> phone) : phone_(std::move(phone)), stopped_(phone_->new_heartbeat()) {}
  ~FakeLink() override { phone_->record("closed"); }

  asio::awaitable<Result> open_location_channel() override {
    phone_->record("channel");
    co_return co_await phone_->perform(phone_->next(phone_->channels_), "channel");
  }
  asio::awaitable<Result> push_location(geo::Coordinate at) override {
    phone_->record(fmt::format("push {},{}", at.latitude, at.longitude));
    co_return co_await phone_->perform(phone_->next(phone_->pushes_), "push");
  }
  asio::awaitable<Result> release_location() override {
    phone_->record("release");
    co_return co_await phone_->perform(phone_->next(phone_->releases_), "release");
  }
  bool heartbeat_alive() const override { return !stopped_.borrow(); }
  asio::awaitable<void> heartbeat_stopped() override {
    auto rx = stopped_;
    for (;;) {
      if (rx.borrow_and_update()) co_return;
      if (!co_await rx.changed()) {
        // The phone is gone with the test; never report a stop it did not make.
        auto [tx, never] = platform::runtime::make_oneshot<int>();
        (void)co_await never.receive();
      }
    }
  }

 private:
  std::shared_ptr<FakePhone> phone_;
  platform::runtime::WatchReceiver<bool> stopped_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<FakePhone> phone) : phone_(std::move(phone)) {}

  asio::awaitable<std::expected<std::unique_ptr<LiveLink>, MorvaneError>> connect(StagePublisher publish) override {
    WalkScript walk;
    phone_->locked([&] {
      if (!phone_->walks_.empty()) {
        walk = std::move(phone_->walks_.front());
        phone_->walks_.pop_front();
      }
    });
    phone_->record("walk");
    for (Stage s : walk.stages) {
      publish(s);
    }
    auto done = co_await phone_->perform(std::move(walk.outcome), "walk");
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::make_unique<FakeLink>(phone_);
  }

 private:
  std::shared_ptr<FakePhone> phone_;
};

// Records what a session tells its observer, one line per call.
class RecordingObserver final : public observe::SessionObserver {
 public:
  void walk_started(observe::Trigger trigger) override {
    static constexpr const char* names[] = {"open", "reconnect", "retry", "failure"};
    add(fmt::format("started {}", names[static_cast<int>(trigger)]));
  }
  void walk_ready(const observe::Shelf& snapshot) override {
    ready_shelves_.push_back(snapshot);
    add("ready");
  }
  void walk_abandoned(const observe::Shelf&) override { add("abandoned"); }
  void failed(const observe::Failure& f) override {
    add(fmt::format("failed {}{}{} {} {}", f.phase.name(), f.phase.command.empty() ? "" : ":", f.phase.command,
                    f.outcome ? *f.outcome : "-", f.error.name()));
  }

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<observe::Shelf> ready_shelves_;

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A clock for playback that moves only when told to, or by `step` on every
// reading.
class ManualClock {
 public:
  using Clock = SessionTimings::Clock;
  explicit ManualClock(std::chrono::nanoseconds step = {}) : step_(step.count()) {}
  Clock::time_point now() {
    return Clock::time_point(std::chrono::nanoseconds(ns_.fetch_add(step_.load()) + step_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  void set_step(std::chrono::nanoseconds d) { step_ = d.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
  std::atomic<std::int64_t> step_;
};

}  // namespace morvane_core::session::testing
