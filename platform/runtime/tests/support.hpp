// Helpers for driving coroutines from a test.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace platform::runtime::test_support {

// Every wait in these tests is bounded; a hang fails instead of blocking CI.
inline constexpr auto kLimit = std::chrono::seconds(10);

// The outcome of a coroutine started with `Probe::start`.
template <typename T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;

  [[nodiscard]] bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Starts a coroutine on a single-threaded io_context with a cancellation
// signal the test can emit between `poll()` calls; the test thread is the
// only one running the context, so every step is deterministic.
template <typename T>
class Probe {
 public:
  Probe(asio::io_context& ctx, asio::awaitable<T> task) : outcome_(std::make_shared<Outcome<T>>()) {
    auto out = outcome_;
    asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(signal_.slot(), [out](std::exception_ptr e, T v) {
                     out->done = true;
                     out->error = e;
                     if (!e) out->value.emplace(std::move(v));
                   }));
  }
  Probe(const Probe&) = delete;

  void cancel() { signal_.emit(asio::cancellation_type::terminal); }
  [[nodiscard]] const Outcome<T>& outcome() const { return *outcome_; }
  [[nodiscard]] bool done() const { return outcome_->done; }
  [[nodiscard]] const T& value() const { return *outcome_->value; }

 private:
  asio::cancellation_signal signal_;
  std::shared_ptr<Outcome<T>> outcome_;
};

// Runs queued handlers until none is ready, without blocking.
inline void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Runs `ctx` on this thread until `task` finishes (at most `kLimit`).
template <typename T>
T block_on(asio::io_context& ctx, asio::awaitable<T> task) {
  Probe<T> probe(ctx, std::move(task));
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!probe.done() && std::chrono::steady_clock::now() < deadline) {
    if (ctx.run_one_until(deadline) == 0) ctx.restart();
  }
  if (!probe.done()) throw std::runtime_error("coroutine did not finish in time");
  if (probe.outcome().error) std::rethrow_exception(probe.outcome().error);
  return *probe.outcome().value;
}

// Lets other handlers run before the caller continues.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace platform::runtime::test_support
