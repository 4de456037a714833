/*
 * Pins down how a route plan is made from a list of points and a travel mode, and the text forms
 * around it. Creation either refuses the points with a typed error or returns a plan carrying the
 * points, the mode's default speed and a seed derived from the points. The remaining tests hold
 * the mode and completion names to an exact round trip and a fix to its exact JSON text.
 */
#include "morvane_core/route/plan.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "route_test_util.hpp"

namespace morvane_core::route {
namespace {

using geo::Coordinate;
using testing::equator_line;

TEST(RoutePlanTest, CreateRefusesTooFewPointsAndZeroLength) {
  const struct {
    const char* name;
    std::vector<Coordinate> points;
    // Empty means the points must be accepted.
    std::optional<PlanError::Kind> error;
  } cases[] = {
      {"no_points", {}, PlanError::Kind::TooFewPoints},
      {"one_point", {{48.0, 2.0}}, PlanError::Kind::TooFewPoints},
      {"two_identical_points", {{48.0, 2.0}, {48.0, 2.0}}, PlanError::Kind::ZeroLength},
      {"half_a_metre", equator_line({0.5}), PlanError::Kind::ZeroLength},
      {"many_points_under_a_metre", equator_line({0.3, 0.3, 0.3}), PlanError::Kind::ZeroLength},
      {"just_over_a_metre_in_pieces", equator_line({0.4, 0.4, 0.21}), std::nullopt},
      {"there_and_back", {{0.0, 10.0}, {0.0, 10.001}, {0.0, 10.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = RoutePlan::create(c.points, TravelMode::cycling);
    if (c.error) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().kind(), *c.error);
    } else {
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->points, c.points);
    }
  }
  EXPECT_EQ(PlanError(PlanError::Kind::TooFewPoints).message(), "a route needs at least two points");
  EXPECT_EQ(PlanError(PlanError::Kind::ZeroLength).message(), "route has zero length");
}

TEST(RoutePlanTest, CreateSetsModeDefaults) {
  const struct {
    TravelMode mode;
    double speed;
  } cases[] = {{TravelMode::walking, 1.4}, {TravelMode::cycling, 4.7}, {TravelMode::driving, 13.4}};
  for (const auto& c : cases) {
    // 50 m is well past the minimum length, so only the mode varies between cases.
    const auto plan = RoutePlan::create(equator_line({50}), c.mode);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->speed_mps, c.speed);
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_TRUE(plan->realism);
    EXPECT_EQ(plan->completion, Completion::stay_at_end);
  }
}

// Expected seeds computed with Python's struct and integers (FNV-1a over the
// little-endian bit patterns of the doubles), independent of this code.
TEST(RoutePlanTest, SeedIsWordwiseFnv1aOfThePoints) {
  const Coordinate paris{48.8584, 2.2945};
  const Coordinate rome{41.9028, 12.4964};
  EXPECT_EQ(RoutePlan::seed_from_points({paris, rome}), 0xc4f9d012ac9f5132ULL);
  // The same points in the opposite order give another seed, so a route and its reverse differ.
  EXPECT_EQ(RoutePlan::seed_from_points({rome, paris}), 0x6f95aa3059ef838eULL);
  // With no points nothing is hashed, which leaves the 64-bit FNV-1a starting value.
  EXPECT_EQ(RoutePlan::seed_from_points({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(RoutePlan::create({paris, rome}, TravelMode::driving)->seed, 0xc4f9d012ac9f5132ULL);
  // -0.0 and 0.0 are different bit patterns, so different drawings.
  EXPECT_NE(RoutePlan::seed_from_points({{0.0, 1.0}, {1.0, 1.0}}),
            RoutePlan::seed_from_points({{-0.0, 1.0}, {1.0, 1.0}}));
}

TEST(RouteNamesTest, RoundTripAndRefusal) {
  for (auto mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    // The parsed result equals a plain mode only if it holds a value, so a refused name fails here
    // too.
    EXPECT_EQ(travel_mode_from_name(to_string(mode)), mode);
  }
  for (auto completion :
       {Completion::stay_at_end, Completion::reset_location, Completion::ping_pong, Completion::loop}) {
    EXPECT_EQ(completion_from_name(to_string(completion)), completion);
  }
  EXPECT_EQ(to_string(TravelMode::cycling), "cycling");
  EXPECT_EQ(to_string(Completion::reset_location), "reset_location");
  // Matching is exact: a capital, a shortened form, an empty string and a trailing space are each
  // refused.
  for (const char* bad : {"Walking", "walk", "", "driving "}) {
    const auto got = travel_mode_from_name(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_NE(got.error().find("`walking`, `cycling`, `driving`"), std::string::npos);
  }
  const auto bad_completion = completion_from_name("pingpong");
  ASSERT_FALSE(bad_completion.has_value());
  EXPECT_NE(bad_completion.error().find("`stay_at_end`, `reset_location`, `ping_pong`, `loop`"), std::string::npos);
}

TEST(FixJsonTest, MembersInOrder) {
  const Fix fix{{48.0, 2.5}, 1.4, 90.0, 0.25, 12.5};
  // The ordered type keeps members as inserted; plain nlohmann::json would sort them by key and
  // break the comparison below.
  const nlohmann::ordered_json j = fix;
  EXPECT_EQ(j.dump(), R"({"coordinate":{"latitude":48.0,"longitude":2.5},"speed_mps":1.4,"bearing_deg":90.0,)"
                      R"("progress":0.25,"distance_travelled_m":12.5})");
}

}  // namespace
}  // namespace morvane_core::route
