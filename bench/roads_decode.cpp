// Loading generated road packs of about one and ten million edges, each
// measured against a plain CRC-32 pass over the same bytes: decode + graph
// build, the snap grid, and the whole load as the application does it (read
// the file, decode, build the grid). Then, per pack, the page faults and the
// peak heap of one whole load against the pack's size, and digests of the
// graph and grid so that a faster load can be seen to build the same.
//
// --packs=1 runs the small pack only (the large one takes half an hour and
// 8 GB to generate the first time).
#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "load_digest.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "roads_support.hpp"

// Heap accounting for the peak-memory figure: every allocation of the C
// heap (operator new takes its memory there too), whatever asks for it. A
// sanitizer keeps the C heap itself, so a sanitized build counts nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ROADS_BENCH_SANITIZED 1
#endif
#endif
#ifndef ROADS_BENCH_SANITIZED
#define ROADS_BENCH_COUNTS_HEAP 1
#endif
namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
}  // namespace
#ifdef ROADS_BENCH_COUNTS_HEAP
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t alignment, std::size_t n);
void __libc_free(void* p);
}
namespace {
void* note_alloc(void* p) {
  if (p == nullptr) return p;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto live = g_live.fetch_add(n) + n;
  auto peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace
extern "C" {
void* malloc(std::size_t n) {
  return note_alloc(__libc_malloc(n));
}
void* calloc(std::size_t count, std::size_t n) {
  return note_alloc(__libc_calloc(count, n));
}
void* realloc(void* p, std::size_t n) {
  const auto before = p != nullptr ? static_cast<std::int64_t>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) return q;  // p is untouched
  g_live.fetch_sub(before);
  return note_alloc(q);
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t n) {
  return note_alloc(__libc_memalign(alignment, n));
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return note_alloc(__libc_memalign(alignment, n));
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = note_alloc(__libc_memalign(alignment, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;

struct Pack {
  std::string label;  // "1M", "10M"
  std::filesystem::path path;
  platform::Bytes bytes;
};

std::vector<Pack>& packs() {
  static std::vector<Pack> all;
  return all;
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// One whole load, as the application does it.
std::expected<SnapIndex, morvane_core::roads::PackError> whole_load(const std::filesystem::path& path) {
  auto g = RoadGraph::open(path);
  if (!g) return std::unexpected(g.error());
  return SnapIndex::build(*g);
}

void register_pack(const Pack& p) {
  benchmark::RegisterBenchmark(("Crc32/" + p.label).c_str(), [&p](benchmark::State& state) {
    for (auto _ : state) {
      auto crc = ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(p.bytes.data()), p.bytes.size());
      benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(("DecodeAndBuild/" + p.label).c_str(), [&p](benchmark::State& state) {
    const long before = minor_faults();
    for (auto _ : state) {
      auto g = RoadGraph::from_bytes(p.bytes);
      if (!g) state.SkipWithError(g.error().message().c_str());
      benchmark::DoNotOptimize(g);
    }
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(("SnapGrid/" + p.label).c_str(), [&p](benchmark::State& state) {
    auto g = RoadGraph::from_bytes(p.bytes);
    const long before = minor_faults();
    for (auto _ : state) {
      auto s = SnapIndex::build(*g);
      benchmark::DoNotOptimize(s);
    }
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(("WholeLoad/" + p.label).c_str(), [&p](benchmark::State& state) {
    const long before = minor_faults();
    for (auto _ : state) {
      auto s = whole_load(p.path);
      if (!s) state.SkipWithError(s.error().message().c_str());
      benchmark::DoNotOptimize(s);
    }
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(minor_faults() - before), benchmark::Counter::kAvgIterations);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(("UndirectedBuild/" + p.label).c_str(), [&p](benchmark::State& state) {
    auto g = RoadGraph::from_bytes(p.bytes);
    for (auto _ : state) {
      auto u = morvane_core::roads::build_undirected(*g);
      benchmark::DoNotOptimize(u);
    }
  })->Unit(benchmark::kMillisecond);
}

double mib(std::int64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

void report(const Pack& p, roads_bench::KeepingReporter& r) {
  const double size = mib(static_cast<std::int64_t>(p.bytes.size()));
  std::printf("\n%s pack: %.1f MiB\n", p.label.c_str(), size);
  // Wall-clock and CPU-time ratios: they agree on an idle machine, and on a
  // busy one the CPU time is the one that still measures the code.
  for (auto [clock, times] : {std::pair{"wall", &r.ns}, std::pair{"cpu", &r.cpu_ns}}) {
    const double crc = (*times)["Crc32/" + p.label];
    const double decode = (*times)["DecodeAndBuild/" + p.label];
    const double grid = (*times)["SnapGrid/" + p.label];
    const double whole = (*times)["WholeLoad/" + p.label];
    if (crc <= 0) continue;
    std::printf(
        "  %-4s CRC-32 pass %.2f ms; decode + graph build %.1f ms = %.1fx (goal <= 25x); snap grid %.1f ms = "
        "%.1fx; whole load %.1f ms = %.1fx (goal <= 40x)\n",
        clock, crc / 1e6, decode / 1e6, decode / crc, grid / 1e6, grid / crc, whole / 1e6, whole / crc);
  }

  // One whole load alone: its page faults and its peak heap (the file's
  // bytes included while they are held), then what stays resident.
  const auto base = g_live.load();
  g_peak.store(base);
  const long faults_before = minor_faults();
  auto g = RoadGraph::open(p.path);
  if (!g) {
    std::printf("  load failed: %s\n", g.error().message().c_str());
    return;
  }
  const auto decode_peak = g_peak.load() - base;
  const auto graph_kept = g_live.load() - base;
  auto s = SnapIndex::build(*g);
  const long faults = minor_faults() - faults_before;
  const auto peak = g_peak.load() - base;
  const auto resident = g_live.load() - base;
  std::printf("  edges %u, nodes %u, points %u; grid %u x %u cells, %zu entries\n", g->edge_count(), g->node_count(),
              g->point_count(), s->columns(), s->rows(), s->ids().size());
  std::printf("  page faults per whole load: %ld (%.1f MiB of first touches)\n", faults,
              static_cast<double>(faults) * 4096 / (1 << 20));
#ifndef ROADS_BENCH_COUNTS_HEAP
  std::printf("  heap not counted: a sanitizer keeps the heap in this build\n");
#endif
  std::printf("  peak heap during decode: %.1f MiB = %.2fx the pack\n", mib(decode_peak), mib(decode_peak) / size);
  std::printf("  kept graph: %.1f MiB = %.2fx the pack\n", mib(graph_kept), mib(graph_kept) / size);
  std::printf("  peak heap of a whole load: %.1f MiB = %.2fx the pack (goal <= 3x)\n", mib(peak), mib(peak) / size);
  std::printf("  resident after the load (graph and grid): %.1f MiB = %.2fx the pack\n", mib(resident),
              mib(resident) / size);
  std::printf("  graph digest %s, grid digest %s\n", load_digest::graph_digest(*g).c_str(),
              load_digest::grid_digest(*s).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int count = 2;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--packs=", 8) == 0) count = std::atoi(argv[i] + 8) >= 2 ? 2 : 1;
  }
  benchmark::Initialize(&argc, argv);
  for (int millions : {1, 10}) {
    if (static_cast<int>(packs().size()) >= count) break;
    Pack p;
    p.label = std::to_string(millions) + "M";
    p.path = roads_bench::city_pack(millions);
    p.bytes = roads_bench::read_all(p.path);
    packs().push_back(std::move(p));
  }
  for (const auto& p : packs()) register_pack(p);
  roads_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& p : packs()) report(p, reporter);
  benchmark::Shutdown();
  return 0;
}
