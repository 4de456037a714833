/*
 * Checks that steps and notes recorded by a coroutine land on the shelf of the scope it runs in
 * and nowhere else. `scope` and `capture` both give a coroutine a fresh shelf; `enter` and the
 * `note_` calls write to the current one, `snapshot` copies it, `reset` empties it, and `capture`
 * also hands the shelf back beside the result. The tests drive this through suspension, nesting,
 * threads, cancellation and exceptions, the points where a shelf could be lost or mixed up with
 * another. Outside a scope the calls leave no trace.
 */
#include "morvane_core/observe/observe.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "morvane_core/observe/scope.hpp"

namespace morvane_core::observe {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using S = Step;

// Runs one coroutine to completion on a fresh io_context (one thread).
template <typename T>
T run(awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  // run() returns once no work is left, so the coroutine has finished and the future is ready;
  // get() then rethrows what the coroutine threw.
  io.run();
  return future.get();
}

awaitable<void> yield_once() {
  // A real suspension: the rest runs from a new handler.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Suspends after each step, so the shelf has to be found again on every resumption. `steps` is
// taken by value because it must live in the coroutine's frame across those suspensions.
awaitable<void> enter_all(std::vector<Step> steps) {
  for (Step s : steps) {
    enter(s);
    co_await yield_once();
  }
}

struct EnterCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Step> passed;
  std::optional<Step> step;
};

// A step is passed when a different one is entered. Tunnel, Heartbeat, Tunnel, Heartbeat, Ready
// gives passed {Tunnel, Heartbeat} and step Ready; Provider entered twice has left nothing, so its
// list stays empty.
TEST(ObserveTest, EnterListsEachStepOnceWhenFirstLeft) {
  const EnterCase cases[] = {
      {"back_to_an_earlier_step",
       {S::Provider, S::DeveloperMode, S::TunnelProbe, S::DeveloperMode},
       {S::Provider, S::DeveloperMode, S::TunnelProbe},
       S::DeveloperMode},
      {"same_step_twice", {S::Provider, S::Provider}, {}, S::Provider},
      {"listing_walk",
       {S::Service, S::Listed, S::Lockdown, S::PairRecordLookup},
       {S::Service, S::Listed, S::Lockdown},
       S::PairRecordLookup},
      {"revisit_keeps_first_position",
       {S::Tunnel, S::Heartbeat, S::Tunnel, S::Heartbeat, S::Ready},
       {S::Tunnel, S::Heartbeat},
       S::Ready},
      {"nothing_entered", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = run(capture(enter_all(c.steps)));
    EXPECT_EQ(captured.shelf.passed, c.passed);
    EXPECT_EQ(captured.shelf.step, c.step);
  }
}

TEST(ObserveTest, NotesResetAndSnapshot) {
  auto work = []() -> awaitable<std::vector<Shelf>> {
    std::vector<Shelf> seen;
    enter(S::Provider);
    enter(S::DeveloperMode);
    note_developer_mode(false);
    note_disk_image("missing");
    note_cause(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout));
    co_await yield_once();
    note_cause(corvex::core::CorvexError::unexpected_response("second"));
    // A snapshot is a copy, so the reset that follows must not reach into it.
    seen.push_back(snapshot());
    reset();
    seen.push_back(snapshot());
    co_return seen;
  };
  auto seen = run(scope(work()));
  ASSERT_EQ(seen.size(), 2u);
  Shelf expected;
  expected.passed = {S::Provider};
  expected.step = S::DeveloperMode;
  expected.developer_mode = "off";
  expected.disk_image = "missing";
  expected.cause = R"(UnexpectedResponse("second"))";  // the second note replaces the first
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(seen[1], Shelf{});
}

TEST(ObserveTest, OutsideAScopeNothingIsRecorded) {
  enter(S::Provider);
  note_cause(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout));
  note_disk_image("mounted");
  note_developer_mode(true);
  reset();
  EXPECT_EQ(snapshot(), Shelf{});

  // Nor in an unscoped coroutine.
  auto shelf = run([]() -> awaitable<Shelf> {
    enter(S::Tunnel);
    co_await yield_once();
    co_return snapshot();
  }());
  EXPECT_EQ(shelf, Shelf{});
}

TEST(ObserveTest, CaptureInsideAScopeLeavesTheOuterShelfAlone) {
  auto work = []() -> awaitable<std::pair<Shelf, Shelf>> {
    enter(S::Provider);
    // The inner work finishes without suspending, so its completion resumes
    // this coroutine from inside the inner work's handler.
    auto inner = co_await capture([]() -> awaitable<int> {
      enter(S::Service);
      enter(S::Listed);
      co_return 7;
    }());
    EXPECT_EQ(inner.value, 7);
    // If the inner shelf were still current here, the snapshot below would list Service and Listed
    // as passed instead of Provider.
    enter(S::DeveloperMode);
    Shelf outer_now = snapshot();
    auto inner2 = co_await capture(enter_all({S::Lockdown, S::PairRecordLookup}));
    enter(S::TunnelProbe);
    EXPECT_EQ(inner2.shelf.passed, std::vector<Step>{S::Lockdown});
    co_return std::pair{inner.shelf, outer_now};
  };
  auto [inner, outer] = run(scope(work()));
  EXPECT_EQ(inner.passed, std::vector<Step>{S::Service});
  EXPECT_EQ(inner.step, S::Listed);
  EXPECT_EQ(outer.passed, std::vector<Step>{S::Provider});
  EXPECT_EQ(outer.step, S::DeveloperMode);
}

TEST(ObserveTest, ConcurrentScopesOnSeveralThreadsKeepTheirOwnShelves) {
  // Many scoped tasks interleave on four threads; each must see exactly its
  // own steps, and an unscoped task beside them none.
  asio::io_context io;
  constexpr int kTasks = 24;
  std::atomic<int> mismatches{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    // The task gets its values as parameters, which are kept in the coroutine's frame. Captures
    // would live in the lambda object, which is gone at the end of the loop pass while the
    // coroutine has yet to run.
    auto task = [](int t, std::atomic<int>& mismatches) -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex);
      // The first value lies in 0 to 6 and the second in 7 to 15, so they differ: t = 10 gives 3
      // and 8. Neighbouring tasks get different lists, so a mixed-up shelf shows.
      std::vector<Step> mine = {static_cast<Step>(t % 7), static_cast<Step>(7 + t % 9), S::Ready};
      for (Step s : mine) {
        enter(s);
        timer.expires_after(std::chrono::microseconds(50 * (t % 5)));
        co_await timer.async_wait(asio::use_awaitable);
        if (snapshot().step != s) ++mismatches;
      }
      std::vector<Step> passed(mine.begin(), mine.end() - 1);
      if (snapshot().passed != passed) ++mismatches;
    };
    // A strand keeps one task's handlers from overlapping but lets them move between threads, so a
    // shelf tied to a thread would be lost or shared at a suspension.
    done.push_back(asio::co_spawn(asio::make_strand(io), scope(task(t, mismatches)), asio::use_future));
  }
  done.push_back(asio::co_spawn(
      asio::make_strand(io),
      [](std::atomic<int>& mismatches) -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          if (snapshot() != Shelf{}) ++mismatches;
          co_await yield_once();
        }
      }(mismatches),
      asio::use_future));
  // The threads start after the spawns, because run() returns at once when there is no work.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& th : threads) th.join();
  for (auto& f : done) f.get();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ObserveTest, CancellingACaptureFromARaceAbortsItsWait) {
  using namespace asio::experimental::awaitable_operators;
  auto work = []() -> awaitable<std::pair<bool, Shelf>> {
    auto ex = co_await asio::this_coro::executor;
    enter(S::Provider);
    asio::steady_timer deadline(ex, 20ms);
    auto slow = []() -> awaitable<int> {
      enter(S::Service);
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return 1;
    };
    auto started = std::chrono::steady_clock::now();
    // `||` cancels the loser and waits for it to end. The capture must therefore pass the
    // cancellation on to the one-hour timer, or this line would hang. Index 1 means that the
    // deadline won.
    auto result = co_await (capture(slow()) || deadline.async_wait(asio::use_awaitable));
    bool timed_out = result.index() == 1 && std::chrono::steady_clock::now() - started < std::chrono::minutes(1);
    co_return std::pair{timed_out, snapshot()};
  };
  auto [timed_out, outer] = run(scope(work()));
  EXPECT_TRUE(timed_out);
  // The abandoned capture's shelf never leaks into the caller's.
  EXPECT_EQ(outer.step, S::Provider);
  EXPECT_TRUE(outer.passed.empty());
}

TEST(ObserveTest, ExceptionsPropagateAndRestoreTheCallersShelf) {
  auto work = []() -> awaitable<Shelf> {
    enter(S::Heartbeat);
    try {
      (void)co_await capture([]() -> awaitable<int> {
        enter(S::Service);
        // The throw comes after a suspension, so it leaves from a later handler, and the caller's
        // shelf must be current again by the time the catch runs.
        co_await yield_once();
        throw std::runtime_error("boom");
      }());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    co_return snapshot();
  };
  auto shelf = run(scope(work()));
  EXPECT_EQ(shelf.step, S::Heartbeat);
}

TEST(ObserveTest, LabelsAndPhaseNames) {
  EXPECT_EQ(label(S::Service), "service");
  EXPECT_EQ(label(S::PairRecordLookup), "pair_record_lookup");
  EXPECT_EQ(label(S::PairRecordSave), "pair_record_save");
  EXPECT_EQ(label(S::TunnelProbe), "tunnel_probe");
  EXPECT_EQ(label(S::DeveloperServices), "developer_services");
  EXPECT_EQ(label(S::LocationChannel), "location_channel");
  EXPECT_EQ(label(S::Ready), "ready");
  EXPECT_EQ(Phase::connect().name(), "connect");
  EXPECT_EQ(Phase::drive().name(), "drive");
  // `name` gives the fixed word "command"; the command itself is kept in its own field.
  EXPECT_EQ(Phase::for_command("set_location").name(), "command");
  EXPECT_EQ(Phase::for_command("set_location").command, "set_location");
  EXPECT_EQ(Phase::closed().name(), "closed");
}

}  // namespace
}  // namespace morvane_core::observe
