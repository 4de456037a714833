/*
 * Drives channels through their public handles to pin down what senders and receivers may rely on:
 * bounded capacity, first in first out order, and closing or cancelling without losing values. The
 * single-threaded tests start coroutines in probes and call `settle` to park them before the event
 * under test, so each step happens at a known point. `block_on` runs the same context until one
 * coroutine finishes. The last test uses a real `Runtime` instead, because delivery from several
 * threads can't be stepped this way.
 */
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

#include "support.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace platform::runtime {
namespace {

using test_support::block_on;
using test_support::Probe;
using test_support::settle;

// The receiver is taken by value, so the coroutine frame owns a handle of its own while it waits
// and drops it when it ends. The caller's handle can be reassigned or closed meanwhile.
asio::awaitable<std::expected<int, Closed>> receive_one(Receiver<int> rx) {
  co_return co_await rx.receive();
}

// On failure the result carries the unsent value in its `SendError`, which lets a test check which
// sender got which value back.
asio::awaitable<std::expected<void, SendError<int>>> send_one(Sender<int> tx, int v) {
  co_return co_await tx.send(v);
}

TEST(Channel, Capacity32RefusesThe33rdTrySendAndGivesTheValueBack) {
  auto [tx, rx] = make_channel<int>(32);
  // Fills all 32 slots with 0 to 31 and receives nothing, so the next attempt meets a full buffer.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(tx.try_send(i)) << i;

  auto refused = tx.try_send(32);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrySendError<int>::Kind::full);
  EXPECT_EQ(refused.error().value, 32);

  // One out makes room for exactly one more; order is first in, first out.
  ASSERT_EQ(rx.try_receive().value(), 0);
  // Receiving 0 freed one slot; 32 takes it and 33 finds the buffer full again.
  EXPECT_TRUE(tx.try_send(32));
  EXPECT_FALSE(tx.try_send(33));
  // The queue now holds 1 to 32. The refused 33 must have left no trace, so the attempt after 32
  // reports empty.
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(rx.try_receive().value(), i);
  EXPECT_EQ(rx.try_receive().error().kind, TryReceiveError::Kind::empty);
}

// Every way a channel closes must wake every receiver parked on it.
struct CloseCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing. The handles come
  // by reference so that a case can overwrite the test's own sender, not a copy of it.
  void (*close)(Sender<int>&, Receiver<int>&);
};

class CloseWakesReceivers : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseWakesReceivers, EveryWaitingReceiverGetsClosed) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::unique_ptr<Probe<std::expected<int, Closed>>>> receivers;
  // Each probe gets a copy of `rx`, so three separate handles wait on the same channel, and none
  // of them holds a sender.
  for (int i = 0; i < 3; ++i)
    receivers.push_back(std::make_unique<Probe<std::expected<int, Closed>>>(ctx, receive_one(rx)));
  // Parks all three before the close. Without this run the receivers would start on a channel that
  // is already closed, and no wake would be tested.
  settle(ctx);
  for (auto& r : receivers) ASSERT_FALSE(r->done());

  GetParam().close(tx, rx);
  settle(ctx);
  for (auto& r : receivers) {
    ASSERT_TRUE(r->done());
    // Closing has to arrive as a result, not as an exception. This also guards the next line,
    // since `value()` dereferences an optional that stays empty when the coroutine threw.
    ASSERT_FALSE(r->outcome().error);
    EXPECT_FALSE(r->value().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, CloseWakesReceivers,
    ::testing::Values(CloseCase{"sender_close", [](Sender<int>& tx, Receiver<int>&) { tx.close(); }},
                      CloseCase{"receiver_close", [](Sender<int>&, Receiver<int>& rx) { rx.close(); }},
                      CloseCase{"last_sender_dropped", [](Sender<int>& tx, Receiver<int>&) { tx = Sender<int>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, CloseWakesWaitingSendersWithTheirValuesAndLetsReceiversDrain) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1);
  // Takes the only slot, so both sends below have to wait.
  ASSERT_TRUE(tx.try_send(1));
  Probe a(ctx, send_one(tx, 2));
  Probe b(ctx, send_one(tx, 3));
  settle(ctx);
  ASSERT_FALSE(a.done());
  ASSERT_FALSE(b.done());

  rx.close();
  settle(ctx);
  ASSERT_TRUE(a.done() && b.done());
  ASSERT_FALSE(a.value());
  ASSERT_FALSE(b.value());
  // Each waiting sender gets its own value back: 2 for `a` and 3 for `b`, while the 1 already
  // queued stays in the channel.
  EXPECT_EQ(a.value().error().value, 2);
  EXPECT_EQ(b.value().error().value, 3);

  // What was queued before the close is still delivered, then Closed.
  EXPECT_EQ(block_on(ctx, receive_one(rx)).value(), 1);
  EXPECT_FALSE(block_on(ctx, receive_one(rx)).has_value());
  EXPECT_EQ(tx.try_send(4).error().kind, TrySendError<int>::Kind::closed);
}

TEST(Channel, WaitingSendersGetRoomInArrivalOrderAndTrySendDoesNotOvertake) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<std::unique_ptr<Probe<std::expected<void, SendError<int>>>>> senders;
  for (int v = 1; v <= 3; ++v) {
    senders.push_back(std::make_unique<Probe<std::expected<void, SendError<int>>>>(ctx, send_one(tx, v)));
    settle(ctx);  // each parks before the next arrives
  }

  for (int expected = 0; expected <= 3; ++expected) {
    // Each round starts with the only slot taken: by 0 at first, then by the value of the sender
    // whose turn came. So 99 is refused every time, also in the last round, when 3 is stored and
    // no sender is left waiting.
    EXPECT_FALSE(tx.try_send(99)) << "a try_send overtook a waiting sender";
    EXPECT_EQ(block_on(ctx, receive_one(rx)).value(), expected);
    // Lets the sender that got the freed slot finish before the next round tries to push 99 past
    // the others.
    settle(ctx);
  }
  for (auto& s : senders) EXPECT_TRUE(s->done() && s->value().has_value());
}

TEST(Channel, DroppingTheLastReceiverDestroysQueuedValuesSoTheirRepliesFail) {
  // A queued request carries its one-shot reply sender; when nobody will ever
  // receive the request, its caller must learn that instead of waiting.
  asio::io_context ctx;
  auto [tx, rx] = make_channel<OneshotSender<int>>(4);
  auto [reply_tx, reply_rx] = make_oneshot<int>();
  // After this move the queued item is the sole owner of the reply sender, so the reply can only
  // fail if the channel destroys its queue.
  ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
  auto wait_reply = [](OneshotReceiver<int> r) -> asio::awaitable<std::expected<int, Closed>> {
    co_return co_await r.receive();
  };
  Probe reply(ctx, wait_reply(std::move(reply_rx)));
  settle(ctx);
  ASSERT_FALSE(reply.done());

  {
    // Moving into a block-local variable ends the handle's life at the closing brace, which drops
    // the last receiver at a known point.
    auto gone = std::move(rx);
  }
  settle(ctx);
  ASSERT_TRUE(reply.done());
  EXPECT_FALSE(reply.value().has_value());
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, AReceiverCancelledAfterItsWakeLeavesTheValueInTheChannel) {
  // The value arrives and the receiver is cancelled before it resumes: the
  // receive fails with operation_aborted and the value is not lost.
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(4);
  Probe receiving(ctx, receive_one(rx));
  settle(ctx);
  // Makes the receiver ready to resume, but nothing runs until `settle`, so the cancellation on
  // the next line comes in between.
  ASSERT_TRUE(tx.try_send(7));
  receiving.cancel();
  settle(ctx);
  ASSERT_TRUE(receiving.done());
  EXPECT_TRUE(receiving.outcome().aborted());
  EXPECT_EQ(rx.try_receive().value(), 7);
}

TEST(Channel, ACancelledReceiverPassesItsWakeToTheNextReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(4);
  Probe first(ctx, receive_one(rx));
  settle(ctx);
  Probe second(ctx, receive_one(rx));
  settle(ctx);
  ASSERT_TRUE(tx.try_send(7));  // wakes `first`
  // The value 7 is still queued while `second` is parked. If the wake ended with `first`, `second`
  // would sleep beside a value it could take.
  first.cancel();
  settle(ctx);
  EXPECT_TRUE(first.outcome().aborted());
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.value().value(), 7);
}

TEST(Channel, ReceiveRacingATimerLosesNothing) {
  // The session's drive loop waits for `command || tick`; across many rounds
  // where both are ready at once, every command must still come out once.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(64);
  auto loop = [](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    auto ex = co_await asio::this_coro::executor;
    while (got.size() < 200) {
      // The timer has expired by the time it is awaited, so it competes with the receive in every
      // round.
      asio::steady_timer tick(ex, std::chrono::steady_clock::now());
      auto first = co_await (rx.receive() || tick.async_wait(asio::use_awaitable));
      // Index 0 means the receive finished first. When the timer wins, the receive is cancelled,
      // and a value it had taken out by then would show up as a gap in `got`. The dereference
      // relies on the test's own `tx` keeping the channel open.
      if (first.index() == 0) got.push_back(*std::get<0>(first));
    }
    co_return got;
  };
  auto feed = [](Sender<int> tx) -> asio::awaitable<int> {
    for (int i = 0; i < 200; ++i) {
      (void)co_await tx.send(i);
      // Yields after 0, 3, 6 and so on, so the receiver meets both an empty and a filled channel.
      if (i % 3 == 0) co_await test_support::yield();
    }
    co_return 0;
  };
  // Only queued here; the feeder makes progress while `block_on` runs the context for the loop.
  Probe feeding(ctx, feed(tx));
  auto got = block_on(ctx, loop(rx));
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, ManyProducersOnSeveralThreadsDeliverEveryValueOnceInPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  rt.start();
  // Eight slots for 2000 values make the producers wait for room again and again.
  auto [tx, rx] = make_channel<int>(8);

  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // State is passed as arguments, not captured: the coroutine frame keeps its parameters, while
    // captures would live in the temporary lambda object, which is gone before the coroutine runs
    // to its end.
    producers.push_back(rt.spawn([](Sender<int> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // Packs producer and position into one number: producer 2 at position 7 sends 2 * 500 + 7
        // = 1007, which the check below splits back with 1007 / 500 = 2 and 1007 % 500 = 7.
        auto sent = co_await tx.send(p * kEach + i);
        if (!sent) co_return;
      }
    }(tx, p)));
  }
  tx = Sender<int>();  // the channel closes when the producers finish

  std::promise<std::vector<int>> result;
  auto consumer = rt.spawn([](Receiver<int> rx, std::promise<std::vector<int>>& out) -> asio::awaitable<void> {
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    // Reached only once `receive` reports Closed, so the consumer's result also shows that the
    // channel closed after the last producer.
    out.set_value(std::move(got));
  }(std::move(rx), result));

  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(test_support::kLimit), std::future_status::ready);
  auto got = future.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // `next[p]` is the position expected from producer `p`. A position never exceeds 499, so no
  // producer can pass with more than 500 values, and a total of 2000 then means exactly 500 from
  // each.
  std::vector<int> next(kProducers, 0);
  for (int v : got) {
    int p = v / kEach;
    ASSERT_EQ(v % kEach, next[static_cast<std::size_t>(p)]) << "producer " << p << " out of order";
    ++next[static_cast<std::size_t>(p)];
  }
}

}  // namespace
}  // namespace platform::runtime
