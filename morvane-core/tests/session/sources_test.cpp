// The session's location sources and the JSON form of its published state.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvex/core/errors.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/session/state.hpp"

namespace morvane_core::session {
namespace {

using geo::Coordinate;
using nlohmann::ordered_json;
using route::Completion;
using route::RoutePlan;
using route::TravelMode;

// Exercises the two slots of a session's sources, the active one (a fixed point or a route) and
// the suspended one (a parked route), then pins the exact JSON of the published state. Test routes
// come from this helper, which makes a walking plan with realism off, and most are started and
// advanced by `playing`, so no clock or device is involved. The slot tests then move sources with
// `set_point`, `park_route`, `start_route` and `resume`, and read the result through `live_state`
// and `suspended_state`. The JSON tests build their states by hand and compare whole strings.
RoutePlan plan(std::vector<Coordinate> points, Completion completion = Completion::stay_at_end) {
  auto p = RoutePlan::create(std::move(points), TravelMode::walking);
  EXPECT_TRUE(p.has_value());
  p->realism = false;
  p->completion = completion;
  return *p;
}

// Three points on one meridian, 0.001 degrees of latitude apart, so each leg is about 111 m long.
const Coordinate kA{52.0, 13.0};
const Coordinate kB{52.001, 13.0};
const Coordinate kC{52.002, 13.0};
const Coordinate kPoint{48.85, 2.35};

// Plays a route for `secs` of playback so it has a position of its own.
Sources playing(std::vector<Coordinate> points, double secs) {
  Sources s;
  EXPECT_TRUE(s.start_route(plan(std::move(points))).has_value());
  auto fix = s.active_route()->player->advance(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs)));
  // The player is advanced directly here, so the helper stores the fix in `last` itself.
  s.active_route()->last = *fix;
  return s;
}

TEST(Sources, SlotOperations) {
  {
    SCOPED_TRACE("set_point while a route plays parks it with its last fix and progress");
    Sources s = playing({kA, kB}, 30);
    const auto before = s.live_state();
    // Fatal on failure, because `before.route` is dereferenced further down.
    ASSERT_EQ(before.source, LiveState::Source::Route);
    s.set_point(kPoint);
    EXPECT_EQ(s.live_state().source, LiveState::Source::Quick);
    EXPECT_EQ(s.live_state().coordinate, kPoint);
    auto parked = s.suspended_state();
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->fix.coordinate, before.route->fix.coordinate);
    // Without this check the equality below would also hold if both progress values were zero.
    EXPECT_GT(parked->fix.progress, 0.0);
    EXPECT_EQ(parked->fix.progress, before.route->fix.progress);
  }
  {
    SCOPED_TRACE("start_route drops a parked route; a new point keeps the parked one");
    Sources s = playing({kA, kB}, 10);
    s.park_route();
    EXPECT_TRUE(s.start_route(plan({kB, kC})).has_value());
    EXPECT_FALSE(s.suspended_state());
    s.set_point(kPoint);  // parks B-C
    s.set_point(kA);      // a point replaces a point; B-C stays parked
    EXPECT_EQ(s.active_position(), kA);
    ASSERT_TRUE(s.suspended_state());
    // B-C was started but never advanced, so its last fix is still its first point.
    EXPECT_EQ(s.suspended_state()->fix.coordinate, kB);
    EXPECT_EQ(s.resume(), kB);
    EXPECT_EQ(s.live_state().source, LiveState::Source::Route);
  }
  {
    SCOPED_TRACE("park_route leaves a fixed point live");
    Sources s;
    s.set_point(kPoint);
    s.park_route();
    EXPECT_EQ(s.live_state().source, LiveState::Source::Quick);
    EXPECT_FALSE(s.suspended_state());
  }
  {
    SCOPED_TRACE("resume with nothing suspended keeps the active source");
    Sources s;
    s.set_point(kPoint);
    EXPECT_FALSE(s.resume());
    EXPECT_EQ(s.active_position(), kPoint);
  }
  {
    SCOPED_TRACE("a plan without a first fix leaves both slots unchanged");
    Sources s = playing({kA, kB}, 5);
    s.park_route();
    // Fills both slots, a point active and A-B parked, so that a change to either by the failed
    // start would show.
    s.set_point(kPoint);
    RoutePlan broken = plan({kA, kB});
    // Shortened after `plan` has built it, so it is `start_route` that meets the one-point route.
    broken.points.resize(1);  // a player of one point is finished from the start
    EXPECT_FALSE(s.start_route(std::move(broken)));
    EXPECT_EQ(s.active_position(), kPoint);
    EXPECT_TRUE(s.suspended_state());
  }
  {
    SCOPED_TRACE("resume returns the parked route's last position and makes it active");
    Sources s = playing({kA, kB}, 20);
    const auto where = s.active_position();
    s.park_route();
    // Unlike `set_point`, parking puts nothing in the route's place, so no source is active until
    // `resume`.
    EXPECT_FALSE(s.has_active());
    EXPECT_EQ(s.resume(), where);
    EXPECT_TRUE(s.route_playing());
    EXPECT_FALSE(s.suspended_state());
  }
}

TEST(Sources, RouteStateComesFromThePlayer) {
  Sources s = playing({kA, kB, kC}, 1.5);
  auto live = s.live_state();
  ASSERT_TRUE(live.route);
  // 1.5 s is exactly 1,500,000,000 ns, so the cast in `playing` loses nothing.
  EXPECT_DOUBLE_EQ(live.route->elapsed_secs, 1.5);
  EXPECT_DOUBLE_EQ(live.route->length_m, geo::haversine_m(kA, kB) + geo::haversine_m(kB, kC));
  EXPECT_EQ(live.route->mode, TravelMode::walking);
  EXPECT_EQ(live.route->completion, Completion::stay_at_end);
  EXPECT_GT(live.route->remaining_secs, 0.0);
  EXPECT_FALSE(live.route->finished);
  // A finished route stays the active source, flagged finished.
  auto* r = s.active_route();
  // Runs until `advance` yields no fix. The fixes are dropped and `last` is not updated, so the
  // finished flag and remaining time checked below cannot come from it.
  while (r->player->advance(std::chrono::seconds(60))) {
  }
  EXPECT_TRUE(s.live_state().route->finished);
  EXPECT_FALSE(s.route_playing());
  EXPECT_EQ(s.live_state().route->remaining_secs, 0.0);
}

TEST(StateJson, EveryLinkAndSourceForm) {
  const auto report =
      error::ErrorReport::from(error::MorvaneError::device(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout)));
  // The report's own JSON is spliced into the expected texts, so the cases pin the link's members
  // around it and not the report's wording.
  const std::string r = report.to_json_string();
  struct Case {
    const char* name;
    Link link;
    std::string json;
  } cases[] = {
      {"connecting", Link::connecting(Stage::Dvt), R"({"link":"connecting","stage":"dvt"})"},
      {"ready", Link::ready(), R"({"link":"ready"})"},
      {"retrying", Link::retrying(1, 3, report), R"({"link":"retrying","attempt":1,"of":3,"reason":)" + r + "}"},
      {"fault", Link::fault(report), R"({"link":"fault","reason":)" + r + "}"},
      {"blocked", Link::blocked(report), R"({"link":"blocked","reason":)" + r + "}"},
      {"closed", Link::closed(), R"({"link":"closed"})"},
  };
  for (const auto& c : cases) {
    // `ordered_json` keeps insertion order, so the order of members is part of what is compared.
    EXPECT_EQ(ordered_json(c.link).dump(), c.json) << c.name;
  }
  // The table above covers only the `Dvt` stage, so the other labels are checked directly.
  EXPECT_EQ(label(Stage::DeveloperMode), "developer_mode");
  EXPECT_EQ(label(Stage::DiskImage), "disk_image");
  EXPECT_EQ(label(Stage::Location), "location");

  // A default state starts connecting at the first label checked above, and an empty suspended
  // slot is written as null, not left out.
  EXPECT_EQ(to_json_string(SessionState{}),
            R"({"link":{"link":"connecting","stage":"developer_mode"},"live":{"source":"idle"},"suspended":null})");
  SessionState quick;
  quick.live = LiveState::quick({1.5, -2.25});
  EXPECT_EQ(ordered_json(quick.live).dump(), R"({"source":"quick","coordinate":{"latitude":1.5,"longitude":-2.25}})");

  // Every number differs from the others, so two swapped members would change the text.
  RouteState route{
      .fix = {.coordinate = {1, 2}, .speed_mps = 1.5, .bearing_deg = 90, .progress = 0.5, .distance_travelled_m = 10},
      .elapsed_secs = 2.5,
      .mode = TravelMode::cycling,
      .completion = Completion::ping_pong,
      .length_m = 20,
      .remaining_secs = 7,
      .finished = false};
  // Shared by both slots. Whole doubles are dumped with a decimal part, so 90 becomes 90.0.
  const std::string members =
      R"("fix":{"coordinate":{"latitude":1.0,"longitude":2.0},"speed_mps":1.5,"bearing_deg":90.0,"progress":0.5,)"
      R"("distance_travelled_m":10.0},"elapsed_secs":2.5,"mode":"cycling","completion":"ping_pong","length_m":20.0,)"
      R"("remaining_secs":7.0,"finished":false)";
  SessionState both;
  both.link = Link::ready();
  both.live = LiveState::playing(route);
  both.suspended = route;
  // The live route carries a `source` member ahead of the shared ones; the suspended route has
  // only the shared ones.
  EXPECT_EQ(to_json_string(both),
            R"({"link":{"link":"ready"},"live":{"source":"route",)" + members + R"(},"suspended":{)" + members + "}}");
}

}  // namespace
}  // namespace morvane_core::session
