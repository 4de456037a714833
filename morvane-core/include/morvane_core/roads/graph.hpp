#pragma once
// A road pack decoded into memory: an immutable graph in compressed sparse row
// form, shared read-only by the snap index and the router.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/pack.hpp"
#include "morvane_core/roads/road_class.hpp"
#include "platform/bytes/bytes.hpp"

namespace morvane_core::roads {

// A 32-bit index that cannot be mixed up with another kind of index. Packs
// hold at most 2^28 points, so every index of a valid graph fits.
template <class Tag>
struct Id {
  std::uint32_t value = 0;
  friend constexpr auto operator<=>(Id, Id) = default;
};
using NodeId = Id<struct NodeTag>;
using EdgeId = Id<struct EdgeTag>;
static_assert(std::is_trivially_copyable_v<NodeId> && sizeof(NodeId) == 4);
static_assert(std::is_trivially_copyable_v<EdgeId> && sizeof(EdgeId) == 4);

// Which way an edge may be travelled by modes that honour one-way streets.
enum class Direction : std::uint8_t {
  both = 0,
  forward = 1,   // from the first point to the last
  backward = 2,  // from the last point to the first
};

// A stored point: degrees times the pack's scale, longitude first as in the file.
struct Point {
  std::int32_t lon = 0;
  std::int32_t lat = 0;
  friend constexpr bool operator==(Point, Point) = default;
};

// One edge, assembled on demand from the graph's per-field arrays.
struct Edge {
  std::uint32_t first_point = 0;
  std::uint32_t point_count = 0;
  NodeId from;
  NodeId to;
  float length_m = 0;
  RoadClass road_class = RoadClass::other;
  Direction direction = Direction::both;
};

// An edge's stored points, first point first: the ends are the edge's nodes
// and only the points between them are kept apart, so the graph holds each
// node's point once instead of once per edge end (most edges are a straight
// segment between two nodes). Indexing and iteration give points by value.
class EdgePoints {
 public:
  EdgePoints(Point first, const Point* inner, std::uint32_t count, Point last)
      : first_(first), last_(last), inner_(inner), count_(count) {}

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] Point front() const { return first_; }
  [[nodiscard]] Point back() const { return last_; }
  // The points between the ends.
  [[nodiscard]] std::span<const Point> inner() const { return {inner_, count_ - 2}; }
  // 0 <= i < size(); a valid edge has at least two points.
  [[nodiscard]] Point operator[](std::size_t i) const {
    if (i == 0) return first_;
    if (i + 1 == count_) return last_;
    return inner_[i - 1];
  }

  class iterator {
   public:
    using value_type = Point;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const EdgePoints* of, std::size_t at) : of_(of), at_(at) {}
    Point operator*() const { return (*of_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++at_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const EdgePoints* of_ = nullptr;
    std::size_t at_ = 0;
  };
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, count_}; }

 private:
  Point first_;
  Point last_;
  const Point* inner_;
  std::uint32_t count_;
};

// One arc of an adjacency, assembled on demand.
struct Neighbour {
  NodeId node;
  EdgeId edge;
  float length_m = 0;
};

// Arcs grouped by their tail node: the arcs of node v are the indices
// first_edge[v] .. first_edge[v + 1]. One flat array per field, so a search
// relaxing arcs touches only the fields it reads; the length and class are
// copied from the edge so that relaxing needs no edge lookup.
struct Adjacency {
  std::vector<std::uint32_t> first_edge;  // node count + 1, starts at 0, never decreases
  std::vector<NodeId> head;
  std::vector<EdgeId> edge;
  std::vector<float> length_m;
  std::vector<RoadClass> road_class;

  [[nodiscard]] std::size_t arc_count() const { return head.size(); }
  [[nodiscard]] std::uint32_t begin(NodeId v) const { return first_edge[v.value]; }
  [[nodiscard]] std::uint32_t end(NodeId v) const { return first_edge[v.value + 1]; }
  [[nodiscard]] Neighbour arc(std::uint32_t i) const { return {head[i], edge[i], length_m[i]}; }
};

namespace detail {
// An allocator whose resize leaves new elements uninitialised when they are
// plain values (trivially copyable and destructible, such as Point and the
// ids, whose default member values would otherwise be written by a memset):
// the decoder and the snap grid write every element they size, and zeroing
// them first would touch every fresh page of tens of megabytes twice. Arrays of a
// megabyte or more start on a 2 MiB boundary, so that huge pages (asked for
// where they are filled) can back all of them but their tail.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  static constexpr std::size_t kAlignedFrom = std::size_t{1} << 20;
  static constexpr std::size_t kAlignment = std::size_t{2} << 20;

  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  explicit NoInitAllocator(const NoInitAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n >= kAlignedFrom / sizeof(T)) {
      if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
      // Not the aligned operator new, which asks for a whole number of
      // alignments: up to 2 MiB more heap for every array.
      void* p = nullptr;
      if (::posix_memalign(&p, kAlignment, n * sizeof(T)) != 0) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n >= kAlignedFrom / sizeof(T)) {
      std::free(p);
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    // Storage from operator new already holds objects of such types.
    if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
      ::new (static_cast<void*>(p)) U;
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};
template <class T>
using Array = std::vector<T, NoInitAllocator<T>>;
}  // namespace detail

// Meters per degree of latitude on the system's sphere (2π × 6,371,008.8 ÷ 360),
// the scale of every flat-earth measure of routing.
inline constexpr double kMetersPerDegree = 111'195.08023353292;

// Immutable after construction; safe to read from any number of threads.
class RoadGraph {
 public:
  // Reads the whole file (Io with the path when that fails) and decodes it.
  [[nodiscard]] static std::expected<RoadGraph, PackError> open(const std::filesystem::path& path);
  // Runs every check of the format and decodes the body. Nothing is returned
  // on failure; memory reserved from header counts is bounded by the buffer's
  // size because those counts are checked against it first.
  [[nodiscard]] static std::expected<RoadGraph, PackError> from_bytes(platform::ByteSpan bytes);

  [[nodiscard]] const PackHeader& header() const { return header_; }
  // Units per degree.
  [[nodiscard]] double scale() const { return scale_; }
  [[nodiscard]] std::uint32_t edge_count() const { return static_cast<std::uint32_t>(edge_length_.size()); }
  [[nodiscard]] std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  [[nodiscard]] std::uint32_t point_count() const { return point_count_; }

  [[nodiscard]] Edge edge(EdgeId e) const;
  [[nodiscard]] NodeId edge_from(EdgeId e) const { return end_node(e.value, from_back_[e.value], 0); }
  [[nodiscard]] NodeId edge_to(EdgeId e) const { return end_node(e.value, to_back_[e.value], 1); }
  [[nodiscard]] float edge_length(EdgeId e) const { return edge_length_[e.value]; }
  [[nodiscard]] RoadClass edge_class(EdgeId e) const {
    return static_cast<RoadClass>(edge_kind_[e.value] & kClassBits);
  }
  [[nodiscard]] Direction edge_direction(EdgeId e) const {
    return static_cast<Direction>(edge_kind_[e.value] >> kDirectionShift);
  }
  // The edge's stored points, first point first.
  [[nodiscard]] EdgePoints edge_points(EdgeId e) const { return edge_points(e, inner_before(e.value)); }

  // The number of points between the edge's ends.
  [[nodiscard]] std::uint32_t inner_point_count(EdgeId e) const { return inner_of(e.value); }
  // edge_points(e) for a pass over the edges in order, which keeps the sum of
  // inner_point_count over the edges before e (`inner_before`) itself
  // instead of having it summed over e's block on every call.
  [[nodiscard]] EdgePoints edge_points(EdgeId e, std::uint32_t inner_before) const {
    return edge_points(e, inner_before, EdgeEnds{edge_from(e), edge_to(e)});
  }
  // An edge's end nodes, as edge_from and edge_to give them.
  struct EdgeEnds {
    NodeId from;
    NodeId to;
  };
  // The same, given the edge's ends as prefetch_points returned them.
  [[nodiscard]] EdgePoints edge_points(EdgeId e, std::uint32_t inner_before, EdgeEnds ends) const {
    return EdgePoints(nodes_[ends.from.value], inner_points_.data() + inner_before, inner_of(e.value) + 2,
                      nodes_[ends.to.value]);
  }

  // Starts fetching what edge_points(e) reads that a walk over the edges in
  // order would not have in cache: its nodes' points, which lie wherever
  // the nodes were first met. A pass over many edges asks for those some
  // edges ahead, and may keep the ends returned to hand them back then.
  EdgeEnds prefetch_points(EdgeId e) const {
    const EdgeEnds ends{edge_from(e), edge_to(e)};
    __builtin_prefetch(&nodes_[ends.from.value]);
    __builtin_prefetch(&nodes_[ends.to.value]);
    return ends;
  }

  // The directed adjacency: arcs an edge's direction allows; loops never
  // appear. Built on the first call (the router searches arcs of its own,
  // built from the edge fields, so a load for routing never needs it); the
  // first caller builds it, callers arriving meanwhile wait for it.
  [[nodiscard]] const Adjacency& adjacency() const;

  [[nodiscard]] Point node_units(NodeId n) const { return nodes_[n.value]; }
  [[nodiscard]] geo::Coordinate node_coordinate(NodeId n) const { return to_coordinate(nodes_[n.value]); }
  // The edge's points as coordinates, first point first.
  [[nodiscard]] std::vector<geo::Coordinate> shape(EdgeId e) const;
  // A stored point in degrees. Every stored point passed the bounds checks, so
  // the result is always a valid coordinate.
  [[nodiscard]] geo::Coordinate to_coordinate(Point p) const;

 private:
  friend class GraphBuilder;
  RoadGraph() = default;

  // The directed adjacency once built; shared by copies of the graph, which
  // hold the same edges.
  struct LazyAdjacency {
    std::once_flag once;
    Adjacency adjacency;
  };

  // An edge's class and direction share a byte: the class in the low bits.
  static constexpr std::uint8_t kClassBits = 0x3F;
  static constexpr unsigned kDirectionShift = 6;
  static_assert(kRoadClassCount <= kClassBits + 1);
  // Edges are grouped in blocks of kBlock for finding their inner points.
  static constexpr std::uint32_t kBlock = 16;
  // An inner count of this or more is kept in long_inner_.
  static constexpr std::uint8_t kLongInner = 255;

  // The number of points between edge e's ends.
  [[nodiscard]] std::uint32_t inner_of(std::uint32_t e) const {
    const std::uint8_t c = inner_count_[e];
    return c != kLongInner ? c : long_inner_of(e);
  }
  // The number of inner points of the edges before e: the block's start plus
  // the counts of e's predecessors in its block.
  [[nodiscard]] std::uint32_t inner_before(std::uint32_t e) const {
    const std::uint32_t block = e / kBlock;
    std::uint32_t n = inner_start_[block];
    bool long_seen = false;
    for (std::uint32_t i = block * kBlock; i < e; ++i) {
      n += inner_count_[i];
      long_seen |= inner_count_[i] == kLongInner;
    }
    return long_seen ? n + long_inner_excess(block * kBlock, e) : n;
  }
  [[nodiscard]] std::uint32_t long_inner_of(std::uint32_t e) const;

  // An edge's end node is kept in 16 bits, as how far it lies below the
  // highest node its block of edges can number (nodes are numbered by first
  // appearance, two ends per edge, so that is the block's first node plus
  // 2 × kBlock - 1). The pack is in spatial order, so nearly every end was
  // first met a few thousand nodes before; the rest (kFarEnd) are kept in
  // far_ends_ under 2 × edge + 0 for the from end, + 1 for the to end.
  static constexpr std::uint16_t kFarEnd = 0xFFFF;
  static constexpr std::uint32_t kBlockTop = 2 * kBlock - 1;
  [[nodiscard]] NodeId end_node(std::uint32_t e, std::uint16_t back, unsigned side) const {
    if (back != kFarEnd) [[likely]] {
      return NodeId{block_nodes_[e / kBlock] + kBlockTop - back};
    }
    return far_end(2 * e + side);
  }
  [[nodiscard]] NodeId far_end(std::uint32_t key) const;
  // What the long counts of edges lo .. hi exceed kLongInner by, summed.
  [[nodiscard]] std::uint32_t long_inner_excess(std::uint32_t lo, std::uint32_t hi) const;

  PackHeader header_;
  double scale_ = 1;
  std::uint32_t point_count_ = 0;
  // Every edge's points but its first and last, edge after edge; the first
  // and last are its from and to nodes' points (most edges are a straight
  // segment between two nodes, so this is a fraction of all points).
  detail::Array<Point> inner_points_;
  detail::Array<Point> nodes_;
  // Edge fields, one array each. An edge's inner points are found from
  // counts instead of one 32-bit start per edge: a byte per edge (kLongInner
  // for a count kept in long_inner_, by edge, in edge order) and a start per
  // block of kBlock edges.
  detail::Array<std::uint8_t> inner_count_;
  detail::Array<std::uint32_t> inner_start_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> long_inner_;
  // Nodes numbered before each block of kBlock edges, and per edge its ends
  // as end_node reads them.
  detail::Array<std::uint32_t> block_nodes_;
  detail::Array<std::uint16_t> from_back_;
  detail::Array<std::uint16_t> to_back_;
  std::vector<std::pair<std::uint32_t, NodeId>> far_ends_;
  detail::Array<float> edge_length_;
  detail::Array<std::uint8_t> edge_kind_;
  std::shared_ptr<LazyAdjacency> adjacency_ = std::make_shared<LazyAdjacency>();
};

// Builds the directed adjacency (what RoadGraph::adjacency holds): every
// edge, in index order, adds an arc from its from node to its to node unless
// it is backward only, and one back unless it is forward only; loops add none.
[[nodiscard]] Adjacency build_directed(const RoadGraph& graph);

// Builds the adjacency that ignores directions: every edge, in index order,
// adds an arc from its from node to its to node and one back (a loop adds two
// arcs to its node). Walking routes search this one.
[[nodiscard]] Adjacency build_undirected(const RoadGraph& graph);

}  // namespace morvane_core::roads
