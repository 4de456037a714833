// The session task against a scripted connection (fake_phone.hpp): commands,
// location sources, route ticks, publication before replies, failure
// classification, reconnects, the heartbeat, and the ways a session ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "corvex/core/errors.hpp"
#include "fake_phone.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_core::session {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using asio::awaitable;
using error::ErrorReport;
using geo::Coordinate;
using nlohmann::ordered_json;
using Executor = asio::any_io_executor;
using LinkKind = Link::Kind;

MorvaneError device_error() {
  return MorvaneError::device(
      corvex::core::CorvexError(corvex::core::IoError::with_kind(corvex::core::IoError::Kind::BrokenPipe, "gone")));
}

// One session against one fake phone.
struct Rig {
  std::shared_ptr<FakePhone> phone = std::make_shared<FakePhone>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  SessionConfig config;
  SessionTimings timings;

  Rig() {
    config.tick = 1ms;
    config.observer = observer;
  }
  SessionHandle spawn(const Executor& ex) {
    return SessionHandle::spawn(ex, std::make_shared<FakeConnector>(phone), config, timings);
  }
};

bool has(const std::vector<std::string>& events, const std::string& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

std::function<bool(const std::vector<std::string>&)> has_event(std::string e, std::size_t times = 1) {
  return [e = std::move(e), times](const std::vector<std::string>& events) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), e)) >= times;
  };
}

// Item `i` of a list of events or observer lines, or a text none has: a list
// shorter than expected fails the comparison instead of reading past its end
// (which would end the whole test binary under the sanitizers).
std::string nth(const std::vector<std::string>& list, std::size_t i) {
  return i < list.size() ? list[i] : "<no item " + std::to_string(i) + " of " + std::to_string(list.size()) + ">";
}

// Events from the last "walk" on.
std::vector<std::string> since_last_walk(const std::vector<std::string>& events) {
  auto it = std::find(events.rbegin(), events.rend(), "walk");
  return {it == events.rend() ? events.begin() : std::prev(it.base()), events.end()};
}

// Sends `command` on a task of its own, so the caller can watch it wait.
platform::runtime::JoinHandle<Reply> send_later(const Executor& ex, const SessionHandle& s, Command command) {
  return platform::runtime::spawn(ex, [](SessionHandle s, Command c) -> awaitable<Reply> {
    co_return co_await s.send(std::move(c));
  }(s, std::move(command)));
}

route::RoutePlan straight_plan(Coordinate from, Coordinate to, route::Completion completion) {
  auto plan = route::RoutePlan::create({from, to}, route::TravelMode::walking);
  EXPECT_TRUE(plan);
  plan->realism = false;
  plan->completion = completion;
  return *plan;
}

TEST(Session, NewSessionStartsConnectingIdle) {
  Rig rig;
  rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_EQ(to_json_string(s.state()),
              R"({"link":{"link":"connecting","stage":"developer_mode"},"live":{"source":"idle"},"suspended":null})");
    co_return;
  });
}

TEST(Session, ReadyThenSetLocationRepliesAfterPublishing) {
  Rig rig;
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto done = co_await s.send(Command::set_location({10, 20}));
    EXPECT_TRUE(done);
    // The reply comes only after the state it produced was published.
    EXPECT_EQ(s.state().live.source, LiveState::Source::Quick);
    EXPECT_EQ(s.state().live.coordinate, (Coordinate{10, 20}));
    EXPECT_EQ(rig.phone->events(), (std::vector<std::string>{"walk", "channel", "push 10,20"}));
    EXPECT_EQ(rig.observer->lines(), (std::vector<std::string>{"started open", "ready"}));
    CO_ASSERT(rig.observer->ready_shelves_.size() == 1u);
    EXPECT_EQ(rig.observer->ready_shelves_[0].step, observe::Step::Ready);
    EXPECT_EQ(rig.observer->ready_shelves_[0].passed, std::vector{observe::Step::LocationChannel});
  });
}

TEST(Session, StagesOfTheWalkArePublished) {
  Rig rig;
  rig.phone->script_walk({.stages = {Stage::DeveloperMode, Stage::DiskImage, Stage::Tunnel}, .outcome = Op::hang()});
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, [](const SessionState& st) {
      return st.link.kind() == LinkKind::Connecting && st.link.stage() == Stage::Tunnel;
    }));
    rig.phone->open_gates();
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
  });
}

TEST(Session, CommandsDuringAWalkWaitForTheLink) {
  Rig rig;
  rig.phone->script_walk({.outcome = Op::hang()});
  // One thread runs every task in the order it was spawned, so `first` is
  // in the command channel before `second` starts, whatever the machine's
  // load: the order is the test's, not a race between two threads.
  run_test(
      [&](Executor ex) -> awaitable<void> {
        auto s = rig.spawn(ex);
        EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk")));
        auto first = send_later(ex, s, Command::set_location({1, 2}));
        auto second = send_later(ex, s, Command::set_location({3, 4}));
        // Long enough for the session to serve them, were it not waiting.
        co_await sleep_for(30ms);
        EXPECT_FALSE(first.is_finished());
        EXPECT_FALSE(second.is_finished());
        rig.phone->open_gates();
        auto a = co_await first.join();
        auto b = co_await second.join();
        EXPECT_TRUE(a && *a);
        EXPECT_TRUE(b && *b);
        // Served in arrival order, each pushed before its answer.
        EXPECT_EQ(rig.phone->events(), (std::vector<std::string>{"walk", "channel", "push 1,2", "push 3,4"}));
        EXPECT_EQ(s.state().live.coordinate, (Coordinate{3, 4}));
      },
      std::chrono::seconds(20), {.io_threads = 1, .blocking_threads = 1});
}

TEST(Session, AWalkIsAbandonedByShutdownOrByDroppingEveryHandle) {
  for (bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "handles dropped");
    Rig rig;
    rig.phone->script_walk({.outcome = Op::hang()});
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = std::make_unique<SessionHandle>(rig.spawn(ex));
      auto watcher = s->state_receiver();
      EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk")));
      if (by_shutdown) {
        EXPECT_TRUE(co_await s->send(Command::shutdown()));
      }
      s.reset();
      // The session closes without waiting for the walk.
      EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk cancelled")));
      while (co_await watcher.changed()) {
      }
      EXPECT_EQ(watcher.borrow().link.kind(), LinkKind::Closed);
      EXPECT_FALSE(has(rig.phone->events(), "release"));
      EXPECT_EQ(rig.observer->lines(), (std::vector<std::string>{"started open", "abandoned"}));
    });
  }
}

TEST(Session, FailedWalkShowsFaultOrBlockedAndWaits) {
  struct Case {
    const char* name;
    MorvaneError error;
    LinkKind link;
  } cases[] = {
      {"not paired", MorvaneError::not_paired(), LinkKind::Blocked},
      {"developer mode off", MorvaneError::developer_mode_disabled(), LinkKind::Blocked},
      {"no disk image", MorvaneError::ddi_not_found(), LinkKind::Blocked},
      {"device locked", MorvaneError::device_locked(), LinkKind::Blocked},
      {"mount failed", MorvaneError::ddi_mount_failed("17.4", corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout)),
       LinkKind::Fault},
      {"tunnel failed", MorvaneError::tunnel_failed(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout)),
       LinkKind::Fault},
      {"device gone", MorvaneError::device_gone("udid"), LinkKind::Fault},
      {"session closed", MorvaneError::session_closed(), LinkKind::Fault},
      {"device", device_error(), LinkKind::Fault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.phone->script_walk({.outcome = Op::fail(c.error)});
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = rig.spawn(ex);
      EXPECT_TRUE(co_await wait_state(s, link_is(c.link)));
      CO_ASSERT(s.state().link.reason() != nullptr);
      EXPECT_EQ(*s.state().link.reason(), ErrorReport::from(c.error));
      co_await sleep_for(20ms);
      // No timer retries a failed walk.
      EXPECT_EQ(rig.phone->events(), std::vector<std::string>{"walk"});
      EXPECT_EQ(rig.observer->lines(),
                (std::vector<std::string>{"started open", std::string("failed connect ") +
                                                              (c.link == LinkKind::Fault ? "fault " : "blocked ") +
                                                              std::string(c.error.name())}));
    });
  }
}

TEST(Session, LocationChannelFailureClosesTheLinkBeforeWaiting) {
  Rig rig;
  rig.phone->script_channel(Op::fail(device_error()));
  rig.phone->script_walk({.outcome = Op::ok()});
  rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Fault)));
    // Closed before the failure was published, not when the user next acts.
    EXPECT_EQ(rig.phone->events(), (std::vector<std::string>{"walk", "channel", "closed"}));
    EXPECT_EQ(rig.observer->lines(), (std::vector<std::string>{"started open", "failed connect fault Device"}));
    EXPECT_TRUE(co_await s.send(Command::reconnect()));
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk", 2)));
    EXPECT_EQ(rig.observer->lines().back(), "started reconnect");
  });
}

TEST(Session, CommandsAfterAFailedWalk) {
  struct Case {
    const char* name;
    std::function<Command()> command;
    const char* trigger;                // the next walk's trigger, or "" when none starts
    std::vector<std::string> at_ready;  // what the next link does before any command
    LiveState::Source live;
  } cases[] = {
      {"set_location",
       [] { return Command::set_location({5, 6}); },
       "retry",
       {"channel", "push 5,6"},
       LiveState::Source::Quick},
      {"start_route",
       [] { return Command::start_route(straight_plan({1, 1}, {1.001, 1}, route::Completion::stay_at_end)); },
       "retry",
       {"channel", "push 1,1"},
       LiveState::Source::Route},
      {"reconnect", [] { return Command::reconnect(); }, "reconnect", {"channel"}, LiveState::Source::Idle},
      // The phone may still simulate a position: the next link releases it.
      {"deactivate", [] { return Command::deactivate(); }, "retry", {"channel", "release"}, LiveState::Source::Idle},
      {"reset", [] { return Command::reset(); }, "retry", {"channel", "release"}, LiveState::Source::Idle},
      {"suspend", [] { return Command::suspend(); }, "", {}, LiveState::Source::Idle},
      {"resume", [] { return Command::resume(); }, "", {}, LiveState::Source::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.phone->script_walk({.outcome = Op::fail(MorvaneError::not_paired())});
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = rig.spawn(ex);
      EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Blocked)));
      // Answered at once, whatever the next walk does.
      EXPECT_TRUE(co_await s.send(c.command()));
      // Without a link the reply comes first, then the publication.
      const auto live = c.live;
      EXPECT_TRUE(co_await wait_state(s, [live](const SessionState& st) { return st.live.source == live; }));
      if (std::string(c.trigger).empty()) {
        co_await sleep_for(20ms);
        EXPECT_EQ(rig.phone->count("walk"), 1u);
        EXPECT_EQ(s.state().link.kind(), LinkKind::Blocked);
        co_return;
      }
      EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
      // What the link does at ready follows Ready by a moment: wait for it
      // (bounded) rather than for a fixed time a busy machine may not give.
      auto after = since_last_walk(rig.phone->events());
      for (int i = 0; i < 300 && after.size() < c.at_ready.size() + 1; ++i) {
        co_await sleep_for(10ms);
        after = since_last_walk(rig.phone->events());
      }
      after.erase(after.begin());
      // A playing route goes on ticking after what the link does at ready.
      after.resize(std::min(after.size(), c.at_ready.size()));
      EXPECT_EQ(after, c.at_ready);
      EXPECT_EQ(nth(rig.observer->lines(), 2), std::string("started ") + c.trigger);
    });
  }
}

TEST(Session, SuspendAndResumeAfterAFailedWalkStartNoWalk) {
  Rig rig;
  rig.phone->script_walk({.outcome = Op::ok()});
  rig.phone->script_walk({.outcome = Op::fail(MorvaneError::device_locked())});
  rig.phone->script_push(Op::ok());
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await s.start_route(straight_plan({1, 1}, {1.01, 1}, route::Completion::stay_at_end)));
    EXPECT_TRUE(co_await s.send(Command::reconnect()));
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Blocked)));
    EXPECT_TRUE(co_await s.send(Command::suspend()));
    EXPECT_EQ(s.state().live.source, LiveState::Source::Idle);
    EXPECT_TRUE(s.state().suspended);
    EXPECT_TRUE(co_await s.send(Command::resume()));
    EXPECT_EQ(s.state().live.source, LiveState::Source::Route);
    EXPECT_FALSE(s.state().suspended);
    co_await sleep_for(20ms);
    EXPECT_EQ(rig.phone->count("walk"), 2u);
  });
}

TEST(Session, CommandFailureIsCountedOrBlocks) {
  struct Case {
    const char* name;
    MorvaneError error;
    std::uint32_t attempts_before_fault;
    LinkKind link;
    bool reconnects;
  } cases[] = {
      {"device", device_error(), 3, LinkKind::Retrying, true},
      {"tunnel", MorvaneError::tunnel_failed(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout)), 3,
       LinkKind::Retrying, true},
      {"gone", MorvaneError::device_gone("x"), 3, LinkKind::Retrying, true},
      {"no attempts allowed", device_error(), 0, LinkKind::Fault, true},
      {"locked", MorvaneError::device_locked(), 3, LinkKind::Blocked, false},
      {"developer mode", MorvaneError::developer_mode_disabled(), 3, LinkKind::Blocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.config.attempts_before_fault = c.attempts_before_fault;
    rig.phone->script_push(Op::fail(c.error));
    rig.phone->script_walk({.outcome = Op::ok()});
    rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});  // holds the published failure still
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = rig.spawn(ex);
      EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
      auto done = co_await s.send(Command::set_location({7, 8}));
      CO_ASSERT(!done);
      EXPECT_EQ(done.error(), c.error);
      // Published before the reply.
      EXPECT_EQ(s.state().link.kind(), c.link);
      EXPECT_EQ(s.state().live.source, LiveState::Source::Idle);
      const auto report = ErrorReport::from(c.error);
      if (c.link == LinkKind::Retrying) {
        EXPECT_EQ(ordered_json(s.state().link).dump(),
                  R"({"link":"retrying","attempt":1,"of":3,"reason":)" + report.to_json_string() + "}");
      }
      const char* outcome = c.link == LinkKind::Retrying ? "retrying" : c.link == LinkKind::Fault ? "fault" : "blocked";
      EXPECT_EQ(nth(rig.observer->lines(), 2),
                fmt::format("failed command:set_location {} {}", outcome, c.error.name()));
      if (c.reconnects) {
        EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk", 2)));
        EXPECT_EQ(rig.observer->lines().back(), "started failure");
        EXPECT_TRUE(has(rig.phone->events(), "closed"));
      } else {
        co_await sleep_for(20ms);
        EXPECT_EQ(rig.phone->count("walk"), 1u);
        EXPECT_FALSE(has(rig.phone->events(), "closed"));
        // The same connection serves the next command, and its success
        // clears the Blocked state.
        EXPECT_TRUE(co_await s.send(Command::set_location({7, 8})));
        EXPECT_EQ(s.state().link.kind(), LinkKind::Ready);
        EXPECT_EQ(s.state().live.coordinate, (Coordinate{7, 8}));
      }
    });
  }
}

// "Attempts before fault" over a link that keeps dropping: each spell is how
// long the link stays Ready (on the session's clock) before a push fails with
// a device error. Failures soon after Ready count on, Retrying 1 of N up to N
// of N and then Fault, and the session reconnects after a Fault too; a link
// that stayed Ready for the settling time counts from 1 again.
TEST(Session, AttemptsBeforeFaultCountAcrossQuickReconnects) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::uint32_t allowed;
    std::chrono::nanoseconds settle;
    std::vector<milliseconds> spells;
    std::vector<std::string> links;  // the link each failure publishes
  } cases[] = {
      {"one attempt", 1, kReadySettle, {1s, 1s, 1s}, {"retrying 1/1", "fault", "fault"}},
      {"two attempts", 2, kReadySettle, {1s, 1s, 1s, 1s}, {"retrying 1/2", "retrying 2/2", "fault", "fault"}},
      {"three attempts", 3, kReadySettle, {1s, 1s, 1s, 1s}, {"retrying 1/3", "retrying 2/3", "retrying 3/3", "fault"}},
      {"five attempts",
       5,
       kReadySettle,
       {1s, 1s, 1s, 1s, 1s, 1s, 1s},
       {"retrying 1/5", "retrying 2/5", "retrying 3/5", "retrying 4/5", "retrying 5/5", "fault", "fault"}},
      // Ready for the settling time, or longer, forgets the earlier failures;
      // just under it does not.
      {"settled links count afresh",
       3,
       kReadySettle,
       {1s, 1s, 60s, 1s, 59'999ms, 59'999ms, 10min, 1s},
       {"retrying 1/3", "retrying 2/3", "retrying 1/3", "retrying 2/3", "retrying 3/3", "fault", "retrying 1/3",
        "retrying 2/3"}},
      // A link that settled clears a Fault as well.
      {"settled after a fault", 1, kReadySettle, {1s, 1s, 60s}, {"retrying 1/1", "fault", "retrying 1/1"}},
      {"a shorter settling time",
       2,
       5s,
       {1s, 4'999ms, 5s, 1s},
       {"retrying 1/2", "retrying 2/2", "retrying 1/2", "retrying 2/2"}},
  };
  const auto describe = [](const Link& link) {
    if (link.kind() == LinkKind::Retrying) return fmt::format("retrying {}/{}", link.attempt(), link.of());
    return std::string(link.name());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.config.attempts_before_fault = c.allowed;
    rig.timings.ready_settle = c.settle;
    auto clock = std::make_shared<ManualClock>();
    rig.timings.now = [clock] { return clock->now(); };
    // Every walk waits at its start until the test lets it go, so a
    // failure's link stays published until the test has read it.
    for (std::size_t i = 0; i < c.spells.size(); ++i) rig.phone->script_push(Op::fail(device_error()));
    for (std::size_t i = 0; i <= c.spells.size(); ++i) rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});
    // One thread: when this task sees a walk begin, that walk already waits
    // at its gate.
    run_test(
        [&](Executor ex) -> awaitable<void> {
          auto s = rig.spawn(ex);
          std::vector<std::string> links;
          for (std::size_t i = 0; i < c.spells.size(); ++i) {
            CO_ASSERT(co_await rig.phone->wait_until(has_event("walk", i + 1)));
            rig.phone->open_gates();
            CO_ASSERT(co_await wait_state(s, link_is(LinkKind::Ready)));
            clock->advance(c.spells[i]);
            auto done = co_await s.send(Command::set_location({7, 8}));
            CO_ASSERT(!done);
            // The session reconnects after Retrying and after Fault alike.
            CO_ASSERT(co_await rig.phone->wait_until(has_event("walk", i + 2)));
            links.push_back(describe(s.state().link));
          }
          EXPECT_EQ(links, c.links);
          // The observer heard the same outcomes, each followed by a new walk.
          std::vector<std::string> expected{"started open", "ready"};
          for (const auto& l : c.links) {
            expected.push_back(fmt::format("failed command:set_location {} Device", l.substr(0, l.find(' '))));
            expected.emplace_back("started failure");
            expected.emplace_back("ready");
          }
          expected.pop_back();  // the last walk is still waiting
          EXPECT_EQ(rig.observer->lines(), expected);
        },
        std::chrono::seconds(20), {.io_threads = 1, .blocking_threads = 1});
  }
}

TEST(Session, HeartbeatEndIsNoticedWithoutACommand) {
  Rig rig;
  rig.phone->script_walk({.outcome = Op::ok()});
  rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await s.send(Command::set_location({1, 1})));
    rig.phone->stop_heartbeat();
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Retrying), 2s));
    EXPECT_EQ(s.state().link.attempt(), 1u);
    EXPECT_EQ(s.state().link.of(), 3u);
    CO_ASSERT(s.state().link.reason() != nullptr);
    EXPECT_EQ(s.state().link.reason()->kind, "tunnel_failed");
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk", 2)));
    const auto lines = rig.observer->lines();
    EXPECT_EQ(nth(lines, 2), "failed drive retrying TunnelFailed");
    EXPECT_EQ(nth(lines, 3), "started failure");
    EXPECT_EQ(nth(rig.phone->events(), 3), "closed");
  });
}

TEST(Session, ASilentPhoneTimesOutAndShutdownIsServed) {
  Rig rig;
  rig.timings.answer_timeout = 100ms;
  rig.phone->script_push(Op::hang());
  rig.phone->script_walk({.outcome = Op::ok()});
  rig.phone->script_walk({.stages = {}, .outcome = Op::hang()});
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto push = send_later(ex, s, Command::set_location({1, 2}));
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("push 1,2")));
    // Queued behind the silent push; served once the push gives up.
    EXPECT_TRUE(co_await s.send(Command::shutdown()));
    auto pushed = co_await push.join();
    CO_ASSERT(pushed && !*pushed);
    EXPECT_EQ(pushed->error().kind(), MorvaneError::Kind::Device);
    CO_ASSERT(morvane_core::device::device_error(pushed->error()) != nullptr);
    EXPECT_EQ(morvane_core::device::device_error(pushed->error())->kind(), corvex::core::CorvexError::Kind::Timeout);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Closed)));
    EXPECT_TRUE(has(rig.phone->events(), "push cancelled"));
    EXPECT_EQ(nth(rig.observer->lines(), 2), "failed command:set_location retrying Device");
  });
}

// A session stuck in a wait that never ends (here a push with no time-out)
// is stopped by abort: queued commands are dropped unanswered and the state
// channel ends, without clearing the phone's location.
TEST(Session, AbortStopsAWedgedSession) {
  Rig rig;
  rig.timings.answer_timeout = std::chrono::hours(1);
  rig.phone->script_push(Op::hang());
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    auto watcher = s.state_receiver();
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto push = send_later(ex, s, Command::set_location({1, 2}));
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("push 1,2")));
    auto shutdown = send_later(ex, s, Command::shutdown());
    co_await sleep_for(50ms);
    EXPECT_FALSE(shutdown.is_finished());
    SessionHandle(s).abort();  // any copy may abort
    auto stopped = co_await shutdown.join();
    CO_ASSERT(stopped && !*stopped);
    EXPECT_EQ(stopped->error().kind(), MorvaneError::Kind::SessionClosed);
    while (co_await watcher.changed()) {
    }
    EXPECT_TRUE(has(rig.phone->events(), "push cancelled"));
    EXPECT_FALSE(has(rig.phone->events(), "release"));
  });
}

TEST(Session, ReleaseThatNeverAnswersGivesUpToo) {
  Rig rig;
  rig.timings.answer_timeout = 50ms;
  rig.phone->script_release(Op::hang());
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto done = co_await s.send(Command::deactivate());
    CO_ASSERT(!done);
    CO_ASSERT(morvane_core::device::device_error(done.error()) != nullptr);
    EXPECT_EQ(morvane_core::device::device_error(done.error())->kind(), corvex::core::CorvexError::Kind::Timeout);
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("walk", 2)));
  });
}

TEST(Session, RoutePlaybackAndItsEnd) {
  for (auto completion : {route::Completion::stay_at_end, route::Completion::reset_location}) {
    SCOPED_TRACE(route::to_string(completion));
    Rig rig;
    auto clock = std::make_shared<ManualClock>(20s);  // every reading is 20 s later
    rig.timings.now = [clock] { return clock->now(); };
    const Coordinate from{45, 7}, to{45.001, 7};  // about 111 m
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = rig.spawn(ex);
      EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
      EXPECT_TRUE(co_await s.start_route(straight_plan(from, to, completion)));
      // (The state is not read here: ticks may already have moved the route
      // on, or ended it, by the time this task runs again. The first push
      // below shows where the route started.)
      const std::string last_push = fmt::format("push {},{}", to.latitude, to.longitude);
      EXPECT_TRUE(co_await rig.phone->wait_until(has_event(last_push)));
      // The route's end as the state shows it (finished where it stays, or
      // the phone released), then many tick periods in which nothing may come.
      EXPECT_TRUE(co_await wait_state(s, [&](const SessionState& state) {
        return completion == route::Completion::stay_at_end
                   ? state.live.route.has_value() && state.live.route->finished
                   : state.live.source == LiveState::Source::Idle;
      }));
      co_await sleep_for(30ms);
      const auto events = rig.phone->events();
      // Pushes in order, from the start to the end, and none after it.
      std::vector<double> lats;
      for (const auto& e : events) {
        if (e.rfind("push ", 0) == 0) lats.push_back(std::stod(e.substr(5)));
      }
      CO_ASSERT(lats.size() >= 3u);
      EXPECT_EQ(lats.front(), from.latitude);
      EXPECT_TRUE(std::is_sorted(lats.begin(), lats.end()));
      EXPECT_EQ(std::count(events.begin(), events.end(), last_push), 1);
      if (completion == route::Completion::stay_at_end) {
        EXPECT_EQ(events.back(), last_push);
        const auto route = s.state().live.route;
        CO_ASSERT(route.has_value());
        EXPECT_TRUE(route->finished);
        EXPECT_EQ(route->fix.coordinate, to);
      } else {
        EXPECT_EQ(events.back(), "release");
        EXPECT_EQ(nth(events, events.size() - 2), last_push);
        EXPECT_EQ(s.state().live.source, LiveState::Source::Idle);
        EXPECT_FALSE(s.state().suspended);
      }
    });
  }
}

TEST(Session, SuspendAndResumeWithALiveLink) {
  Rig rig;
  auto clock = std::make_shared<ManualClock>();
  rig.timings.now = [clock] { return clock->now(); };
  const Coordinate from{45, 7}, to{45.1, 7};  // about 11 km: never finishes here
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await s.start_route(straight_plan(from, to, route::Completion::stay_at_end)));
    clock->advance(10s);
    EXPECT_TRUE(co_await wait_state(
        s, [](const SessionState& st) { return st.live.route && st.live.route->elapsed_secs >= 10.0; }));
    EXPECT_TRUE(co_await s.send(Command::suspend()));
    const auto parked = s.state().suspended;
    CO_ASSERT(parked);
    EXPECT_EQ(s.state().live.source, LiveState::Source::Idle);
    const auto pushes = rig.phone->count("push");
    co_await sleep_for(20ms);
    EXPECT_EQ(rig.phone->count("push"), pushes) << "a parked route does not tick";

    // Time passes while parked; the first tick after Resume measures from it.
    clock->advance(1000s);
    EXPECT_TRUE(co_await s.send(Command::resume()));
    EXPECT_EQ(nth(rig.phone->events(), pushes + 2),
              fmt::format("push {},{}", parked->fix.coordinate.latitude, parked->fix.coordinate.longitude));
    EXPECT_TRUE(co_await rig.phone->wait_until(
        [&](const std::vector<std::string>&) { return rig.phone->count("push") >= pushes + 3; }));
    const auto resumed = s.state().live.route;
    CO_ASSERT(resumed.has_value());
    EXPECT_LT(resumed->elapsed_secs, 11.0);

    // With nothing parked, Resume is answered with success and pushes
    // nothing; a plan without a first fix changes nothing.
    EXPECT_TRUE(co_await s.send(Command::deactivate()));
    EXPECT_FALSE(s.state().suspended);
    const auto before = rig.phone->count("push");
    EXPECT_TRUE(co_await s.send(Command::set_location({2, 2})));
    EXPECT_TRUE(co_await s.send(Command::suspend()));  // a point stays live
    EXPECT_TRUE(co_await s.send(Command::resume()));
    EXPECT_EQ(s.state().live.coordinate, (Coordinate{2, 2}));
    auto broken = straight_plan(from, to, route::Completion::stay_at_end);
    broken.points.resize(1);
    EXPECT_TRUE(co_await s.start_route(std::move(broken)));
    EXPECT_EQ(s.state().live.coordinate, (Coordinate{2, 2}));
    EXPECT_FALSE(s.state().suspended);
    EXPECT_EQ(rig.phone->count("push"), before + 1);
  });
}

TEST(Session, WaysToEnd) {
  struct Case {
    const char* name;
    bool clear_on_quit;
    bool located;
    bool by_shutdown;  // else every handle is dropped
    std::size_t releases;
  } cases[] = {
      {"shutdown clears a simulated location", true, true, true, 1},
      {"shutdown with nothing live releases nothing", true, false, true, 0},
      {"clear_on_quit off", false, true, true, 0},
      {"dropping every handle never clears", true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.config.clear_on_quit = c.clear_on_quit;
    run_test([&](Executor ex) -> awaitable<void> {
      auto s = std::make_unique<SessionHandle>(rig.spawn(ex));
      auto watcher = s->state_receiver();
      EXPECT_TRUE(co_await wait_state(*s, link_is(LinkKind::Ready)));
      if (c.located) EXPECT_TRUE(co_await s->send(Command::set_location({3, 3})));
      if (c.by_shutdown) {
        EXPECT_TRUE(co_await s->send(Command::shutdown()));
        EXPECT_EQ(s->state().live.source, LiveState::Source::Idle);
        // A session that has ended answers every command with SessionClosed,
        // told once per call to the observer.
        auto late = co_await s->send(Command::set_location({4, 4}));
        CO_ASSERT(!late);
        EXPECT_EQ(late.error().kind(), MorvaneError::Kind::SessionClosed);
        EXPECT_EQ(rig.observer->lines().back(), "failed closed - SessionClosed");
      }
      s.reset();
      while (co_await watcher.changed()) {
      }
      EXPECT_EQ(watcher.borrow().link.kind(), LinkKind::Closed);
      EXPECT_TRUE(co_await rig.phone->wait_until(has_event("closed")));
      EXPECT_EQ(rig.phone->count("release"), c.releases);
    });
  }
}

TEST(Session, ClearOnConnectReleasesAtEveryReady) {
  Rig rig;
  rig.config.clear_on_connect = true;
  rig.phone->script_release(Op::fail(device_error()));  // logged and ignored
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await s.send(Command::set_location({9, 9})));
    EXPECT_TRUE(co_await s.send(Command::reconnect()));
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("push 9,9", 2)));
    // Released first, then the live point is pushed again.
    EXPECT_EQ(rig.phone->events(), (std::vector<std::string>{"walk", "channel", "release", "push 9,9", "closed", "walk",
                                                             "channel", "release", "push 9,9"}));
  });
}

// The command channel holds kCommandCapacity commands: a sender beyond that
// waits for room and has not handed its command over. The session is kept
// busy by a push that hangs; `kBeyond` more senders than the channel holds
// then queue up, and every one of them is aborted while waiting. An aborted
// sender whose command was already in the channel leaves it there (the
// session serves it and finds no one to answer); one that was still waiting
// for room takes its command with it. So exactly kCommandCapacity of them
// reach the phone, whatever order the threads ran them in; a channel with
// more room would let all of them through.
TEST(Session, BackPressureMakesSendersWait) {
  constexpr std::size_t kBeyond = 3;
  Rig rig;
  rig.phone->script_push(Op::hang());  // the session is busy with the first command
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto busy = send_later(ex, s, Command::set_location({0, 0}));
    EXPECT_TRUE(co_await rig.phone->wait_until(has_event("push 0,0")));
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<platform::runtime::JoinHandle<Reply>> waiting;
    for (std::size_t i = 1; i <= kCommandCapacity + kBeyond; ++i) {
      waiting.push_back(platform::runtime::spawn(
          ex, [](SessionHandle s, Command c, std::shared_ptr<std::atomic<std::size_t>> started) -> awaitable<Reply> {
            ++*started;
            co_return co_await s.send(std::move(c));
          }(s, Command::set_location({0, static_cast<double>(i)}), started)));
    }
    // Every sender has begun its send, and has had time to park in it.
    for (int i = 0; i < 500 && started->load() < waiting.size(); ++i) co_await sleep_for(1ms);
    CO_ASSERT(started->load() == waiting.size());
    co_await sleep_for(20ms);
    EXPECT_FALSE(busy.is_finished());
    for (auto& h : waiting) EXPECT_FALSE(h.is_finished());  // waiting, not failing
    for (auto& h : waiting) h.abort();
    for (auto& h : waiting) (void)co_await h.join();

    rig.phone->open_gates();
    auto first = co_await busy.join();
    EXPECT_TRUE(first && *first);
    // Served after everything queued before it.
    EXPECT_TRUE(co_await s.send(Command::set_location({9, 9})));
    const auto events = rig.phone->events();
    std::vector<std::string> pushes;
    std::copy_if(events.begin(), events.end(), std::back_inserter(pushes),
                 [](const std::string& e) { return e.starts_with("push 0,") && e != "push 0,0"; });
    EXPECT_EQ(pushes.size(), kCommandCapacity) << "commands that reached the phone after their senders were aborted";
    EXPECT_EQ(events.back(), "push 9,9");
  });
}

TEST(Session, EveryPublicationWakesWatchersEvenWhenUnchanged) {
  Rig rig;
  run_test([&](Executor ex) -> awaitable<void> {
    auto s = rig.spawn(ex);
    EXPECT_TRUE(co_await wait_state(s, link_is(LinkKind::Ready)));
    auto rx = s.state_receiver();
    (void)rx.borrow_and_update();
    const auto before = to_json_string(s.state());
    EXPECT_TRUE(co_await s.send(Command::suspend()));  // nothing to park
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(to_json_string(rx.borrow_and_update()), before);
  });
}

}  // namespace
}  // namespace morvane_core::session
