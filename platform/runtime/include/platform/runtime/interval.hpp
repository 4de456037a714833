// A periodic timer whose first tick is due at once.
//
//   Interval ticks(co_await asio::this_coro::executor, config.tick);
//   for (;;) { co_await ticks.tick(); ... }
//
// Ticks are due at start, start + period, start + 2 periods, ... When a tick
// is taken late (the task was busy), missed ticks are not made up: the next
// one is due one period after the late tick was taken.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

namespace platform::runtime {

// Owned by one task and used by it alone (not thread-safe). Its timer runs on
// the executor given at construction.
class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  Interval(const asio::any_io_executor& executor, Clock::duration period);

  // Waits until the next tick is due and returns. Cancelling the wait leaves
  // the tick pending for the next call.
  [[nodiscard]] asio::awaitable<void> tick();

  [[nodiscard]] Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace platform::runtime
