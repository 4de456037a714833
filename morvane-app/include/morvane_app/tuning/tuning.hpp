#pragma once
// The waits and the outside services of the session commands, the device
// watch and the pumps, in one place so tests can shorten the waits, move the
// clock by hand and point the services at stand-ins.
//
// The application registers none: commands then use `defaults()`. A test
// registers a `Tuning` as managed state before it dispatches.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/provider/provider.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/locate/locate.hpp"

namespace morvane_app::tuning {

// How long closing a session waits for its answer to Shutdown before it
// aborts the session task: a phone that stopped answering must not freeze
// the device watch or the commands that close sessions.
inline constexpr std::chrono::seconds kShutdownWait{10};
// How long a reset through a short-lived session waits for its link.
inline constexpr std::chrono::seconds kReadyDeadline{120};
// The pause between two listings of the device watch.
inline constexpr std::chrono::seconds kWatchPeriod{2};
// How long "here_locate" waits for a fix.
inline constexpr std::chrono::seconds kHereTimeout{15};

// Monotonic time and waits on it.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Completes once now() >= at. Cancellable.
  [[nodiscard]] virtual asio::awaitable<void> sleep_until(time_point at) = 0;
};

// The steady clock with Asio timers.
[[nodiscard]] std::shared_ptr<Clock> steady_clock();

using SessionSpawner = std::function<morvane_core::session::SessionHandle(
    const asio::any_io_executor& executor, std::shared_ptr<const corvex::provider::CorvexProvider> provider,
    morvane_core::session::SessionConfig config)>;

struct Tuning {
  std::chrono::nanoseconds shutdown_wait = kShutdownWait;
  std::chrono::nanoseconds ready_deadline = kReadyDeadline;
  std::chrono::nanoseconds watch_period = kWatchPeriod;
  std::chrono::milliseconds here_timeout = kHereTimeout;
  std::shared_ptr<Clock> clock = steady_clock();
  // Starts the session of one phone; `SessionHandle::spawn` by default.
  SessionSpawner spawn_session;
  // The computer's location service for the application known by
  // `desktop_id` (its identifier); GeoClue on the system bus by default.
  std::function<std::unique_ptr<platform::locate::Locator>(std::string desktop_id)> locator;
};

// The built-in values, services included.
[[nodiscard]] const Tuning& defaults();

}  // namespace morvane_app::tuning
