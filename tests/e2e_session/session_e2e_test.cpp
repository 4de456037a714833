// Sessions over the whole stack against simulated phones: the multiplexer
// and lockdown of tests/sim/phone.py, Developer Mode, the heartbeat, the
// CoreDevice tunnel into a network namespace with the user-space TCP stack,
// service discovery, and the instruments hub that records every location
// call. Skipped without root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "session_waits.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "morvane_core/session/session.hpp"
#include "phone_rig.hpp"
#include "platform/runtime/runtime.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using morvane_core::error::MorvaneError;
using morvane_core::geo::Coordinate;
using morvane_core::pipeline::PipelineConnector;
using morvane_core::pipeline::PipelineOptions;
using morvane_core::session::Command;
using morvane_core::session::Connector;
using morvane_core::session::LiveLink;
using morvane_core::session::LiveState;
using morvane_core::session::SessionConfig;
using morvane_core::session::SessionHandle;
using morvane_core::session::SessionState;
using morvane_core::session::SessionTimings;
using morvane_core::session::Stage;
using morvane_core::session::StagePublisher;
using LinkKind = morvane_core::session::Link::Kind;
using Executor = asio::any_io_executor;
using morvane_core::session::testing::eventually;
using morvane_core::session::testing::link_is;
using morvane_core::session::testing::open_fds;
using morvane_core::session::testing::sleep_for;
namespace route = morvane_core::route;

// The real connector, with every published stage noted on the way.
class StageRecorder final : public Connector {
 public:
  StageRecorder(std::shared_ptr<const corvex::provider::CorvexProvider> provider, PipelineOptions options)
      : inner_(std::move(provider), {}, nullptr, std::move(options)) {}

  awaitable<std::expected<std::unique_ptr<LiveLink>, MorvaneError>> connect(StagePublisher publish) override {
    co_return co_await inner_.connect([this, publish](Stage s) {
      {
        std::lock_guard lock(mutex_);
        stages_.push_back(s);
      }
      publish(s);
    });
  }
  std::vector<Stage> stages() const {
    std::lock_guard lock(mutex_);
    return stages_;
  }

 private:
  PipelineConnector inner_;
  mutable std::mutex mutex_;
  std::vector<Stage> stages_;
};

// More threads and longer limits than against the fake phone: the whole
// stack runs in this process.
template <typename F>
void run_test(F body, std::chrono::seconds limit = 60s) {
  morvane_core::session::testing::run_test(std::move(body), limit, {.io_threads = 3, .blocking_threads = 2});
}

awaitable<bool> wait_state(const SessionHandle& session, std::function<bool(const SessionState&)> pred,
                           std::chrono::milliseconds limit = 20s) {
  return morvane_core::session::testing::wait_state(session, std::move(pred), limit);
}

// Waits until `session` has noticed that its link died: its link shows
// Retrying (attempt 1 of 3), or, since Retrying lasts only until the next
// walk publishes its first stage and that walk may run before this task
// looks, the proxy has been started `proxy_starts` times in all.
// The signal that ends a phone's heartbeat (those with "until" set to it)
// once the test has the link it wants.
constexpr const char* kStopHeartbeat = "stop_heartbeat";

awaitable<bool> wait_link_lost(const SessionHandle& session, const PhoneRig& rig, std::size_t proxy_starts) {
  bool seen_retrying = false;
  const bool lost = co_await wait_state(
      session,
      [&](const SessionState& state) {
        if (state.link.kind() == LinkKind::Retrying) {
          seen_retrying = true;
          EXPECT_EQ(state.link.attempt(), 1u);
          EXPECT_EQ(state.link.of(), 3u);
          return true;
        }
        return rig.service_starts(kProxyService) >= proxy_starts;
      },
      10s);
  if (lost && !seen_retrying) std::puts("retrying was replaced before it was read; the reconnect shows it happened");
  co_return lost;
}

constexpr std::string_view kSet = "simulateLocationWithLatitude:longitude:";
constexpr std::string_view kStop = "stopLocationSimulation";
constexpr std::string_view kCapabilities = corvex::dvt::kCapabilitiesSelector;

struct Session {
  std::unique_ptr<PhoneRig> rig;
  std::shared_ptr<StageRecorder> connector;
  SessionConfig config;
  SessionTimings timings;

  SessionHandle spawn(const Executor& ex, std::size_t phone = 0) {
    connector = std::make_shared<StageRecorder>(rig->provider(phone), e2e::fast_pipeline());
    return SessionHandle::spawn(ex, connector, config, timings);
  }
};

// Skips only on a machine that cannot give a namespace; any other failure
// to start the phones fails the test.
#define RIG_OR_SKIP(var, ...)                                       \
  TOV_SKIP_WITHOUT_NETNS();                                         \
  auto var##_rig = PhoneRig::start(__VA_ARGS__);                    \
  ASSERT_TRUE(var##_rig) << var##_rig.error();                      \
  Session var{std::move(*var##_rig), nullptr, SessionConfig{}, {}}; \
  var.config.tick = 20ms

TEST(SessionE2e, WalksToReadyAndSetsTheLocation) {
  RIG_OR_SKIP(s, {PhoneSetup{}});
  run_test([&](Executor ex) -> awaitable<void> {
    auto session = s.spawn(ex);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready)));
    EXPECT_EQ(s.connector->stages(),
              (std::vector{Stage::DeveloperMode, Stage::DiskImage, Stage::Tunnel, Stage::Dvt, Stage::Location}));
    auto done = co_await session.send(Command::set_location({48.8566, 2.3522}));
    EXPECT_TRUE(done) << (done ? "" : done.error().debug());
    // Published before the reply, and the phone has answered the call.
    EXPECT_EQ(session.state().live.source, LiveState::Source::Quick);
    auto calls = s.rig->hub_calls(kSet);
    CO_ASSERT(calls.size() == 1u);
    EXPECT_EQ(calls[0]["latitude"].get<double>(), 48.8566);
    EXPECT_EQ(calls[0]["longitude"].get<double>(), 2.3522);
    // One tunnel, no image mounter: the phone's developer services were there.
    EXPECT_EQ(s.rig->service_starts(kProxyService), 1u);
    EXPECT_EQ(s.rig->service_starts("com.apple.mobile.mobile_image_mounter"), 0u);
  });
}

TEST(SessionE2e, WithoutDeveloperServicesTheImageStepRunsBeforeASecondTunnel) {
  // The first discovery lists no instruments hub; the image mounter finds
  // its image already mounted; the next tunnel's discovery lists the hub.
  PhoneSetup setup;
  setup.discoveries_without_hub = 1;
  setup.mounter = {{"mounted", true}};
  RIG_OR_SKIP(s, {setup});
  run_test([&](Executor ex) -> awaitable<void> {
    auto session = s.spawn(ex);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready)));
    EXPECT_EQ(s.connector->stages(),
              (std::vector{Stage::DeveloperMode, Stage::DiskImage, Stage::Tunnel, Stage::Dvt, Stage::Location}));
    EXPECT_EQ(s.rig->service_starts(kProxyService), 2u);
    EXPECT_EQ(s.rig->service_starts(kMounterService), 1u);
    // The mounter was asked once; that the probe tunnel is closed before it
    // is asked is the walk's own order (see walk_test), which the phone's
    // side cannot observe without racing the stack's teardown.
    EXPECT_EQ(s.rig->sim().requests("service", "LookupImage").size(), 1u);
    EXPECT_TRUE(co_await session.send(Command::set_location({3, 4})));
    EXPECT_EQ(s.rig->hub_calls(kSet).size(), 1u);
    EXPECT_TRUE(co_await session.send(Command::shutdown()));
  });
}

TEST(SessionE2e, RoutePlaybackSuspendResumeAndItsEnd) {
  for (auto completion : {route::Completion::stay_at_end, route::Completion::reset_location}) {
    SCOPED_TRACE(route::to_string(completion));
    RIG_OR_SKIP(s, {PhoneSetup{}});
    // Playback time runs 10 s per tick period: a 111 m walk ends in a few ticks.
    auto speed = std::make_shared<std::atomic<std::int64_t>>(0);
    auto fake_now = std::make_shared<std::atomic<std::int64_t>>(0);
    s.timings.now = [speed, fake_now] {
      return SessionTimings::Clock::time_point(std::chrono::nanoseconds(fake_now->fetch_add(speed->load()) + 1));
    };
    run_test([&](Executor ex) -> awaitable<void> {
      auto session = s.spawn(ex);
      EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready)));
      const Coordinate from{45, 7}, to{45.001, 7};
      auto plan = route::RoutePlan::create({from, to}, route::TravelMode::walking);
      plan->realism = false;
      plan->completion = completion;
      EXPECT_TRUE(co_await session.start_route(*plan));

      // Parked: no ticks reach the phone; resumed: the parked position first.
      EXPECT_TRUE(co_await session.send(Command::suspend()));
      const auto parked = s.rig->hub_calls(kSet).size();
      co_await sleep_for(100ms);
      EXPECT_EQ(s.rig->hub_calls(kSet).size(), parked);
      EXPECT_TRUE(co_await session.send(Command::resume()));
      EXPECT_EQ(s.rig->hub_calls(kSet).back()["latitude"].get<double>(), from.latitude);

      *speed = std::chrono::nanoseconds(10s).count();
      EXPECT_TRUE(co_await eventually([&] {
        auto calls = s.rig->hub_calls(kSet);
        return !calls.empty() && calls.back()["latitude"].get<double>() == to.latitude;
      }));
      co_await sleep_for(150ms);  // several tick periods
      auto calls = s.rig->hub_calls(kSet);
      std::vector<double> lats;
      for (auto& c : calls) lats.push_back(c["latitude"].get<double>());
      EXPECT_TRUE(std::is_sorted(lats.begin(), lats.end()));
      EXPECT_EQ(std::count(lats.begin(), lats.end(), to.latitude), 1) << "no ticks after the end";
      const auto stops = s.rig->hub_calls(kStop).size();
      if (completion == route::Completion::stay_at_end) {
        EXPECT_EQ(stops, 0u);
        EXPECT_TRUE(session.state().live.route->finished);
      } else {
        EXPECT_EQ(stops, 1u);
        EXPECT_EQ(s.rig->hub_messages().back()["selector"], kStop);
        EXPECT_EQ(session.state().live.source, LiveState::Source::Idle);
        EXPECT_FALSE(session.state().suspended);
      }
    });
  }
}

TEST(SessionE2e, ShutdownClearsOnceAndDroppedHandlesNever) {
  for (bool by_shutdown : {true, false}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "handles dropped");
    RIG_OR_SKIP(s, {PhoneSetup{}});
    run_test([&](Executor ex) -> awaitable<void> {
      auto session = std::make_unique<SessionHandle>(s.spawn(ex));
      auto watcher = session->state_receiver();
      EXPECT_TRUE(co_await wait_state(*session, link_is(LinkKind::Ready)));
      EXPECT_TRUE(co_await session->send(Command::set_location({1, 2})));
      if (by_shutdown) EXPECT_TRUE(co_await session->send(Command::shutdown()));
      session.reset();
      while (co_await watcher.changed()) {
      }
      EXPECT_EQ(watcher.borrow().link.kind(), LinkKind::Closed);
      co_await sleep_for(100ms);
      EXPECT_EQ(s.rig->hub_calls(kStop).size(), by_shutdown ? 1u : 0u);
    });
  }
}

TEST(SessionE2e, AHeartbeatThatStopsIsNoticedAndTheSessionReconnects) {
  // Keep-alives until the test stops them once the link is ready, then
  // silence: the heartbeat gives up (about 0.6 s later), with no command sent.
  PhoneSetup setup;
  setup.heartbeat = {{"interval", 1}, {"period_ms", 50}, {"until", kStopHeartbeat}, {"then", "silent"}};
  RIG_OR_SKIP(s, {setup});
  run_test([&](Executor ex) -> awaitable<void> {
    auto session = s.spawn(ex);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await session.send(Command::set_location({5, 6})));
    EXPECT_TRUE(s.rig->sim().command({{"cmd", "signal"}, {"name", kStopHeartbeat}})["ok"]);
    EXPECT_TRUE(co_await wait_link_lost(session, *s.rig, 2));
    // The next walk reaches the phone again and re-asserts the point.
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready), 10s));
    EXPECT_TRUE(co_await eventually([&] { return s.rig->hub_calls(kSet).size() >= 2; }));
    EXPECT_GE(s.rig->service_starts(kProxyService), 2u);
    EXPECT_TRUE(co_await session.send(Command::shutdown()));
  });
}

TEST(SessionE2e, DeveloperModeOffBlocksWithItsReport) {
  PhoneSetup setup;
  setup.amfi = {{"developer_mode", "off"}};
  RIG_OR_SKIP(s, {setup});
  run_test([&](Executor ex) -> awaitable<void> {
    auto session = s.spawn(ex);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Blocked)));
    CO_ASSERT(session.state().link.reason() != nullptr);
    EXPECT_EQ(session.state().link.reason()->kind, "devmode_disabled");
    EXPECT_EQ(s.connector->stages(), std::vector{Stage::DeveloperMode});
    EXPECT_EQ(s.rig->service_starts(kAmfiService), 2u);  // the status, then the reveal
    EXPECT_EQ(s.rig->service_starts(kProxyService), 0u);
    EXPECT_TRUE(co_await session.send(Command::shutdown()));
  });
}

TEST(SessionE2e, ShutdownDuringAWalkIsAnsweredAtOnceAndLeavesNothing) {
  struct Case {
    const char* name;
    PhoneSetup setup;
    bool drop_tunnel;  // the walk hangs inside the tunnel instead
  } cases[] = {
      // The phone never answers the Developer Mode question.
      {"developer mode unanswered", PhoneSetup{.amfi = {{"on", {{"status", {{"fault", "silent"}}}}}}}, false},
      // The tunnel is up, but no one inside it answers: service discovery
      // hangs while the user-space TCP stack retries its connect.
      {"tunnel carries nothing", PhoneSetup{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RIG_OR_SKIP(s, {c.setup});
    if (c.drop_tunnel) ASSERT_TRUE(s.rig->unplug_tunnel_address());
    run_test([&](Executor ex) -> awaitable<void> {
      co_await sleep_for(1ms);  // the runtime's own descriptors exist from here on
      const auto fds = open_fds();
      auto session = s.spawn(ex);
      const auto hung_in = c.drop_tunnel ? kProxyService : kAmfiService;
      CO_ASSERT(co_await eventually([&] { return s.rig->service_starts(hung_in) == 1; }));
      co_await sleep_for(200ms);
      EXPECT_EQ(session.state().link.kind(), LinkKind::Connecting);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(co_await session.send(Command::shutdown()));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Closed), 5s));
      // The session's task is gone (it held the connector) and every socket
      // it opened is closed: no stack keeps sending into the tunnel.
      EXPECT_TRUE(co_await eventually([&] { return s.connector.use_count() == 1; }, 5s));
      EXPECT_TRUE(co_await eventually([&] { return open_fds() == fds; }, 5s)) << open_fds() << " vs " << fds;
      EXPECT_TRUE(s.rig->hub_messages().empty());
    });
  }
}

TEST(SessionE2e, ASilentPhoneTimesOutAndShutdownIsStillServed) {
  // On every instruments connection the hub answers the first location
  // call and takes every later one without answering.
  PhoneSetup setup;
  setup.hub = {{"on_call", {{{"reply", "ack"}}, {{"reply", "none"}}}}};
  RIG_OR_SKIP(s, {setup});
  s.timings.answer_timeout = 300ms;
  run_test([&](Executor ex) -> awaitable<void> {
    auto session = s.spawn(ex);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await session.send(Command::set_location({1, 2})));
    const auto pushed_at = std::chrono::steady_clock::now();
    auto done = co_await session.send(Command::set_location({3, 4}));
    EXPECT_LT(std::chrono::steady_clock::now() - pushed_at, 3s);
    CO_ASSERT(!done);
    EXPECT_EQ(done.error().kind(), MorvaneError::Kind::Device);
    CO_ASSERT(morvane_core::device::device_error(done.error()) != nullptr);
    EXPECT_EQ(morvane_core::device::device_error(done.error())->kind(), corvex::core::CorvexError::Kind::Timeout);
    // Counted like a lost link: the session walks again, gets ready and
    // re-asserts the live point (answered: the new connection's first call).
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Ready), 10s));
    EXPECT_GE(s.rig->service_starts(kProxyService), 2u);
    EXPECT_TRUE(co_await eventually([&] { return s.rig->hub_calls(kSet).size() == 3; }));
    EXPECT_EQ(s.rig->hub_calls(kSet).back()["latitude"].get<double>(), 1.0);
    // The point is live, so Shutdown asks for a release the phone ignores
    // too: it still gets its answer.
    const auto shut_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await session.send(Command::shutdown()));
    EXPECT_LT(std::chrono::steady_clock::now() - shut_at, 3s);
    EXPECT_TRUE(co_await wait_state(session, link_is(LinkKind::Closed)));
    EXPECT_TRUE(co_await eventually([&] { return s.rig->hub_calls(kStop).size() == 1; }));
  });
}

TEST(SessionE2e, TwoPhonesAtOnceAndOnesFailureLeavesTheOther) {
  // The second phone's heartbeat falls silent once both links are ready.
  PhoneSetup failing;
  failing.heartbeat = {{"interval", 1}, {"period_ms", 50}, {"until", kStopHeartbeat}, {"then", "silent"}};
  RIG_OR_SKIP(s, {PhoneSetup{}, failing});
  run_test([&](Executor ex) -> awaitable<void> {
    auto first = SessionHandle::spawn(
        ex,
        std::make_shared<PipelineConnector>(s.rig->provider(0), std::vector<std::filesystem::path>{}, nullptr,
                                            e2e::fast_pipeline()),
        s.config);
    auto second = SessionHandle::spawn(
        ex,
        std::make_shared<PipelineConnector>(s.rig->provider(1), std::vector<std::filesystem::path>{}, nullptr,
                                            e2e::fast_pipeline()),
        s.config);
    EXPECT_TRUE(co_await wait_state(first, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await wait_state(second, link_is(LinkKind::Ready)));
    EXPECT_TRUE(co_await first.send(Command::set_location({10, 10})));
    EXPECT_TRUE(co_await second.send(Command::set_location({20, 20})));
    EXPECT_TRUE(s.rig->sim().command({{"cmd", "signal"}, {"name", kStopHeartbeat}})["ok"]);
    // The second phone's link dies (its third proxy start is the walk after
    // it); the first keeps its link and its pushes.
    EXPECT_TRUE(co_await wait_link_lost(second, *s.rig, 3));
    EXPECT_TRUE(co_await first.send(Command::set_location({11, 11})));
    EXPECT_EQ(first.state().link.kind(), LinkKind::Ready);
    auto one = s.rig->hub_calls(kSet, 0);
    CO_ASSERT(one.size() == 2u);
    EXPECT_EQ(one[0]["latitude"].get<double>(), 10.0);
    EXPECT_EQ(one[1]["latitude"].get<double>(), 11.0);
    EXPECT_EQ(s.rig->hub_calls(kCapabilities, 0).size(), 1u) << "the first phone was never reconnected";
    auto two = s.rig->hub_calls(kSet, 1);
    CO_ASSERT(!two.empty());
    EXPECT_EQ(two[0]["latitude"].get<double>(), 20.0);
    EXPECT_TRUE(co_await first.send(Command::shutdown()));
    EXPECT_TRUE(co_await second.send(Command::shutdown()));
  });
}

}  // namespace
}  // namespace e2e
