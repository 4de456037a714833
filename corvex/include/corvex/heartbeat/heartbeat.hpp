// The phone's heartbeat service, "com.apple.mobile.heartbeat", and the task
// that answers it while a session holds a live link.
//
// The phone speaks first: every message is a framed dictionary whose
// "Interval" (an integer) says how many seconds until its next message; we
// answer each with {"Command": "Polo"}. A message without a usable
// "Interval" is read by its "Command": "SleepyTime" means the phone went to
// sleep, any other text is unexpected. The first message must arrive within
// 15 s; each later one within its announced interval plus 5 s, counted from
// our answer.
//
// `Heartbeat` owns one spawned task that answers until the first failure,
// then sets its alive flag to false and closes the connection; nothing
// restarts it. The session reads the flag, or awaits `stopped()` to learn at
// once that the link is gone. Dropping the handle aborts the task without
// touching the flag and without logging.
//
// Log target of the task's two DEBUG events ("heartbeat stopped waiting for
// marco", "heartbeat failed to answer", each with the field `error`):
// `morvane_core::pipeline`, where the session engine's filters look for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/corvex.hpp"
#include "corvex/errors.hpp"
#include "corvex/provider.hpp"
#include "platform/plist/value.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvex::services::heartbeat {

// How long the first message may take, in seconds.
inline constexpr std::uint64_t kFirstWaitSecs = 15;
// Added to each announced interval: the phone's message and our reading of it
// take a moment, and a late keep-alive is no reason to drop a working link.
inline constexpr std::uint64_t kGraceSecs = 5;
// The longest wait we arm a timer for. A phone announces intervals of a few
// seconds; a larger value is a corrupt or hostile message, and adding the
// grace to it (or turning it into a timer's nanoseconds) must neither wrap
// around nor overflow the clock. A day keeps the link watched all the same.
inline constexpr std::uint64_t kMaxWaitSecs = 24 * 60 * 60;

// The wait after a keep-alive that announced `interval` seconds: the interval
// plus the grace, at most `kMaxWaitSecs`.
[[nodiscard]] constexpr std::uint64_t next_wait_secs(std::uint64_t interval) {
  return interval >= kMaxWaitSecs - kGraceSecs ? kMaxWaitSecs : interval + kGraceSecs;
}

// Reads one message of the phone: its interval in seconds, or why it is not a
// keep-alive (`Heartbeat` `SleepyTime`, or `UnexpectedResponse` with
// "heartbeat Interval is not a valid unsigned integer", "unexpected heartbeat
// Command: <text>" or "heartbeat response missing both Interval and Command").
// A usable "Interval" wins over whatever "Command" says.
[[nodiscard]] std::expected<std::uint64_t, CorvexError> interval_of(const platform::plist::Dictionary& message);

class HeartbeatClient {
 public:
  static constexpr std::string_view service_name() { return "com.apple.mobile.heartbeat"; }

  explicit HeartbeatClient(Corvex connection) : connection_(std::move(connection)) {}

  // The service connect sequence through lockdown. Fails with the
  // `CorvexError` of the step that failed. `provider` must outlive the
  // awaited operation.
  [[nodiscard]] static asio::awaitable<std::expected<HeartbeatClient, CorvexError>> connect(
      const CorvexProvider& provider);
  [[nodiscard]] static asio::awaitable<std::expected<HeartbeatClient, CorvexError>> from_stream(Corvex connection);

  // Waits at most `wait` for the phone's next message and returns the
  // interval it announces (see `interval_of`). The deadline passing first is
  // the `Heartbeat` error `Timeout`; the abandoned read leaves the
  // connection unusable for anything but closing.
  [[nodiscard]] asio::awaitable<std::expected<std::uint64_t, CorvexError>> get_marco(std::chrono::nanoseconds wait);

  // Writes the answer {"Command": "Polo"}.
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> send_polo();

  [[nodiscard]] Corvex& connection() { return connection_; }

 private:
  Corvex connection_;
};

struct HeartbeatOptions {
  // Turns a wait in the protocol's whole seconds into the time actually
  // waited. Real seconds by default; tests shrink it (and may note each wait
  // asked for). Called on the heartbeat task; must be thread-safe if shared.
  std::function<std::chrono::nanoseconds(std::uint64_t seconds)> wait_time;
};

// The time waited for `seconds` under `options` (real seconds when no
// mapping is set).
[[nodiscard]] std::chrono::nanoseconds wait_time(const HeartbeatOptions& options, std::uint64_t seconds);

// The handle of one running heartbeat task. Move-only; dropping it aborts the
// task (the connection then closes as the task unwinds). `alive` is
// thread-safe; `stopped` is awaited by one task at a time.
class Heartbeat {
 public:
  // Spawns the answering task over an already connected client, on a strand
  // of `executor`'s io_context. The alive flag starts true.
  [[nodiscard]] static Heartbeat spawn(const asio::any_io_executor& executor, HeartbeatClient client,
                                       HeartbeatOptions options = {});

  Heartbeat(Heartbeat&&) noexcept = default;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

  // False once the task has ended on a failure. Stays true when the task was
  // aborted through this handle.
  [[nodiscard]] bool alive() const;

  // Completes when the task has ended (`alive()` is then false); never while
  // it still answers. Safe to cancel, e.g. as one side of `a || b` in the
  // session's wait, and to await again afterwards.
  [[nodiscard]] asio::awaitable<void> stopped();

 private:
  Heartbeat(platform::runtime::JoinHandle<void> task, std::shared_ptr<std::atomic<bool>> alive)
      : task_(std::move(task)), alive_(std::move(alive)) {}

  platform::runtime::JoinHandle<void> task_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Connects a `HeartbeatClient` through `provider` and spawns its task on the
// calling coroutine's io_context. A failed connect is returned as that
// device error, and nothing is spawned then. `provider` must outlive the
// awaited operation (the task does not use it).
[[nodiscard]] asio::awaitable<std::expected<Heartbeat, CorvexError>> start_heartbeat(const CorvexProvider& provider,
                                                                                     HeartbeatOptions options = {});

}  // namespace corvex::services::heartbeat

namespace corvex {
using services::heartbeat::Heartbeat;
using services::heartbeat::HeartbeatClient;
}  // namespace corvex
