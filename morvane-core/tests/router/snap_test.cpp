// Nearest-road snapping over small hand-made packs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "morvane_core/router/router.hpp"
#include "roadpack_support.hpp"
#include "router_support.hpp"

namespace {

using morvane_core::geo::Coordinate;
using morvane_core::roads::EdgeId;
using morvane_core::router::Router;
using morvane_core::route::TravelMode;
namespace rt = roadpack_test;
using router_test::edge;

const nlohmann::json kAllClasses = {"motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link",
                                    "secondary", "secondary_link", "tertiary", "tertiary_link", "unclassified",
                                    "residential", "service", "living_street", "pedestrian", "footway", "path",
                                    "cycleway", "steps", "track", "bridleway", "corridor", "proposed"};

std::unique_ptr<Router> router_for(nlohmann::json plan) {
  if (!plan.contains("classes")) plan["classes"] = kAllClasses;
  return router_test::make_router(rt::write_pack(plan));
}

TEST(Snap, OnTheRoadIsDistanceZero) {
  // On the middle point of the edge: the same double as the stored point.
  const auto r = router_for({{"edges", {edge({{10.0, 45.0}, {10.005, 45.0}, {10.01, 45.0}})}}});
  const auto s = r->snap({45.0, 10.005}, TravelMode::driving);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->distance_m, 0.0);
  EXPECT_EQ(s->edge, EdgeId{0});
  EXPECT_EQ(s->coordinate, (Coordinate{45.0, 10.005}));
}

TEST(Snap, FieldsOfAMidSegmentSnap) {
  // Three points along the equator, 0.001° apart; the query sits 50 m north
  // of the middle of the second segment.
  const auto r = router_for({{"edges", {edge({{0.0, 0.0}, {0.001, 0.0}, {0.002, 0.0}})}}});
  const double north = 50.0 / morvane_core::roads::kMetersPerDegree;
  const auto s = r->snap({north, 0.0015}, TravelMode::walking);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->segment, 1u);
  EXPECT_NEAR(s->fraction, 0.5, 1e-9);
  EXPECT_NEAR(s->distance_m, 50.0, 1e-6);
  const double seg = 0.001 * morvane_core::roads::kMetersPerDegree;  // on the equator
  EXPECT_NEAR(s->along_m, 1.5 * seg, 1e-6);
  EXPECT_NEAR(s->remaining_m, 0.5 * seg, 1e-6);
  EXPECT_EQ(s->from, r->graph().edge_from(EdgeId{0}));
  EXPECT_EQ(s->to, r->graph().edge_to(EdgeId{0}));
}

TEST(Snap, FiveHundredMetresAtMost) {
  const auto r = router_for({{"edges", {edge({{10.0, 45.0}, {10.01, 45.0}})}}});
  const double m = 1 / morvane_core::roads::kMetersPerDegree;
  EXPECT_FALSE(r->snap({45.0 + 600 * m, 10.005}, TravelMode::walking));
  const auto near = r->snap({45.0 + 450 * m, 10.005}, TravelMode::walking);
  ASSERT_TRUE(near);
  EXPECT_NEAR(near->distance_m, 450, 1e-6);
}

TEST(Snap, OutsideTheBoundsClampsToTheBorder) {
  const auto r = router_for({{"edges", {edge({{10.0, 0.0}, {10.01, 0.0}})}}});
  // About 220 m west of the pack's western edge.
  const auto s = r->snap({0.0, 9.998}, TravelMode::cycling);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->distance_m, 0.002 * morvane_core::roads::kMetersPerDegree, 1e-6);
  EXPECT_EQ(s->fraction, 0.0);
  EXPECT_EQ(s->segment, 0u);
}

TEST(Snap, ZeroLengthSegmentSnapsToItsFirstPoint) {
  const auto r = router_for({{"edges", {edge({{5.0, 5.0}, {5.0, 5.0}})}}});
  const auto s = r->snap({5.0001, 5.0001}, TravelMode::walking);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fraction, 0.0);
  EXPECT_EQ(s->coordinate, (Coordinate{5.0, 5.0}));
  EXPECT_EQ(s->along_m, 0.0);
  EXPECT_EQ(s->remaining_m, 0.0);
}

TEST(Snap, OneWayStreetsAreTargetsEitherWay) {
  for (int dir : {1, 2}) {
    const auto r = router_for({{"edges", {edge({{10.0, 45.0}, {10.01, 45.0}}, "residential", dir)}}});
    EXPECT_TRUE(r->snap({45.0001, 10.002}, TravelMode::driving)) << dir;
  }
}

// Every class against every mode: the query sits 20 m from an edge of that
// class only; the others are kilometres away.
TEST(Snap, EachModeUsesItsClassesOnly) {
  nlohmann::json edges = nlohmann::json::array();
  for (int c = 0; c < 23; ++c) {
    const double lon = 10.0 + 0.03 * c;  // about 2.3 km apart
    edges.push_back(edge({{lon, 45.0}, {lon + 0.001, 45.0}}, kAllClasses[c].get<std::string>().c_str()));
  }
  const auto r = router_for({{"edges", edges}});
  const double m = 1 / morvane_core::roads::kMetersPerDegree;
  for (int c = 0; c < 23; ++c) {
    const bool walking = c > 3;
    const bool cycling = c > 3 && c != 18 && c != 21;
    const bool driving = c <= 13;
    const Coordinate q{45.0 + 20 * m, 10.0 + 0.03 * c + 0.0005};
    SCOPED_TRACE(kAllClasses[c].get<std::string>());
    EXPECT_EQ(r->snap(q, TravelMode::walking).has_value(), walking);
    EXPECT_EQ(r->snap(q, TravelMode::cycling).has_value(), cycling);
    EXPECT_EQ(r->snap(q, TravelMode::driving).has_value(), driving);
  }
}

// Two roads exactly as far from the query: the one listed first in the first
// cell searched wins. Coordinates are multiples of 2^-20 degrees so that the
// two distances are bit-for-bit equal.
TEST(Snap, EqualDistancesGoToTheFirstListed) {
  const double u = 1.0 / 1048576;
  struct Row {
    const char* name;
    double a_lat, q_lat, b_lat;  // in units of 2^-20 degrees
    EdgeId winner;
  };
  // Cells are about 943 units tall: row 0 is below 943.
  for (const Row row : {Row{"both in the query's cell: lower index", 1000, 1200, 1400, EdgeId{0}},
                        Row{"only the later edge in the query's cell", 800, 1000, 1200, EdgeId{1}}}) {
    SCOPED_TRACE(row.name);
    const auto r = router_for({{"scale", 1048576},
                               {"units", true},
                               {"edges",
                                {{{"points", {{0, 0}, {20, 0}}}, {"class", "residential"}},
                                 {{"points", {{0, row.a_lat}, {4000, row.a_lat}}}, {"class", "residential"}},
                                 {{"points", {{0, row.b_lat}, {4000, row.b_lat}}}, {"class", "residential"}},
                                 {{"points", {{40000, 0}, {40020, 0}}}, {"class", "residential"}}}}});
    // Edge indices: 0 the origin marker, 1 = a, 2 = b.
    const auto s = r->snap({row.q_lat * u, 2000 * u}, TravelMode::driving);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->edge, EdgeId{row.winner.value + 1});
  }
}

}  // namespace
