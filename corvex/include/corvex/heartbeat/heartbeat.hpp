// The phone's heartbeat service, "com.apple.mobile.heartbeat": the client
// that reads the phone's keep-alives and answers them. The task that answers
// them while a session holds a live link is the pipeline's
// (morvane_core/pipeline/heartbeat.hpp).
//
// The phone speaks first: every message is a framed dictionary whose
// "Interval" (an integer) says how many seconds until its next message; we
// answer each with {"Command": "Polo"}. A message without a usable
// "Interval" is read by its "Command": "SleepyTime" means the phone went to
// sleep, any other text is unexpected. The first message must arrive within
// 15 s; each later one within its announced interval plus 5 s, counted from
// our answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/provider/provider.hpp"
#include "platform/plist/value.hpp"

namespace corvex::heartbeat {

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
[[nodiscard]] std::expected<std::uint64_t, core::CorvexError> interval_of(const platform::plist::Dictionary& message);

class HeartbeatClient {
 public:
  static constexpr std::string_view service_name() { return "com.apple.mobile.heartbeat"; }

  explicit HeartbeatClient(connection::Corvex connection) : connection_(std::move(connection)) {}

  // The service connect sequence through lockdown. Fails with the
  // `CorvexError` of the step that failed. `provider` must outlive the
  // awaited operation.
  [[nodiscard]] static asio::awaitable<std::expected<HeartbeatClient, core::CorvexError>> connect(
      const provider::CorvexProvider& provider);
  [[nodiscard]] static asio::awaitable<std::expected<HeartbeatClient, core::CorvexError>> from_stream(connection::Corvex connection);

  // Waits at most `wait` for the phone's next message and returns the
  // interval it announces (see `interval_of`). The deadline passing first is
  // the `Heartbeat` error `Timeout`; the abandoned read leaves the
  // connection unusable for anything but closing.
  [[nodiscard]] asio::awaitable<std::expected<std::uint64_t, core::CorvexError>> get_marco(std::chrono::nanoseconds wait);

  // Writes the answer {"Command": "Polo"}.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_polo();

  [[nodiscard]] connection::Corvex& connection() { return connection_; }

 private:
  connection::Corvex connection_;
};

}  // namespace corvex::heartbeat

