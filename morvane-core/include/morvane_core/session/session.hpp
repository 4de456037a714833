#pragma once
// One session per opened phone: a task that walks the connection pipeline,
// applies commands, ticks route playback into location pushes, and publishes
// its link and location sources. `SessionHandle` is the only way in.
//
//   auto session = SessionHandle::spawn(executor, provider, config);
//   co_await session.send(Command::set_location(at));    // after it is published
//   auto now = session.state();                           // a copy
//
// The task ends on `Shutdown`, when every copy of the handle has been
// dropped (without clearing the phone's location), or when a walk is
// abandoned for either reason; it publishes link Closed last. It owns the
// phone's connections; nothing else touches them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/provider/provider.hpp"
#include "morvane_core/session/command.hpp"
#include "morvane_core/session/connector.hpp"
#include "morvane_core/session/state.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"

namespace morvane_core::session {

// Commands that may wait in a session's channel; the 33rd sender waits.
inline constexpr std::size_t kCommandCapacity = 32;

// How long a push or a release may wait for the phone's answer. A phone
// answers within milliseconds; one that stays silent this long has lost the
// link without the connection noticing, and the session must stay able to
// serve its commands (Shutdown above all). Such a call fails like any device
// failure: counted, and the session reconnects.
inline constexpr std::chrono::seconds kAnswerTimeout{5};

// How long a link must stay Ready before its earlier counted failures are
// forgotten. A link that drops sooner has not recovered: its failure counts
// on from the last one, so a phone that keeps losing the link shows Retrying
// 1, 2, ... and then Fault once `attempts_before_fault` is used up. A link
// that stayed up this long has recovered, and its next failure counts from 1
// again. (Counting from 0 at every Ready would show every failure as
// Retrying 1, whatever the setting.) A minute is longer than any walk takes
// to fail again, and short against a session that works for hours.
inline constexpr std::chrono::seconds kReadySettle{60};

// The session's own clocks, injectable so tests run in milliseconds.
struct SessionTimings {
  using Clock = std::chrono::steady_clock;
  // See kAnswerTimeout.
  std::chrono::nanoseconds answer_timeout = kAnswerTimeout;
  // See kReadySettle; measured with `now`.
  std::chrono::nanoseconds ready_settle = kReadySettle;
  // The monotonic time route playback and the Ready settling time are
  // measured with. Called on the session task only.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The way into one session. Copies share the session; the command channel
// closes when the last copy is dropped. Thread-safe: copies may be used from
// any task at once.
class SessionHandle {
 public:
  // Starts a session for the phone behind `provider` on a task of
  // `executor`'s runtime and returns at once. Defined with the connection
  // pipeline (morvane_core_pipeline), which does the walking.
  [[nodiscard]] static SessionHandle spawn(const asio::any_io_executor& executor,
                                           std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                           SessionConfig config);

  // Starts a session whose walks are made by `connector`.
  [[nodiscard]] static SessionHandle spawn(const asio::any_io_executor& executor, std::shared_ptr<Connector> connector,
                                           SessionConfig config, SessionTimings timings = {});

  // Delivers `command` (waiting for room while 32 are queued) and waits for
  // the session's reply, returned unchanged. A session that has ended, or
  // that drops the command unanswered, gives `SessionClosed`, which is also
  // reported to the observer (phase Closed) once per such call.
  [[nodiscard]] asio::awaitable<Reply> send(Command command) const;
  // `send` with StartRoute and `plan`.
  [[nodiscard]] asio::awaitable<Reply> start_route(route::RoutePlan plan) const;

  // A copy of the published state. Does not mark it seen.
  [[nodiscard]] SessionState state() const { return state_.borrow(); }
  // A receiver to wait on for the next publication (each publication is a
  // change, even when the value is equal).
  [[nodiscard]] platform::runtime::WatchReceiver<SessionState> state_receiver() const { return state_; }

  [[nodiscard]] const std::shared_ptr<observe::SessionObserver>& observer() const { return observer_; }

  // Stops the session task at its current wait, without clearing the
  // phone's location: for a session that does not answer Shutdown, so one
  // wedged session cannot hold up whoever is closing it. Its connections
  // close as the task unwinds. Returns at once; any copy may call it.
  void abort() const {
    if (task_) task_->abort();
  }

 private:
  using Task = platform::runtime::JoinHandle<void>;

  SessionHandle(platform::runtime::Sender<Envelope> commands, platform::runtime::WatchReceiver<SessionState> state,
                std::shared_ptr<observe::SessionObserver> observer, std::shared_ptr<Task> task)
      : commands_(std::move(commands)),
        state_(std::move(state)),
        observer_(std::move(observer)),
        task_(std::move(task)) {}

  platform::runtime::Sender<Envelope> commands_;
  platform::runtime::WatchReceiver<SessionState> state_;
  std::shared_ptr<observe::SessionObserver> observer_;
  // The session task, shared by every copy; never joined (see spawn).
  std::shared_ptr<Task> task_;
};

}  // namespace morvane_core::session
