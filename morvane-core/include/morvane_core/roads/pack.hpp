#pragma once
// The road pack file: its header, the one error of reading it, and the cheap
// header-only reader used to list installed packs.
//
// Layout (little-endian): a fixed 100-byte header, then the pack's name,
// source, attribution and class table as UTF-8 without separators, then the
// body (meta section, geometry section) guarded by a CRC-32. The full decoder
// is `RoadGraph::from_bytes` (graph.hpp); both readers run the same header
// checks in the same order, so a bad file fails the same way in the pack list
// and when it is loaded for routing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/bytes/bytes.hpp"

namespace morvane_core::roads {

inline constexpr std::size_t kFixedHeaderLen = 100;
// Largest body a pack may declare (512 MiB). Downloads are refused well
// below it; the bound keeps a forged header from sizing anything larger.
inline constexpr std::uint64_t kMaxBodyLen = 0x2000'0000;
inline constexpr std::uint8_t kMaxClassCount = 64;
inline constexpr std::uint32_t kMinScale = 10'000;
inline constexpr std::uint32_t kMaxScale = 10'000'000;

// Why a pack could not be read. Values, never exceptions; the display text of
// each kind is fixed because it reaches the user through the error report.
class PackError {
 public:
  enum class Kind : std::uint8_t { NotAPack, Version, Compression, Truncated, Corrupt, Checksum, Io };

  static PackError not_a_pack() { return PackError(Kind::NotAPack); }
  static PackError version(std::uint8_t found) { return PackError(Kind::Version, found); }
  static PackError compression(std::uint8_t found) { return PackError(Kind::Compression, found); }
  static PackError truncated() { return PackError(Kind::Truncated); }
  // `detail` is one of the decoder's fixed texts; it must outlive the error
  // (string literals only).
  static PackError corrupt(std::string_view detail) {
    PackError e(Kind::Corrupt);
    e.detail_ = detail;
    return e;
  }
  static PackError checksum() { return PackError(Kind::Checksum); }
  // `path` is the path's display text.
  static PackError io(std::string path, std::error_code os_error) {
    PackError e(Kind::Io);
    e.path_ = std::move(path);
    e.os_error_ = os_error;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The version or compression byte found (Version, Compression); else 0.
  [[nodiscard]] std::uint8_t byte() const { return byte_; }
  // The fixed detail of Corrupt; else empty.
  [[nodiscard]] std::string_view detail() const { return detail_; }
  // Io only.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::error_code os_error() const { return os_error_; }

  // "not a road graph pack", "pack is corrupt: <detail>", ...
  [[nodiscard]] std::string message() const;

  // How the failure reaches the user (`error::ErrorReport::from`): the
  // report's snake_case kind and what to do about it.
  [[nodiscard]] std::string_view report_kind() const;
  [[nodiscard]] std::string_view report_hint() const;

 private:
  explicit PackError(Kind kind, std::uint8_t byte = 0) : kind_(kind), byte_(byte) {}

  Kind kind_;
  std::uint8_t byte_ = 0;
  std::string_view detail_;
  std::string path_;
  std::error_code os_error_;
};

// What the rest of the system sees of a pack.
struct PackHeader {
  std::string name;
  std::string source;
  std::string attribution;
  // Degrees: west, south, east, north.
  double min_longitude = 0;
  double min_latitude = 0;
  double max_longitude = 0;
  double max_latitude = 0;
  std::uint64_t built_unix = 0;
  // Date of the map data; 0 when unknown.
  std::uint64_t osm_unix = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t node_count = 0;
  std::uint32_t point_count = 0;
};

// The four strings after the fixed header, borrowed from the buffer.
struct PackStrings {
  std::string_view name;
  std::string_view source;
  std::string_view attribution;
  std::string_view class_table;
};

// The fixed header as stored, kept for validation and conversion.
struct RawHeader {
  std::int32_t min_lon = 0;
  std::int32_t min_lat = 0;
  std::int32_t max_lon = 0;
  std::int32_t max_lat = 0;
  std::uint64_t header_len = 0;
  std::uint64_t built_unix = 0;
  std::uint64_t osm_unix = 0;
  std::uint64_t meta_len = 0;
  std::uint64_t geometry_len = 0;
  std::uint64_t body_len = 0;
  std::uint16_t name_len = 0;
  std::uint16_t source_len = 0;
  std::uint16_t attribution_len = 0;
  std::uint16_t class_table_len = 0;
  std::uint32_t scale = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t node_count = 0;
  std::uint32_t point_count = 0;
  std::uint32_t crc = 0;
  std::uint8_t class_count = 0;

  // Reads the fixed header from the start of `buffer` and runs every header
  // check in order; the first that fails decides the error.
  [[nodiscard]] static std::expected<RawHeader, PackError> parse(platform::ByteSpan buffer);

  // The four strings from a buffer that starts with the header: Truncated
  // when the buffer ends inside them, Corrupt when one is not UTF-8.
  [[nodiscard]] std::expected<PackStrings, PackError> strings(platform::ByteSpan buffer) const;

  // The strings copied and the bounds converted to degrees, refused when they
  // are not a place on earth.
  [[nodiscard]] std::expected<PackHeader, PackError> to_public(platform::ByteSpan buffer) const;
};

// Reads only the fixed header and the strings of the pack at `path` (no body,
// no checksum, no class table parsing), on the calling thread. Errors: Io when
// the file cannot be opened, otherwise the header checks' errors.
[[nodiscard]] std::expected<PackHeader, PackError> read_header(const std::filesystem::path& path);

}  // namespace morvane_core::roads
