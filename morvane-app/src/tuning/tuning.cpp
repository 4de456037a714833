/*
 * Supplies the production versions of the replaceable parts: a steady clock, the session spawner
 * and the locator. Both accessors build their object on first use and share it for the rest of the
 * program.
 */
#include "morvane_app/tuning/tuning.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_core/pipeline/pipeline.hpp"

namespace morvane_app::tuning {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // A time point already past completes the wait at once. The timer runs on the executor of the
  // awaiting coroutine.
  asio::awaitable<void> sleep_until(time_point at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

Tuning make_defaults() {
  Tuning t;
  t.spawn_session = [](const asio::any_io_executor& executor, std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                       morvane_core::session::SessionConfig config) {
    return morvane_core::session::SessionHandle::spawn(executor, std::move(provider), std::move(config));
  };
  t.locator = [](std::string desktop_id) {
    return platform::locate::geoclue({.bus_address = std::nullopt, .desktop_id = std::move(desktop_id)});
  };
  return t;
}

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  // Initialization of a local static is thread-safe, so concurrent first callers still get the
  // same clock.
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

const Tuning& defaults() {
  static const Tuning t = make_defaults();
  return t;
}

}  // namespace morvane_app::tuning
