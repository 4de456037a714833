/*
 * Covers two ways of passing values between coroutines: a one-shot reply, which delivers one value
 * or reports Closed, and a watch, which keeps only the latest value and lets each receiver track
 * what it has seen. The tests park a waiter with `settle`, act on the sender, then settle again to
 * see the effect. Whether a `settle` stands between two sends therefore decides if a watcher sees
 * both.
 */
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/watch.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::runtime {
namespace {

using test_support::block_on;
using test_support::Probe;
using test_support::settle;

// Takes over the receiver, so the frame is its only owner and the receiver is dropped when the
// coroutine ends.
asio::awaitable<std::expected<std::string, Closed>> await_reply(OneshotReceiver<std::string> rx) {
  co_return co_await rx.receive();
}

TEST(Oneshot, AValueSentBeforeOrAfterTheWaitArrives) {
  asio::io_context ctx;
  {
    auto [tx, rx] = make_oneshot<std::string>();
    ASSERT_TRUE(tx.send("early"));
    EXPECT_EQ(block_on(ctx, await_reply(std::move(rx))).value(), "early");
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    Probe waiting(ctx, await_reply(std::move(rx)));
    settle(ctx);
    ASSERT_FALSE(waiting.done());
    ASSERT_TRUE(tx.send("late"));
    EXPECT_FALSE(tx.valid()) << "a sender is used once";
    settle(ctx);
    ASSERT_TRUE(waiting.done());
    EXPECT_EQ(waiting.value().value(), "late");
  }
}

TEST(Oneshot, ASenderDroppedWithoutAValueWakesItsWaiterWithClosed) {
  asio::io_context ctx;
  auto [tx, rx] = make_oneshot<std::string>();
  Probe waiting(ctx, await_reply(std::move(rx)));
  settle(ctx);
  ASSERT_FALSE(waiting.done());

  {
    // The local takes the sender over and is destroyed at the brace, without having sent anything.
    auto dropped = std::move(tx);
  }
  settle(ctx);
  ASSERT_TRUE(waiting.done());
  ASSERT_FALSE(waiting.outcome().error);
  EXPECT_FALSE(waiting.value().has_value());
}

TEST(Oneshot, ASendToADroppedReceiverGivesTheValueBack) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  {
    auto dropped = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("answer");
  ASSERT_FALSE(sent);
  // The error is the string itself, so a caller whose receiver has gone can still use the answer.
  EXPECT_EQ(sent.error(), "answer");
}

TEST(Oneshot, AReplacedSenderFailsTheWaiterItBelongedTo) {
  // A pending-replies map that gets a second entry for the same id drops the
  // first sender; the caller waiting on it must not hang.
  asio::io_context ctx;
  // The one element starts as a default-constructed sender and serves as the map entry that is
  // replaced below.
  std::vector<OneshotSender<std::string>> pending(1);
  auto [first_tx, first_rx] = make_oneshot<std::string>();
  pending[0] = std::move(first_tx);
  Probe first(ctx, await_reply(std::move(first_rx)));
  settle(ctx);

  auto [second_tx, second_rx] = make_oneshot<std::string>();
  // The assignment drops the first sender, which is what must wake `first` with Closed. The entry
  // then belongs to the second pair alone, as the successful send below shows.
  pending[0] = std::move(second_tx);
  settle(ctx);
  ASSERT_TRUE(first.done());
  EXPECT_FALSE(first.value().has_value());
  ASSERT_TRUE(pending[0].send("for the second"));
  EXPECT_EQ(block_on(ctx, await_reply(std::move(second_rx))).value(), "for the second");
}

// The by-value receiver has its own seen version, so several of these loops can follow one sender
// independently. `changed` only reports that something is new; `borrow_and_update` reads it and
// marks it seen. The loop ends when `changed` returns an error, which happens here once the sender
// is gone.
asio::awaitable<int> count_changes(WatchReceiver<int> rx, std::shared_ptr<std::vector<int>> seen) {
  while (co_await rx.changed()) seen->push_back(rx.borrow_and_update());
  co_return 0;
}

TEST(Watch, EveryWaiterWakesOncePerChange) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch<int>(0);
  std::vector<std::shared_ptr<std::vector<int>>> seen;
  std::vector<std::unique_ptr<Probe<int>>> waiters;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(std::make_shared<std::vector<int>>());
    waiters.push_back(std::make_unique<Probe<int>>(ctx, count_changes(rx, seen.back())));
  }
  settle(ctx);
  for (auto& s : seen) EXPECT_TRUE(s->empty()) << "the initial value counts as seen";

  tx.send(1);
  // Each change is consumed before the next is sent. Without these runs the sends would merge into
  // one wake, as the next test shows, and the list could not be 1, 1, 2.
  settle(ctx);
  tx.send(1);  // an equal value is still a new version
  settle(ctx);
  tx.send(2);
  settle(ctx);
  for (auto& s : seen) EXPECT_EQ(*s, (std::vector<int>{1, 1, 2}));

  {
    auto gone = std::move(tx);
  }
  settle(ctx);
  for (auto& w : waiters) EXPECT_TRUE(w->done()) << "dropping the sender ends every wait";
}

TEST(Watch, AReceiverThatMissedSeveralVersionsWakesOnceAndSeesTheLatest) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch<int>(0);
  // Nobody waits while the three versions are published, so only the last one can still be read.
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_TRUE(rx.has_changed()) << "borrow does not mark the value seen";

  // Takes the receiver by reference, so the wait works on the test's own handle and its seen
  // version, not on a copy.
  auto once = [](WatchReceiver<int>& r) -> asio::awaitable<bool> { co_return (co_await r.changed()).has_value(); };
  EXPECT_TRUE(block_on(ctx, once(rx)));
  EXPECT_EQ(rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());

  Probe again(ctx, once(rx));
  settle(ctx);
  EXPECT_FALSE(again.done()) << "nothing new was published";
  // Changes the stored value in place: the 3 read above becomes 13, and that counts as a new
  // version.
  tx.send_modify([](int& v) { v += 10; });
  settle(ctx);
  ASSERT_TRUE(again.done());
  EXPECT_TRUE(again.value());
  EXPECT_EQ(rx.borrow(), 13);
}

TEST(Watch, AChangePublishedJustBeforeTheSenderLeftIsStillReportedThenClosed) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch<std::string>("connecting");
  // Copied before the send, so "closed" is new to this receiver too, even after `rx` has marked it
  // seen.
  auto copy = rx;  // an independent receiver, same starting point
  tx.send("closed");
  {
    auto gone = std::move(tx);
  }

  auto once = [](WatchReceiver<std::string>& r) -> asio::awaitable<bool> {
    co_return (co_await r.changed()).has_value();
  };
  EXPECT_TRUE(block_on(ctx, once(rx)));
  EXPECT_EQ(rx.borrow_and_update(), "closed");
  // `rx` has seen the last version and no sender is left, so the wait reports Closed instead of
  // parking.
  EXPECT_FALSE(block_on(ctx, once(rx)));
  EXPECT_TRUE(block_on(ctx, once(copy))) << "copies keep their own seen version";
  EXPECT_EQ(copy.borrow(), "closed") << "the last value stays readable";
}

TEST(Watch, AWaiterCancelledAfterItsWakeLeavesTheChangeUnseen) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch<int>(0);
  auto once = [](WatchReceiver<int>& r) -> asio::awaitable<bool> { co_return (co_await r.changed()).has_value(); };
  Probe waiting(ctx, once(rx));
  settle(ctx);
  tx.send(5);
  // The change has already made the waiter ready, but it has not run yet. Its cancelled wait must
  // not mark version 5 as seen, or the caller would never learn of it.
  waiting.cancel();
  settle(ctx);
  EXPECT_TRUE(waiting.outcome().aborted());
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace platform::runtime
