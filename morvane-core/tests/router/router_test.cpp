// The A* router: legs over hand-made packs, and its costs against a plain
// Dijkstra written here from the edge list, over generated city networks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <queue>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "morvane_core/router/router.hpp"
#include "roadpack_support.hpp"
#include "router_support.hpp"

namespace {

using morvane_core::geo::Coordinate;
using morvane_core::geo::haversine_m;
using morvane_core::roads::Direction;
using morvane_core::roads::EdgeId;
using morvane_core::roads::NodeId;
using morvane_core::roads::RoadClass;
using morvane_core::roads::RoadGraph;
using morvane_core::router::allowed;
using morvane_core::router::Endpoint;
using morvane_core::router::factor;
using morvane_core::router::kTravelModes;
using morvane_core::router::RoutedPath;
using morvane_core::router::Router;
using morvane_core::router::SearchContext;
using morvane_core::router::Snap;
using morvane_core::route::TravelMode;
namespace rt = roadpack_test;
using router_test::edge;
using router_test::make_router;

std::unique_ptr<Router> router_for(nlohmann::json edges) {
  return make_router(rt::write_pack(
      {{"classes", {"residential", "footway", "steps", "motorway", "cycleway", "primary"}}, {"edges", edges}}));
}

// A block of four streets 0.002° (about 150–220 m) a side, south-west corner
// at (10, 45); its south side is a one-way street eastwards with a point in
// its middle.
nlohmann::json block(const char* south_class = "residential", int south_dir = 1) {
  return {
      edge({{10.0, 45.0}, {10.001, 45.0}, {10.002, 45.0}}, south_class, south_dir),
      edge({{10.002, 45.0}, {10.002, 45.002}}),
      edge({{10.002, 45.002}, {10.0, 45.002}}),
      edge({{10.0, 45.002}, {10.0, 45.0}}),
  };
}

const char* mode_name(TravelMode m) {
  switch (m) {
    case TravelMode::walking: return "walking";
    case TravelMode::cycling: return "cycling";
    case TravelMode::driving: return "driving";
  }
  return "?";
}

TEST(Leg, SameEdgeTakesTheShortcutInTravelOrder) {
  const auto r = router_for(block("residential", 0));
  SearchContext ctx;
  std::vector<Coordinate> out;
  // Westwards along the two-way south side, past its middle point.
  ASSERT_TRUE(r->leg(ctx, {45.0, 10.0018}, {45.0, 10.0003}, TravelMode::driving, out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0].longitude, 10.0018, 1e-9);
  EXPECT_EQ(out[1], (Coordinate{45.0, 10.001}));
  EXPECT_NEAR(out[2].longitude, 10.0003, 1e-9);
  EXPECT_TRUE(ctx.steps().empty());
  // Both on one segment: just the two snapped points.
  ASSERT_TRUE(r->leg(ctx, {45.0, 10.0012}, {45.0, 10.0015}, TravelMode::driving, out));
  EXPECT_EQ(out.size(), 2u);
}

TEST(Leg, OneWayBackwardsDrivesAroundTheBlockButWalksStraight) {
  const auto r = router_for(block("residential", 1));
  SearchContext ctx;
  std::vector<Coordinate> out;
  const Coordinate from{45.0, 10.0018};
  const Coordinate to{45.0, 10.0003};
  ASSERT_TRUE(r->leg(ctx, from, to, TravelMode::walking, out));
  EXPECT_EQ(out.size(), 3u);  // the shortcut against the one-way direction
  for (TravelMode m : {TravelMode::driving, TravelMode::cycling}) {
    SCOPED_TRACE(mode_name(m));
    ASSERT_TRUE(r->leg(ctx, from, to, m, out));
    // East to the corner, north, west, south, then east to the end point.
    std::vector<Coordinate> want = {{45.0, 10.0018}, {45.0, 10.002}, {45.002, 10.002}, {45.002, 10.0},
                                    {45.0, 10.0},    {45.0, 10.0003}};
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(out[i].latitude, want[i].latitude, 1e-9) << i;
      EXPECT_NEAR(out[i].longitude, want[i].longitude, 1e-9) << i;
    }
    EXPECT_EQ(ctx.steps().size(), 3u);
  }
  // Forwards along the one-way street is the shortcut for every mode.
  for (TravelMode m : kTravelModes) {
    ASSERT_TRUE(r->leg(ctx, to, from, m, out));
    EXPECT_EQ(out.size(), 3u) << mode_name(m);
  }
}

TEST(Leg, ClassesAModeMayNotUseAreAvoided) {
  // A direct link across the block's diagonal; with it, the trip from the
  // south-west corner to the north-east corner is much shorter.
  for (auto [cls, avoiding] : {std::pair{"footway", TravelMode::driving}, std::pair{"steps", TravelMode::cycling}}) {
    SCOPED_TRACE(cls);
    auto edges = block("residential", 0);
    edges.push_back(edge({{10.0, 45.0}, {10.002, 45.002}}, cls));
    const auto r = router_for(edges);
    SearchContext ctx;
    std::vector<Coordinate> out;
    ASSERT_TRUE(r->leg(ctx, {45.0, 10.0001}, {45.0019, 10.002}, avoiding, out));
    for (const auto& s : ctx.steps()) EXPECT_NE(r->graph().edge(s.edge).road_class, r->graph().edge(EdgeId{4}).road_class);
    EXPECT_GE(out.size(), 3u);
    // Walking takes the diagonal.
    ASSERT_TRUE(r->leg(ctx, {45.0, 10.0001}, {45.0019, 10.002}, TravelMode::walking, out));
    ASSERT_EQ(ctx.steps().size(), 1u);
    EXPECT_EQ(ctx.steps()[0].edge, EdgeId{4});
  }
}

// Two ways between the same two nodes: a straight street and a detour about
// 1.21 times as long. Which one a mode takes depends only on its preference
// for the two classes (a factor divides the length), so each row's figures
// are worked out from the preference table by hand, not from the router's.
TEST(Leg, EachModeWeighsClassesByItsOwnPreferences) {
  struct Row {
    const char* straight;
    const char* detour;
    TravelMode mode;
    bool takes_detour;
  };
  for (const Row row : {
           // 381 m ÷ 1.6 = 238 against 314 m ÷ 0.85 = 370.
           Row{"residential", "motorway", TravelMode::driving, true},
           // Walking may not use the motorway at all.
           Row{"residential", "motorway", TravelMode::walking, false},
           // 381 ÷ 1.3 = 293 against 314 ÷ 1.0.
           Row{"residential", "cycleway", TravelMode::cycling, true},
           // 381 ÷ 0.9 = 424 against 314 ÷ 0.95 = 331.
           Row{"residential", "cycleway", TravelMode::walking, false},
           // 381 ÷ 1.0 against 314 ÷ 0.65 = 484.
           Row{"primary", "residential", TravelMode::cycling, true},
           // 381 ÷ 0.85 = 448 against 314 ÷ 1.3 = 242.
           Row{"primary", "residential", TravelMode::driving, false},
           // 381 ÷ 1.0 against 314 ÷ 0.6 = 524.
           Row{"primary", "footway", TravelMode::walking, true},
       }) {
    SCOPED_TRACE(std::string(row.straight) + " / " + row.detour + " / " + mode_name(row.mode));
    const auto r = router_for({
        edge({{9.999, 45.0}, {10.0, 45.0}}),
        edge({{10.004, 45.0}, {10.005, 45.0}}),
        edge({{10.0, 45.0}, {10.004, 45.0}}, row.straight),
        edge({{10.0, 45.0}, {10.0, 45.0003}, {10.004, 45.0003}, {10.004, 45.0}}, row.detour),
    });
    SearchContext ctx;
    std::vector<Coordinate> out;
    ASSERT_TRUE(r->leg(ctx, {45.0, 9.9995}, {45.0, 10.0045}, row.mode, out));
    ASSERT_EQ(ctx.steps().size(), 1u);
    EXPECT_EQ(ctx.steps()[0].edge, EdgeId{row.takes_detour ? 3u : 2u});
    EXPECT_EQ(std::find(out.begin(), out.end(), Coordinate{45.0003, 10.0}) != out.end(), row.takes_detour);
  }
}

TEST(Leg, Failures) {
  auto edges = block("residential", 0);
  // A second block 5 km east: no road joins them.
  for (auto& e : block("residential", 0)) {
    for (auto& p : e["points"]) p[0] = p[0].get<double>() + 0.07;
    edges.push_back(e);
  }
  edges.push_back(edge({{10.2, 45.0}, {10.21, 45.0}}, "motorway"));
  const auto r = router_for(edges);
  SearchContext ctx;
  std::vector<Coordinate> out;
  for (TravelMode m : kTravelModes) {
    SCOPED_TRACE(mode_name(m));
    auto none = r->leg(ctx, {45.0, 10.001}, {45.0, 10.071}, m, out);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), morvane_core::router::LegReason::NoPath);
    auto far = r->leg(ctx, {45.0, 10.001}, {45.008, 10.001}, m, out);  // 670 m north of the block
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), morvane_core::router::LegReason::NoRoad);
  }
  // Only a motorway near the end: walking does not snap there.
  auto walk = r->leg({45.0, 10.001}, {45.0, 10.205}, TravelMode::walking);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error(), morvane_core::router::LegReason::NoRoad);
}

// A street ending in a turning loop L → P1 → P2 → P3 → L. An end point just
// before L on the loop's last segment is reached straight from L, not the
// long way round, and a one-way loop is driven only its own way.
TEST(Leg, TurningLoopsAreTravelledTheWayTheyWereCosted) {
  const std::vector<std::array<double, 2>> loop = {
      {10.002, 45.0}, {10.003, 45.0}, {10.003, 45.001}, {10.002, 45.001}, {10.002, 45.0}};
  const Coordinate near_end{45.0001, 10.00195};  // beside P3 → L, close to L
  const Coordinate p1{45.0, 10.003};
  for (int dir : {0, 1, 2}) {
    SCOPED_TRACE(dir);
    const auto r = router_for({edge({{10.0, 45.0}, {10.002, 45.0}}), edge(loop, "residential", dir)});
    SearchContext ctx;
    std::vector<Coordinate> out;
    ASSERT_TRUE(r->leg(ctx, {45.0, 10.0005}, near_end, TravelMode::driving, out));
    const bool via_p1 = std::find(out.begin(), out.end(), p1) != out.end();
    // Two-way or backward-only: straight in from L; forward-only: round the loop.
    EXPECT_EQ(via_p1, dir == 1);
    EXPECT_EQ(out.size(), dir == 1 ? 6u : 3u);  // a, L, (P1, P2, P3,) b
    // And leaving from the same point.
    ASSERT_TRUE(r->leg(ctx, near_end, {45.0, 10.0005}, TravelMode::driving, out));
    EXPECT_EQ(std::find(out.begin(), out.end(), p1) != out.end(), dir == 2);
  }
}

// A diamond S → {W, E} → T symmetric about the meridian through S and T:
// both ways cost exactly the same and their nodes have the same estimate, so
// the larger node index is expanded first and its way is kept.
TEST(Search, EqualEstimatesExpandTheLargerNodeFirst) {
  for (bool west_first : {true, false}) {
    SCOPED_TRACE(west_first ? "west listed first" : "east listed first");
    const double s = 45.0, t = 45.002, x = 10.0, d = 0.001;
    auto w1 = edge({{x, s}, {x - d, s + 0.001}});
    auto e1 = edge({{x, s}, {x + d, s + 0.001}});
    auto w2 = edge({{x - d, s + 0.001}, {x, t}});
    auto e2 = edge({{x + d, s + 0.001}, {x, t}});
    const auto r = router_for(west_first ? nlohmann::json{w1, e1, w2, e2} : nlohmann::json{e1, w1, e2, w2});
    // Node indices: S 0, first middle 1, second middle 2, T 3.
    SearchContext ctx;
    const Endpoint start[] = {{NodeId{0}, 0.0}};
    const Endpoint goal[] = {{NodeId{3}, 0.0}};
    ASSERT_TRUE(r->search(ctx, start, goal, r->graph().node_coordinate(NodeId{3}), TravelMode::driving));
    ASSERT_EQ(ctx.steps().size(), 2u);
    EXPECT_EQ(ctx.steps()[0].node, NodeId{2});
  }
}

TEST(RoutedPathAppend, JointsAreStoredOnce) {
  const Coordinate a{45.0, 10.0}, b{45.001, 10.0}, c{45.001, 10.001};
  RoutedPath p;
  p.append(std::vector<Coordinate>{}, morvane_core::router::LegReason::Routed);
  EXPECT_TRUE(p.legs.empty());
  p.append(std::vector<Coordinate>{a, b}, morvane_core::router::LegReason::Routed);
  p.append(std::vector<Coordinate>{b, c}, morvane_core::router::LegReason::NoPath);
  ASSERT_EQ(p.points, (std::vector<Coordinate>{a, b, c}));
  ASSERT_EQ(p.legs.size(), 2u);
  EXPECT_EQ(p.legs[0].first, 0u);
  EXPECT_EQ(p.legs[0].last, 1u);
  EXPECT_NEAR(p.legs[0].length_m, haversine_m(a, b), 1e-9);
  EXPECT_EQ(p.legs[1].first, 1u);
  EXPECT_EQ(p.legs[1].last, 2u);
  EXPECT_EQ(p.legs[1].reason, morvane_core::router::LegReason::NoPath);
  p.append(std::vector<Coordinate>{c, c, c}, morvane_core::router::LegReason::NoRoad);
  ASSERT_EQ(p.legs.size(), 3u);
  EXPECT_EQ(p.legs[2].first, 2u);
  EXPECT_EQ(p.legs[2].last, 2u);
  EXPECT_EQ(p.legs[2].length_m, 0.0);
  EXPECT_EQ(p.points.size(), 3u);
}

// ---- against a plain Dijkstra ------------------------------------------------

struct Reference {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> out;  // node → (node, cost)

  Reference(const RoadGraph& g, TravelMode mode) : out(g.node_count()) {
    for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
      const auto edge = g.edge(EdgeId{e});
      if (!allowed(mode, edge.road_class) || edge.from == edge.to) continue;
      const double w = static_cast<double>(edge.length_m) / factor(mode, edge.road_class);
      const bool walking = mode == TravelMode::walking;
      if (walking || edge.direction != Direction::backward) out[edge.from.value].emplace_back(edge.to.value, w);
      if (walking || edge.direction != Direction::forward) out[edge.to.value].emplace_back(edge.from.value, w);
    }
  }

  std::optional<double> cost(const RoadGraph& g, const Snap& a, const Snap& b, TravelMode mode) const {
    const bool walking = mode == TravelMode::walking;
    std::vector<double> dist(out.size(), std::numeric_limits<double>::infinity());
    using Item = std::pair<double, std::uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
    const auto ea = g.edge(a.edge);
    const double fa = factor(mode, ea.road_class);
    if (walking || ea.direction != Direction::forward) dist[a.from.value] = std::min(dist[a.from.value], a.along_m / fa);
    if (walking || ea.direction != Direction::backward) dist[a.to.value] = std::min(dist[a.to.value], a.remaining_m / fa);
    for (auto v : {a.from.value, a.to.value}) q.emplace(dist[v], v);
    while (!q.empty()) {
      auto [d, v] = q.top();
      q.pop();
      if (d > dist[v]) continue;
      for (auto [w, c] : out[v]) {
        if (d + c < dist[w]) {
          dist[w] = d + c;
          q.emplace(dist[w], w);
        }
      }
    }
    const auto eb = g.edge(b.edge);
    const double fb = factor(mode, eb.road_class);
    double best = std::numeric_limits<double>::infinity();
    if (walking || eb.direction != Direction::backward) best = std::min(best, dist[b.from.value] + b.along_m / fb);
    if (walking || eb.direction != Direction::forward) best = std::min(best, dist[b.to.value] + b.remaining_m / fb);
    if (std::isinf(best)) return std::nullopt;
    return best;
  }
};

// The cost of the path the router reports, rebuilt from its steps; also
// checks that every step is an edge the mode may travel that way.
double path_cost(const RoadGraph& g, const SearchContext& ctx, const Snap& a, const Snap& b, TravelMode mode) {
  const bool walking = mode == TravelMode::walking;
  const auto ea = g.edge(a.edge);
  double start = ctx.start_node() == a.to ? a.remaining_m : a.along_m;
  if (ea.from == ea.to) {  // a loop: either way round, whichever is usable and cheaper
    start = std::numeric_limits<double>::infinity();
    if (walking || ea.direction != Direction::forward) start = a.along_m;
    if (walking || ea.direction != Direction::backward) start = std::min(start, a.remaining_m);
  }
  double cost = start / factor(mode, ea.road_class);
  NodeId at = ctx.start_node();
  for (const auto& s : ctx.steps()) {
    const auto e = g.edge(s.edge);
    EXPECT_TRUE(allowed(mode, e.road_class));
    const bool forwards = at == e.from && s.node == e.to;
    const bool backwards = at == e.to && s.node == e.from;
    EXPECT_TRUE(forwards || backwards);
    if (!walking) EXPECT_TRUE(forwards ? e.direction != Direction::backward : e.direction != Direction::forward);
    cost += static_cast<double>(e.length_m) / factor(mode, e.road_class);
    at = s.node;
  }
  const auto eb = g.edge(b.edge);
  double goal = at == b.from ? b.along_m : b.remaining_m;
  if (eb.from == eb.to) {
    goal = std::numeric_limits<double>::infinity();
    if (walking || eb.direction != Direction::backward) goal = b.along_m;
    if (walking || eb.direction != Direction::forward) goal = std::min(goal, b.remaining_m);
  }
  return cost + goal / factor(mode, eb.road_class);
}

TEST(Search, SameCostsAsDijkstraOnGeneratedCities) {
  const auto dir = rt::scratch("batch");
  rt::python("gen_network.py", "--batch 200 --seed 42 --min-edges 12 --max-edges 400 " + rt::quote(dir));
  std::mt19937_64 rnd(99);
  SearchContext ctx(64);  // a small cap: trimming must not change results
  std::size_t compared = 0, unreachable = 0;
  for (int k = 0; k < 200; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "graph_%03d.mgraph", k);
    SCOPED_TRACE(name);
    const auto r = make_router(dir / name);
    const auto& h = r->graph().header();
    std::uniform_real_distribution<double> lat(h.min_latitude, h.max_latitude), lon(h.min_longitude, h.max_longitude);
    for (TravelMode mode : kTravelModes) {
      SCOPED_TRACE(mode_name(mode));
      const Reference ref(r->graph(), mode);
      for (int q = 0; q < 6; ++q) {
        const auto a = r->snap({lat(rnd), lon(rnd)}, mode);
        const auto b = r->snap({lat(rnd), lon(rnd)}, mode);
        if (!a || !b) continue;
        const auto want = ref.cost(r->graph(), *a, *b, mode);
        const auto got = r->search(ctx, *a, *b, mode);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) {
          ++unreachable;
          continue;
        }
        ++compared;
        // Edge lengths are flat-earth and the estimate great-circle, so the
        // estimate may exceed a true remainder by parts per billion.
        EXPECT_NEAR(*got, *want, 1e-7 * *want + 1e-6);
        EXPECT_NEAR(path_cost(r->graph(), ctx, *a, *b, mode), *got, 1e-7 * *got + 1e-6);
        std::vector<Coordinate> out;
        auto leg = r->leg(ctx, a->coordinate, b->coordinate, mode, out);
        ASSERT_TRUE(leg);
        ASSERT_GE(out.size(), 1u);
      }
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(unreachable, 0u);  // the islands
}

TEST(Search, ConcurrentWalkersShareOneUndirectedBuild) {
  const auto r = make_router(rt::city(1500, 3));
  const auto& h = r->graph().header();
  const Coordinate from{h.min_latitude + 0.001, h.min_longitude + 0.001};
  const Coordinate to{h.max_latitude - 0.001, h.max_longitude - 0.001};
  std::vector<std::expected<std::vector<Coordinate>, morvane_core::router::LegReason>> results(8);
  std::vector<std::thread> threads;
  for (auto& slot : results) threads.emplace_back([&] { slot = r->leg(from, to, TravelMode::walking); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0]);
  for (const auto& res : results) EXPECT_EQ(res, results[0]);
}

}  // namespace
