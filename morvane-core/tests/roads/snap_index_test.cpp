// The snap grid: its geometry for a pack's extent and the cells it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "roadpack_support.hpp"

namespace {

using morvane_core::roads::EdgeId;
using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;
namespace rt = roadpack_test;

RoadGraph load(nlohmann::json edges, int scale = 10'000'000) {
  auto g = RoadGraph::open(rt::write_pack({{"scale", scale}, {"classes", {"residential"}}, {"edges", edges}}));
  if (!g) throw std::runtime_error(g.error().message());
  return std::move(*g);
}

TEST(SnapGrid, ShapeFollowsTheExtent) {
  struct Row {
    const char* name;
    double lon0, lat0, lon1, lat1;
    std::uint32_t columns, rows;
    double cell_m;
  };
  for (const Row r : {
           // About 100 m cells over one degree square at the equator.
           Row{"one degree", 0, 0, 1, 1, 1112, 1112, 100.0},
           // 30° square: over 4 million cells at 100 m, so coarsened five
           // times to 3,200 m.
           Row{"thirty degrees", 0, 0, 30, 30, 1007, 1043, 3200.0},
           // A single point: one cell.
           Row{"one point", 7, 45, 7, 45, 1, 1, 100.0},
       }) {
    SCOPED_TRACE(r.name);
    const auto g = load({{{"points", {{r.lon0, r.lat0}, {r.lon1, r.lat1}}}}});
    const auto s = SnapIndex::build(g);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->columns(), r.columns);
    EXPECT_EQ(s->rows(), r.rows);
    EXPECT_NEAR(s->cell_size_m(), r.cell_m, r.cell_m * 1e-3);
    EXPECT_EQ(s->offsets().size(), std::size_t{r.columns} * r.rows + 1);
    EXPECT_DOUBLE_EQ(s->origin_longitude(), r.lon0);
    EXPECT_DOUBLE_EQ(s->origin_latitude(), r.lat0);
  }
}

TEST(SnapGrid, NearThePoleTheWidthFactorIsHeldAtOneHundredth) {
  const auto g = load({{{"points", {{10.0, 89.85}, {10.5, 89.95}}}}});
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->cell_width_deg(), 100.0 / (morvane_core::roads::kMetersPerDegree * 0.01));
  EXPECT_EQ(s->columns(), 6u);  // 0.5° ÷ 0.0899°
}

TEST(SnapGrid, EdgesAreListedInEveryCellTheyCrossOnce) {
  // One straight kilometre eastwards along the equator crosses 11 cells of
  // about 100 m (it starts inside the first); then a return leg of the same
  // edge revisits them and must not list them again.
  const auto g = load({
      {{"points", {{0.0, 0.0}, {0.00899, 0.0}}}},
      {{"points", {{0.0, 0.0005}, {0.00899, 0.0005}, {0.0, 0.0005}}}},
      {{"points", {{0.0, 0.0}, {0.0, 0.0009}}}},
  });
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s);
  std::vector<std::uint32_t> cells;
  s->cells_of(g, EdgeId{0}, cells);
  ASSERT_EQ(cells.size(), s->columns());
  for (std::uint32_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i], i);  // first-touch order
  std::vector<std::uint32_t> back;
  s->cells_of(g, EdgeId{1}, back);
  EXPECT_EQ(back, cells);
  // Listing agrees with cells_of, and each cell's edges ascend.
  std::size_t entries = 0;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    s->cells_of(g, EdgeId{e}, cells);
    entries += cells.size();
    for (const auto c : cells) {
      const auto listed = s->edges_in(c);
      EXPECT_NE(std::find(listed.begin(), listed.end(), EdgeId{e}), listed.end());
    }
  }
  EXPECT_EQ(s->ids().size(), entries);
  for (std::uint32_t c = 0; c + 1 < s->offsets().size(); ++c) {
    const auto listed = s->edges_in(c);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  }
}

TEST(SnapGrid, GeneratedCityListsMatchCellsOf) {
  auto g = RoadGraph::open(rt::city(2000, 11));
  ASSERT_TRUE(g);
  const auto s = SnapIndex::build(*g);
  ASSERT_TRUE(s);
  std::vector<std::size_t> count(s->offsets().size() - 1, 0);
  std::vector<std::uint32_t> cells;
  for (std::uint32_t e = 0; e < g->edge_count(); ++e) {
    s->cells_of(*g, EdgeId{e}, cells);
    for (const auto c : cells) ++count[c];
  }
  for (std::size_t c = 0; c < count.size(); ++c) ASSERT_EQ(s->edges_in(static_cast<std::uint32_t>(c)).size(), count[c]);
}

TEST(SnapGrid, FarJumpsAndRevisitsAreListedOnce) {
  // A degree square: some 1.2 million cells, so edges at opposite corners
  // are more cells apart than the list's short form holds. Then an edge that
  // runs back and forth over a few cells (more than an edge's cells are
  // searched among as they come), and one that crosses ten cells and then
  // alternates between two seventy thousand times (compacted while it is
  // walked, keeping the ten).
  nlohmann::json zigzag = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) zigzag.push_back(i % 2 == 0 ? nlohmann::json{0.5, 0.5} : nlohmann::json{0.504, 0.5003});
  nlohmann::json alternating = nlohmann::json::array({{0.24, 0.25}});
  for (int i = 0; i < 70'000; ++i) {
    alternating.push_back(i % 2 == 0 ? nlohmann::json{0.2497, 0.25} : nlohmann::json{0.2502, 0.25});
  }
  const auto g = load({
      {{"points", {{0.0, 0.0}, {0.0002, 0.0001}}}},
      {{"points", {{0.9998, 0.9998}, {1.0, 1.0}}}},
      {{"points", {{0.0001, 0.0003}, {0.0002, 0.0001}}}},
      {{"points", zigzag}},
      {{"points", alternating}},
      {{"points", {{1.0, 0.0}, {0.0, 1.0}}}},
      {{"points", {{0.9999, 0.0001}, {0.9998, 0.0}}}},
  });
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_GT(std::uint64_t{s->columns()} * s->rows(), 1'000'000u);
  std::vector<std::size_t> count(s->offsets().size() - 1, 0);
  std::vector<std::uint32_t> cells;
  std::size_t entries = 0;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    SCOPED_TRACE(e);
    s->cells_of(g, EdgeId{e}, cells);
    entries += cells.size();
    for (const auto c : cells) {
      ++count[c];
      const auto listed = s->edges_in(c);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), EdgeId{e}), 1);
    }
  }
  s->cells_of(g, EdgeId{4}, cells);
  EXPECT_GE(cells.size(), 10u);
  s->cells_of(g, EdgeId{3}, cells);
  EXPECT_GE(cells.size(), 5u);
  EXPECT_EQ(s->ids().size(), entries);
  for (std::size_t c = 0; c < count.size(); ++c) {
    const auto listed = s->edges_in(static_cast<std::uint32_t>(c));
    ASSERT_EQ(listed.size(), count[c]) << c;
    ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  }
}

// Checks that every cell lists exactly the edges cells_of finds in it, in
// increasing index, and returns how many entries that makes.
std::size_t expect_cells_list_their_edges(const RoadGraph& g, const SnapIndex& s) {
  std::vector<std::vector<EdgeId>> expected(s.offsets().size() - 1);
  std::vector<std::uint32_t> cells;
  std::size_t entries = 0;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    s.cells_of(g, EdgeId{e}, cells);
    entries += cells.size();
    for (const auto c : cells) expected[c].push_back(EdgeId{e});
  }
  EXPECT_EQ(s.ids().size(), entries);
  EXPECT_EQ(s.offsets().front(), 0u);
  for (std::uint32_t c = 0; c < expected.size(); ++c) {
    const auto listed = s.edges_in(c);
    if (!std::equal(listed.begin(), listed.end(), expected[c].begin(), expected[c].end())) {
      ADD_FAILURE() << "cell " << c << " lists other edges than cells_of finds";
      break;
    }
  }
  return entries;
}

TEST(SnapGrid, LongListsWithManyFarJumpsFillEveryCellInEdgeOrder) {
  // A degree square (some 1.2 million cells) where every third edge runs
  // diagonally across a third of it, some 700 cells, from alternate corners,
  // and the others a few cells each at alternate corners: more entries than
  // one stretch of the list holds, with a far jump at the start of nearly
  // every edge, at ever different places among its neighbours.
  nlohmann::json edges = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    const double k = i / 3;
    if (i % 3 == 0) {
      const double x = i % 2 == 0 ? k * 0.001 : 1.0 - k * 0.001;
      const double y = i % 2 == 0 ? 0.0 : 1.0;
      const double run = i % 2 == 0 ? 0.33 : -0.33;
      edges.push_back({{"points", {{x, y}, {x + run, y + run}}}});
    } else {
      const double lon = (i % 2 == 0 ? 0.05 : 0.9) + k * 1e-4;
      const double lat = (i % 4 < 2 ? 0.05 : 0.9) + k * 3e-4;
      edges.push_back({{"points", {{lon, lat}, {lon + (i * 7 % 40 + 1) * 0.0009, lat}}}});
    }
  }
  const auto g = load(edges);
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(expect_cells_list_their_edges(g, *s), 60'000u);
}

TEST(SnapGrid, StepsBetweenCellsAroundTheShortFormsLimitsAreListed) {
  // A degree square (1112 x 1112 cells, held by a diagonal edge). Then, for
  // each step, an edge inside one cell that many cells after the last one
  // listed, and an edge over two cells of a row starting that many cells
  // after it again: steps of either sign at and just past the limits of the
  // short form an entry is kept in, both where an edge is listed on its own
  // and where it is listed with the cell after its first.
  const auto extent = load({{{"points", {{0.0, 0.0}, {1.0, 1.0}}}}});
  const auto shape = SnapIndex::build(extent);
  ASSERT_TRUE(shape) << shape.error().message();
  const std::uint32_t columns = shape->columns();
  // A point `along` cells east of the middle of `cell`.
  auto at = [&](std::uint32_t cell, double along) {
    return nlohmann::json{shape->origin_longitude() + (cell % columns + 0.5 + along) * shape->cell_width_deg(),
                          shape->origin_latitude() + (cell / columns + 0.5) * shape->cell_height_deg()};
  };
  nlohmann::json edges = nlohmann::json::array({{{"points", {{0.0, 0.0}, {1.0, 1.0}}}}});
  std::vector<std::vector<std::uint32_t>> expected{{}};
  std::uint32_t cell = 600 * columns + 500;
  for (const std::int32_t step :
       {0, 1, -1, 8191, 8192, 8193, -8192, -8193, -8194, 24574, 24575, 24576, -24575, 65536, -65536, -1112, 1112}) {
    cell += static_cast<std::uint32_t>(step);
    edges.push_back({{"points", {at(cell, -0.2), at(cell, 0.2)}}});
    expected.push_back({cell});
    cell += static_cast<std::uint32_t>(step);
    ASSERT_LT(cell % columns + 1, columns);
    edges.push_back({{"points", {at(cell, 0.2), at(cell, 1.2)}}});
    expected.push_back({cell, cell + 1});
    ++cell;
  }
  const auto g = load(edges);
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->columns(), columns);
  ASSERT_EQ(s->rows(), shape->rows());
  std::vector<std::uint32_t> cells;
  for (std::uint32_t e = 1; e < g.edge_count(); ++e) {
    s->cells_of(g, EdgeId{e}, cells);
    EXPECT_EQ(cells, expected[e]) << "edge " << e;
  }
  expect_cells_list_their_edges(g, *s);
}

TEST(SnapGrid, AnEdgeOutgrowingTheListsLastStretchIsListedWhole) {
  // Two hundred edges of a cell or two, and then one edge that runs back and
  // forth across a degree square sixteen times: more cells, at a unit or
  // more each, than the list's first stretch has left or than a stretch
  // sized by the short edges before it would hold.
  nlohmann::json edges = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    const double lon = 0.01 + (i % 100) * 0.009;
    const double lat = 0.01 + (i / 100) * 0.011;
    edges.push_back({{"points", {{lon, lat}, {lon + (i % 3) * 0.0006, lat + 0.0001}}}});
  }
  nlohmann::json sweep = nlohmann::json::array();
  for (int k = 0; k < 17; ++k) sweep.push_back({k % 2 == 0 ? 0.001 : 0.999, 0.05 + k * 0.055});
  edges.push_back({{"points", sweep}});
  const auto g = load(edges);
  const auto s = SnapIndex::build(g);
  ASSERT_TRUE(s) << s.error().message();
  expect_cells_list_their_edges(g, *s);
  const EdgeId last{g.edge_count() - 1};
  std::size_t long_cells = 0;
  for (std::uint32_t c = 0; c + 1 < s->offsets().size(); ++c) {
    const auto listed = s->edges_in(c);
    long_cells += !listed.empty() && listed.back() == last ? 1 : 0;
  }
  EXPECT_GT(long_cells, 16'384u);
}

TEST(SnapGrid, TooManyCellEntriesIsRefusedNotWrapped) {
  // A 1,000 km segment sampled every 50 m needs about 20,000 entries.
  const auto g = load({{{"points", {{0.0, 0.0}, {9.0, 0.0}}}}});
  const auto small = SnapIndex::build(g, 1000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "pack is corrupt: roads cover more grid cells than the snap index can hold");
  EXPECT_TRUE(SnapIndex::build(g, 100'000));
}

// The budget counts a sample per point and per sample between points (every
// half cell of a segment's length), and the grid is refused exactly when that
// exceeds it. The count is made here from the points' distances alone; a
// budget of exactly that builds the grid and one less is refused. Rows whose
// cost is all points, all long segments, and a mix of segments short, a cell
// or two long and many cells long, in edges of two points and of many.
TEST(SnapGrid, TheEntryBudgetIsRefusedExactlyPastItsCost) {
  struct Row {
    const char* name;
    nlohmann::json edges;
  };
  nlohmann::json in_one_cell = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    const double lon = 0.5 + (i % 10) * 1e-5;
    in_one_cell.push_back({{"points", {{lon, 0.5}, {lon + 2e-5, 0.5 + 1e-5}}}});
  }
  nlohmann::json mixed = nlohmann::json::array();
  for (int i = 0; i < 120; ++i) {
    const double lon = 0.01 + (i % 40) * 0.02;
    const double lat = 0.01 + (i / 40) * 0.3;
    // Segments from a few metres to some 2 km, diagonal or along a row.
    const double run = (i * 37 % 200 + 1) * 1e-4;
    nlohmann::json points = {{lon, lat}, {lon + run, lat + (i % 2 == 0 ? run : 0.0)}};
    for (int k = 0; k < i % 4; ++k) points.push_back({lon + run - (k + 1) * 3e-4, lat + (k + 1) * 7e-4});
    mixed.push_back({{"points", points}});
  }
  for (const Row& r : {
           Row{"points only", in_one_cell},
           Row{"long segments", {{{"points", {{0.0, 0.0}, {0.9, 0.0}}}}, {{"points", {{0.0, 0.1}, {0.7, 0.8}}}}}},
           Row{"mixed", mixed},
       }) {
    SCOPED_TRACE(r.name);
    const auto g = load(r.edges);
    const auto s = SnapIndex::build(g);
    ASSERT_TRUE(s) << s.error().message();
    const double half_cell = s->cell_size_m() / 2;
    std::uint64_t cost = 0;
    for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
      const auto shape = g.shape(EdgeId{e});
      cost += shape.size();
      for (std::size_t k = 1; k < shape.size(); ++k) {
        const double steps = std::ceil(morvane_core::geo::haversine_m(shape[k - 1], shape[k]) / half_cell);
        if (steps >= 2) cost += static_cast<std::uint64_t>(steps) - 1;
      }
    }
    const auto exact = SnapIndex::build(g, cost);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->ids().size(), s->ids().size());
    const auto short_by_one = SnapIndex::build(g, cost - 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().message(),
              "pack is corrupt: roads cover more grid cells than the snap index can hold");
  }
}

}  // namespace
