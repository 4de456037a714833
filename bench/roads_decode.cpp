// Loading a ~1M-edge road pack: decode + graph build against a plain CRC-32
// pass over the same bytes, the snap grid, and the peak heap of a load
// against the pack's size.
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "roads_support.hpp"

// Heap accounting for the peak-memory figure.
namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
void note_alloc(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto live = g_live.fetch_add(n) + n;
  auto peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
}  // namespace
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;

const platform::Bytes& pack() {
  static const platform::Bytes bytes = roads_bench::read_all(roads_bench::big_pack());
  return bytes;
}

void BM_Crc32(benchmark::State& state) {
  const auto& b = pack();
  for (auto _ : state) {
    auto crc = ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data()), b.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

void BM_DecodeAndBuild(benchmark::State& state) {
  const auto& b = pack();
  for (auto _ : state) {
    auto g = RoadGraph::from_bytes(b);
    if (!g) state.SkipWithError(g.error().message().c_str());
    benchmark::DoNotOptimize(g);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeAndBuild)->Unit(benchmark::kMillisecond);

void BM_SnapGridBuild(benchmark::State& state) {
  auto g = RoadGraph::from_bytes(pack());
  for (auto _ : state) {
    auto s = SnapIndex::build(*g);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnapGridBuild)->Unit(benchmark::kMillisecond);

void BM_UndirectedBuild(benchmark::State& state) {
  auto g = RoadGraph::from_bytes(pack());
  for (auto _ : state) {
    auto u = morvane_core::roads::build_undirected(*g);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UndirectedBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const double mib = static_cast<double>(pack().size()) / (1 << 20);
  roads_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double crc = reporter.ns["BM_Crc32"];
  const double decode = reporter.ns["BM_DecodeAndBuild"];
  std::printf("\npack: %.1f MiB\n", mib);
  if (crc > 0 && decode > 0) {
    std::printf("decode + graph build takes %.1fx the time of a plain CRC-32 pass (%.1f ms vs %.1f ms)\n",
                decode / crc, decode / 1e6, crc / 1e6);
  }

  // Peak heap of one whole load, as Router building does it: bytes in
  // memory, graph, snap grid, and the walking adjacency.
  const auto base = g_live.load();
  g_peak.store(base);
  {
    auto bytes = roads_bench::read_all(roads_bench::big_pack());
    auto g = RoadGraph::from_bytes(bytes);
    const auto after_decode = g_peak.load() - base;
    bytes = {};
    auto s = SnapIndex::build(*g);
    auto u = morvane_core::roads::build_undirected(*g);
    const auto resident = g_live.load() - base;
    const auto peak = g_peak.load() - base;
    std::printf("edges %u, nodes %u, points %u\n", g->edge_count(), g->node_count(), g->point_count());
    std::printf("peak heap during decode (pack bytes included): %.1f MiB = %.2fx the pack\n",
                static_cast<double>(after_decode) / (1 << 20), static_cast<double>(after_decode) / (1 << 20) / mib);
    std::printf("peak heap of a whole load (graph, grid, undirected): %.1f MiB = %.2fx the pack\n",
                static_cast<double>(peak) / (1 << 20), static_cast<double>(peak) / (1 << 20) / mib);
    std::printf("resident after loading: %.1f MiB = %.2fx the pack\n", static_cast<double>(resident) / (1 << 20),
                static_cast<double>(resident) / (1 << 20) / mib);
  }
  benchmark::Shutdown();
  return 0;
}
