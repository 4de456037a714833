#pragma once
// A bound on how long one device step of the connect walk may wait for the
// phone. The device library has no timers of its own, and a phone that takes
// a request and never answers (or a multiplexer that accepts a connection and
// says nothing) would otherwise leave the walk, and the user, at "Connecting"
// for good. The step is cancelled when the limit passes (whatever it opened
// is closed as it unwinds) and the walk fails with the device error
// `Timeout`, like a push the phone never answers.
//
//   auto mode = co_await within(timings.reply_timeout, steps.developer_mode());

#include <chrono>
#include <expected>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::pipeline {

// `step`'s result, or `Device` holding `Timeout` (noted on the shelf as the
// cause) when it has not finished within `limit`.
template <typename T>
asio::awaitable<std::expected<T, error::MorvaneError>> within(std::chrono::nanoseconds limit,
                                                              asio::awaitable<std::expected<T, error::MorvaneError>> step) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(step) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(device::map_device_error(observe::noted(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout))));
}

}  // namespace morvane_core::pipeline
