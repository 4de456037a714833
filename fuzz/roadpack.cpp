// Arbitrary bytes as a road pack: decode, build the snap grid, snap and
// route. Each input is decoded twice, as given and with its body checksum
// repaired, so that mutations reach the body decoder instead of stopping at
// the CRC; and each is loaded from a file as well, which must give what
// the bytes give from memory.
#include <stdlib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "load_digest.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/pack.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "morvane_core/router/router.hpp"

namespace {

using namespace morvane_core;

// Enough for any pack a fuzzer writes; keeps each input's grid build short.
constexpr std::uint64_t kFuzzMaxEntries = 1 << 20;

void exercise(platform::ByteSpan bytes) {
  auto graph = roads::RoadGraph::from_bytes(bytes);
  if (!graph) {
    (void)graph.error().message();  // formatting must not crash either
    return;
  }
  auto index = roads::SnapIndex::build(*graph, kFuzzMaxEntries);
  if (!index) return;
  const router::Router r(std::move(*graph), std::move(*index));
  const auto& h = r.graph().header();
  const geo::Coordinate sw{h.min_latitude, h.min_longitude};
  const geo::Coordinate ne{h.max_latitude, h.max_longitude};
  const geo::Coordinate mid{(h.min_latitude + h.max_latitude) / 2, (h.min_longitude + h.max_longitude) / 2};
  router::SearchContext ctx;
  std::vector<geo::Coordinate> out;
  router::RoutedPath path;
  for (auto mode : router::kTravelModes) {
    (void)r.snap(mid, mode);
    if (r.leg(ctx, sw, ne, mode, out)) path.append(out, router::LegReason::Routed);
  }
}

// A folder of this process's own for the files it loads.
struct Scratch {
  Scratch() {
    std::string t = "/tmp/fuzz-roadpack-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) dir = t;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
};

void same_from_file(platform::ByteSpan bytes) {
  static const Scratch scratch;
  if (scratch.dir.empty()) return;
  const auto path = scratch.dir / "pack.mgraph";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto memory = roads::RoadGraph::from_bytes(bytes);
  const auto file = roads::RoadGraph::open(path);
  if (memory.has_value() != file.has_value()) std::abort();
  if (!memory) {
    if (memory.error().message() != file.error().message()) std::abort();
    return;
  }
  if (load_digest::graph_digest(*memory) != load_digest::graph_digest(*file)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  if (auto raw = morvane_core::roads::RawHeader::parse(bytes)) (void)raw->to_public(bytes);
  exercise(bytes);
  same_from_file(bytes);

  auto raw = morvane_core::roads::RawHeader::parse(bytes);
  if (!raw || size < raw->header_len + raw->body_len) return 0;
  std::vector<std::byte> fixed(bytes.begin(), bytes.end());
  const auto body = bytes.subspan(raw->header_len, raw->body_len);
  const auto crc = static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()), body.size()));
  if (crc == raw->crc) return 0;
  for (int i = 0; i < 4; ++i) fixed[88 + i] = static_cast<std::byte>((crc >> (8 * i)) & 0xFF);
  exercise(fixed);
  same_from_file(fixed);
  return 0;
}
