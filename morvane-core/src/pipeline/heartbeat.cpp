#include "morvane_core/pipeline/heartbeat.hpp"

#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "platform/log/log.hpp"

namespace morvane_core::pipeline {
namespace {

using corvex::heartbeat::HeartbeatClient;
using corvex::heartbeat::kFirstWaitSecs;
using corvex::heartbeat::kMaxWaitSecs;
using corvex::heartbeat::next_wait_secs;

constexpr std::string_view kTarget = "morvane_core::pipeline";

// An abort cancels the pending read or write, which the stream reports as an
// ordinary I/O failure. That must unwind the task instead of ending it as a
// failure: an aborted heartbeat logs nothing and leaves its flag alone.
asio::awaitable<void> unwind_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
  }
}

// Answers keep-alives until the first failure. An abort unwinds it at its
// current wait (the flag is then left alone and nothing is logged).
asio::awaitable<void> answer_keep_alives(HeartbeatClient client, std::shared_ptr<std::atomic<bool>> alive,
                                         HeartbeatOptions options) {
  std::uint64_t wait = kFirstWaitSecs;
  for (;;) {
    auto interval = co_await client.get_marco(wait_time(options, wait));
    if (!interval) {
      co_await unwind_if_aborted();
      TOV_DEBUG(kTarget, "heartbeat stopped waiting for marco", {"error", interval.error().message()});
      break;
    }
    wait = next_wait_secs(*interval);
    if (auto sent = co_await client.send_polo(); !sent) {
      co_await unwind_if_aborted();
      TOV_DEBUG(kTarget, "heartbeat failed to answer", {"error", sent.error().message()});
      break;
    }
  }
  alive->store(false, std::memory_order_release);
  // The connection and this task's reference to the flag go with the frame.
}

}  // namespace

std::chrono::nanoseconds wait_time(const HeartbeatOptions& options, std::uint64_t seconds) {
  if (seconds > kMaxWaitSecs) seconds = kMaxWaitSecs;
  if (options.wait_time) return options.wait_time(seconds);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Heartbeat Heartbeat::spawn(const asio::any_io_executor& executor, HeartbeatClient client, HeartbeatOptions options) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto task = platform::runtime::spawn(executor, answer_keep_alives(std::move(client), alive, std::move(options)));
  return Heartbeat(std::move(task), std::move(alive));
}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  if (this != &other) {
    task_.abort();
    task_ = std::move(other.task_);
    alive_ = std::move(other.alive_);
  }
  return *this;
}

Heartbeat::~Heartbeat() {
  task_.abort();
}

bool Heartbeat::alive() const {
  return alive_ && alive_->load(std::memory_order_acquire);
}

asio::awaitable<void> Heartbeat::stopped() {
  if (!task_.valid()) co_return;
  // Ended, aborted, or already joined by an earlier call: either way the task
  // is gone, which is all the caller asks.
  (void)co_await task_.join();
}

asio::awaitable<std::expected<Heartbeat, corvex::core::CorvexError>> start_heartbeat(const corvex::provider::CorvexProvider& provider,
                                                                       HeartbeatOptions options) {
  auto client = co_await HeartbeatClient::connect(provider);
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return Heartbeat::spawn(co_await asio::this_coro::executor, std::move(*client), std::move(options));
}

}  // namespace morvane_core::pipeline
