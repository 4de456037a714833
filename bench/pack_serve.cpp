// The "pack" scheme's request road against plain pread of the same bytes.
//
// An archive of every tile to zoom 8 (87,381 tiles, uncompressed, leaf
// directories) is written once into the build tree by the test writer. Each
// side answers the same random sequence of requests:
//   - tile: `serve` on "/<archive>/z/x/y.mvt" (decode, route, permission,
//     reader cache, directory look-up, read) against pread of that tile's
//     stored bytes, whose offsets were looked up beforehand;
//   - range: `serve` with a Range header of a tile's bytes against pread of
//     the same range.
// The files stay in the page cache, so both sides measure the work around
// the read. The goal: `serve` at most 2x plain pread.
//
// Then the memory of a 2 GiB file (sparse, so it costs no disk) answered
// without Range: the body is streamed in pieces, and the peak resident size
// must stay flat.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "morvane_app/packs/packs.hpp"
#include "platform/pmtiles/pmtiles.hpp"
#include "roads_support.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane_app;


fs::path archive_path() {
  const auto dir = fs::path(tov_test::binary_dir()) / "bench-data" / "packs";
  const auto path = dir / "pyramid-8.pmtiles";
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const auto plan = dir / "pyramid-8.json";
  std::ofstream(plan) << R"({"pyramid": 8, "tile_compression": "none", "internal": "gzip", "leaf_size": 4096})";
  std::fprintf(stderr, "writing %s (once)\n", path.c_str());
  const std::string cmd = fmt::format("/usr/bin/python3 '{}/tests/support/pmtiles_writer.py' '{}' '{}'", tov_test::source_dir(),
                                      plan.string(), path.string());
  if (std::system(cmd.c_str()) != 0) std::exit(1);
  return path;
}

std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Ask {
  std::uint8_t z;
  std::uint32_t x, y;
  std::string tile_path;
  std::uint64_t offset;  // in the file
  std::uint32_t length;
  std::string range;
};

struct Fixture {
  Fixture() {
    path = fs::canonical(archive_path());
    sources.packs_dir = path.parent_path();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = platform::pmtiles::Reader::open(path);
    if (!reader || fd < 0) std::exit(1);
    const auto& h = (*reader)->header();
    // Where each tile's bytes sit, found by walking the directories here
    // (not timed).
    std::vector<platform::pmtiles::Entry> flat;
    std::byte raw_root[1 << 16];
    const auto root_len = static_cast<std::size_t>(h.root_length);
    if (!platform::pmtiles::read_exact_at(fd, std::span(raw_root, root_len), h.root_offset)) std::exit(1);
    auto root = platform::pmtiles::decode_directory(
        *platform::pmtiles::decompress(platform::pmtiles::Compression::gzip, std::span(raw_root, root_len), 1 << 24));
    for (const auto& leaf : *root) {
      platform::Bytes stored(leaf.length);
      (void)platform::pmtiles::read_exact_at(fd, stored, h.leaf_offset + leaf.offset);
      auto entries = platform::pmtiles::decode_directory(
          *platform::pmtiles::decompress(platform::pmtiles::Compression::gzip, stored, 1 << 24));
      flat.insert(flat.end(), entries->begin(), entries->end());
    }
    std::mt19937 rng(1);
    const std::string prefix = "/" + encode(path.string());
    for (int i = 0; i < 4096; ++i) {
      const auto& e = flat[rng() % flat.size()];
      auto zxy = platform::pmtiles::tile_id_to_zxy(e.tile_id);
      Ask a{zxy->z, zxy->x, zxy->y, fmt::format("{}/{}/{}/{}.mvt", prefix, zxy->z, zxy->x, zxy->y),
            h.tile_data_offset + e.offset, e.length, ""};
      a.range = fmt::format("bytes={}-{}", a.offset, a.offset + a.length - 1);
      asks.push_back(std::move(a));
    }
    range_path = prefix;
  }
  ~Fixture() { ::close(fd); }
  fs::path path;
  packs::Sources sources;
  packs::Archives archives;
  tiles::Readers readers;
  int fd = -1;
  std::vector<Ask> asks;
  std::string range_path;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ServeTile(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = f.asks[i++ % f.asks.size()];
    auto r = packs::serve(packs::Request{"GET", a.tile_path, std::nullopt}, f.archives, f.readers, f.sources);
    if (r.status != 200) state.SkipWithError("tile not served");
    benchmark::DoNotOptimize(r);
  }
}

void BM_PreadTile(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = f.asks[i++ % f.asks.size()];
    platform::Bytes b(a.length);
    if (::pread(f.fd, b.data(), b.size(), static_cast<off_t>(a.offset)) != static_cast<ssize_t>(a.length)) {
      state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(b);
  }
}

void BM_ServeRange(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& a = f.asks[i++ % f.asks.size()];
    auto r = packs::serve(packs::Request{"GET", f.range_path, a.range}, f.archives, f.readers, f.sources);
    if (r.status != 206) state.SkipWithError("range not served");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_ServeTile);
BENCHMARK(BM_PreadTile);
BENCHMARK(BM_ServeRange);

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A 2 GiB file answered without Range, drained piece by piece as the shell
// would hand it to the page.
void whole_file_memory() {
  const auto dir = fs::temp_directory_path() / fmt::format("tov-bench-{}", ::getpid());
  fs::create_directories(dir);
  const auto big = dir / "two-gib.pmtiles";
  {
    std::ofstream(big).close();
    fs::resize_file(big, std::uint64_t{2} << 30);
  }
  packs::Archives archives;
  tiles::Readers readers;
  packs::Sources sources{fs::canonical(dir), std::nullopt};
  const long before = peak_rss_kib();
  auto r = packs::serve(packs::Request{"GET", "/" + encode(fs::canonical(big).string()), std::nullopt}, archives,
                        readers, sources);
  std::uint64_t total = 0;
  if (auto* slice = std::get_if<packs::FileSlice>(&r.body)) {
    for (;;) {
      auto piece = packs::next_piece(*slice);
      if (!piece || piece->empty()) break;
      total += piece->size();
    }
  }
  const long after = peak_rss_kib();
  std::printf("whole 2 GiB file without Range: status %u, %llu bytes streamed, peak RSS %ld MiB before, %ld MiB after "
              "(+%ld MiB)\n",
              r.status, static_cast<unsigned long long>(total), before / 1024, after / 1024, (after - before) / 1024);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  fixture();
  if (std::getenv("TOV_BENCH_SKIP_MEMORY") == nullptr) whole_file_memory();
  benchmark::Initialize(&argc, argv);
  roads_bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Wall-clock and CPU-time ratios: they agree on an idle machine, and on a
  // busy one the CPU time is the one that still measures the code (the wall
  // clock then mostly counts waits for a core). With repetitions, the best
  // of each.
  for (auto [clock, times] : {std::pair{"wall", &reporter.ns}, std::pair{"cpu", &reporter.cpu_ns}}) {
    auto& ns = *times;
    if (!ns.contains("BM_ServeTile") || !ns.contains("BM_PreadTile") || !ns.contains("BM_ServeRange")) continue;
    std::printf("%-4s tile:  serve %.0f ns, pread %.0f ns, ratio %.2fx (goal at most 2x)\n", clock, ns["BM_ServeTile"],
                ns["BM_PreadTile"], ns["BM_ServeTile"] / ns["BM_PreadTile"]);
    std::printf("%-4s range: serve %.0f ns, pread %.0f ns, ratio %.2fx (goal at most 2x)\n", clock, ns["BM_ServeRange"],
                ns["BM_PreadTile"], ns["BM_ServeRange"] / ns["BM_PreadTile"]);
  }
  benchmark::Shutdown();
  return 0;
}
