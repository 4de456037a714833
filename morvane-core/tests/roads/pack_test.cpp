// The road pack reader against packs written by the independent Python
// writer: every error text, the order of the checks, and the decoded graph.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/pack.hpp"
#include "roadpack_support.hpp"

namespace {

using morvane_core::roads::Direction;
using morvane_core::roads::EdgeId;
using morvane_core::roads::NodeId;
using morvane_core::roads::PackError;
using morvane_core::roads::Point;
using morvane_core::roads::read_header;
using morvane_core::roads::RoadClass;
using morvane_core::roads::road_class_from_name;
using morvane_core::roads::RoadGraph;
namespace rt = roadpack_test;

template <class T>
std::string verdict(const std::expected<T, PackError>& r) {
  return r ? "ok" : r.error().message();
}

// Each damaged pack of make_cases.py, through both readers. The manifest holds
// every fault the format names, singly and in pairs, so the first failing
// check must win in both readers.
TEST(PackReader, EveryFaultNamedInCheckOrder) {
  const auto dir = rt::scratch("cases");
  rt::python("make_cases.py", rt::quote(dir));
  const auto manifest = nlohmann::json::parse(std::ifstream(dir / "manifest.json"));
  ASSERT_GT(manifest.size(), 100u);
  std::set<std::string> seen;
  for (const auto& c : manifest) {
    const auto path = dir / c["file"].get<std::string>();
    SCOPED_TRACE(path.filename().string());
    const auto bytes = rt::read_file(path);
    EXPECT_EQ(verdict(RoadGraph::from_bytes(bytes)), c["full"].get<std::string>());
    EXPECT_EQ(verdict(read_header(path)), c["header"].get<std::string>());
    EXPECT_EQ(verdict(RoadGraph::open(path)), c["full"].get<std::string>());
    seen.insert(c["full"].get<std::string>());
  }
  // Every text a pack can produce is produced by some case.
  for (const char* text : {
           "not a road graph pack",
           "pack format version 2 is newer than this app understands",
           "pack body uses compression 1, which this app cannot read",
           "pack is truncated",
           "pack body failed its checksum",
           "pack is corrupt: pack is not in morton order",
           "pack is corrupt: class count is out of range",
           "pack is corrupt: coordinate scale is out of range",
           "pack is corrupt: header length disagrees with its strings",
           "pack is corrupt: bounds are inside out",
           "pack is corrupt: pack holds no edges",
           "pack is corrupt: fewer points than the edges need",
           "pack is corrupt: node count is impossible",
           "pack is corrupt: body length is impossible",
           "pack is corrupt: counts exceed the body",
           "pack is corrupt: header strings are not utf-8",
           "pack is corrupt: bounds are not a place on earth",
           "pack is corrupt: class table does not hold what it claims",
           "pack is corrupt: a varint runs off the end of its section",
           "pack is corrupt: a varint is too long to be a number",
           "pack is corrupt: edge has fewer than two points",
           "pack is corrupt: meta section ends mid-edge",
           "pack is corrupt: edge direction is not a direction",
           "pack is corrupt: edge names a class the table does not have",
           "pack is corrupt: coordinate out of range",
           "pack is corrupt: point falls outside the declared bounds",
           "pack is corrupt: meta section has bytes left over",
           "pack is corrupt: geometry section has bytes left over",
           "pack is corrupt: point count disagrees with the header",
           "pack is corrupt: node count disagrees with the header",
       }) {
    EXPECT_TRUE(seen.contains(text)) << text;
  }
}

TEST(PackReader, ErrorPayloads) {
  const auto dir = rt::scratch("payloads");
  rt::python("make_cases.py", rt::quote(dir));
  auto v = RoadGraph::from_bytes(rt::read_file(dir / "h_version255.mgraph"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), PackError::Kind::Version);
  EXPECT_EQ(v.error().byte(), 255);
  auto c = read_header(dir / "h_compression1.mgraph");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), PackError::Kind::Compression);
  EXPECT_EQ(c.error().byte(), 1);
  auto k = RoadGraph::from_bytes(rt::read_file(dir / "hh_flags0__class_count0.mgraph"));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind(), PackError::Kind::Corrupt);
  EXPECT_EQ(k.error().detail(), "pack is not in morton order");
}

TEST(PackReader, UnreadableFiles) {
  const std::filesystem::path missing = "/nonexistent-dir/x.mgraph";
  for (auto r : {verdict(read_header(missing)), verdict(RoadGraph::open(missing))}) {
    EXPECT_EQ(r, "the pack at /nonexistent-dir/x.mgraph could not be read");
  }
  auto e = RoadGraph::open(missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), PackError::Kind::Io);
  EXPECT_EQ(e.error().os_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.error().path(), missing.string());

  // A folder opens but cannot be read: the header reader sees no header, the
  // full reader an input error.
  const auto dir = rt::scratch("folder");
  EXPECT_EQ(verdict(read_header(dir)), "not a road graph pack");
  auto f = RoadGraph::open(dir);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), PackError::Kind::Io);
}

TEST(RoadClassNames, ExactNamesOnly) {
  const char* names[] = {"motorway",      "motorway_link", "trunk",        "trunk_link",   "primary",
                         "primary_link",  "secondary",     "secondary_link", "tertiary",   "tertiary_link",
                         "unclassified",  "residential",   "service",      "living_street", "pedestrian",
                         "footway",       "path",          "cycleway",     "steps",        "track",
                         "bridleway",     "corridor"};
  for (std::uint8_t i = 0; i < 22; ++i) EXPECT_EQ(road_class_from_name(names[i]), static_cast<RoadClass>(i));
  for (const char* other : {"", "Motorway", "motorway ", "proposed", "construction"}) {
    EXPECT_EQ(road_class_from_name(other), RoadClass::other) << other;
  }
}

nlohmann::json pack_plan(nlohmann::json edges, nlohmann::json classes = {"residential", "footway", "motorway"},
                         int scale = 10'000'000) {
  return {{"scale", scale}, {"classes", classes}, {"edges", edges}, {"name", "Graph test"},
          {"source", "src"}, {"attribution", "attr"}};
}

RoadGraph load(const nlohmann::json& s) {
  auto g = RoadGraph::open(rt::write_pack(s));
  if (!g) throw std::runtime_error(g.error().message());
  return std::move(*g);
}

TEST(RoadGraphBuild, NodesEdgesAndAdjacency) {
  // Edge 0 two-way A→B (with a middle point), edge 1 forward-only B→C,
  // edge 2 backward-only C→D, edge 3 a loop at D, edge 4 ends one unit from A.
  const auto g = load(pack_plan({
      {{"points", {{16.0, 48.0}, {16.001, 48.0005}, {16.002, 48.0}}}, {"class", "residential"}, {"dir", 0}},
      {{"points", {{16.002, 48.0}, {16.002, 48.001}}}, {"class", "footway"}, {"dir", 1}},
      {{"points", {{16.002, 48.001}, {16.003, 48.001}}}, {"class", "motorway"}, {"dir", 2}},
      {{"points", {{16.003, 48.001}, {16.0035, 48.0015}, {16.003, 48.001}}}, {"class", "residential"}, {"dir", 0}},
      {{"points", {{16.0000001, 48.0}, {15.999, 48.0}}}, {"class", "residential"}, {"dir", 0}},
  }));
  EXPECT_EQ(g.edge_count(), 5u);
  EXPECT_EQ(g.point_count(), 12u);
  ASSERT_EQ(g.node_count(), 6u);  // A, B, C, D, A + 1 unit, its far end
  // Nodes in order of first appearance.
  EXPECT_EQ(g.node_units(NodeId{0}), (Point{160'000'000, 480'000'000}));
  EXPECT_EQ(g.node_units(NodeId{1}), (Point{160'020'000, 480'000'000}));
  EXPECT_EQ(g.node_units(NodeId{4}), (Point{160'000'001, 480'000'000}));
  const auto e0 = g.edge(EdgeId{0});
  EXPECT_EQ(e0.first_point, 0u);
  EXPECT_EQ(e0.point_count, 3u);
  EXPECT_EQ(e0.from, NodeId{0});
  EXPECT_EQ(e0.to, NodeId{1});
  EXPECT_EQ(e0.road_class, RoadClass::residential);
  EXPECT_EQ(g.edge(EdgeId{1}).direction, Direction::forward);
  EXPECT_EQ(g.edge(EdgeId{2}).road_class, RoadClass::motorway);
  EXPECT_EQ(g.edge(EdgeId{3}).from, g.edge(EdgeId{3}).to);

  const auto& adj = g.adjacency();
  ASSERT_EQ(adj.first_edge.size(), 7u);
  EXPECT_EQ(adj.first_edge.front(), 0u);
  EXPECT_EQ(adj.first_edge.back(), adj.arc_count());
  auto arcs_of = [&](std::uint32_t v) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;  // (edge, head)
    for (auto i = adj.begin(NodeId{v}); i < adj.end(NodeId{v}); ++i) out.emplace_back(adj.edge[i].value, adj.head[i].value);
    return out;
  };
  using V = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(arcs_of(0), (V{{0, 1}}));
  EXPECT_EQ(arcs_of(1), (V{{0, 0}, {1, 2}}));  // forward-only 1 leaves B only
  EXPECT_EQ(arcs_of(2), (V{}));                 // C: edge 1 only arrives, edge 2 only leaves D
  EXPECT_EQ(arcs_of(3), (V{{2, 2}}));           // backward-only runs last point to first; the loop has no arc
  EXPECT_EQ(arcs_of(4), (V{{4, 5}}));
  EXPECT_EQ(arcs_of(5), (V{{4, 4}}));

  // Shapes come back in degrees, first point first.
  const auto shape = g.shape(EdgeId{0});
  ASSERT_EQ(shape.size(), 3u);
  EXPECT_DOUBLE_EQ(shape[1].longitude, 16.001);
  EXPECT_DOUBLE_EQ(shape[1].latitude, 48.0005);
  EXPECT_EQ(g.header().name, "Graph test");
  EXPECT_EQ(g.header().source, "src");
  EXPECT_EQ(g.header().attribution, "attr");
  EXPECT_DOUBLE_EQ(g.header().min_longitude, 15.999);
  EXPECT_DOUBLE_EQ(g.header().max_latitude, 48.0015);
}

TEST(RoadGraphBuild, OneTwoWayEdge) {
  const auto g = load(pack_plan({{{"points", {{10.0, 50.0}, {10.001, 50.0}}}, {"class", "footway"}}}));
  EXPECT_EQ(g.adjacency().first_edge, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(g.adjacency().arc_count(), 2u);
}

TEST(RoadGraphBuild, LengthsByFlatEarth) {
  struct Row {
    int scale;
    double lat;
    double dlon;
    double dlat;
    double want_m;
  };
  // 0.001° of latitude is 111.195 m whatever the scale; the same span of
  // longitude at 60° is half of it (cos 60°).
  for (const Row r : {Row{10'000'000, 10.0, 0, 0.001, 111.19508}, Row{100'000, 10.0, 0, 0.001, 111.19508},
                      Row{10'000, 10.0, 0, 0.001, 111.19508}, Row{10'000'000, 60.0, 0.001, 0, 55.59754},
                      Row{1'000'000, 0.0, 0.001, 0, 111.19508}}) {
    const auto g = load(pack_plan({{{"points", {{5.0, r.lat}, {5.0 + r.dlon, r.lat + r.dlat}}}, {"class", "footway"}}},
                                  {"footway"}, r.scale));
    EXPECT_NEAR(g.edge_length(EdgeId{0}), r.want_m, 0.01) << r.scale << " " << r.lat;
  }
  // A bent edge sums its segments.
  const auto g =
      load(pack_plan({{{"points", {{5.0, 10.0}, {5.0, 10.001}, {5.0, 10.002}}}, {"class", "footway"}}}, {"footway"}));
  EXPECT_NEAR(g.edge_length(EdgeId{0}), 2 * 111.19508, 0.01);
}

// Edges of every length the graph stores differently (up to 254 points
// between the ends in a byte, longer counts aside), several in one block of
// edges and across blocks: each edge gives back exactly its points, by index
// and by iteration, and its place in the numbering of all points.
TEST(RoadGraphBuild, LongAndShortEdgesKeepTheirPoints) {
  const std::vector<std::uint32_t> inner = {0, 3, 254, 255, 256, 0, 700, 1, 255, 0, 0, 2, 300, 0, 0, 0,
                                            254, 1000, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            255, 0, 400, 0, 0, 255,
                                            // longer than the window a file is read through
                                            9000, 2};
  auto unit = [](std::uint32_t e, std::uint32_t j) {
    return Point{static_cast<std::int32_t>(160'000'000 + e * 100'000 + j * 10),
                 static_cast<std::int32_t>(480'000'000 + (j % 2) * 7 + e * 3)};
  };
  nlohmann::json edges = nlohmann::json::array();
  for (std::uint32_t e = 0; e < inner.size(); ++e) {
    nlohmann::json points = nlohmann::json::array();
    for (std::uint32_t j = 0; j < inner[e] + 2; ++j) points.push_back({unit(e, j).lon / 1e7, unit(e, j).lat / 1e7});
    edges.push_back({{"points", points}, {"class", "residential"}});
  }
  const auto g = load(pack_plan(edges));
  ASSERT_EQ(g.edge_count(), inner.size());
  std::uint32_t first = 0;
  for (std::uint32_t e = 0; e < inner.size(); ++e) {
    SCOPED_TRACE(e);
    const auto edge = g.edge(EdgeId{e});
    EXPECT_EQ(edge.first_point, first);
    EXPECT_EQ(edge.point_count, inner[e] + 2);
    const auto pts = g.edge_points(EdgeId{e});
    ASSERT_EQ(pts.size(), inner[e] + 2);
    std::uint32_t j = 0;
    for (const Point p : pts) {
      EXPECT_EQ(p, unit(e, j));
      EXPECT_EQ(pts[j], p);
      ++j;
    }
    EXPECT_EQ(j, inner[e] + 2);
    EXPECT_EQ(g.shape(EdgeId{e}).size(), inner[e] + 2);
    first += inner[e] + 2;
  }
  EXPECT_EQ(g.point_count(), first);
}

TEST(RoadGraphBuild, GeneratedCityKeepsItsInvariants) {
  const auto path = rt::city(3000, 5);
  auto header = read_header(path);
  ASSERT_TRUE(header) << header.error().message();
  auto g = RoadGraph::open(path);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->edge_count(), header->edge_count);
  EXPECT_EQ(g->node_count(), header->node_count);
  EXPECT_EQ(g->point_count(), header->point_count);
  const auto& adj = g->adjacency();
  ASSERT_EQ(adj.first_edge.size(), g->node_count() + 1u);
  EXPECT_TRUE(std::is_sorted(adj.first_edge.begin(), adj.first_edge.end()));
  std::size_t arcs = 0;
  for (std::uint32_t e = 0; e < g->edge_count(); ++e) {
    const auto edge = g->edge(EdgeId{e});
    if (edge.from != edge.to) arcs += edge.direction == Direction::both ? 2 : 1;
    const auto pts = g->edge_points(EdgeId{e});
    EXPECT_EQ(pts.front(), g->node_units(edge.from));
    EXPECT_EQ(pts.back(), g->node_units(edge.to));
  }
  EXPECT_EQ(adj.arc_count(), arcs);
  // Each node's arcs in increasing edge index.
  for (std::uint32_t v = 0; v < g->node_count(); ++v) {
    for (auto i = adj.begin(NodeId{v}) + 1; i < adj.end(NodeId{v}); ++i) EXPECT_LE(adj.edge[i - 1], adj.edge[i]);
  }
}

// A header that declares far fewer nodes than the body holds sizes the node
// map too small: the map grows on the way (several times) and the walk still
// finds every node, so the count check after it is what refuses the pack. A
// larger declared count only leaves the map emptier.
TEST(RoadGraphBuild, DeclaredNodeCountOnlyDecidesTheVerdict) {
  const auto bytes = rt::read_file(rt::city(3000, 5));
  auto good = RoadGraph::from_bytes(bytes);
  ASSERT_TRUE(good) << good.error().message();
  constexpr std::size_t kNodeCountAt = 24;  // magic, four bytes, header length, scale, edge count
  for (const std::uint32_t declared :
       {1u, 7u, good->node_count() / 3, good->node_count() - 1, good->node_count() + 1, 2 * good->node_count()}) {
    SCOPED_TRACE(declared);
    auto forged = bytes;
    for (unsigned i = 0; i < 4; ++i) forged[kNodeCountAt + i] = static_cast<std::byte>(declared >> (8 * i));
    auto g = RoadGraph::from_bytes(forged);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "pack is corrupt: node count disagrees with the header");
  }
}

// An edge's end node is kept as a short distance below the nodes its block
// of edges numbers; an end first met more than 65,534 nodes before is kept
// aside. 33,000 edges of two fresh ends each, then edges back to the first
// nodes (aside), mixed with near and fresh ends in one block.
TEST(RoadGraphBuild, EndsFarBehindTheirEdgeKeepTheirNodes) {
  constexpr std::uint32_t kN = 33'000;
  auto a = [](std::uint32_t i) { return Point{160'000'000 + static_cast<std::int32_t>(i) * 100, 480'000'000}; };
  auto b = [](std::uint32_t i) { return Point{160'000'000 + static_cast<std::int32_t>(i) * 100, 480'001'000}; };
  const Point c{159'000'000, 479'000'000};
  std::vector<std::pair<Point, Point>> ends;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
  for (std::uint32_t i = 0; i < kN; ++i) {
    ends.emplace_back(a(i), b(i));
    want.emplace_back(2 * i, 2 * i + 1);
  }
  const std::vector<std::pair<std::pair<Point, Point>, std::pair<std::uint32_t, std::uint32_t>>> tail = {
      {{b(kN - 1), a(0)}, {2 * kN - 1, 0}},                // near, far
      {{a(0), b(7)}, {0, 15}},                             // far, far
      {{c, a(1)}, {2 * kN, 2}},                            // fresh, far
      {{b(kN - 2), a(kN - 1)}, {2 * kN - 3, 2 * kN - 2}},  // near, near
      {{a(kN / 2), c}, {kN, 2 * kN}},                      // 33,000 nodes back: still near, near
  };
  for (const auto& [pq, ids] : tail) {
    ends.push_back(pq);
    want.push_back(ids);
  }
  nlohmann::json edges = nlohmann::json::array();
  for (const auto& [p, q] : ends)
    edges.push_back({{"points", {{p.lon, p.lat}, {q.lon, q.lat}}}, {"class", "residential"}});
  auto plan = pack_plan(edges);
  plan["units"] = true;
  const auto g = load(plan);
  ASSERT_EQ(g.edge_count(), want.size());
  ASSERT_EQ(g.node_count(), 2 * kN + 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  std::vector<std::pair<Point, Point>> got_points;
  std::uint32_t disagreeing = 0;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    const EdgeId id{e};
    got.emplace_back(g.edge_from(id).value, g.edge_to(id).value);
    const auto pts = g.edge_points(id);
    got_points.emplace_back(pts.front(), pts.back());
    const auto edge = g.edge(id);
    disagreeing += edge.from != g.edge_from(id) || edge.to != g.edge_to(id) ||
                   g.node_units(edge.from) != ends[e].first || g.node_units(edge.to) != ends[e].second;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got_points == ends);
  EXPECT_EQ(disagreeing, 0u);
  const auto& adj = g.adjacency();
  std::vector<std::uint32_t> at_a0;
  for (auto i = adj.begin(NodeId{0}); i < adj.end(NodeId{0}); ++i) at_a0.push_back(adj.edge[i].value);
  EXPECT_EQ(at_a0, (std::vector<std::uint32_t>{0, kN, kN + 1}));
}

}  // namespace

namespace {

// `pack` with its body replaced by `meta` then `geometry`, the lengths and
// the checksum set to match, so the body decoder reads it.
platform::Bytes with_body(const platform::Bytes& pack, const platform::Bytes& meta, const platform::Bytes& geometry) {
  const auto raw = morvane_core::roads::RawHeader::parse(pack);
  if (!raw) throw std::runtime_error(raw.error().message());
  platform::Bytes out(pack.begin(), pack.begin() + raw->header_len);
  out.insert(out.end(), meta.begin(), meta.end());
  out.insert(out.end(), geometry.begin(), geometry.end());
  const auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
  };
  put(64, meta.size(), 8);  // meta, geometry and body lengths, then the checksum
  put(72, geometry.size(), 8);
  put(80, meta.size() + geometry.size(), 8);
  const auto* body = reinterpret_cast<const Bytef*>(out.data() + raw->header_len);
  put(88, ::crc32_z(::crc32_z(0, nullptr, 0), body, meta.size() + geometry.size()), 4);
  return out;
}

// `v` as a varint of `len` bytes (at least its shortest), padded with groups
// of zero bits; a tenth byte may carry `tenth_extra` in its unused bits.
void put_varint(platform::Bytes& out, std::uint64_t v, std::size_t len, std::uint8_t tenth_extra = 0) {
  for (std::size_t i = 0; i < len; ++i) {
    auto b = static_cast<std::uint8_t>(i < 9 ? (v >> (7 * i)) & 0x7F : ((v >> 63) & 1) | tenth_extra);
    if (i + 1 < len) b |= 0x80;
    out.push_back(static_cast<std::byte>(b));
  }
}

std::uint64_t zigzag64(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }

}  // namespace

// One edge's four coordinate deltas written in every length a varint may
// take (shortest, nine and ten bytes, padded with zero groups, a tenth byte
// with unused bits set), far from the section's end and at it: every form
// reads the same values. Then each delta made too long, or cut at the end:
// the fault named is the same whether the value sits where the reader needs
// no end check or next to the end.
TEST(PackReader, VarintsOfEveryLengthAnywhereInTheirSection) {
  const Point a{160'000'000, 480'000'000};
  const Point b{160'000'100, 480'000'200};
  nlohmann::json edges = nlohmann::json::array();
  edges.push_back({{"points", {{a.lon, a.lat}, {b.lon, b.lat}}}, {"class", "residential"}});
  auto plan = pack_plan(edges);
  plan["units"] = true;
  const auto base = rt::read_file(rt::write_pack(plan));
  const auto raw = morvane_core::roads::RawHeader::parse(base);
  ASSERT_TRUE(raw);
  const platform::Bytes meta(base.begin() + raw->header_len, base.begin() + raw->header_len + raw->meta_len);
  const std::array<std::uint64_t, 4> deltas = {zigzag64(a.lon), zigzag64(a.lat), zigzag64(b.lon - a.lon),
                                               zigzag64(b.lat - a.lat)};
  const std::array<std::size_t, 4> shortest = {5, 5, 2, 2};
  const auto want = RoadGraph::from_bytes(base);
  ASSERT_TRUE(want) << want.error().message();

  struct Form {
    std::size_t len;  // 0: the shortest
    std::uint8_t tenth_extra;
  };
  const std::array<Form, 4> forms = {Form{0, 0}, Form{9, 0}, Form{10, 0}, Form{10, 0x7E}};
  int loaded = 0;
  for (std::size_t pick = 0; pick < 4 * 4 * 4 * 4; ++pick) {
    platform::Bytes geometry;
    for (std::size_t k = 0, rest = pick; k < 4; ++k, rest /= 4) {
      const Form f = forms[rest % 4];
      put_varint(geometry, deltas[k], f.len == 0 ? shortest[k] : f.len, f.tenth_extra);
    }
    const auto g = RoadGraph::from_bytes(with_body(base, meta, geometry));
    ASSERT_TRUE(g) << pick << ": " << g.error().message();
    EXPECT_EQ(g->edge_points(EdgeId{0}).front(), a) << pick;
    EXPECT_EQ(g->edge_points(EdgeId{0}).back(), b) << pick;
    EXPECT_EQ(g->edge_length(EdgeId{0}), want->edge_length(EdgeId{0})) << pick;
    ++loaded;
  }
  EXPECT_EQ(loaded, 256);

  const std::string too_long = "pack is corrupt: a varint is too long to be a number";
  const std::string runs_off = "pack is corrupt: a varint runs off the end of its section";
  for (std::size_t bad = 0; bad < 4; ++bad) {
    for (const std::size_t pad : {std::size_t{0}, std::size_t{10}}) {
      SCOPED_TRACE(std::to_string(bad) + " " + std::to_string(pad));
      // Delta `bad` continues past its tenth byte; the others take `pad`
      // bytes each, which moves `bad` away from the end or not.
      platform::Bytes geometry;
      for (std::size_t k = 0; k < 4; ++k) {
        if (k == bad) {
          put_varint(geometry, deltas[k], 10, 0x80);
          if (k == 3) continue;
        } else {
          put_varint(geometry, deltas[k], pad == 0 ? shortest[k] : pad);
        }
      }
      auto g = RoadGraph::from_bytes(with_body(base, meta, geometry));
      ASSERT_FALSE(g);
      // The last delta's tenth byte asking for more ends the section.
      EXPECT_EQ(g.error().message(), bad == 3 ? runs_off : too_long);
      // The same delta cut short: it runs off wherever the section ends.
      geometry.clear();
      for (std::size_t k = 0; k <= bad; ++k) {
        put_varint(geometry, deltas[k], k == bad ? 10 : (pad == 0 ? shortest[k] : pad));
      }
      geometry.pop_back();
      g = RoadGraph::from_bytes(with_body(base, meta, geometry));
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), runs_off);
    }
  }
}

namespace {

// The values of a geometry section, each as the shortest varint writes it.
std::vector<std::uint64_t> section_values(const platform::Bytes& section) {
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  unsigned shift = 0;
  for (const std::byte b : section) {
    v |= (static_cast<std::uint64_t>(b) & 0x7F) << shift;
    shift += 7;
    if ((static_cast<std::uint8_t>(b) & 0x80) == 0) {
      out.push_back(v);
      v = 0;
      shift = 0;
    }
  }
  return out;
}

std::size_t shortest_len(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

}  // namespace

// A section's points are read several values at a time where every value
// is short, and one at a time otherwise. Points whose deltas take one to
// four bytes, and as many again padded to any length up to ten bytes, in runs
// and mixed at every offset: each layout gives back exactly the points
// written and the lengths of the shortest form, from memory and from a
// file. Then, anywhere in the section, a value too long, the section cut
// inside a value, a point pushed out of the bounds and bytes after the last
// point: each fault is the one named, at any place.
TEST(PackReader, PointsOfMixedVarintLengthsReadAsWritten) {
  // Deltas whose zigzag codes take one, two, three and four bytes, each
  // followed by its opposite, so the points stay within a few hundred
  // metres of their start.
  const std::array<std::int32_t, 5> sizes = {3, 100, 5'000, 300'000, 2'000'000};
  std::vector<std::vector<Point>> plan_points;
  nlohmann::json edges = nlohmann::json::array();
  Point at{160'000'000, 480'000'000};
  for (std::uint32_t e = 0, k = 0; e < 250; ++e) {
    std::vector<Point> pts;
    nlohmann::json points = nlohmann::json::array();
    for (std::uint32_t j = 0; j < 2 + e % 5; ++j, ++k) {
      const std::int32_t sign = k % 2 == 0 ? 1 : -1;
      at.lon += sign * sizes[(k / 2) % sizes.size()];
      at.lat -= sign * sizes[(k / 2 + 2 + k / 10) % sizes.size()];
      pts.push_back(at);
      points.push_back({at.lon, at.lat});
    }
    plan_points.push_back(pts);
    edges.push_back({{"points", points}, {"class", "residential"}});
  }
  auto plan = pack_plan(edges);
  plan["units"] = true;
  const auto base = rt::read_file(rt::write_pack(plan));
  const auto raw = morvane_core::roads::RawHeader::parse(base);
  ASSERT_TRUE(raw);
  const auto body = base.begin() + raw->header_len;
  const platform::Bytes meta(body, body + raw->meta_len);
  const platform::Bytes geometry(body + raw->meta_len, body + raw->meta_len + raw->geometry_len);
  const auto values = section_values(geometry);
  ASSERT_EQ(values.size(), 2 * raw->point_count);
  const auto want = RoadGraph::from_bytes(base);
  ASSERT_TRUE(want) << want.error().message();

  const auto dir = rt::scratch("lengths");
  const auto both_loads = [&](const platform::Bytes& pack, const auto& check) {
    check(RoadGraph::from_bytes(pack));
    const auto path = dir / "pack.mgraph";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pack.data()),
                                                 static_cast<std::streamsize>(pack.size()));
    check(RoadGraph::open(path));
  };
  // Value i's length in each layout (at least its shortest).
  struct Layout {
    const char* name;
    std::size_t (*len)(std::size_t i);
  };
  const std::array<Layout, 6> layouts = {
      Layout{"shortest", [](std::size_t) { return std::size_t{0}; }},
      Layout{"four bytes", [](std::size_t) { return std::size_t{4}; }},
      Layout{"one to four", [](std::size_t i) { return i % 4 + 1; }},
      Layout{"one to five", [](std::size_t i) { return (7 * i) % 5 + 1; }},
      Layout{"a long one now and then", [](std::size_t i) { return i % 13 == 5 ? std::size_t{9 + i % 2} : 0; }},
      Layout{"any length", [](std::size_t i) { return (i * 2654435761u >> 7) % 10 + 1; }},
  };
  const auto encode = [&](const Layout& l) {
    platform::Bytes out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      put_varint(out, values[i], std::max(shortest_len(values[i]), l.len(i)));
    }
    return out;
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    both_loads(with_body(base, meta, encode(l)), [&](const auto& g) {
      ASSERT_TRUE(g) << g.error().message();
      for (std::uint32_t e = 0; e < plan_points.size(); ++e) {
        const auto pts = g->edge_points(EdgeId{e});
        ASSERT_TRUE(std::equal(pts.begin(), pts.end(), plan_points[e].begin(), plan_points[e].end())) << e;
        ASSERT_EQ(g->edge_length(EdgeId{e}), want->edge_length(EdgeId{e})) << e;
      }
    });
  }

  const std::string too_long = "pack is corrupt: a varint is too long to be a number";
  const std::string runs_off = "pack is corrupt: a varint runs off the end of its section";
  const std::string outside = "pack is corrupt: point falls outside the declared bounds";
  const std::string left_over = "pack is corrupt: geometry section has bytes left over";
  for (const std::size_t layout : {std::size_t{0}, std::size_t{2}, std::size_t{5}}) {
    const Layout& l = layouts[layout];
    // The first values, the last (where a bulk read stops short of the
    // end) and a spread between.
    for (std::size_t bad = 0; bad < values.size(); bad += bad < 12 || bad + 24 >= values.size() ? 1 : 29) {
      SCOPED_TRACE(std::string(l.name) + " " + std::to_string(bad));
      const auto expect = [&](const platform::Bytes& section, const std::string& text) {
        both_loads(with_body(base, meta, section), [&](const auto& g) {
          ASSERT_FALSE(g);
          EXPECT_EQ(g.error().message(), text);
        });
      };
      // Value `bad` asks for an eleventh byte; as the section's last value
      // that runs off its end.
      platform::Bytes section;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i == bad) {
          put_varint(section, values[i], 10, 0x80);
        } else {
          put_varint(section, values[i], std::max(shortest_len(values[i]), l.len(i)));
        }
      }
      expect(section, bad + 1 == values.size() ? runs_off : too_long);
      // The section cut before the last byte of value `bad`, where it still
      // holds two bytes a point (else the header's counts exceed it).
      section.clear();
      for (std::size_t i = 0; i <= bad; ++i) put_varint(section, values[i], std::max(shortest_len(values[i]), l.len(i)));
      section.pop_back();
      if (section.size() >= 2 * std::size_t{raw->point_count}) expect(section, runs_off);
      // Value `bad` moved 2^25 units east or west (or north or south),
      // still in four bytes: its point, and every point after it, leaves
      // the bounds.
      section.clear();
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint64_t v = i == bad ? values[i] + (std::uint64_t{1} << 26) : values[i];
        put_varint(section, v, std::max(shortest_len(v), l.len(i)));
      }
      expect(section, outside);
      // Points after the last one, from a single byte to a few dozen.
      section = encode(l);
      for (std::size_t i = 0; i < 2 * (bad % 40) + 1; ++i) put_varint(section, values[(bad + i) % values.size()], 1 + i % 3);
      expect(section, left_over);
    }
  }
}
