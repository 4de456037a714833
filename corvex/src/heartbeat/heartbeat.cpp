/*
 * Reads periodic messages from a device and answers them over one connection held by the client.
 * get_marco waits for a single message with a time limit and passes it to interval_of, which
 * yields either the announced interval or an error; send_polo writes the answer. Nothing here
 * loops or keeps a schedule, so the caller decides how often to alternate the two.
 */
#include "corvex/heartbeat/heartbeat.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/lockdown/lockdown.hpp"

namespace corvex::heartbeat {
namespace {

namespace plist = platform::plist;

}  // namespace

// Interval wins when both keys are present. An Interval that is not an integer falls through to
// the Command check, while an integer that as_u64 can't represent is an error at once.
std::expected<std::uint64_t, core::CorvexError> interval_of(const plist::Dictionary& message) {
  if (const auto* interval = message.find("Interval")) {
    if (const auto* number = interval->as_integer()) {
      if (auto seconds = number->as_u64()) return *seconds;
      return std::unexpected(core::CorvexError::unexpected_response("heartbeat Interval is not a valid unsigned integer"));
    }
  }
  if (const auto* command = message.find("Command")) {
    if (const auto* text = command->as_string()) {
      // SleepyTime gets its own error kind so that callers can tell it from a malformed reply.
      if (*text == "SleepyTime") return std::unexpected(core::HeartbeatError(core::HeartbeatError::Kind::SleepyTime));
      return std::unexpected(core::CorvexError::unexpected_response(fmt::format("unexpected heartbeat Command: {}", *text)));
    }
  }
  return std::unexpected(core::CorvexError::unexpected_response("heartbeat response missing both Interval and Command"));
}

// ---- HeartbeatClient -----------------------------------------------------------

asio::awaitable<std::expected<HeartbeatClient, core::CorvexError>> HeartbeatClient::connect(const provider::CorvexProvider& provider) {
  co_return co_await lockdown::connect_service<HeartbeatClient>(provider);
}

asio::awaitable<std::expected<HeartbeatClient, core::CorvexError>> HeartbeatClient::from_stream(connection::Corvex connection) {
  co_return HeartbeatClient(std::move(connection));
}

asio::awaitable<std::expected<std::uint64_t, core::CorvexError>> HeartbeatClient::get_marco(std::chrono::nanoseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Whichever ends first decides; the loser is cancelled and has finished
  // when the race returns.
  auto outcome = co_await (connection_.read_plist() || timer.async_wait(asio::use_awaitable));
  // Index 0 is the read, even one that ended in an error, so a broken connection is reported below
  // as itself and not as Timeout.
  if (outcome.index() != 0) co_return std::unexpected(core::HeartbeatError(core::HeartbeatError::Kind::Timeout));
  auto message = std::move(std::get<0>(outcome));
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return interval_of(*message);
}

// Succeeds once the send does; no reply is read here, so whatever comes next is left for
// get_marco.
asio::awaitable<std::expected<void, core::CorvexError>> HeartbeatClient::send_polo() {
  plist::Dictionary answer;
  answer.insert("Command", "Polo");
  co_return co_await connection_.send_plist(plist::Value(std::move(answer)));
}

}  // namespace corvex::heartbeat
