#include "platform/runtime/interval.hpp"

#include <asio/use_awaitable.hpp>

#include <cassert>

namespace platform::runtime {

namespace {
// A tick taken within this much of its due time counts as on time, so the
// schedule does not drift by the wake-up latency of every single tick.
constexpr auto kLateAfter = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(const asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now()) {
  assert(period > Clock::duration::zero() && "an interval needs a positive period");
}

asio::awaitable<void> Interval::tick() {
  if (Clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  const auto now = Clock::now();
  const auto due = next_;
  next_ = (now - due > kLateAfter) ? now + period_ : due + period_;
}

}  // namespace platform::runtime
