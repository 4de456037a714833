#include "morvane_core/router/router.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace morvane_core::router {

using roads::Direction;
using roads::EdgeId;
using roads::NodeId;
using roads::Point;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Snaps farther than this from every usable road are no snaps: the user put
// the waypoint somewhere the pack has no road for.
constexpr double kMaxSnapDistanceM = 500.0;
constexpr double kMinSegmentLen2 = 2.220446049250313e-16;
// A label is improved only by more than this, so rounding noise between two
// equally good ways never relabels a node.
constexpr double kCostEpsilon = 1e-9;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "router invariant broken: %s\n", what);
  std::abort();
}

template <class T>
void trim(std::vector<T>& v, std::size_t keep) {
  if (v.capacity() <= keep) return;
  std::vector<T> fresh;
  fresh.reserve(keep);
  v.swap(fresh);
}

}  // namespace

// ---- search context --------------------------------------------------------

void SearchContext::prepare(std::size_t node_count) {
  // A search cut short (an allocation failure escaping) leaves labels set;
  // the next one starts from clean ones all the same.
  if (!touched_.empty() || !heap_.empty()) reset();
  if (labels_.size() >= node_count) return;
  // Grows only for a graph larger than any served before.
  g_.resize(node_count, kInf);
  labels_.resize(node_count, Label{std::numeric_limits<double>::quiet_NaN(), kNone, kNone});
  queued_.resize(node_count, 0);
}

void SearchContext::reset() {
  touched_count_ = touched_.size();
  for (const auto v : touched_) {
    g_[v] = kInf;
    labels_[v] = Label{std::numeric_limits<double>::quiet_NaN(), kNone, kNone};
    queued_[v] = 0;
  }
  touched_.clear();
  heap_.clear();
  // A rare huge search must not pin its memory: trim back to the cap.
  trim(touched_, keep_);
  trim(heap_, keep_);
  if (steps_.capacity() > keep_) {
    std::vector<Step> kept;
    kept.reserve(std::max(keep_, steps_.size()));
    kept.assign(steps_.begin(), steps_.end());
    steps_.swap(kept);
  }
}

namespace {
// Heap order: smallest estimate first; on equal estimates the larger node
// index first, so the order of expansion is fixed whatever the heap's shape.
//
// Estimates are never negative, and the bit patterns of non-negative doubles
// order like the numbers, so the whole rule is one unsigned 128-bit
// comparison of (estimate bits, complemented node), the key stored as is in
// the entry: two loads and a compare-with-borrow per child, no decoding.
template <class Entry>
[[nodiscard]] inline unsigned __int128 key_of(const Entry& e) {
  return (static_cast<unsigned __int128>(e.estimate_bits) << 64) | e.tie;
}
}  // namespace

// A 4-ary heap with the keys inline. Entries are never moved for a label
// that improves: a new one is pushed and the old one, popped later behind
// it, is recognised by the node's queued flag and dropped. The heap thus
// touches no per-node memory at all, where a decrease-key heap writes a
// node's position for every entry it moves.
void SearchContext::push(double estimate, std::uint32_t node) {
  const HeapEntry entry{~static_cast<std::uint64_t>(node) & 0xFFFF'FFFFu, std::bit_cast<std::uint64_t>(estimate)};
  const auto key = key_of(entry);
  std::size_t i = heap_.size();
  heap_.push_back(entry);
  HeapEntry* const h = heap_.data();
  while (i > 0) {
    const std::size_t parent = (i - 1) / 4;
    if (!(key < key_of(h[parent]))) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = entry;
}

std::uint32_t SearchContext::pop(double& estimate) {
  HeapEntry* const h = heap_.data();
  const HeapEntry top = h[0];
  const HeapEntry last = heap_.back();
  heap_.pop_back();
  const std::size_t n = heap_.size();
  if (n > 0) {
    // The last entry nearly always belongs near the bottom again, so the
    // hole left by the top walks down along the smallest children to a leaf
    // without comparing against it, and the entry then moves up from there
    // (rarely more than a level): fewer comparisons, and no loop exit that
    // depends on the keys.
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      std::size_t best;
      if (first + 4 <= n) {
        // Which child is smallest is a coin toss to the branch predictor, so
        // it is found without branches: a tournament of two pairs whose
        // winners are chosen by arithmetic on their positions.
        const std::size_t a = first + static_cast<std::size_t>(key_of(h[first + 1]) < key_of(h[first]));
        const std::size_t b = first + 2 + static_cast<std::size_t>(key_of(h[first + 3]) < key_of(h[first + 2]));
        const std::size_t b_wins = static_cast<std::size_t>(key_of(h[b]) < key_of(h[a]));
        best = a + (b - a) * b_wins;
      } else if (first < n) {
        best = first;
        for (std::size_t c = first + 1; c < n; ++c) {
          if (key_of(h[c]) < key_of(h[best])) best = c;
        }
      } else {
        break;
      }
      h[i] = h[best];
      i = best;
    }
    const auto key = key_of(last);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!(key < key_of(h[parent]))) break;
      h[i] = h[parent];
      i = parent;
    }
    h[i] = last;
  }
  estimate = std::bit_cast<double>(top.estimate_bits);
  return ~static_cast<std::uint32_t>(top.tie);
}

// ---- router ----------------------------------------------------------------

Router::Router(roads::RoadGraph graph, roads::SnapIndex index) : graph_(std::move(graph)), index_(std::move(index)) {}

const roads::Adjacency& Router::undirected() const {
  std::call_once(undirected_once_, [this] { undirected_ = roads::build_undirected(graph_); });
  return undirected_;
}

const Router::SearchArcs& Router::search_arcs(route::TravelMode mode) const {
  const auto m = static_cast<std::size_t>(mode);
  std::call_once(arcs_once_[m], [this, mode, m] {
    // Straight from the edge fields, in the order of the adjacency the mode
    // searches (each node's arcs in increasing edge index): walking uses every
    // edge both ways, a loop giving its node two arcs; other modes the
    // directions the edge allows, loops none. Neither adjacency is built.
    const bool walking = mode == route::TravelMode::walking;
    auto arcs_of = [&](std::uint32_t e, auto&& put) {
      const EdgeId id{e};
      const auto cls = graph_.edge_class(id);
      if (!allowed(mode, cls)) return;
      const NodeId from = graph_.edge_from(id);
      const NodeId to = graph_.edge_to(id);
      const auto dir = graph_.edge_direction(id);
      if (walking) {
        put(from, to);
        put(to, from);
        return;
      }
      if (from == to) return;
      if (dir != Direction::backward) put(from, to);
      if (dir != Direction::forward) put(to, from);
    };
    auto& out = arcs_[m];
    const std::size_t nodes = graph_.node_count();
    const std::uint32_t edges = graph_.edge_count();
    out.first.assign(nodes + 1, 0);
    for (std::uint32_t e = 0; e < edges; ++e) {
      arcs_of(e, [&](NodeId tail, NodeId) { ++out.first[tail.value + 1]; });
    }
    for (std::size_t v = 1; v <= nodes; ++v) out.first[v] += out.first[v - 1];
    out.arcs.resize(out.first[nodes]);
    std::vector<std::uint32_t> cursor(out.first.begin(), out.first.end() - 1);
    for (std::uint32_t e = 0; e < edges; ++e) {
      const EdgeId id{e};
      const double cost = static_cast<double>(graph_.edge_length(id)) / factor(mode, graph_.edge_class(id));
      arcs_of(e, [&](NodeId tail, NodeId head) { out.arcs[cursor[tail.value]++] = {cost, head.value, e}; });
    }
  });
  return arcs_[m];
}

std::optional<Snap> Router::snap(const geo::Coordinate& query, route::TravelMode mode) const {
  const auto cell = index_.cell_at(query);
  const double mx = std::cos(query.latitude * geo::kDegToRad) * roads::kMetersPerDegree;
  const double my = roads::kMetersPerDegree;
  const double scale = graph_.scale();
  const double cell_m = index_.cell_size_m();
  const std::int64_t rows = index_.rows();
  const std::int64_t cols = index_.columns();
  const std::int64_t r = cell.row;
  const std::int64_t c = cell.column;

  struct Best {
    double distance = kInf;
    EdgeId edge;
    std::uint32_t segment = 0;
    double fraction = 0;
  };
  std::optional<Best> best;

  auto consider = [&](EdgeId e) {
    if (!allowed(mode, graph_.edge_class(e))) return;
    const auto pts = graph_.edge_points(e);
    Best cand;
    double east_prev = (pts[0].lon / scale - query.longitude) * mx;
    double north_prev = (pts[0].lat / scale - query.latitude) * my;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      const double east = (pts[i + 1].lon / scale - query.longitude) * mx;
      const double north = (pts[i + 1].lat / scale - query.latitude) * my;
      const double dx = east - east_prev;
      const double dy = north - north_prev;
      const double len2 = dx * dx + dy * dy;
      double t = 0;
      if (len2 > kMinSegmentLen2) t = std::clamp(-(east_prev * dx + north_prev * dy) / len2, 0.0, 1.0);
      const double fx = east_prev + t * dx;
      const double fy = north_prev + t * dy;
      const double d = std::sqrt(fx * fx + fy * fy);
      // A later segment must be strictly closer to replace an earlier one.
      if (d < cand.distance) cand = Best{d, e, static_cast<std::uint32_t>(i), t};
      east_prev = east;
      north_prev = north;
    }
    if (!best || cand.distance < best->distance) best = cand;
  };
  auto visit = [&](std::int64_t row, std::int64_t col) {
    for (const EdgeId e : index_.edges_in(index_.cell_number({static_cast<std::uint32_t>(row),
                                                               static_cast<std::uint32_t>(col)}))) {
      consider(e);
    }
  };

  for (std::int64_t ring = 0;; ++ring) {
    // A candidate closer than the inner edge of this ring cannot be beaten
    // by anything in it; and nothing beyond about 500 m past the query's own
    // cell can be a snap at all.
    if (best && best->distance <= static_cast<double>(std::max<std::int64_t>(ring - 1, 0)) * cell_m) break;
    if (static_cast<double>(ring) * cell_m > cell_m + kMaxSnapDistanceM) break;
    bool inside = false;
    for (std::int64_t row = r - ring; row <= r + ring; ++row) {
      if (row < 0 || row >= rows) continue;
      const bool edge_row = row == r - ring || row == r + ring;
      if (edge_row) {
        for (std::int64_t col = c - ring; col <= c + ring; ++col) {
          if (col < 0 || col >= cols) continue;
          inside = true;
          visit(row, col);
        }
      } else {
        for (const std::int64_t col : {c - ring, c + ring}) {
          if (col < 0 || col >= cols) continue;
          inside = true;
          visit(row, col);
        }
      }
    }
    if (ring >= 1 && !inside) break;
  }
  if (!best || !(best->distance <= kMaxSnapDistanceM)) return std::nullopt;

  const auto pts = graph_.edge_points(best->edge);
  const geo::Coordinate p = graph_.to_coordinate(pts[best->segment]);
  const geo::Coordinate q = graph_.to_coordinate(pts[best->segment + 1]);
  Snap s;
  s.coordinate = p.interpolate(q, best->fraction);
  s.distance_m = best->distance;
  double along = 0;
  double total = 0;
  geo::Coordinate prev = graph_.to_coordinate(pts[0]);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const geo::Coordinate here = graph_.to_coordinate(pts[i]);
    const double d = geo::haversine_m(prev, here);
    if (i <= best->segment) along += d;
    total += d;
    prev = here;
  }
  along += geo::haversine_m(p, s.coordinate);
  s.along_m = along;
  s.remaining_m = std::max(total - along, 0.0);
  s.segment = best->segment;
  s.fraction = best->fraction;
  s.edge = best->edge;
  s.from = graph_.edge_from(best->edge);
  s.to = graph_.edge_to(best->edge);
  return s;
}

std::optional<double> Router::search(SearchContext& ctx, std::span<const Endpoint> starts,
                                     std::span<const Endpoint> goals, const geo::Coordinate& target,
                                     route::TravelMode mode) const {
  const std::uint32_t n = graph_.node_count();
  ctx.prepare(n);
  ctx.steps_.clear();
  const SearchArcs& search = search_arcs(mode);
  const std::uint32_t* const first_arc = search.first.data();
  const SearchArc* const arcs = search.arcs.data();
  const double max_f = max_factor(mode);
  double* const g = ctx.g_.data();
  SearchContext::Label* const label = ctx.labels_.data();
  // The estimate of a node is computed once per search, when it is first
  // labelled (its cost was infinite: nothing to load), and kept for later
  // improvements; first labelling is also when the node joins the list that
  // clearing resets.
  auto estimate_of = [&](std::uint32_t v, double old_g) {
    if (old_g != kInf) return label[v].h;
    const double h = geo::haversine_m(graph_.node_coordinate(NodeId{v}), target) / max_f;
    label[v].h = h;
    ctx.touched_.push_back(v);
    return h;
  };

  std::uint8_t* const queued = ctx.queued_.data();

  for (const Endpoint& s : starts) {
    const auto v = s.node.value;
    const double old = g[v];
    if (old <= s.cost) continue;
    g[v] = s.cost;
    queued[v] = 1;
    ctx.push(s.cost + estimate_of(v, old), v);
  }

  double best = kInf;
  std::uint32_t meeting = SearchContext::kNone;
  while (!ctx.heap_.empty()) {
    double estimate;
    const std::uint32_t u = ctx.pop(estimate);
    // Every entry left, current or outdated, has a key not below this one,
    // so stopping on an outdated entry stops where a heap holding only
    // current entries would.
    if (!(estimate < best)) break;
    // A node's latest entry has the smallest key of its entries, so the
    // first popped since its label last improved is the current one: it
    // clears the flag, and any later entry for the node is outdated.
    if (!queued[u]) continue;
    queued[u] = 0;
    const double gu = g[u];
    double goal = kInf;
    for (const Endpoint& t : goals) {
      if (t.node.value == u) goal = std::min(goal, t.cost);
    }
    if (gu + goal < best) {
      best = gu + goal;
      meeting = u;
    }
    const auto begin = first_arc[u];
    const auto end = first_arc[u + 1];
    for (auto i = begin; i < end; ++i) {
      const double tentative = gu + arcs[i].cost;
      const auto v = arcs[i].head;
      const double old = g[v];
      if (old != kInf && !(tentative < old - kCostEpsilon)) continue;
      g[v] = tentative;
      label[v].pred_node = u;
      label[v].pred_arc = i;
      queued[v] = 1;
      ctx.push(tentative + estimate_of(v, old), v);
    }
  }

  if (meeting == SearchContext::kNone) {
    ctx.reset();
    return std::nullopt;
  }
  // Follow the links back to the start; every link strictly improved a
  // label, so the chain is acyclic and at most node-count long.
  std::uint32_t v = meeting;
  std::size_t guard = 0;
  while (label[v].pred_node != SearchContext::kNone) {
    if (++guard > n) broken("predecessor links form a cycle");
    ctx.steps_.push_back(Step{EdgeId{arcs[label[v].pred_arc].edge}, NodeId{v}});
    v = label[v].pred_node;
  }
  std::reverse(ctx.steps_.begin(), ctx.steps_.end());
  ctx.start_ = NodeId{v};
  ctx.reset();
  return best;
}

std::optional<double> Router::search(SearchContext& ctx, const Snap& a, const Snap& b, route::TravelMode mode) const {
  const bool walking = mode == route::TravelMode::walking;
  std::array<Endpoint, 2> starts;
  std::size_t start_count = 0;
  const auto class_a = graph_.edge_class(a.edge);
  const auto dir_a = graph_.edge_direction(a.edge);
  if (allowed(mode, class_a)) {
    const double f = factor(mode, class_a);
    // Leaving through the from node travels the edge backwards.
    if (walking || dir_a != Direction::forward) starts[start_count++] = {a.from, a.along_m / f};
    if (walking || dir_a != Direction::backward) starts[start_count++] = {a.to, a.remaining_m / f};
  }
  std::array<Endpoint, 2> goals;
  std::size_t goal_count = 0;
  const auto class_b = graph_.edge_class(b.edge);
  const auto dir_b = graph_.edge_direction(b.edge);
  if (allowed(mode, class_b)) {
    const double f = factor(mode, class_b);
    // Arriving from the from node travels the edge forwards.
    if (walking || dir_b != Direction::backward) goals[goal_count++] = {b.from, b.along_m / f};
    if (walking || dir_b != Direction::forward) goals[goal_count++] = {b.to, b.remaining_m / f};
  }
  return search(ctx, std::span(starts).first(start_count), std::span(goals).first(goal_count), b.coordinate, mode);
}

void Router::path_coordinates(const SearchContext& ctx, const Snap& a, const Snap& b, route::TravelMode mode,
                              std::vector<geo::Coordinate>& out) const {
  auto put = [&](Point p) { out.push_back(graph_.to_coordinate(p)); };
  const bool walking = mode == route::TravelMode::walking;
  out.push_back(a.coordinate);
  const auto pa = graph_.edge_points(a.edge);
  bool leave_by_to = ctx.start_ == a.to;
  if (a.from == a.to) {
    // On a loop (a turning circle) the start node is both ends; leave the
    // way the search's start cost was taken, so the path is the one costed
    // and never runs against a one-way loop.
    const auto dir = graph_.edge_direction(a.edge);
    const bool by_from = walking || dir != Direction::forward;
    const bool by_to = walking || dir != Direction::backward;
    leave_by_to = by_to && (!by_from || a.remaining_m < a.along_m);
  }
  if (leave_by_to) {
    for (std::size_t i = a.segment + 1; i < pa.size(); ++i) put(pa[i]);
  } else {
    for (std::size_t i = a.segment + 1; i-- > 0;) put(pa[i]);
  }
  NodeId current = ctx.start_;
  for (const Step& step : ctx.steps_) {
    if (step.edge == b.edge) break;
    const auto ps = graph_.edge_points(step.edge);
    if (current == graph_.edge_from(step.edge)) {
      for (std::size_t i = 1; i < ps.size(); ++i) put(ps[i]);
    } else {
      for (std::size_t i = ps.size() - 1; i-- > 0;) put(ps[i]);
    }
    current = step.node;
  }
  const auto pb = graph_.edge_points(b.edge);
  bool arrive_by_from = current == b.from;
  if (b.from == b.to && arrive_by_from) {
    // A loop again: arrive the way the goal cost was taken.
    const auto dir = graph_.edge_direction(b.edge);
    const bool by_from = walking || dir != Direction::backward;
    const bool by_to = walking || dir != Direction::forward;
    arrive_by_from = by_from && (!by_to || b.along_m <= b.remaining_m);
  }
  if (arrive_by_from) {
    for (std::size_t i = 1; i <= b.segment; ++i) put(pb[i]);
  } else {
    for (std::size_t i = pb.size() - 1; i-- > b.segment + 1;) put(pb[i]);
  }
  out.push_back(b.coordinate);
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::expected<void, LegReason> Router::leg(SearchContext& ctx, const geo::Coordinate& from,
                                              const geo::Coordinate& to, route::TravelMode mode,
                                              std::vector<geo::Coordinate>& out) const {
  out.clear();
  ctx.steps_.clear();
  const auto a = snap(from, mode);
  const auto b = snap(to, mode);
  if (!a || !b) return std::unexpected(LegReason::NoRoad);

  if (a->edge == b->edge) {
    const auto cls = graph_.edge_class(a->edge);
    const auto dir = graph_.edge_direction(a->edge);
    const bool ahead = b->along_m >= a->along_m;
    const bool may = mode == route::TravelMode::walking ||
                     (allowed(mode, cls) && (dir == Direction::both || (dir == Direction::forward && ahead) ||
                                             (dir == Direction::backward && !ahead)));
    if (may) {
      const auto pts = graph_.edge_points(a->edge);
      out.push_back(a->coordinate);
      if (ahead) {
        for (std::size_t i = a->segment + 1; i <= b->segment; ++i) out.push_back(graph_.to_coordinate(pts[i]));
      } else {
        for (std::size_t i = a->segment; i > b->segment; --i) out.push_back(graph_.to_coordinate(pts[i]));
      }
      out.push_back(b->coordinate);
      return {};
    }
  }

  if (!search(ctx, *a, *b, mode)) return std::unexpected(LegReason::NoPath);
  path_coordinates(ctx, *a, *b, mode, out);
  return {};
}

std::expected<std::vector<geo::Coordinate>, LegReason> Router::leg(const geo::Coordinate& from,
                                                                      const geo::Coordinate& to,
                                                                      route::TravelMode mode) const {
  // One context per thread: the blocking pool's workers each keep theirs, so
  // routing allocates only the returned path.
  thread_local SearchContext ctx;
  std::vector<geo::Coordinate> out;
  if (auto r = leg(ctx, from, to, mode, out); !r) return std::unexpected(r.error());
  return out;
}

// ---- routed path -------------------------------------------------------------

void RoutedPath::append(std::span<const geo::Coordinate> leg_points, LegReason reason) {
  if (leg_points.empty()) return;
  if (points.empty()) points.push_back(leg_points.front());
  const std::size_t first = points.size() - 1;
  for (const auto& p : leg_points) {
    if (!(p == points.back())) points.push_back(p);
  }
  const std::size_t last = points.size() - 1;
  double length = 0;
  for (std::size_t i = first; i < last; ++i) length += geo::haversine_m(points[i], points[i + 1]);
  legs.push_back(RoutedLeg{first, last, length, reason});
}

}  // namespace morvane_core::router
