/*
 * Tests the semaphore and the mutex built on it, a mutex being a semaphore whose guard holds one
 * permit. The single-threaded tests queue waiters one at a time with `settle`, then release
 * permits or cancel, and read the order of service from a shared list. They rely on the strict
 * queue, where a waiter at the front blocks everyone behind it. The last test runs tasks on
 * several threads to check real mutual exclusion.
 */
#include "platform/runtime/sync.hpp"
#include "platform/runtime/runtime.hpp"

#include "support.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace platform::runtime {
namespace {

using test_support::Probe;
using test_support::settle;

// Takes `n` permits, notes its name, and holds the permits until `hold` says go.
asio::awaitable<int> take(Semaphore& s, std::size_t n, std::string name,
                          std::shared_ptr<std::vector<std::string>> order,
                          std::shared_ptr<std::vector<SemaphorePermit>> held) {
  auto permit = co_await s.acquire(n);
  order->push_back(name);
  // Moves the permit out of the frame. Left in the local, it would be given back as soon as the
  // coroutine returned, and the counts checked by the tests would change.
  held->push_back(std::move(permit));
  co_return 0;
}

TEST(Semaphore, ServesWaitersStrictlyInArrivalOrderWhateverTheirSize) {
  asio::io_context ctx;
  Semaphore sem(0);
  auto order = std::make_shared<std::vector<std::string>>();
  auto held = std::make_shared<std::vector<SemaphorePermit>>();
  Probe a(ctx, take(sem, 2, "a", order, held));
  settle(ctx);
  Probe b(ctx, take(sem, 1, "b", order, held));
  settle(ctx);
  Probe c(ctx, take(sem, 1, "c", order, held));
  settle(ctx);

  // One permit is free and `a`, at the front, needs two, so granting stops there. The permit stays
  // available but reaches neither `b` nor `try_acquire`, which refuses while anyone is queued.
  sem.add_permits(1);
  settle(ctx);
  EXPECT_TRUE(order->empty()) << "b must not overtake a, which needs two";
  EXPECT_FALSE(sem.try_acquire(1)) << "try_acquire must not overtake the queue";

  // Now two are free: `a` takes both, and `b` finds none left.
  sem.add_permits(1);
  settle(ctx);
  EXPECT_EQ(*order, (std::vector<std::string>{"a"}));

  // One each for `b` and `c`, which are granted in the same pass.
  sem.add_permits(2);
  settle(ctx);
  EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sem.available(), 0u);

  // Destroys the three permits, which give back 2 + 1 + 1 = 4.
  held->clear();
  EXPECT_EQ(sem.available(), 4u) << "dropped permits come back";
}

TEST(Semaphore, ACancelledWaiterLeavesTheQueueAndUnblocksThoseBehindIt) {
  asio::io_context ctx;
  Semaphore sem(1);
  auto order = std::make_shared<std::vector<std::string>>();
  auto held = std::make_shared<std::vector<SemaphorePermit>>();
  Probe big(ctx, take(sem, 5, "big", order, held));
  settle(ctx);
  Probe small(ctx, take(sem, 1, "small", order, held));
  settle(ctx);
  EXPECT_TRUE(order->empty());

  // `big` wants 5 with 1 free, so it holds up `small`, which would fit. Removing it from the queue
  // has to trigger a new round of granting, because no permit is released here that could do so
  // later.
  big.cancel();
  settle(ctx);
  EXPECT_TRUE(big.outcome().aborted());
  EXPECT_EQ(*order, (std::vector<std::string>{"small"}));
}

TEST(Semaphore, PermitsGrantedToAWaiterThatIsThenCancelledComeBack) {
  // Granted, then cancelled before it resumes: the permit is returned to the
  // task, which drops it while unwinding at its next wait.
  asio::io_context ctx;
  Semaphore sem(0);
  auto body = [](Semaphore& s) -> asio::awaitable<int> {
    auto permit = co_await s.acquire(1);
    co_await test_support::yield();  // the cancellation lands here
    co_return 1;
  };
  Probe waiting(ctx, body(sem));
  settle(ctx);
  // Marks the request as granted and takes the permit off the count at once, although the
  // coroutine has not resumed. The cancellation below therefore finds a waiter that already owns a
  // permit.
  sem.add_permits(1);
  waiting.cancel();
  settle(ctx);
  EXPECT_TRUE(waiting.outcome().aborted());
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  Mutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());

  auto order = std::make_shared<std::vector<int>>();
  auto lock_and_note = [](Mutex& m, int id, std::shared_ptr<std::vector<int>> order) -> asio::awaitable<int> {
    auto guard = co_await m.lock();
    order->push_back(id);
    co_await test_support::yield();  // still holding it
    co_return id;
  };
  std::vector<std::unique_ptr<Probe<int>>> waiters;
  for (int id = 0; id < 4; ++id) {
    waiters.push_back(std::make_unique<Probe<int>>(ctx, lock_and_note(m, id, order)));
    // Parks each waiter before the next one starts, which fixes the arrival order.
    settle(ctx);
  }
  EXPECT_TRUE(order->empty());
  // Hands the permit to waiter 0. Each later one gets it when the guard before it is destroyed at
  // the end of its coroutine, so one `settle` serves all four.
  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  settle(ctx);
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(m.try_lock());
}

TEST(Mutex, ExcludesTasksRunningOnSeveralThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  rt.start();
  Mutex m;
  int counter = 0;  // plain int: only the mutex orders the increments
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt.spawn(
        [](Mutex& m, int& counter, std::atomic<int>& inside, std::atomic<bool>& overlapped) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await m.lock();
            // A nonzero count means another task is between its lock and its unlock at this
            // moment.
            if (inside.fetch_add(1) != 0) overlapped = true;
            int seen = counter;
            // Splits the read of `counter` from the write. Two tasks inside together could both
            // read 5 and both write 6, and the final total would fall short.
            co_await test_support::yield();  // another thread may run now
            counter = seen + 1;
            // Runs before `guard` is destroyed at the end of the iteration. Otherwise the next
            // holder could see a stale count and report an overlap that never happened.
            inside.fetch_sub(1);
          }
        }(m, counter, inside, overlapped)));
  }

  std::promise<bool> all_ok;
  auto joiner = rt.spawn([](std::vector<JoinHandle<void>> tasks, std::promise<bool>& out) -> asio::awaitable<void> {
    bool ok = true;
    // The join stands left of `&&`, so every task is awaited even after one has failed. The other
    // way round, a false `ok` would skip the remaining joins.
    for (auto& t : tasks) ok = (co_await t.join()).has_value() && ok;
    out.set_value(ok);
  }(std::move(tasks), all_ok));
  auto future = all_ok.get_future();
  ASSERT_EQ(future.wait_for(test_support::kLimit), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_FALSE(overlapped.load());
  // 8 tasks of 300 rounds make 2400; a smaller number means lost updates.
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace platform::runtime
