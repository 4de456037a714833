/*
 * Checks how `Notify` pairs notifications with waits, stepping one thread through park, notify and
 * cancel. A notification wakes the longest waiting coroutine or, with nobody parked, is kept for
 * the next wait, and several kept ones count as one. Cancelling must not use one up.
 */
#include "platform/runtime/notify.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

using test_support::Probe;
using test_support::settle;

// Returns a value because `Probe` stores the result and its completion handler takes one, which
// rules out `void`.
asio::awaitable<bool> wait_on(Notify& n) {
  co_await n.wait();
  co_return true;
}

TEST(Notify, ANotificationWithNobodyWaitingIsKeptOnce) {
  asio::io_context ctx;
  Notify n;
  EXPECT_FALSE(n.notify()) << "nobody was parked";
  EXPECT_FALSE(n.notify());

  Probe first(ctx, wait_on(n));
  settle(ctx);
  EXPECT_TRUE(first.done()) << "the kept notification ends the next wait at once";

  Probe second(ctx, wait_on(n));
  settle(ctx);
  EXPECT_FALSE(second.done()) << "two notifications before a wait wake it once";
  EXPECT_TRUE(n.notify()) << "a parked waiter is woken";
  settle(ctx);
  EXPECT_TRUE(second.done());
}

TEST(Notify, WaitersAreWokenOnePerNotificationInArrivalOrder) {
  asio::io_context ctx;
  Notify n;
  Probe a(ctx, wait_on(n));
  Probe b(ctx, wait_on(n));
  settle(ctx);
  ASSERT_TRUE(n.notify());
  settle(ctx);
  EXPECT_TRUE(a.done());
  EXPECT_FALSE(b.done());
  ASSERT_TRUE(n.notify());
  settle(ctx);
  EXPECT_TRUE(b.done());
}

TEST(Notify, ACancelledWaitLeavesTheNotificationForTheNextOne) {
  asio::io_context ctx;
  Notify n;
  {
    // Cancelled while parked: nothing is consumed, a later notification is kept.
    Probe parked(ctx, wait_on(n));
    settle(ctx);
    parked.cancel();
    settle(ctx);
    ASSERT_TRUE(parked.done());
    EXPECT_TRUE(parked.outcome().aborted());
    // False shows that the cancelled waiter has left the queue. The notification is kept instead,
    // and `next` uses it up below, so the last block starts with none stored.
    EXPECT_FALSE(n.notify());
  }
  {
    Probe next(ctx, wait_on(n));
    settle(ctx);
    EXPECT_TRUE(next.done());
  }
  {
    // Woken, then cancelled before it ran: the wake goes to the other waiter.
    Probe woken(ctx, wait_on(n));
    Probe behind(ctx, wait_on(n));
    settle(ctx);
    ASSERT_TRUE(n.notify());
    woken.cancel();
    settle(ctx);
    ASSERT_TRUE(woken.done());
    EXPECT_TRUE(woken.outcome().aborted());
    EXPECT_TRUE(behind.done()) << "the notification passed on";
  }
}

TEST(Notify, AWaitOutlivesTheNotifyObject) {
  asio::io_context ctx;
  // Held by pointer so that it can be destroyed while the wait is still parked. `wait_on` doesn't
  // touch its reference again after the wait.
  auto n = std::make_unique<Notify>();
  Probe parked(ctx, wait_on(*n));
  settle(ctx);
  n.reset();
  parked.cancel();
  settle(ctx);
  EXPECT_TRUE(parked.done());
  EXPECT_TRUE(parked.outcome().aborted());
}

}  // namespace
}  // namespace platform::runtime
