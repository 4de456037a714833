#pragma once
// Everything a road pack load produces, folded into short digests: the
// decoded graph (points, nodes and their numbering, every edge field with its
// length to the bit, both adjacencies) and the snap grid. The load digest
// test pins them for generated packs, and the decode benchmark prints them for
// its big packs, so a faster load can be shown to build exactly the same.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"

namespace load_digest {

using morvane_core::roads::Adjacency;
using morvane_core::roads::EdgeId;
using morvane_core::roads::NodeId;
using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;

// FNV-1a over the little-endian bytes of every value folded in; doubles and
// floats by their bits, so a change in the last place shows.
class Digest {
 public:
  template <class T>
    requires std::is_arithmetic_v<T>
  void add(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
      add(std::bit_cast<Bits>(v));
    } else {
      auto u = static_cast<std::uint64_t>(v);
      for (std::size_t i = 0; i < sizeof(T); ++i, u >>= 8) byte(static_cast<std::uint8_t>(u & 0xFF));
    }
  }
  void add(std::string_view s) {
    add(s.size());
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
  [[nodiscard]] std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = kDigits[(h_ >> (60 - 4 * i)) & 0xF];
    return out;
  }

 private:
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

inline void add_adjacency(Digest& d, const Adjacency& adj) {
  d.add(adj.first_edge.size());
  for (auto v : adj.first_edge) d.add(v);
  d.add(adj.arc_count());
  for (std::size_t i = 0; i < adj.arc_count(); ++i) {
    d.add(adj.head[i].value);
    d.add(adj.edge[i].value);
    d.add(adj.length_m[i]);
    d.add(morvane_core::roads::index(adj.road_class[i]));
  }
}

inline std::string graph_digest(const RoadGraph& g) {
  Digest d;
  const auto& h = g.header();
  d.add(h.name);
  d.add(h.source);
  d.add(h.attribution);
  for (double v : {h.min_longitude, h.min_latitude, h.max_longitude, h.max_latitude}) d.add(v);
  d.add(h.built_unix);
  d.add(h.osm_unix);
  d.add(h.edge_count);
  d.add(h.node_count);
  d.add(h.point_count);
  d.add(g.scale());
  d.add(g.edge_count());
  d.add(g.node_count());
  d.add(g.point_count());
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    d.add(g.node_units(NodeId{v}).lon);
    d.add(g.node_units(NodeId{v}).lat);
  }
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    const auto edge = g.edge(EdgeId{e});
    d.add(edge.first_point);
    d.add(edge.point_count);
    d.add(edge.from.value);
    d.add(edge.to.value);
    d.add(edge.length_m);
    d.add(morvane_core::roads::index(edge.road_class));
    d.add(static_cast<std::uint8_t>(edge.direction));
    for (const auto p : g.edge_points(EdgeId{e})) {
      d.add(p.lon);
      d.add(p.lat);
    }
  }
  add_adjacency(d, g.adjacency());
  add_adjacency(d, morvane_core::roads::build_undirected(g));
  return d.hex();
}

inline std::string grid_digest(const SnapIndex& s) {
  Digest d;
  for (double v :
       {s.origin_longitude(), s.origin_latitude(), s.cell_width_deg(), s.cell_height_deg(), s.cell_size_m()}) {
    d.add(v);
  }
  d.add(s.columns());
  d.add(s.rows());
  d.add(s.offsets().size());
  for (auto o : s.offsets()) d.add(o);
  d.add(s.ids().size());
  for (auto id : s.ids()) d.add(id.value);
  return d.hex();
}

}  // namespace load_digest
