// "plan_route" over the ~1M-edge generated pack: a three-waypoint route of
// about 20 km (10 km east, then 10 km north), planned cold (a fresh road-pack
// state that lists, decodes and indexes the pack first) and warm (the router
// cached), against the router's own two legs on the same pack. The command
// adds the listing of installed packs, the covering choice, the cache lookup
// and the answer's assembly to the legs; the goal is warm within 1.5× of the
// bare legs.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane_app/commands/route.hpp"
#include "platform/runtime/runtime.hpp"
#include "roads_support.hpp"

namespace {

namespace fs = std::filesystem;
using morvane_app::dto::CoordinateDto;
using morvane_app::graphs::Graphs;
using morvane_app::graphs::Hooks;
using morvane_core::geo::Coordinate;
using morvane_core::route::TravelMode;

constexpr TravelMode kMode = TravelMode::driving;

// A packs folder holding only the big pack (a link to it).
fs::path packs_dir() {
  static const fs::path dir = [] {
    const auto pack = roads_bench::big_pack();
    const auto d = pack.parent_path() / "plan-packs";
    fs::create_directories(d);
    const auto link = d / "city.mgraph";
    std::error_code ec;
    if (!fs::exists(link, ec)) fs::create_symlink(pack, link);
    return d;
  }();
  return dir;
}

Hooks hooks() {
  Hooks h;
  h.packs_dir = [] { return std::optional<fs::path>(packs_dir()); };
  return h;
}

// Around the middle of the pack, so all three points lie on its streets.
std::vector<Coordinate> waypoints() {
  static const std::vector<Coordinate> w = [] {
    const auto h = morvane_core::roads::read_header(packs_dir() / "city.mgraph");
    const double lat = (h->min_latitude + h->max_latitude) / 2;
    const double lon = (h->min_longitude + h->max_longitude) / 2;
    const double k = morvane_core::roads::kMetersPerDegree;
    const double dlon = 10'000 / (k * std::cos(lat * M_PI / 180));
    const double dlat = 10'000 / k;
    return std::vector<Coordinate>{{lat, lon}, {lat, lon + dlon}, {lat + dlat, lon + dlon}};
  }();
  return w;
}

std::vector<CoordinateDto> waypoint_dtos() {
  std::vector<CoordinateDto> out;
  for (const auto& c : waypoints()) out.push_back({c.latitude, c.longitude});
  return out;
}

platform::runtime::Runtime& runtime() {
  static platform::runtime::Runtime* rt = [] {
    auto* r = new platform::runtime::Runtime(platform::runtime::RuntimeOptions{.io_threads = 1});
    r->start();
    return r;
  }();
  return *rt;
}

// Runs `times` plans in one task of the runtime, as the command runs: the
// hop from the benchmark's thread to the runtime is paid once per batch, and
// the bare legs below are timed through the same hop.
constexpr int kBatch = 20;

void check(const std::expected<morvane_app::dto::RoutedPathDto, morvane_core::error::ErrorReport>& got) {
  if (!got || got->legs.size() != 2 || got->legs[0].reason != morvane_core::router::LegReason::Routed ||
      got->legs[1].reason != morvane_core::router::LegReason::Routed) {
    std::fprintf(stderr, "plan_route did not route both legs\n");
    std::exit(1);
  }
}

double plan(Graphs& g, int times = 1) {
  auto batch = [](Graphs& g, int times) -> asio::awaitable<double> {
    double length = 0;
    for (int i = 0; i < times; ++i) {
      auto got = co_await morvane_app::commands::route::plan_route(g, waypoint_dtos(), kMode);
      check(got);
      length = got->length_m;
    }
    co_return length;
  };
  return asio::co_spawn(runtime().executor(), batch(g, times), asio::use_future).get();
}

void legs(const morvane_core::router::Router& router, int times) {
  auto batch = [](const morvane_core::router::Router& r, int times) -> asio::awaitable<void> {
    const auto w = waypoints();
    for (int i = 0; i < times; ++i) {
      auto a = r.leg(w[0], w[1], kMode);
      auto b = r.leg(w[1], w[2], kMode);
      if (!a || !b) std::exit(1);
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
    }
    co_return;
  };
  asio::co_spawn(runtime().executor(), batch(router, times), asio::use_future).get();
}

void BM_PlanRouteCold(benchmark::State& state) {
  for (auto _ : state) {
    Graphs g(hooks());
    benchmark::DoNotOptimize(plan(g));
  }
}

// Per iteration a batch of kBatch plans; the figures below divide by it.
void BM_PlanRouteWarm(benchmark::State& state) {
  Graphs g(hooks());
  const double length = plan(g);
  for (auto _ : state) benchmark::DoNotOptimize(plan(g, kBatch));
  state.counters["route_km"] = length / 1000;
}

void BM_RouterLegs(benchmark::State& state) {
  Graphs g(hooks());
  (void)plan(g);
  const auto router = g.resident(packs_dir() / "city.mgraph");
  for (auto _ : state) legs(*router, kBatch);
}

}  // namespace

BENCHMARK(BM_PlanRouteCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanRouteWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouterLegs)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)packs_dir();
  roads_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto time_of = [&](const std::string& prefix) {
    for (const auto& [name, ns] : reporter.ns) {
      if (name.starts_with(prefix)) return ns;
    }
    return 0.0;
  };
  const double cold = time_of("BM_PlanRouteCold");
  const double warm = time_of("BM_PlanRouteWarm") / kBatch;
  const double legs = time_of("BM_RouterLegs") / kBatch;
  if (legs > 0) {
    std::printf("\n%-28s %12s %10s\n", "three waypoints, ~20 km", "ms", "vs legs");
    std::printf("%-28s %12.3f %9.2fx\n", "plan_route cold (first load)", cold / 1e6, cold / legs);
    std::printf("%-28s %12.3f %9.2fx  (goal: at most 1.5x)\n", "plan_route warm", warm / 1e6, warm / legs);
    std::printf("%-28s %12.3f %9.2fx\n", "router legs", legs / 1e6, 1.0);
  }
  benchmark::Shutdown();
  return 0;
}
