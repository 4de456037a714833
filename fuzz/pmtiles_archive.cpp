// Arbitrary bytes as a PMTiles archive: the header, the bytes after it as a
// directory (raw, and through each decompressor), and the whole input as a
// file served by the reader, asked for the tiles its directories name.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/pmtiles/pmtiles.hpp"

namespace {

using namespace platform::pmtiles;

void directory_of(platform::ByteSpan bytes) {
  auto dir = decode_directory(bytes);
  if (!dir) {
    (void)dir.error().describe();
    return;
  }
  for (const auto& e : *dir) {
    (void)find_tile(*dir, e.tile_id);
    (void)find_tile(*dir, e.tile_id + 1);
    if (auto zxy = tile_id_to_zxy(e.tile_id)) (void)zxy_to_tile_id(zxy->z, zxy->x, zxy->y);
  }
}

// One file per process, rewritten for each input: the reader reads only
// through a descriptor. Removed when the process ends.
struct Scratch {
  Scratch() {
    path = "/tmp/fuzz-pmtiles-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0) ::close(fd);
  }
  ~Scratch() { ::unlink(path.c_str()); }
  std::string path;
};

void serve(platform::ByteSpan bytes) {
  static Scratch scratch;
  const int fd = ::open(scratch.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) return;
  // A small cache, so eviction runs too.
  auto reader = Reader::open(scratch.path, ReaderOptions{.cache_bytes = 4096});
  if (!reader) return;
  const auto& h = (*reader)->header();
  // Tiles along the first zooms and the corners of the declared ones.
  for (std::uint8_t z = 0; z <= 3; ++z) {
    for (std::uint32_t x = 0; x < (1u << z); ++x) (void)(*reader)->tile(z, x, x);
  }
  for (std::uint8_t z : {h.min_zoom, h.max_zoom}) {
    if (z > 31) continue;
    const std::uint32_t last = static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1);
    (void)(*reader)->tile(z, 0, last);
    (void)(*reader)->tile(z, last, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)decode_header(bytes);
  const auto rest = size > kHeaderBytes ? bytes.subspan(kHeaderBytes) : platform::ByteSpan();
  directory_of(rest);
  for (auto c : {Compression::gzip, Compression::brotli}) {
    if (auto plain = decompress(c, rest, 1 << 20)) directory_of(*plain);
  }
  serve(bytes);
  return 0;
}
