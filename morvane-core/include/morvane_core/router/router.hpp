#pragma once
// Nearest-road snapping and the A* router over one loaded road pack, and the
// multi-leg path a route plan is assembled into.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "morvane_core/router/preferences.hpp"

namespace morvane_core::router {

// Why a leg is what it is (RoutedLeg::reason, and the failure of Router::leg).
// The values are the leg's reason codes as the system numbers them.
enum class LegReason : std::uint8_t {
  NoPack = 0,  // no pack covers the waypoints
  NoRoad = 1,  // no usable road near a waypoint
  NoPath = 2,  // no path joins the two snapped ends
  Routed = 255,
};

// The web UI's text of a direct leg's reason ("no_pack", "no_road_nearby",
// "no_path_found"); empty for Routed.
[[nodiscard]] constexpr std::string_view reason_code(LegReason reason) {
  switch (reason) {
    case LegReason::NoPack: return "no_pack";
    case LegReason::NoRoad: return "no_road_nearby";
    case LegReason::NoPath: return "no_path_found";
    case LegReason::Routed: return "";
  }
  return "";
}

// The nearest point of a usable road to a query.
struct Snap {
  geo::Coordinate coordinate;
  // Query to snapped point, flat-earth metres.
  double distance_m = 0;
  // Along the edge from its first point to the snapped point (haversine sums).
  double along_m = 0;
  // From the snapped point to the edge's last point; never negative.
  double remaining_m = 0;
  // Segment i joins the edge's points i and i + 1.
  std::uint32_t segment = 0;
  // Position on the segment: 0 at point i, 1 at point i + 1.
  double fraction = 0;
  roads::EdgeId edge;
  roads::NodeId from;
  roads::NodeId to;
};

// One step of a routed path: the edge travelled and the node it reached.
struct Step {
  roads::EdgeId edge;
  roads::NodeId node;
};

// The reusable state of searches: one per worker thread, reused for every
// query it runs, so a query allocates nothing once the context has grown to
// the largest graph it serves. Labels are dense per-node arrays; a query
// records the nodes it touches and clearing resets only those. The heap and
// scratch lists keep at most `keep_entries` entries of capacity between
// queries, so one huge search does not pin its memory for ever. Not thread
// safe: a context belongs to one thread at a time.
class SearchContext {
 public:
  static constexpr std::size_t kDefaultKeepEntries = 1 << 20;
  explicit SearchContext(std::size_t keep_entries = kDefaultKeepEntries) : keep_(keep_entries) {}

  // The steps of the last routed search (empty after a same-edge shortcut).
  [[nodiscard]] std::span<const Step> steps() const { return steps_; }
  // The start node of the last routed search's path.
  [[nodiscard]] roads::NodeId start_node() const { return start_; }
  // Nodes whose labels the last search set (for tests and benchmarks).
  [[nodiscard]] std::size_t touched() const { return touched_count_; }

 private:
  friend class Router;
  // A queued node with its estimate, as one 128-bit heap key (the
  // estimate's bits above the complemented node; see router.cpp).
  struct HeapEntry {
    std::uint64_t tie;  // ~node
    std::uint64_t estimate_bits;
  };
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  void prepare(std::size_t node_count);
  void reset();
  void push(double estimate, std::uint32_t node);
  // Removes the first entry in heap order: returns its node and sets
  // `estimate` to its estimate.
  std::uint32_t pop(double& estimate);

  // Best cost so far per node (infinite when unlabelled). Alone in its own
  // dense array: most arcs relaxed fail the comparison against it, and
  // eight bytes a node keep far more of it in cache than a wider record.
  std::vector<double> g_;
  // What the rest of a search keeps about a node, read only when a label
  // improves: the estimate (computed once, NaN until then) and the link that
  // gave g, as the tail node and the arc's index in the searched adjacency
  // (storing the arc costs no extra load; its edge is looked up only when
  // the path is read back).
  struct Label {
    double h;
    std::uint32_t pred_node;
    std::uint32_t pred_arc;
  };
  std::vector<Label> labels_;
  // 1 while the node's latest heap entry is waiting: an improved label
  // pushes a new entry instead of moving the old one, and an entry popped
  // for a node whose flag is clear is an outdated one.
  std::vector<std::uint8_t> queued_;
  std::vector<std::uint32_t> touched_;
  std::vector<HeapEntry> heap_;
  std::vector<Step> steps_;
  roads::NodeId start_;
  std::size_t touched_count_ = 0;
  std::size_t keep_;
};

// A start or goal of a search: a node and the cost already spent (start) or
// still to spend (goal) between it and the snapped point.
struct Endpoint {
  roads::NodeId node;
  double cost = 0;
};

// One pack's graph with its snap index. Immutable once built, apart from each
// mode's search arcs built on its first search; shared read-only by any number
// of threads (each with its own SearchContext).
class Router {
 public:
  Router(roads::RoadGraph graph, roads::SnapIndex index);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  [[nodiscard]] const roads::RoadGraph& graph() const { return graph_; }
  [[nodiscard]] const roads::SnapIndex& index() const { return index_; }

  // The nearest point within 500 m of a road the mode may use, whatever the
  // road's direction; nothing when there is none.
  [[nodiscard]] std::optional<Snap> snap(const geo::Coordinate& query, route::TravelMode mode) const;

  // The road path between two points: the snapped start, the roads' points in
  // travel order, the snapped end. Fails with LegReason::NoRoad when either end
  // does not snap and LegReason::NoPath when no path joins them. Uses the calling
  // thread's own search context.
  [[nodiscard]] std::expected<std::vector<geo::Coordinate>, LegReason> leg(const geo::Coordinate& from,
                                                                              const geo::Coordinate& to,
                                                                              route::TravelMode mode) const;
  // The same into a caller's buffer (cleared first) with a caller's context.
  [[nodiscard]] std::expected<void, LegReason> leg(SearchContext& ctx, const geo::Coordinate& from,
                                                      const geo::Coordinate& to, route::TravelMode mode,
                                                      std::vector<geo::Coordinate>& out) const;

  // The cheapest cost of a path between two snaps (the A* of `leg`, without
  // the same-edge shortcut); ctx.steps() holds its path. Nothing when none.
  [[nodiscard]] std::optional<double> search(SearchContext& ctx, const Snap& a, const Snap& b,
                                             route::TravelMode mode) const;
  // The A* between explicit start and goal entries, the heuristic aiming at
  // `target`. The building block of `search`, public for benchmarks.
  [[nodiscard]] std::optional<double> search(SearchContext& ctx, std::span<const Endpoint> starts,
                                             std::span<const Endpoint> goals, const geo::Coordinate& target,
                                             route::TravelMode mode) const;

  // The adjacency that ignores directions (what walking searches follow),
  // built once on first use; callers that arrive during the build wait for it.
  // Searches do not need it: they build their arcs from the edges.
  [[nodiscard]] const roads::Adjacency& undirected() const;

 private:
  void path_coordinates(const SearchContext& ctx, const Snap& a, const Snap& b, route::TravelMode mode,
                        std::vector<geo::Coordinate>& out) const;

  // The arcs a mode may use, in the searched adjacency's order (built from
  // the edges, not from the adjacency), each with
  // everything relaxing it reads in one 16-byte record: its cost (length ÷
  // factor, exactly as a search would compute it), the node it reaches and,
  // for reading the path back, its edge. Arcs of classes the mode may not
  // use are left out, so a search never loads them. Built on the mode's
  // first search: 16 bytes an arc and 4 a node.
  struct SearchArc {
    double cost;
    std::uint32_t head;
    std::uint32_t edge;
  };
  struct SearchArcs {
    std::vector<std::uint32_t> first;  // node count + 1, like Adjacency::first_edge
    std::vector<SearchArc> arcs;
  };
  [[nodiscard]] const SearchArcs& search_arcs(route::TravelMode mode) const;

  roads::RoadGraph graph_;
  roads::SnapIndex index_;
  mutable std::once_flag undirected_once_;
  mutable roads::Adjacency undirected_;
  mutable std::array<std::once_flag, 3> arcs_once_;
  mutable std::array<SearchArcs, 3> arcs_;
};

// One leg of a routed path: indices of its first and last point in the
// path's points, its length and why it is what it is.
struct RoutedLeg {
  std::size_t first = 0;
  std::size_t last = 0;
  double length_m = 0;
  LegReason reason = LegReason::Routed;
};

// The points and legs of a multi-waypoint route. The joint between two legs
// is stored once.
struct RoutedPath {
  std::vector<geo::Coordinate> points;
  std::vector<RoutedLeg> legs;

  // Adds one leg; no points, no leg.
  void append(std::span<const geo::Coordinate> leg_points, LegReason reason);
};

}  // namespace morvane_core::router
