/*
 * Checks the life of a spawned task: how it ends by value, exception or abort, and that its frame
 * is unwound when it is aborted or its runtime is destroyed. Tests that need real threads start a
 * `Runtime` and get results back through `join_from_test`, since the test body is no coroutine and
 * can't await. The others run an `io_context` on the test thread, which lets them act before a
 * task's first step or after its last. Blocking jobs and interval timing are tested the same way
 * at the end.
 */
#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/watch.hpp"

#include "support.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::block_on;
using test_support::kLimit;

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Witness {
  // Shared with the test, so the flag can still be read after the frame holding the witness is
  // gone.
  std::shared_ptr<std::atomic<bool>> destroyed;
  explicit Witness(std::shared_ptr<std::atomic<bool>> d) : destroyed(std::move(d)) {}
  // With no copies possible, the flag can only be set by the end of the one object that lives in
  // the task's frame.
  Witness(const Witness&) = delete;
  ~Witness() { destroyed->store(true); }
};

// Waits for `handle` from a helper task and hands the result to this thread.
template <typename T>
std::expected<T, JoinError> join_from_test(Runtime& rt, JoinHandle<T> handle) {
  // Carries the result from the runtime's threads to the test thread. The helper refers to it,
  // which works because this function waits for the future before it returns a result.
  std::promise<std::expected<T, JoinError>> done;
  auto joiner = rt.spawn([](JoinHandle<T> h, std::promise<std::expected<T, JoinError>>& out) -> asio::awaitable<void> {
    out.set_value(co_await h.join());
  }(std::move(handle), done));
  auto future = done.get_future();
  if (future.wait_for(kLimit) != std::future_status::ready) throw std::runtime_error("join did not finish in time");
  return future.get();
}

// Everything a task may be suspended in when it is aborted.
struct AbortCase {
  const char* name;
  // Parks forever; `started` is set once the task is inside its wait.
  std::function<asio::awaitable<void>(std::shared_ptr<std::atomic<bool>> started)> park;
};

class AbortWhileWaiting : public ::testing::TestWithParam<AbortCase> {};

TEST_P(AbortWhileWaiting, RunsTheTasksDestructorsAndJoinReportsAborted) {
  // Two threads, so one can process the abort and the join while the other is busy with the task.
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.spawn([](AbortCase c, std::shared_ptr<std::atomic<bool>> destroyed,
                          std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<int> {
    // Constructed before the wait, so it sits in the suspended frame and its destructor runs only
    // if that frame is really torn down. A task that was merely marked as aborted would leave the
    // flag unset.
    Witness w(destroyed);
    co_await c.park(started);
    co_return 1;
  }(GetParam(), destroyed, started));

  // Spins with a deadline, because the task starts on another thread at an unknown time and a task
  // that never starts has to fail the test, not hang it.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!started->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started->load());
  EXPECT_FALSE(destroyed->load());

  // `started` is set just before the wait, not inside it, so the abort may land shortly before the
  // task suspends or after. Both must end in the same result.
  task.abort();
  auto result = join_from_test(rt, std::move(task));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), JoinError::Kind::aborted);
  EXPECT_TRUE(destroyed->load()) << "the frame was not unwound";
}

// Each case keeps both ends of what it waits on in its own frame, so no outside event can finish
// the wait and only the abort can end it. The case name becomes the suffix of the test name, so it
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Task, AbortWhileWaiting,
    ::testing::Values(AbortCase{"asio_timer",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // An hour is far beyond the 10 second limit, so the timer can't
                                  // expire during the test and pass for an abort.
                                  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                                  started->store(true);
                                  co_await t.async_wait(asio::use_awaitable);
                                }},
                      AbortCase{"channel_receive",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // `tx` goes unused but must stay alive: without a sender the
                                  // receive would return Closed at once instead of waiting.
                                  auto [tx, rx] = make_channel<int>(1);
                                  started->store(true);
                                  (void)co_await rx.receive();
                                }},
                      AbortCase{"channel_send",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // The single slot is filled with 0 next, so that sending 1 has
                                  // to wait for room.
                                  auto [tx, rx] = make_channel<int>(1);
                                  (void)tx.try_send(0);
                                  started->store(true);
                                  (void)co_await tx.send(1);
                                }},
                      AbortCase{"oneshot_receive",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // The sender is kept for the same reason as in the channel case:
                                  // dropping it would end the wait with Closed.
                                  auto [tx, rx] = make_oneshot<int>();
                                  started->store(true);
                                  (void)co_await rx.receive();
                                }},
                      AbortCase{"watch_changed",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // The initial value counts as seen, so `changed` waits until
                                  // something is sent.
                                  auto [tx, rx] = make_watch<int>(0);
                                  started->store(true);
                                  (void)co_await rx.changed();
                                }},
                      AbortCase{"semaphore_acquire",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // No permits and nobody to add one, so the acquire stays queued.
                                  Semaphore none(0);
                                  started->store(true);
                                  (void)co_await none.acquire();
                                }},
                      AbortCase{"join_of_another_task",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  // The inner task never finishes because this semaphore has no
                                  // permits. The abort hits the outer task while it is suspended
                                  // in the join.
                                  Semaphore none(0);
                                  auto inner = spawn(
                                      co_await asio::this_coro::executor,
                                      [](Semaphore& s) -> asio::awaitable<void> { (void)co_await s.acquire(); }(none));
                                  started->store(true);
                                  (void)co_await inner.join();
                                }},
                      AbortCase{"either_of_two",
                                [](std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
                                  using namespace asio::experimental::awaitable_operators;
                                  // Neither branch can finish by itself, so the abort has to reach
                                  // both waits through the `||` operator.
                                  auto [tx, rx] = make_channel<int>(1);
                                  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
                                  started->store(true);
                                  (void)co_await (rx.receive() || t.async_wait(asio::use_awaitable));
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Task, JoinReturnsTheValueOrReportsAnEscapedException) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto ok = rt.spawn([]() -> asio::awaitable<std::string> { co_return "done"; }());
  EXPECT_EQ(join_from_test(rt, std::move(ok)).value(), "done");

  auto throws = rt.spawn([]() -> asio::awaitable<int> {
    // The exception leaves the body while the task runs, not while `spawn` is called. The
    // `co_return` after it is never reached, but it makes the lambda a coroutine; without it the
    // throw would happen right at the call.
    throw std::runtime_error("bug in a task");
    co_return 0;
  }());
  auto failed = join_from_test(rt, std::move(throws));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), JoinError::Kind::failed);
  // The exception's text survives into the join error, so whoever joins can report the cause.
  EXPECT_EQ(failed.error().detail(), "bug in a task");
}

TEST(Task, AbortBeforeTheFirstRunMeansTheBodyNeverRuns) {
  asio::io_context ctx;  // not running yet
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto task = spawn(ctx.get_executor(), [](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<void> {
    ran->store(true);
    co_return;
  }(ran));
  // Comes before anything has run the context, so the body is still waiting for its first step.
  // `block_on` below then runs both the aborted task and the join.
  task.abort();
  auto result = block_on(ctx, task.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), JoinError::Kind::aborted);
  EXPECT_FALSE(ran->load());
}

TEST(Task, AbortAfterTheTaskFinishedKeepsItsValue) {
  asio::io_context ctx;
  auto task = spawn(ctx.get_executor(), []() -> asio::awaitable<int> { co_return 42; }());
  // Runs the task to its end before the abort, which must then change nothing: the join still
  // yields 42, not an aborted error.
  test_support::settle(ctx);
  ASSERT_TRUE(task.is_finished());
  task.abort();
  EXPECT_EQ(block_on(ctx, task.join()).value(), 42);
}

TEST(Task, DestroyingTheRuntimeDestroysTasksStillWaiting) {
  // The task waits on a channel whose only sender lives in its own frame, a
  // cycle nothing else would ever break.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  {
    // Nothing in this block aborts or joins the task. Leaving it destroys the `task` handle first
    // and `rt` after it, and by the time the runtime is gone the frame must have been unwound.
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    rt.start();
    auto task = rt.spawn([](std::shared_ptr<std::atomic<bool>> destroyed,
                            std::shared_ptr<std::atomic<bool>> started) -> asio::awaitable<void> {
      Witness w(destroyed);
      auto [tx, rx] = make_channel<int>(1);
      started->store(true);
      (void)co_await rx.receive();
    }(destroyed, started));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!started->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Without a started task the check after the block would prove little, since the witness
    // exists only once the body has run.
    ASSERT_TRUE(started->load());
  }
  EXPECT_TRUE(destroyed->load());
}

TEST(Blocking, SpawnBlockingRunsOffTheIoThreadAndReturnsItsValue) {
  asio::io_context ctx;  // run by this thread only
  const auto io_thread = std::this_thread::get_id();
  // Capturing is fine here because `body` is a named object that outlives the `block_on` call; the
  // coroutine reads its captures through that object.
  auto body = [io_thread]() -> asio::awaitable<bool> {
    auto where = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    auto sum = co_await spawn_blocking([] { return 20 + 22; });
    // Three checks: the job ran on another thread, its value came back (20 + 22 = 42), and the
    // coroutine went on afterwards on the thread that runs the context.
    co_return where != io_thread&& sum == 42 && std::this_thread::get_id() == io_thread;
  };
  EXPECT_TRUE(block_on(ctx, body()));
}

TEST(Blocking, AnExceptionFromTheJobIsRethrownInTheAwaitingCoroutine) {
  asio::io_context ctx;
  auto body = []() -> asio::awaitable<std::string> {
    try {
      // The job returns nothing, so the exception is the only outcome. It has to keep its type
      // across the threads, or the handler below would not match.
      co_await spawn_blocking([] { throw std::invalid_argument("bad file"); });
    } catch (const std::invalid_argument& e) {
      // Copies the text into the returned string while the exception is still alive.
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(ctx, body()), "bad file");
}

TEST(Interval, TheFirstTickIsImmediateAndLaterOnesWaitAPeriod) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto body = []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    Interval hourly(ex, 1h);
    const auto t0 = std::chrono::steady_clock::now();
    co_await hourly.tick();
    // Half the period is a generous bound: a first tick that waited would take an hour, and a slow
    // machine still stays well below 30 minutes.
    const bool immediate = std::chrono::steady_clock::now() - t0 < 30min;
    // The second tick is an hour away: a short timer wins the race.
    asio::steady_timer soon(ex, 20ms);
    // Index 1 means the 20 ms timer finished first, so the second tick was still pending and got
    // cancelled.
    auto first = co_await (hourly.tick() || soon.async_wait(asio::use_awaitable));
    co_return immediate&& first.index() == 1;
  };
  EXPECT_TRUE(block_on(ctx, body()));
}

TEST(Interval, ALateTickIsNotMadeUpTheNextIsOnePeriodAfterIt) {
  asio::io_context ctx;
  auto body = []() -> asio::awaitable<bool> {
    constexpr auto kPeriod = 30ms;
    auto ex = co_await asio::this_coro::executor;
    Interval ticks(ex, kPeriod);
    co_await ticks.tick();
    const auto start = std::chrono::steady_clock::now();
    // Busy for more than three periods: the ticks missed meanwhile are not made up.
    asio::steady_timer busy(ex, 4 * kPeriod);
    // Waits 4 * 30 = 120 ms without ticking, so the tick due after 30 ms is long overdue.
    co_await busy.async_wait(asio::use_awaitable);
    co_await ticks.tick();  // late, so at once
    const auto late = std::chrono::steady_clock::now();
    co_await ticks.tick();
    const auto next = std::chrono::steady_clock::now();
    // The upper bound, 24 * 30 = 720 ms, leaves 600 ms of slack after the 120 ms wait for a loaded
    // machine. The second condition is the real check: an interval that made up for missed ticks
    // would fire again at once, with `next - late` near zero and not at least 30 ms.
    co_return late - start < 4 * kPeriod + 20 * kPeriod&& next - late >= kPeriod;
  };
  EXPECT_TRUE(block_on(ctx, body()));
}

}  // namespace
}  // namespace platform::runtime
