// Edge lengths: the decoder sums each edge's segments the cheap way and keeps
// that sum's float only when a proven bound says the exact measure rounds to
// the same float; otherwise it measures the edge the exact way. These tests
// hold every stored length to the exact measure and drive the fallback.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "edge_length.hpp"
#include "morvane_core/roads/graph.hpp"
#include "roadpack_support.hpp"

namespace {

using morvane_core::roads::EdgeId;
using morvane_core::roads::Point;
using morvane_core::roads::RoadGraph;
namespace detail = morvane_core::roads::detail;
namespace rt = roadpack_test;

// The definition: the float of the double sum of the segments' lengths.
double exact_sum(const RoadGraph& g, EdgeId e) {
  const auto pts = g.edge_points(e);
  double sum = 0;
  for (std::size_t i = 1; i < pts.size(); ++i) sum += detail::segment_length_m(pts[i - 1], pts[i], g.scale());
  return sum;
}

detail::EdgeLength::Sum fast_sum(const detail::EdgeLength& fast, const RoadGraph& g, EdgeId e) {
  const auto pts = g.edge_points(e);
  detail::EdgeLength::Sum sum;
  for (std::size_t i = 1; i < pts.size(); ++i) fast.add(sum, pts[i - 1], pts[i]);
  return sum;
}

// Cities at several latitudes (the equator's side, the far north, beside the
// pole, the south) and scales: every stored length is the exact measure's
// float to the bit, and every fast sum lies within its bound of the exact sum.
TEST(EdgeLengths, EveryStoredLengthIsTheExactMeasure) {
  struct Row {
    const char* name;
    const char* args;
  };
  for (const Row r : {Row{"city", "--edges 3000 --seed 5"}, Row{"equator", "--edges 2000 --seed 2 --lat 0.01 --lon 30"},
                      Row{"arctic", "--edges 3000 --seed 3 --lat 78.2 --lon 15.6 --scale 1000000"},
                      Row{"near the pole", "--edges 3000 --seed 4 --spacing 60 --lat 89.2 --lon -40"},
                      Row{"south, coarse", "--edges 3000 --seed 8 --lat -54.8 --lon -68.3 --scale 100000"},
                      Row{"long blocks", "--edges 2000 --seed 10 --spacing 1500 --lat 70.5 --lon 25.1"}}) {
    SCOPED_TRACE(r.name);
    const auto path = rt::scratch("lengths") / "pack.mgraph";
    rt::python("gen_network.py", std::string(r.args) + " " + rt::quote(path));
    auto g = RoadGraph::open(path);
    ASSERT_TRUE(g) << g.error().message();
    const auto units = [&](double deg) { return static_cast<std::int32_t>(std::lround(deg * g->scale())); };
    const detail::EdgeLength fast(g->scale(), units(g->header().min_latitude), units(g->header().max_latitude));
    std::uint32_t wrong = 0;
    std::uint32_t outside = 0;
    for (std::uint32_t e = 0; e < g->edge_count(); ++e) {
      const EdgeId id{e};
      const double exact = exact_sum(*g, id);
      wrong += std::bit_cast<std::uint32_t>(g->edge_length(id)) != std::bit_cast<std::uint32_t>(static_cast<float>(exact));
      const auto sum = fast_sum(fast, *g, id);
      outside += !(std::abs(sum.length - exact) <= fast.bound(sum));
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(outside, 0u);
  }
}

// A segment whose exact length, 3,990.98937988248 m, lies 3.3e-10 m from the
// midpoint between two floats (3,990.98926 and 3,990.98950), closer than the
// bound (5.2e-10 m): the fast sum cannot name the float, so the edge is
// measured the exact way, its deltas read again. It is the second edge and
// starts with a point twice (a segment of length 0), so the reading again
// starts mid-section and walks more than one segment. Before it an edge the
// fast sum settles; after it a segment of 127 km whose fast and exact sums
// lie on either side of a midpoint (found by a search over 331 million
// segments), so only the exact measure gives its float.
TEST(EdgeLengths, AnUndecidedSumTakesTheExactMeasure) {
  const Point a{160'000'000, 480'000'000};
  const Point b{160'116'782, 480'350'314};
  const Point c{160'000'100, 480'000'200};
  const double scale = 10'000'000;
  const detail::EdgeLength fast(scale, a.lat, 491'418'562);
  detail::EdgeLength::Sum undecided;
  fast.add(undecided, a, a);
  fast.add(undecided, a, b);
  ASSERT_FALSE(fast.settle(undecided));
  const double exact = detail::segment_length_m(a, b, scale);
  const double ulp = std::nextafter(static_cast<float>(exact), 1e9f) - static_cast<float>(exact);
  const double midpoint = static_cast<double>(static_cast<float>(exact)) + ulp / 2;
  EXPECT_LT(std::abs(exact - midpoint), fast.bound(undecided));
  detail::EdgeLength::Sum settled;
  fast.add(settled, a, c);
  ASSERT_TRUE(fast.settle(settled));
  EXPECT_EQ(*fast.settle(settled), static_cast<float>(detail::segment_length_m(a, c, scale)));

  const Point d{160'035'892, 491'418'562};
  detail::EdgeLength::Sum apart;
  fast.add(apart, a, d);
  const double apart_exact = detail::segment_length_m(a, d, scale);
  EXPECT_FALSE(fast.settle(apart));
  EXPECT_NE(static_cast<float>(apart.length), static_cast<float>(apart_exact));
  EXPECT_LE(std::abs(apart.length - apart_exact), fast.bound(apart));

  nlohmann::json edges = nlohmann::json::array();
  edges.push_back({{"points", {{a.lon, a.lat}, {c.lon, c.lat}}}, {"class", "residential"}});
  edges.push_back({{"points", {{a.lon, a.lat}, {a.lon, a.lat}, {b.lon, b.lat}}}, {"class", "residential"}});
  edges.push_back({{"points", {{a.lon, a.lat}, {d.lon, d.lat}}}, {"class", "residential"}});
  const nlohmann::json plan = {{"scale", 10'000'000}, {"classes", {"residential"}}, {"edges", edges},
                               {"name", "lengths"},   {"source", "src"},            {"attribution", "attr"},
                               {"units", true}};
  auto g = RoadGraph::open(rt::write_pack(plan));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->edge_length(EdgeId{0}), *fast.settle(settled));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g->edge_length(EdgeId{1})),
            std::bit_cast<std::uint32_t>(static_cast<float>(exact)));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(g->edge_length(EdgeId{2})),
            std::bit_cast<std::uint32_t>(static_cast<float>(apart_exact)));
}

}  // namespace
