// A* over the ~1M-edge pack for routes of about 1, 20 and 200 km per travel
// mode, against Boost Graph Library's A* on the same graph with the same arc
// costs and the same heuristic. Prints the ratio per row.
//
// Both sides run warm: our router reuses its search context, and Boost runs
// astar_search_no_init over maps set up once and put back after each query
// only where that query touched them. (astar_search itself would initialise
// all million vertices on every query, a cost that says nothing about the
// search.) astar_search_no_init still grows its queue's position map afresh
// on every query, up to the largest vertex number the query meets; the
// "boost kept" rows spell out its ten lines with that map kept too, Boost's
// own A* visitor and 4-ary heap under breadth_first_visit, and are the
// figure to hold ours against. A row whose costs differ between the two is
// reported and not timed.
#include <boost/graph/astar_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

#include "morvane_core/router/router.hpp"
#include "roads_support.hpp"

namespace {

using morvane_core::geo::Coordinate;
using morvane_core::geo::haversine_m;
using morvane_core::roads::Direction;
using morvane_core::roads::EdgeId;
using morvane_core::roads::NodeId;
using morvane_core::router::allowed;
using morvane_core::router::Endpoint;
using morvane_core::router::factor;
using morvane_core::router::kTravelModes;
using morvane_core::router::max_factor;
using morvane_core::router::Router;
using morvane_core::router::SearchContext;
using morvane_core::route::TravelMode;

const char* mode_name(TravelMode m) {
  return m == TravelMode::walking ? "walking" : m == TravelMode::cycling ? "cycling" : "driving";
}

const Router& router() {
  static const std::unique_ptr<Router> r = [] {
    auto g = morvane_core::roads::RoadGraph::open(roads_bench::big_pack());
    auto s = morvane_core::roads::SnapIndex::build(*g);
    auto out = std::make_unique<Router>(std::move(*g), std::move(*s));
    (void)out->undirected();
    return out;
  }();
  return *r;
}

// ---- the same graph in Boost ---------------------------------------------------

struct Arc {
  double cost;
};
using BoostGraph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, Arc, boost::no_property,
                                                      std::uint32_t, std::uint32_t>;

std::unique_ptr<BoostGraph> boost_graph(const Router& r, TravelMode mode) {
  const auto& g = r.graph();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
  std::vector<Arc> arcs;
  const bool walking = mode == TravelMode::walking;
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    const auto edge = g.edge(EdgeId{e});
    if (!allowed(mode, edge.road_class) || edge.from == edge.to) continue;
    const double cost = static_cast<double>(edge.length_m) / factor(mode, edge.road_class);
    if (walking || edge.direction != Direction::backward) {
      ends.emplace_back(edge.from.value, edge.to.value);
      arcs.push_back({cost});
    }
    if (walking || edge.direction != Direction::forward) {
      ends.emplace_back(edge.to.value, edge.from.value);
      arcs.push_back({cost});
    }
  }
  return std::make_unique<BoostGraph>(boost::edges_are_unsorted_multi_pass, ends.begin(), ends.end(), arcs.begin(),
                                      g.node_count());
}

struct Found {};
// Stops at the goal, and lists every vertex the search discovers: the only
// ones whose maps it changes (the source included).
struct StopAtGoal : boost::default_astar_visitor {
  std::uint32_t goal;
  std::vector<std::uint32_t>* touched;
  StopAtGoal(std::uint32_t g, std::vector<std::uint32_t>* t) : goal(g), touched(t) {}
  void discover_vertex(std::uint32_t u, const BoostGraph&) const { touched->push_back(u); }
  void examine_vertex(std::uint32_t u, const BoostGraph&) const {
    if (u == goal) throw Found{};
  }
};
// Great-circle distance to the goal over the mode's largest factor, exactly
// the router's estimate.
struct Estimate : boost::astar_heuristic<BoostGraph, double> {
  const morvane_core::roads::RoadGraph* g;
  Coordinate target;
  double max_f;
  std::size_t* calls;
  double operator()(std::uint32_t v) const {
    ++*calls;
    return haversine_m(g->node_coordinate(NodeId{v}), target) / max_f;
  }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// astar_search_no_init, with the queue's position map passed in instead of
// grown per query. An entry is written when its vertex enters the queue
// and read only while it is there, so the map needs no reset.
template <typename Heuristic, typename Visitor>
void astar_kept_heap(const BoostGraph& g, std::uint32_t s, Heuristic h, Visitor vis, std::uint32_t* pred,
                     double* rank, double* dist, boost::default_color_type* color, std::size_t* heap_index) {
  using Queue = boost::d_ary_heap_indirect<std::uint32_t, 4, std::size_t*, double*, std::less<double>>;
  using Weight = decltype(boost::get(&Arc::cost, g));
  Queue queue(rank, heap_index, std::less<double>());
  boost::detail::astar_bfs_visitor<Heuristic, Visitor, Queue, std::uint32_t*, double*, double*, Weight,
                                   boost::default_color_type*, boost::closed_plus<double>, std::less<double>>
      bfs(h, vis, queue, pred, rank, dist, boost::get(&Arc::cost, g), color, boost::closed_plus<double>(kInf),
          std::less<double>(), 0.0);
  boost::breadth_first_visit(g, s, queue, bfs, color);
}

class BoostSearch {
 public:
  // Sets every map up once, as astar_search would on each query; with
  // `keep_heap_map` the queue's position map too.
  BoostSearch(const BoostGraph* graph, bool keep_heap_map) : graph_(graph), keep_heap_map_(keep_heap_map) {
    const auto n = num_vertices(*graph);
    if (keep_heap_map_) heap_index_.resize(n);
    pred_.resize(n);
    std::iota(pred_.begin(), pred_.end(), std::uint32_t{0});
    dist_.assign(n, kInf);
    rank_.assign(n, kInf);
    color_.assign(n, boost::white_color);
  }

  double run(const Router& r, std::uint32_t s, std::uint32_t t, TravelMode mode) {
    // What the last query changed, back as astar_search would set it.
    for (const auto v : touched_) {
      pred_[v] = v;
      dist_[v] = kInf;
      rank_[v] = kInf;
      color_[v] = boost::white_color;
    }
    touched_.clear();
    Estimate h;
    h.g = &r.graph();
    h.target = r.graph().node_coordinate(NodeId{t});
    h.max_f = max_factor(mode);
    h.calls = &estimates;
    estimates = 0;
    dist_[s] = 0;
    rank_[s] = h(s);
    try {
      if (keep_heap_map_) {
        astar_kept_heap(*graph_, s, h, StopAtGoal(t, &touched_), pred_.data(), rank_.data(), dist_.data(),
                        color_.data(), heap_index_.data());
      } else {
        boost::astar_search_no_init(*graph_, s, h, StopAtGoal(t, &touched_), pred_.data(), rank_.data(),
                                    dist_.data(), boost::get(&Arc::cost, *graph_), color_.data(),
                                    boost::get(boost::vertex_index, *graph_), std::less<double>(),
                                    boost::closed_plus<double>(kInf), kInf, 0.0);
      }
    } catch (const Found&) {
      return dist_[t];
    }
    return kInf;
  }

  [[nodiscard]] std::size_t discovered() const { return touched_.size(); }
  std::size_t estimates = 0;

 private:
  const BoostGraph* graph_;
  bool keep_heap_map_;
  std::vector<std::size_t> heap_index_;
  std::vector<std::uint32_t> pred_;
  std::vector<double> dist_;
  std::vector<double> rank_;
  std::vector<boost::default_color_type> color_;
  std::vector<std::uint32_t> touched_;
};

// ---- queries -------------------------------------------------------------------

struct Pair {
  std::uint32_t s;
  std::uint32_t t;
  double cost;
};

std::vector<Pair> pick_pairs(const Router& r, TravelMode mode, double km, SearchContext& ctx) {
  const auto& g = r.graph();
  std::mt19937_64 rnd(static_cast<std::uint64_t>(km * 10) + static_cast<std::uint64_t>(mode));
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  const auto& adj = mode == TravelMode::walking ? r.undirected() : g.adjacency();
  auto usable = [&](std::uint32_t v) {
    for (auto i = adj.first_edge[v]; i < adj.first_edge[v + 1]; ++i) {
      if (allowed(mode, adj.road_class[i])) return true;
    }
    return false;
  };
  std::vector<Pair> out;
  for (int tries = 0; out.size() < 6 && tries < 200'000; ++tries) {
    const auto s = node(rnd);
    const auto t = node(rnd);
    if (!usable(s) || !usable(t)) continue;
    const double d = haversine_m(g.node_coordinate(NodeId{s}), g.node_coordinate(NodeId{t}));
    if (std::abs(d - km * 1000) > km * 100) continue;
    const Endpoint a[] = {{NodeId{s}, 0}};
    const Endpoint b[] = {{NodeId{t}, 0}};
    if (auto c = r.search(ctx, a, b, g.node_coordinate(NodeId{t}), mode)) out.push_back({s, t, *c});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Router& r = router();
  std::printf("graph: %u edges, %u nodes\n", r.graph().edge_count(), r.graph().node_count());
  struct Row {
    TravelMode mode;
    double km;
  };
  std::vector<Row> rows;
  for (auto mode : kTravelModes) {
    for (double km : {1.0, 20.0, 200.0}) rows.push_back({mode, km});
  }
  static std::map<TravelMode, std::unique_ptr<BoostGraph>> boost_graphs;
  for (auto mode : kTravelModes) boost_graphs[mode] = boost_graph(r, mode);

  std::vector<std::string> names;
  std::map<std::string, std::size_t> pair_count;
  for (const Row& row : rows) {
    static SearchContext pick_ctx;
    auto pairs = std::make_shared<std::vector<Pair>>(pick_pairs(r, row.mode, row.km, pick_ctx));
    if (pairs->empty()) {
      std::printf("no connected pairs of %.0f km for %s\n", row.km, mode_name(row.mode));
      continue;
    }
    // Both must agree on every cost before either is timed.
    BoostSearch check(boost_graphs[row.mode].get(), false);
    BoostSearch check_kept(boost_graphs[row.mode].get(), true);
    bool agree = true;
    for (const auto& p : *pairs) {
      const double theirs = check.run(r, p.s, p.t, row.mode);
      if (const double kept = check_kept.run(r, p.s, p.t, row.mode); kept != theirs) {
        std::printf("cost mismatch %s %.0f km: boost %.6f boost kept %.6f\n", mode_name(row.mode), row.km, theirs, kept);
        agree = false;
      }
      if (std::getenv("ROADS_BENCH_VERBOSE")) {
        const Endpoint a[] = {{NodeId{p.s}, 0}};
        const Endpoint b[] = {{NodeId{p.t}, 0}};
        (void)r.search(pick_ctx, a, b, r.graph().node_coordinate(NodeId{p.t}), row.mode);
        std::printf("%s %.0f km: ours labelled %zu nodes, boost discovered %zu and estimated %zu times\n",
                    mode_name(row.mode), row.km, pick_ctx.touched(), check.discovered(), check.estimates);
      }
      if (std::abs(theirs - p.cost) > 1e-6 * p.cost) {
        std::printf("cost mismatch %s %.0f km: ours %.6f boost %.6f\n", mode_name(row.mode), row.km, p.cost, theirs);
        agree = false;
      }
    }
    if (!agree) {
      std::printf("%s %.0f km not timed: the two searches disagree\n", mode_name(row.mode), row.km);
      continue;
    }
    const std::string tag = std::string(mode_name(row.mode)) + "/" + std::to_string(static_cast<int>(row.km)) + "km";
    names.push_back(tag);
    pair_count[tag] = pairs->size();
    const TravelMode mode = row.mode;
    // One iteration routes every pair once, so both sides time the same mix
    // of routes whatever their iteration counts; times are per route.
    benchmark::RegisterBenchmark(("ours/" + tag).c_str(), [pairs, mode](benchmark::State& state) {
      SearchContext ctx;
      std::size_t touched = 0;
      for (auto _ : state) {
        touched = 0;
        for (const auto& p : *pairs) {
          const Endpoint a[] = {{NodeId{p.s}, 0}};
          const Endpoint b[] = {{NodeId{p.t}, 0}};
          auto c = router().search(ctx, a, b, router().graph().node_coordinate(NodeId{p.t}), mode);
          benchmark::DoNotOptimize(c);
          touched += ctx.touched();
        }
      }
      state.counters["nodes_touched"] = static_cast<double>(touched) / static_cast<double>(pairs->size());
      state.counters["per_route"] =
          benchmark::Counter(static_cast<double>(pairs->size()),
                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    })->Unit(benchmark::kMillisecond);
    for (const bool kept : {false, true}) {
      const std::string side = kept ? "boost_kept/" : "boost/";
      benchmark::RegisterBenchmark((side + tag).c_str(), [pairs, mode, kept](benchmark::State& state) {
        BoostSearch search(boost_graphs[mode].get(), kept);
        std::size_t discovered = 0;
        for (auto _ : state) {
          discovered = 0;
          for (const auto& p : *pairs) {
            auto c = search.run(router(), p.s, p.t, mode);
            benchmark::DoNotOptimize(c);
            discovered += search.discovered();
          }
        }
        state.counters["nodes_discovered"] = static_cast<double>(discovered) / static_cast<double>(pairs->size());
        state.counters["per_route"] =
            benchmark::Counter(static_cast<double>(pairs->size()),
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
      })->Unit(benchmark::kMillisecond);
    }
  }

  roads_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-16s %10s %10s %12s %11s %11s\n", "route", "ours ms", "boost ms", "kept ms", "boost/ours",
              "kept/ours");
  for (const auto& tag : names) {
    const double ours = reporter.ns["ours/" + tag] / static_cast<double>(pair_count[tag]);
    const double theirs = reporter.ns["boost/" + tag] / static_cast<double>(pair_count[tag]);
    const double kept = reporter.ns["boost_kept/" + tag] / static_cast<double>(pair_count[tag]);
    if (ours > 0 && theirs > 0 && kept > 0) {
      std::printf("%-16s %10.3f %10.3f %12.3f %10.2fx %10.2fx\n", tag.c_str(), ours / 1e6, theirs / 1e6, kept / 1e6,
                  theirs / ours, kept / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
