// The broadcast rules over fake sessions in every link state: which sessions
// are waited for, which are served without waiting, and which report answers.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session_waits.hpp"
#include "morvane_app/commands/broadcast.hpp"

namespace morvane_app::commands::session {
namespace {

using namespace std::chrono_literals;
using morvane_core::error::ErrorReport;
using morvane_core::error::MorvaneError;
using morvane_core::session::Link;
using morvane_core::session::Reply;
using morvane_core::session::SessionState;
using morvane_core::session::Stage;
using morvane_core::session::testing::run_test;
using morvane_core::session::testing::sleep_for;
using Clock = std::chrono::steady_clock;

// What a fake session does with the command it is given.
struct Script {
  // The defaults let a row state only what matters to it: {connecting, 50ms} is a session that
  // succeeds after 50 ms. The constructor is not explicit, so such brace lists convert inside the
  // tables.
  Script(Link l = Link::ready(), std::chrono::milliseconds d = 0ms, std::optional<MorvaneError> f = std::nullopt,
         bool t = false)
      : link(std::move(l)), delay(d), fails(std::move(f)), throws(t) {}
  Link link;
  // Time between receiving the command and finishing it.
  std::chrono::milliseconds delay;
  std::optional<MorvaneError> fails;  // else succeeds
  bool throws;                        // the task ends abnormally
};

// Held by both the fleet and each running command, so a command that outlives the broadcast still
// has valid state to write. The flags are atomic because the test may read them while a command is
// running.
struct Shared {
  Script script;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
};

// A light handle: copies point to the same record. The link comes from the script and stays the
// same whatever the command does.
struct FakeSession {
  std::shared_ptr<Shared> shared;
  [[nodiscard]] SessionState state() const { return {shared->script.link, {}, std::nullopt}; }
};

// Takes the session by value so the coroutine frame owns it; a reference could dangle once the
// broadcast has answered and this command runs on. The call is counted before the delay, so
// receipt shows even if the end is never reached.
asio::awaitable<Reply> fake_command(FakeSession s) {
  ++s.shared->calls;
  co_await sleep_for(s.shared->script.delay);
  // Set before the throw and the failure, so it means that the delay ran out, not that the command
  // succeeded.
  s.shared->finished = true;
  if (s.shared->script.throws) throw std::runtime_error("the fake session's task failed");
  if (s.shared->script.fails) co_return std::unexpected(*s.shared->script.fails);
  co_return Reply{};
}

struct Fleet {
  std::vector<std::shared_ptr<Shared>> sessions;
  int closed_calls = 0;

  // Each record is made in place because its atomic members can be neither copied nor moved. The
  // scripts arrive as a copy, so a constant table can be passed.
  explicit Fleet(std::vector<Script> scripts) {
    for (auto& s : scripts) {
      auto sh = std::make_shared<Shared>();
      sh->script = std::move(s);
      sessions.push_back(std::move(sh));
    }
  }
  // The callback captures this fleet, which must therefore outlive the broadcast; the commands
  // hold only their own session record.
  asio::awaitable<Outcome> broadcast() {
    std::vector<FakeSession> handles;
    for (auto& s : sessions) handles.push_back({s});
    co_return co_await broadcast_to<FakeSession>(
        co_await asio::this_coro::executor, std::move(handles),
        [](FakeSession s) { return fake_command(std::move(s)); },
        [this] {
          // Counts how often the broadcast itself has to supply the "closed" report, as opposed to
          // passing on one that a session returned.
          ++closed_calls;
          return ErrorReport::from(MorvaneError::session_closed());
        });
  }
};

const ErrorReport kLocked = ErrorReport::from(MorvaneError::device_locked());
const ErrorReport kClosed = ErrorReport::from(MorvaneError::session_closed());
const ErrorReport kGone = ErrorReport::from(MorvaneError::device_gone("u2"));

// Connecting and retrying links are still in progress and count as busy. Fault, blocked and closed
// links are settled, so they are responsive just as ready is.
TEST(BroadcastTest, LinkClasses) {
  using K = Link::Kind;
  EXPECT_EQ(link_class(K::Connecting), LinkClass::busy);
  EXPECT_EQ(link_class(K::Retrying), LinkClass::busy);
  for (K k : {K::Ready, K::Fault, K::Blocked, K::Closed}) EXPECT_EQ(link_class(k), LinkClass::responsive);
}

// Each row: the sessions, then the answer, which were waited for and the
// reports' recording of "closed".
TEST(BroadcastTest, WhoIsWaitedForAndWhoAnswers) {
  const auto report = ErrorReport::from(MorvaneError::device_locked());
  const Link connecting = Link::connecting(Stage::Tunnel);
  const Link retrying = Link::retrying(1, 3, report);
  struct Case {
    const char* name;
    std::vector<Script> sessions;
    std::optional<ErrorReport> answer;  // none: success
    std::vector<bool> awaited;          // finished when the broadcast answered
    // Separates two ways to the same answer: a session that returns "closed" itself leaves this at
    // 0, while an empty list or a task that throws makes it 1.
    int closed_calls = 0;
  };
  // Busy sessions are awaited only when no responsive one exists. In the second row the ready
  // session ends at 10 ms and the answer is success, although the connecting one will fail at 400
  // ms. Among awaited failures, list order decides: "device locked" at 150 ms wins over "device
  // gone" at 10 ms because it stands first.
  const std::vector<Case> cases = {
      {"no_session", {}, kClosed, {}, 1},
      {"ready_answers_alone_connecting_served_later",
       {{connecting, 400ms, MorvaneError::device_locked()}, {Link::ready(), 10ms}},
       std::nullopt,
       {false, true}},
      {"retrying_is_busy_too",
       {{retrying, 400ms, MorvaneError::device_locked()}, {Link::fault(report), 10ms}},
       std::nullopt,
       {false, true}},
      {"all_busy_all_awaited",
       {{connecting, 50ms}, {retrying, 100ms, MorvaneError::device_locked()}},
       kLocked,
       {true, true}},
      {"fault_blocked_closed_awaited_like_ready",
       {{Link::fault(report), 30ms},
        {Link::blocked(report), 60ms},
        {Link::closed(), 10ms, MorvaneError::session_closed()}},
       kClosed,
       {true, true, true}},
      {"first_in_list_order_not_in_time",
       {{Link::ready(), 150ms, MorvaneError::device_locked()}, {Link::ready(), 10ms, MorvaneError::device_gone("u2")}},
       kLocked,
       {true, true}},
      {"later_success_still_awaited_after_failure",
       {{Link::ready(), 0ms, MorvaneError::device_gone("u2")}, {Link::ready(), 200ms}},
       kGone,
       {true, true}},
      {"abnormal_end_counts_as_closed",
       {{Link::ready(), 10ms, std::nullopt, true}, {Link::ready(), 0ms}},
       kClosed,
       {true, true},
       1},
      {"all_succeed", {{Link::ready(), 20ms}, {Link::blocked(report), 10ms}}, std::nullopt, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet(c.sessions);
    Outcome got;
    run_test([&](asio::any_io_executor) -> asio::awaitable<void> { got = co_await fleet.broadcast(); });
    if (c.answer) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.answer);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().kind;
    }
    // A false entry relies on this check running before the detached session's 400 ms are over;
    // the awaited one takes 10 ms, which leaves ample room on a slow machine.
    for (std::size_t i = 0; i < c.awaited.size(); ++i) {
      EXPECT_EQ(fleet.sessions[i]->finished.load(), c.awaited[i]) << "session " << i;
      // Every session got the command exactly once, waited for or not.
      EXPECT_EQ(fleet.sessions[i]->calls.load(), 1) << "session " << i;
    }
    EXPECT_EQ(fleet.closed_calls, c.closed_calls);
  }
}

// Sessions receive the command at once, so the broadcast lasts as long as
// the slowest awaited session, not the sum.
TEST(BroadcastTest, SessionsAreServedConcurrently) {
  // One after another, four sessions of 300 ms would need 1200 ms; together they need about 300.
  // The 900 ms limit below lies between the two, with slack for scheduling.
  Fleet fleet({{Link::ready(), 300ms}, {Link::ready(), 300ms}, {Link::ready(), 300ms}, {Link::ready(), 300ms}});
  Clock::duration took{};
  run_test([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto began = Clock::now();
    auto got = co_await fleet.broadcast();
    took = Clock::now() - began;
    EXPECT_TRUE(got.has_value());
  });
  EXPECT_LT(took, 900ms);
}

// A detached busy session still receives the command after the answer.
TEST(BroadcastTest, DetachedBusySessionStillServed) {
  Fleet fleet({{Link::connecting(Stage::Dvt), 100ms}, {Link::ready(), 0ms}});
  run_test([&](asio::any_io_executor) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await fleet.broadcast()).has_value());
    // The ready session answers at once while the connecting one needs 100 ms, so it must still be
    // unfinished here.
    EXPECT_FALSE(fleet.sessions[0]->finished.load());
    // Waiting inside the coroutine keeps the test running while the detached command completes;
    // 300 ms is three times its delay.
    co_await sleep_for(300ms);
    EXPECT_TRUE(fleet.sessions[0]->finished.load());
  });
}

}  // namespace
}  // namespace morvane_app::commands::session
