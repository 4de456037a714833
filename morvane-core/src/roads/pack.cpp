/*
 * Turns the leading bytes of a road pack into a header that can be relied on, or into a PackError
 * saying why not. RawHeader::parse reads the fixed-length part and compares its numbers with one
 * another; strings then cuts out the four texts behind it, and to_public copies them and turns the
 * stored bounds into degrees. read_header runs that chain on a file with two reads, the second
 * sized by what the first one declared. The error's kind alone picks its message, report name and
 * hint.
 */
#include "morvane_core/roads/pack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "morvane_core/roads/road_class.hpp"
#include "platform/fs/fd.hpp"
#include "read_fully.hpp"
#include "utf8.hpp"
#include "platform/text/enum_names.hpp"

namespace morvane_core::roads {

namespace {

constexpr std::string_view kMagic = "MRVNGRPH";

}  // namespace

// byte_ is the version or the compression number depending on the kind; detail_ and path_ are used
// by Corrupt and Io alone.
std::string PackError::message() const {
  switch (kind_) {
    case Kind::NotAPack: return "not a road graph pack";
    case Kind::Version: return fmt::format("pack format version {} is newer than this app understands", byte_);
    case Kind::Compression: return fmt::format("pack body uses compression {}, which this app cannot read", byte_);
    case Kind::Truncated: return "pack is truncated";
    case Kind::Corrupt: return fmt::format("pack is corrupt: {}", detail_);
    case Kind::Checksum: return "pack body failed its checksum";
    case Kind::Io: return fmt::format("the pack at {} could not be read", path_);
  }
  // Reached only if kind_ holds none of the listed values. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point at a Kind added without its text.
  return "not a road graph pack";
}

// Each name is a fixed literal, free of paths and numbers, so equal kinds report equally and the
// view stays valid for the whole run.
std::string_view PackError::report_kind() const {
  switch (kind_) {
    case Kind::NotAPack: return "pack_not_a_pack";
    case Kind::Version: return "pack_version_unsupported";
    case Kind::Compression: return "pack_compression_unsupported";
    case Kind::Truncated: return "pack_truncated";
    case Kind::Corrupt: return "pack_corrupt";
    case Kind::Checksum: return "pack_checksum";
    case Kind::Io: return "pack_unreadable";
  }
  return "pack_not_a_pack";
}

std::string_view PackError::report_hint() const {
  switch (kind_) {
    case Kind::NotAPack: return "Download the region again. The file is not a Tovrelanda road pack.";
    case Kind::Version:
    case Kind::Compression: return "Update Tovrelanda, then try the route again.";
    case Kind::Truncated: return "Download the region again. The saved file is incomplete.";
    case Kind::Corrupt: return "Download the region again. The saved road data cannot be used.";
    case Kind::Checksum: return "Download the region again. Its checksum did not match.";
    case Kind::Io: return "Check that the packs folder is readable, then try again.";
  }
  return "Download the region again. The file is not a Tovrelanda road pack.";
}

namespace {

// The class-table names; `other` stands for every name this build does not
// know, the empty one included.
using platform::text::EnumName;
constexpr std::array<EnumName<RoadClass>, kRoadClassCount> kRoadClassNames{{
    {RoadClass::motorway, "motorway"},
    {RoadClass::motorway_link, "motorway_link"},
    {RoadClass::trunk, "trunk"},
    {RoadClass::trunk_link, "trunk_link"},
    {RoadClass::primary, "primary"},
    {RoadClass::primary_link, "primary_link"},
    {RoadClass::secondary, "secondary"},
    {RoadClass::secondary_link, "secondary_link"},
    {RoadClass::tertiary, "tertiary"},
    {RoadClass::tertiary_link, "tertiary_link"},
    {RoadClass::unclassified, "unclassified"},
    {RoadClass::residential, "residential"},
    {RoadClass::service, "service"},
    {RoadClass::living_street, "living_street"},
    {RoadClass::pedestrian, "pedestrian"},
    {RoadClass::footway, "footway"},
    {RoadClass::path, "path"},
    {RoadClass::cycleway, "cycleway"},
    {RoadClass::steps, "steps"},
    {RoadClass::track, "track"},
    {RoadClass::bridleway, "bridleway"},
    {RoadClass::corridor, "corridor"},
    {RoadClass::other, ""},
}};
static_assert(platform::text::covers_enum(kRoadClassNames), "one name per road class, in order");

}  // namespace

// An unknown name is no error: "raceway", say, has no row above and becomes `other`, so a pack may
// name classes this build lacks.
RoadClass road_class_from_name(std::string_view name) {
  return platform::text::value_named(kRoadClassNames, name).value_or(RoadClass::other);
}

// Needs the fixed header only; read_header passes exactly that much. Whether the strings are
// really there is left to strings().
std::expected<RawHeader, PackError> RawHeader::parse(platform::ByteSpan buffer) {
  // A buffer shorter than the fixed header is no pack, as one with another magic.
  platform::ByteReader r(buffer);
  auto magic = r.take(kMagic.size());
  if (!magic || platform::as_chars(*magic) != kMagic) return std::unexpected(PackError::not_a_pack());
  RawHeader h;
  std::uint8_t version = 0;
  std::uint8_t compression = 0;
  std::uint8_t flags = 0;
  std::uint32_t header_len = 0;
  std::uint32_t min_lon = 0;
  std::uint32_t min_lat = 0;
  std::uint32_t max_lon = 0;
  std::uint32_t max_lat = 0;
  // The argument order is the file's layout, and each variable's type sets how many bytes it
  // takes. Moving one or changing its width shifts every field after it.
  if (!r.fields(platform::Endian::little, version, compression, h.class_count, flags, header_len, h.scale, h.edge_count,
                h.node_count, h.point_count, min_lon, min_lat, max_lon, max_lat, h.built_unix, h.osm_unix, h.meta_len,
                h.geometry_len, h.body_len, h.crc, h.name_len, h.source_len, h.attribution_len, h.class_table_len)) {
    return std::unexpected(PackError::not_a_pack());
  }
  h.header_len = header_len;
  // The bounds are read as unsigned and reinterpreted here: 0xFFFFFFFF becomes -1.
  h.min_lon = static_cast<std::int32_t>(min_lon);
  h.min_lat = static_cast<std::int32_t>(min_lat);
  h.max_lon = static_cast<std::int32_t>(max_lon);
  h.max_lat = static_cast<std::int32_t>(max_lat);
  // The sum is 100 bytes, grouped by width and not in file order: the 32-bit crc, for one, follows
  // the 64-bit fields.
  static_assert(kFixedHeaderLen == 8 + 4 * 1 + 10 * 4 + 5 * 8 + 4 * 2, "the fields above are the whole fixed header");

  // The order of these checks is part of the format: a file with several
  // faults reports the first, in both readers.
  if (version != 1) return std::unexpected(PackError::version(version));
  if (compression != 0) return std::unexpected(PackError::compression(compression));
  if ((flags & 1) == 0) return std::unexpected(PackError::corrupt("pack is not in morton order"));
  if (h.class_count == 0 || h.class_count > kMaxClassCount) {
    return std::unexpected(PackError::corrupt("class count is out of range"));
  }
  if (h.scale < kMinScale || h.scale > kMaxScale) {
    return std::unexpected(PackError::corrupt("coordinate scale is out of range"));
  }
  const std::uint64_t strings_len = std::uint64_t{h.name_len} + h.source_len + h.attribution_len + h.class_table_len;
  // The match must be exact: texts of 10, 20, 30 and 40 bytes demand a header length of 200.
  if (h.header_len != kFixedHeaderLen + strings_len) {
    return std::unexpected(PackError::corrupt("header length disagrees with its strings"));
  }
  // Equal corners pass, as a pack whose roads all lie on one meridian or parallel has them.
  if (h.min_lon > h.max_lon || h.min_lat > h.max_lat) {
    return std::unexpected(PackError::corrupt("bounds are inside out"));
  }
  if (h.edge_count == 0) return std::unexpected(PackError::corrupt("pack holds no edges"));
  // An edge has at least its two end points. Doubled in 64 bits, since 3,000,000,000 edges would
  // wrap to 1,705,032,704 in 32 and a smaller point count would pass.
  if (std::uint64_t{h.point_count} < 2 * std::uint64_t{h.edge_count}) {
    return std::unexpected(PackError::corrupt("fewer points than the edges need"));
  }
  if (h.node_count == 0 || h.node_count > h.point_count) {
    return std::unexpected(PackError::corrupt("node count is impossible"));
  }
  std::uint64_t sum = 0;
  // The overflow test has to come with the comparison: lengths of 2^64 - 1 and 101 wrap to 100 and
  // would agree with a body length of 100.
  if (__builtin_add_overflow(h.meta_len, h.geometry_len, &sum) || sum != h.body_len || h.body_len > kMaxBodyLen) {
    return std::unexpected(PackError::corrupt("body length is impossible"));
  }
  // Every edge needs at least a one-byte count and a flag byte, every point
  // two one-byte deltas; with the body at most 512 MiB this also bounds every
  // count the decoder sizes its lists from.
  if (h.meta_len < 2 * std::uint64_t{h.edge_count} || h.geometry_len < 2 * std::uint64_t{h.point_count}) {
    return std::unexpected(PackError::corrupt("counts exceed the body"));
  }
  return h;
}

// `buffer` must start at the file's first byte, as the texts are found by their distance from it.
std::expected<PackStrings, PackError> RawHeader::strings(platform::ByteSpan buffer) const {
  // parse tied header_len to the four string lengths, so past this test the takes below fit
  // exactly.
  if (buffer.size() < header_len) return std::unexpected(PackError::truncated());
  platform::ByteReader r(buffer);
  if (!r.skip(kFixedHeaderLen)) return std::unexpected(PackError::truncated());
  PackStrings s;
  // The list is in file order. With a name of 5 bytes and a source of 3, they occupy bytes 100 to
  // 104 and 105 to 107.
  for (auto [len, out] : {std::pair{name_len, &s.name}, std::pair{source_len, &s.source},
                          std::pair{attribution_len, &s.attribution}, std::pair{class_table_len, &s.class_table}}) {
    auto bytes = r.take(len);
    if (!bytes) return std::unexpected(PackError::truncated());
    *out = platform::as_chars(*bytes);
  }
  // Checked once all four are cut out, so a short buffer is reported as truncated before any bad
  // text is.
  for (std::string_view text : {s.name, s.source, s.attribution, s.class_table}) {
    if (!detail::is_utf8(text)) return std::unexpected(PackError::corrupt("header strings are not utf-8"));
  }
  return s;
}

// Cut-off or badly encoded strings are reported ahead of impossible bounds. The texts are copied,
// so the result does not depend on `buffer` afterwards.
std::expected<PackHeader, PackError> RawHeader::to_public(platform::ByteSpan buffer) const {
  auto s = strings(buffer);
  if (!s) return std::unexpected(s.error());
  // Dividing as doubles keeps the sign and the fraction: 515,000,000 at a scale of 10,000,000
  // gives 51.5.
  const double scale_f = scale;
  const double west = min_lon / scale_f;
  const double south = min_lat / scale_f;
  const double east = max_lon / scale_f;
  const double north = max_lat / scale_f;
  // Minimum corner first, then maximum; the text is the same either way.
  for (auto [lon, lat] : {std::pair{west, south}, std::pair{east, north}}) {
    // The limits themselves pass, so a pack may touch a pole or the 180° meridian.
    if (std::abs(lon) > 180.0 || std::abs(lat) > 90.0) {
      return std::unexpected(PackError::corrupt("bounds are not a place on earth"));
    }
  }
  PackHeader p;
  p.name = std::string(s->name);
  p.source = std::string(s->source);
  p.attribution = std::string(s->attribution);
  p.min_longitude = west;
  p.min_latitude = south;
  p.max_longitude = east;
  p.max_latitude = north;
  p.built_unix = built_unix;
  p.osm_unix = osm_unix;
  p.edge_count = edge_count;
  p.node_count = node_count;
  p.point_count = point_count;
  return p;
}

namespace {

// Calls `read_some(at, room)` until `out` is full, the file ends or an error
// other than an interruption, which goes to `error`.
template <class ReadSome>
std::size_t read_until_full(std::span<std::byte> out, std::error_code& error, ReadSome read_some) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read_some(done, out.data() + done, out.size() - done);
    // An interrupted call moved no bytes, so it is repeated with the same position and room.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = std::error_code(errno, std::generic_category());
    // Zero is the end of the file and leaves `error` alone; callers notice it by a count below
    // out.size().
    if (n <= 0) break;
    // A call may deliver less than asked: 60 of 100 bytes leave the next one to ask for 40,
    // written right after them.
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::size_t detail::read_fully(int fd, std::span<std::byte> out, std::error_code& error) {
  // The count so far is ignored, since read moves the descriptor's own position.
  return read_until_full(out, error, [fd](std::size_t, std::byte* at, std::size_t room) {
    return ::read(fd, at, room);
  });
}

std::size_t detail::read_fully_at(int fd, std::uint64_t offset, std::span<std::byte> out, std::error_code& error) {
  return read_until_full(out, error, [fd, offset](std::size_t done, std::byte* at, std::size_t room) {
    // pread does not move the position, so it is worked out anew: from offset 4096, with 1000
    // bytes done, the next call reads at 5096.
    return ::pread(fd, at, room, static_cast<off_t>(offset + done));
  });
}

// The body is neither read nor checked against its checksum, so a header can come back for a pack
// whose body is damaged or cut off.
std::expected<PackHeader, PackError> read_header(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started while the file is
  // open.
  platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(PackError::io(path.string(), std::error_code(errno, std::generic_category())));
  }
  // The fixed header, then at most 4 × 65,535 bytes of strings: the header
  // length was checked against the four 16-bit string lengths.
  platform::Bytes buffer(kFixedHeaderLen);
  std::error_code ignored;  // a short read is judged by what was read
  if (detail::read_fully(fd.get(), buffer, ignored) < kFixedHeaderLen) return std::unexpected(PackError::not_a_pack());
  auto raw = RawHeader::parse(buffer);
  if (!raw) return std::unexpected(raw.error());
  // Growing keeps the fixed part in front, where strings() skips over it, and the second read
  // carries on where the first one stopped.
  buffer.resize(raw->header_len);
  auto rest = std::span<std::byte>(buffer).subspan(kFixedHeaderLen);
  // With four empty strings `rest` is empty, and 0 < 0 lets the header through without another
  // read.
  if (detail::read_fully(fd.get(), rest, ignored) < rest.size()) return std::unexpected(PackError::truncated());
  return raw->to_public(buffer);
}

}  // namespace morvane_core::roads
