// PMTiles version 3 archives: the codec (fixed header, directories, tile
// ids along the Hilbert curve, gzip and Brotli) and a reader that serves
// single tiles from an archive on disk.
//
// The codec functions are pure: bytes in, values out, every count and
// offset checked before anything is allocated. `Reader` owns one open file
// and reads it only with positional reads (`pread`), never a mapping: an
// archive truncated or rewritten in place while we serve it makes a read
// fail or a directory not decode, and never crashes the process (a mapping
// would die with SIGBUS). Nothing reads a whole archive into memory.
//
// Limits, and why:
// - a decompressed directory holds at most `kMaxDirectoryBytes` (a leaf
//   directory of a planet-scale archive is well under 1 MiB);
// - a tile is at most `kMaxTileBytes` stored and decompressed (vector tiles
//   are meant to stay under 500 KiB; anything far above it is damage or a
//   decompression bomb);
// - a reader keeps decoded directories in a cache of at most
//   `ReaderOptions::cache_bytes`, least recently used out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace platform::pmtiles {

inline constexpr std::size_t kHeaderBytes = 127;
inline constexpr std::size_t kMaxDirectoryBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxTileBytes = std::size_t{8} << 20;
// The root directory must fit in the first 16 KiB with the header; we
// accept a little more from writers that overshoot, but not a whole file.
inline constexpr std::uint64_t kMaxRootBytes = std::uint64_t{1} << 20;
// A leaf may point to a deeper leaf; real archives use one level.
inline constexpr int kMaxDirectoryDepth = 4;

enum class Compression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

class Error {
 public:
  enum class Kind : std::uint8_t {
    io,           // the file could not be opened or read (short read: truncated)
    not_pmtiles,  // the magic number is not "PMTiles"
    version,      // not version 3
    header,       // a header field is out of range (sections outside the file)
    directory,    // a directory does not decode
    compression,  // a compression we do not speak, or damaged compressed data
    too_large,    // a directory or tile over its cap
    coordinate,   // z, x, y outside the tile pyramid
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view message() const;
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "<message>: <detail>".
  [[nodiscard]] std::string describe() const;

 private:
  Kind kind_;
  std::string detail_;
};

// The fixed 127-byte header, every field as stored (little-endian).
struct Header {
  std::uint8_t version = 3;
  std::uint64_t root_offset = 0;
  std::uint64_t root_length = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t leaf_offset = 0;
  std::uint64_t leaf_length = 0;
  std::uint64_t tile_data_offset = 0;
  std::uint64_t tile_data_length = 0;
  std::uint64_t addressed_tiles = 0;
  std::uint64_t tile_entries = 0;
  std::uint64_t tile_contents = 0;
  bool clustered = false;
  std::uint8_t internal_compression = 0;  // a `Compression` value, unchecked
  std::uint8_t tile_compression = 0;      // a `Compression` value, unchecked
  std::uint8_t tile_type = 0;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::int32_t min_lon_e7 = 0;
  std::int32_t min_lat_e7 = 0;
  std::int32_t max_lon_e7 = 0;
  std::int32_t max_lat_e7 = 0;
  std::uint8_t center_zoom = 0;
  std::int32_t center_lon_e7 = 0;
  std::int32_t center_lat_e7 = 0;
};

// Decodes the first 127 bytes: checks the magic and the version, nothing
// else (a summary of a damaged archive can still be shown).
[[nodiscard]] std::expected<Header, Error> decode_header(ByteSpan bytes);
// The 127 bytes of `header` (for tests and tools that write archives).
[[nodiscard]] Bytes encode_header(const Header& header);

// One directory entry. `run_length` 0 marks a pointer to a leaf directory
// (`offset` into the leaf section); otherwise `run_length` consecutive tile
// ids share the tile at `offset` in the tile data section.
struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Decodes an uncompressed directory: the entry count, then the tile id
// deltas, run lengths, lengths and offsets as varints. Entries must have
// increasing tile ids and non-zero lengths; the bytes must end with them.
[[nodiscard]] std::expected<std::vector<Entry>, Error> decode_directory(ByteSpan bytes);
// The inverse, for tests and tools.
[[nodiscard]] Bytes encode_directory(const std::vector<Entry>& entries);

// The entry that holds `tile_id` in a sorted directory: its tile, or the
// leaf to look in; none when the directory does not cover it.
[[nodiscard]] std::optional<Entry> find_tile(const std::vector<Entry>& entries, std::uint64_t tile_id);

// Tile ids: zoom levels in order, each level along its Hilbert curve.
// z must be at most 31 and x, y below 2^z.
[[nodiscard]] std::expected<std::uint64_t, Error> zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y);
struct TileAddress {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};
[[nodiscard]] std::expected<TileAddress, Error> tile_id_to_zxy(std::uint64_t tile_id);

// Decompresses `bytes` stored with `compression`, giving at most
// `max_bytes` of output; more is `too_large`. `none` copies. zstd and
// unknown values are `compression` errors.
[[nodiscard]] std::expected<Bytes, Error> decompress(Compression compression, ByteSpan bytes, std::size_t max_bytes);

struct ReaderOptions {
  // Decoded directories kept, counted as their entries' size.
  std::size_t cache_bytes = std::size_t{32} << 20;
};

// Serves tiles of one archive. Thread-safe: any number of threads may call
// `tile` at once (reads are positional, the cache has its own lock held
// only for look-ups and insertions). Owns its file descriptor; destroying
// the reader closes it, so share it by `std::shared_ptr`.
class Reader {
 public:
  // Opens the file (read-only, close-on-exec), reads and checks the header
  // and decodes the root directory (so a file that is not an archive fails
  // here). The file's identity is kept for `same_file`.
  [[nodiscard]] static std::expected<std::shared_ptr<Reader>, Error> open(const std::filesystem::path& path,
                                                                          ReaderOptions options = {});
  // The same over a descriptor the caller opened (read-only); the reader
  // owns it from the call on, also when it fails.
  [[nodiscard]] static std::expected<std::shared_ptr<Reader>, Error> from_fd(int fd, ReaderOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] const Header& header() const { return header_; }

  // The tile at (z, x, y), decompressed with the header's tile compression;
  // none when the archive has no tile there.
  [[nodiscard]] std::expected<std::optional<Bytes>, Error> tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

  // Whether `path` still names the file this reader opened, unchanged
  // (device, inode, size, modification time). False when it was replaced,
  // rewritten, truncated or removed, or cannot be examined: the caller then
  // opens a new reader.
  [[nodiscard]] bool same_file(const std::filesystem::path& path) const;

  // Directories decoded and kept now (the root included), and their size in
  // bytes (for tests and benchmarks).
  [[nodiscard]] std::size_t cached_directories() const;
  [[nodiscard]] std::size_t cached_bytes() const;

 private:
  struct Cache;
  Reader(int fd, Header header, std::uint64_t file_size, ReaderOptions options);

  [[nodiscard]] std::expected<Bytes, Error> read_at(std::uint64_t offset, std::uint64_t length) const;
  // A decoded directory with its tile ids also in one array of their own:
  // the search touches a third of the memory it would in the entries.
  // The first id of every `kIdBlock` ids is kept again in `blocks`: a search
  // finds the block in that short array (which stays in the processor's
  // cache) and then touches only the block's two cache lines of `ids`.
  // The rest of each entry sits in `places`, 16 bytes apiece, so a block's
  // places span four cache lines: once the block is known, its lines of
  // `ids` and `places` are fetched together, and a look-up waits for memory
  // about once instead of once for the id and again for the entry.
  static constexpr std::size_t kIdBlock = 16;
  struct Place {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t run_length;
  };
  struct Directory {
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> blocks;
    std::vector<Place> places;
  };
  [[nodiscard]] std::expected<std::shared_ptr<const Directory>, Error> directory(std::uint64_t offset,
                                                                                         std::uint64_t length) const;

  int fd_;
  Header header_;
  std::uint64_t file_size_;
  struct Identity {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  } identity_{};
  std::unique_ptr<Cache> cache_;
  // The root directory, held for the reader's life (counted in the cache's
  // budget); none when it was too large to keep.
  std::shared_ptr<const Directory> root_;
};

// Reads exactly `buffer.size()` bytes at `offset` with positional reads
// (retrying interrupted and partial ones). A file that ends first fails
// with `io` ("unexpected end of file"). An empty buffer reads nothing.
[[nodiscard]] std::expected<void, Error> read_exact_at(int fd, std::span<std::byte> buffer, std::uint64_t offset);

}  // namespace platform::pmtiles
