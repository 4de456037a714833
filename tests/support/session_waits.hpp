#pragma once
// Running a session test on a runtime and waiting on a session's published
// state, shared by the tests against the fake phone and the ones over the
// whole stack.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_core/session/session.hpp"
#include "platform/runtime/runtime.hpp"

// ASSERT_* returns, which a coroutine cannot: fail and leave the coroutine.
#define CO_ASSERT(cond)                               \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "assertion failed: " << #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)

namespace morvane_core::session::testing {

// How many times slower work that takes real time runs here: ThreadSanitizer
// slows code five to fifteen times, so the tests' time-outs and the bounds
// they assert grow by this much under it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOV_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(TOV_TEST_UNDER_TSAN) || defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif

// Runs `body` as a task of a runtime and waits for it (with a limit, so a
// hung session fails the test instead of the run).
template <typename F>
void run_test(F body, std::chrono::seconds limit = std::chrono::seconds(20),
              platform::runtime::RuntimeOptions options = {.io_threads = 2, .blocking_threads = 1}) {
  platform::runtime::Runtime runtime(options);
  runtime.start();
  std::promise<void> done;
  auto finished = done.get_future();
  auto task = runtime.spawn([](F body, std::promise<void>& done) -> asio::awaitable<void> {
    co_await body(co_await asio::this_coro::executor);
    done.set_value();
  }(std::move(body), done));
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the test did not finish within " << limit.count() << " s";
    task.abort();
  }
  runtime.stop();
  runtime.join();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (at most `limit`) until the published state satisfies `pred`.
inline asio::awaitable<bool> wait_state(const SessionHandle& session, std::function<bool(const SessionState&)> pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  using namespace asio::experimental::awaitable_operators;
  auto rx = session.state_receiver();
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (;;) {
    if (pred(rx.borrow_and_update())) co_return true;
    auto woke = co_await (rx.changed() || deadline.async_wait(asio::use_awaitable));
    if (woke.index() == 1 || !std::get<0>(woke)) co_return pred(rx.borrow());
  }
}

// Waits (at most `limit`) until `pred()` holds, polling: for what is not
// published, like a peer's record written as it goes.
inline asio::awaitable<bool> eventually(std::function<bool()> pred,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

// Descriptors this process holds now (sockets to a simulated phone among
// them): a session that ended must leave as many as there were before it.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

inline std::function<bool(const SessionState&)> link_is(Link::Kind kind) {
  return [kind](const SessionState& s) { return s.link.kind() == kind; };
}

}  // namespace morvane_core::session::testing
