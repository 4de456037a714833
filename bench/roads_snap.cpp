// Snap latency over the ~1M-edge pack: p50 and p99 per travel mode, from
// timing each call of a fixed, seeded set of queries.
#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "morvane_core/router/router.hpp"
#include "roads_support.hpp"

namespace {

using morvane_core::geo::Coordinate;
using morvane_core::router::Router;
using morvane_core::route::TravelMode;

// The first call loads the pack and builds the index; later calls return the same router, so all
// three modes are measured on one graph.
const Router& router() {
  static const std::unique_ptr<Router> r = [] {
    auto g = morvane_core::roads::RoadGraph::open(roads_bench::big_pack());
    auto s = morvane_core::roads::SnapIndex::build(*g);
    // The index is built from the graph, so the graph can be moved out only after that.
    return std::make_unique<Router>(std::move(*g), std::move(*s));
  }();
  return *r;
}

void BM_Snap(benchmark::State& state) {
  const auto mode = static_cast<TravelMode>(state.range(0));
  const Router& r = router();
  const auto& h = r.graph().header();
  // Reseeded on each run, so every mode gets the same points and their figures compare.
  std::mt19937_64 rnd(7);
  std::uniform_real_distribution<double> lat(h.min_latitude, h.max_latitude), lon(h.min_longitude, h.max_longitude);
  std::vector<Coordinate> queries(10'000);
  for (auto& q : queries) q = {lat(rnd), lon(rnd)};
  std::vector<double> us;
  // Room for 1,048,576 samples, above the 100,000 iterations set below, so the loop never
  // reallocates.
  us.reserve(1 << 20);
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The index wraps: 100,000 iterations ask each of the 10,000 points ten times.
    auto s = r.snap(queries[i++ % queries.size()], mode);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s);
    // Misses are timed too, so the percentiles cover them.
    hits += s.has_value();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 100,000 sorted samples, p50 is element 50,000 and p99 element 99,000.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["snapped_pct"] = 100.0 * static_cast<double>(hits) / static_cast<double>(us.size());
}
BENCHMARK(BM_Snap)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Iterations(100'000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)router();  // load outside the timings
  std::printf("modes: 0 walking, 1 cycling, 2 driving; random points over the pack's bounds\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
