// The pure half: header, directories, tile ids, decompression.
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/pmtiles/pmtiles.hpp"

namespace platform::pmtiles {
namespace {

Error fail(Error::Kind kind, std::string detail) { return Error(kind, std::move(detail)); }

// A varint as the directories store them: 7 bits a byte, low bits first,
// at most 10 bytes for 64 bits.
std::optional<std::uint64_t> read_varint(ByteReader& in) {
  // Example: the bytes 0xAC 0x02 give 0x2C | (2 << 7) = 44 + 256 = 300. Padded forms such as 0x80
  // 0x00 for zero are accepted, so different bytes can decode to the same value.
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    auto byte = in.u8();
    if (!byte) return std::nullopt;
    const std::uint64_t bits = *byte & 0x7f;
    // The tenth byte may hold only the top bit of the value.
    if (shift == 63 && bits > 1) return std::nullopt;
    value |= bits << shift;
    if ((*byte & 0x80) == 0) return value;
  }
  // Reached when the tenth byte still has its continuation bit set. Callers get the same empty
  // result for this, for bits beyond 64 and for input that ran out, so their error texts cannot
  // tell these apart.
  return std::nullopt;
}

// The inverse of `read_varint`. Zero still takes one byte, which `encode_directory` relies on: a
// zero in the offset column carries meaning.
void write_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::byte>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::byte>(v));
}

// Writes `v` over the bytes already at `at`; the caller must have sized `out` to hold `at +
// sizeof(T)` bytes, as the indexing is unchecked. Working byte by byte makes the result
// independent of the machine's byte order and lets fields sit at unaligned offsets.
template <typename T>
void put_le(Bytes& out, std::size_t at, T v) {
  using U = std::make_unsigned_t<T>;
  // The shifts below run on the unsigned type, so a negative coordinate keeps its two's complement
  // bits: -1 as an `int32_t` becomes four 0xFF bytes.
  auto u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[at + i] = static_cast<std::byte>(u & 0xff);
    u = static_cast<U>(u >> 8);
  }
}

// Number of tiles on all zoom levels below z: (4^z - 1) / 3.
constexpr std::uint64_t tiles_below(unsigned z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

// Turns the quadrant of a Hilbert step back into place.
void rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx, std::uint64_t ry) {
  // Quadrants with `ry` 1 keep their orientation. With `ry` 0 the axes are swapped, and for `rx` 1
  // both are mirrored first. `n` is the side of the quadrant, a power of two.
  if (ry == 0) {
    if (rx == 1) {
      x = n - 1 - x;
      y = n - 1 - y;
    }
    std::swap(x, y);
  }
}

// Inflates chunk by chunk, so that the cap is tested on real output and not on a size the data
// claims. Once `inflateInit2` has succeeded, each return has to call `inflateEnd` first, or zlib's
// state leaks.
std::expected<Bytes, Error> inflate_gzip(ByteSpan in, std::size_t max_bytes) {
  z_stream z{};
  // 15 window bits + 16: the gzip wrapper only. The archive's header names
  // gzip, so a zlib stream (which zlib would take on a guess of the wrapper)
  // is damage like any other, not a second format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(fail(Error::Kind::compression, "zlib did not start"));
  Bytes out;
  std::byte chunk[16384];
  // zlib declares its input pointer without const by default, hence the cast; `inflate` only reads
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::unexpected(fail(Error::Kind::compression, "damaged gzip data"));
    }
    const std::size_t got = sizeof chunk - z.avail_out;
    // `out` never exceeds `max_bytes`, so the subtraction cannot wrap. Testing before the insert
    // keeps the overshoot to one chunk: with a cap of 20000, the first 16384 bytes are kept, and a
    // second chunk of more than 3616 is refused.
    if (got > max_bytes - out.size()) {
      inflateEnd(&z);
      return std::unexpected(fail(Error::Kind::too_large, fmt::format("more than {} bytes once decompressed", max_bytes)));
    }
    out.insert(out.end(), chunk, chunk + got);
    // Catches a call that used up the last input without giving output or reaching the end, as
    // with a cut gzip header. If input runs out elsewhere, a later call makes no progress and
    // returns `Z_BUF_ERROR`, which the check above reports as damage. Both end the loop with a
    // `compression` error.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return std::unexpected(fail(Error::Kind::compression, "gzip data ends early"));
    }
  }
  inflateEnd(&z);
  return out;
}

// Follows the same scheme as `inflate_gzip`: fixed chunks, the cap tested before each insert, and
// the decoder released by hand on every return after its creation.
std::expected<Bytes, Error> inflate_brotli(ByteSpan in, std::size_t max_bytes) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::unexpected(fail(Error::Kind::compression, "brotli did not start"));
  Bytes out;
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::uint8_t chunk[16384];
  for (;;) {
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const auto rc = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t got = sizeof chunk - avail_out;
    // Tested before `rc` is looked at, because a call can deliver its last output together with
    // success. Output over the cap is therefore `too_large` even when the stream itself is
    // complete.
    if (got > max_bytes - out.size()) {
      BrotliDecoderDestroyInstance(s);
      return std::unexpected(fail(Error::Kind::too_large, fmt::format("more than {} bytes once decompressed", max_bytes)));
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(chunk);
    out.insert(out.end(), bytes, bytes + got);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    BrotliDecoderDestroyInstance(s);
    // The whole input was handed over at the start, so a request for more means that the data was
    // cut short. Any other result left here is a decoding error.
    return std::unexpected(fail(Error::Kind::compression, rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                                                              ? "brotli data ends early"
                                                              : "damaged brotli data"));
  }
  BrotliDecoderDestroyInstance(s);
  return out;
}

}  // namespace

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::io: return "the archive could not be read";
    case Kind::not_pmtiles: return "not a pmtiles archive";
    case Kind::version: return "unsupported pmtiles version";
    case Kind::header: return "the archive's header is damaged";
    case Kind::directory: return "a directory of the archive is damaged";
    case Kind::compression: return "the archive's compression cannot be read";
    case Kind::too_large: return "a part of the archive is larger than allowed";
    case Kind::coordinate: return "not a tile coordinate";
  }
  // Only a value outside the enumeration gets here. The switch has no default, so compilers that
  // check enum switches can warn when a new kind lacks its text.
  return "the archive could not be read";
}

std::string Error::describe() const {
  if (detail_.empty()) return std::string(message());
  return fmt::format("{}: {}", message(), detail_);
}

std::expected<Header, Error> decode_header(ByteSpan b) {
  // Must come before `first<kHeaderBytes>()`, which requires that many bytes to be present.
  if (b.size() < kHeaderBytes) return std::unexpected(fail(Error::Kind::io, "fewer than 127 bytes"));
  // From here the header has a fixed size, so each field's bounds are checked
  // when this compiles.
  const auto fixed = b.first<kHeaderBytes>();
  constexpr auto le = Endian::little;
  if (as_chars(fixed.first<7>()) != "PMTiles") return std::unexpected(fail(Error::Kind::not_pmtiles, ""));
  Header h;
  h.version = load<std::uint8_t, 7>(fixed, le);
  // Stops before the other fields are read, since their layout is known only for version 3.
  if (h.version != 3) return std::unexpected(fail(Error::Kind::version, fmt::format("version {}", h.version)));
  h.root_offset = load<std::uint64_t, 8>(fixed, le);
  h.root_length = load<std::uint64_t, 16>(fixed, le);
  h.metadata_offset = load<std::uint64_t, 24>(fixed, le);
  h.metadata_length = load<std::uint64_t, 32>(fixed, le);
  h.leaf_offset = load<std::uint64_t, 40>(fixed, le);
  h.leaf_length = load<std::uint64_t, 48>(fixed, le);
  h.tile_data_offset = load<std::uint64_t, 56>(fixed, le);
  h.tile_data_length = load<std::uint64_t, 64>(fixed, le);
  h.addressed_tiles = load<std::uint64_t, 72>(fixed, le);
  h.tile_entries = load<std::uint64_t, 80>(fixed, le);
  h.tile_contents = load<std::uint64_t, 88>(fixed, le);
  // Only the value 1 counts as clustered. Any other byte reads as false, and `encode_header` would
  // then write 0 in its place.
  h.clustered = load<std::uint8_t, 96>(fixed, le) == 1;
  h.internal_compression = load<std::uint8_t, 97>(fixed, le);
  h.tile_compression = load<std::uint8_t, 98>(fixed, le);
  h.tile_type = load<std::uint8_t, 99>(fixed, le);
  h.min_zoom = load<std::uint8_t, 100>(fixed, le);
  h.max_zoom = load<std::uint8_t, 101>(fixed, le);
  // The coordinates are loaded as unsigned words and cast, which restores the sign: 0xFFFFFFFF
  // becomes -1.
  h.min_lon_e7 = static_cast<std::int32_t>(load<std::uint32_t, 102>(fixed, le));
  h.min_lat_e7 = static_cast<std::int32_t>(load<std::uint32_t, 106>(fixed, le));
  h.max_lon_e7 = static_cast<std::int32_t>(load<std::uint32_t, 110>(fixed, le));
  h.max_lat_e7 = static_cast<std::int32_t>(load<std::uint32_t, 114>(fixed, le));
  h.center_zoom = load<std::uint8_t, 118>(fixed, le);
  h.center_lon_e7 = static_cast<std::int32_t>(load<std::uint32_t, 119>(fixed, le));
  h.center_lat_e7 = static_cast<std::int32_t>(load<std::uint32_t, 123>(fixed, le));
  return h;
}

// The offsets must match those in `decode_header`. The fields are packed without gaps: the magic
// and version fill bytes 0 to 7, eleven 64-bit fields 8 to 95, six single bytes 96 to 101, four
// coordinates 102 to 117, the centre zoom 118 and its two coordinates 119 to 126. Nothing is
// validated, so a header with another version is written as given and `decode_header` then refuses
// it.
Bytes encode_header(const Header& h) {
  Bytes b(kHeaderBytes);
  std::memcpy(b.data(), "PMTiles", 7);
  b[7] = static_cast<std::byte>(h.version);
  put_le(b, 8, h.root_offset);
  put_le(b, 16, h.root_length);
  put_le(b, 24, h.metadata_offset);
  put_le(b, 32, h.metadata_length);
  put_le(b, 40, h.leaf_offset);
  put_le(b, 48, h.leaf_length);
  put_le(b, 56, h.tile_data_offset);
  put_le(b, 64, h.tile_data_length);
  put_le(b, 72, h.addressed_tiles);
  put_le(b, 80, h.tile_entries);
  put_le(b, 88, h.tile_contents);
  b[96] = static_cast<std::byte>(h.clustered ? 1 : 0);
  b[97] = static_cast<std::byte>(h.internal_compression);
  b[98] = static_cast<std::byte>(h.tile_compression);
  b[99] = static_cast<std::byte>(h.tile_type);
  b[100] = static_cast<std::byte>(h.min_zoom);
  b[101] = static_cast<std::byte>(h.max_zoom);
  put_le(b, 102, h.min_lon_e7);
  put_le(b, 106, h.min_lat_e7);
  put_le(b, 110, h.max_lon_e7);
  put_le(b, 114, h.max_lat_e7);
  b[118] = static_cast<std::byte>(h.center_zoom);
  put_le(b, 119, h.center_lon_e7);
  put_le(b, 123, h.center_lat_e7);
  return b;
}

// The columns lie one after another, so each loop must use up exactly `count` varints before the
// next starts. Example: 2, 5 2, 1 2, 10 20, 1 0 gives ids 5 and 7, runs 1 and 2, lengths 10 and
// 20, offsets 0 and 10. A count of zero with nothing after it gives an empty directory.
std::expected<std::vector<Entry>, Error> decode_directory(ByteSpan bytes) {
  ByteReader in(bytes);
  auto count = read_varint(in);
  if (!count) return std::unexpected(fail(Error::Kind::directory, "no entry count"));
  // Each entry takes at least one byte in each of its four columns: a count
  // the bytes cannot hold is refused before anything is allocated.
  if (*count > in.remaining() / 4) {
    return std::unexpected(fail(Error::Kind::directory, fmt::format("{} entries announced in {} bytes", *count, bytes.size())));
  }
  std::vector<Entry> entries(static_cast<std::size_t>(*count));
  std::uint64_t last_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto delta = read_varint(in);
    if (!delta) return std::unexpected(fail(Error::Kind::directory, "tile ids cut short"));
    // The first delta is the id itself and may be zero, as tile id 0 is valid. A later zero would
    // repeat an id and break the strict order that the search in `find_tile` relies on.
    if (i > 0 && *delta == 0) return std::unexpected(fail(Error::Kind::directory, "tile ids do not increase"));
    if (*delta > std::numeric_limits<std::uint64_t>::max() - last_id) {
      return std::unexpected(fail(Error::Kind::directory, "tile id overflows"));
    }
    last_id += *delta;
    entries[i].tile_id = last_id;
  }
  for (auto& e : entries) {
    auto run = read_varint(in);
    if (!run || *run > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fail(Error::Kind::directory, "bad run length"));
    }
    e.run_length = static_cast<std::uint32_t>(*run);
  }
  for (auto& e : entries) {
    auto length = read_varint(in);
    if (!length || *length == 0 || *length > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fail(Error::Kind::directory, "bad length"));
    }
    e.length = static_cast<std::uint32_t>(*length);
  }
  // Offsets come last because a zero is resolved from the previous entry's length, which is
  // already decoded by now.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto offset = read_varint(in);
    if (!offset) return std::unexpected(fail(Error::Kind::directory, "offsets cut short"));
    if (*offset == 0) {
      // Zero: the entry follows the previous one directly.
      if (i == 0) return std::unexpected(fail(Error::Kind::directory, "first offset refers back"));
      const auto& prev = entries[i - 1];
      if (prev.offset > std::numeric_limits<std::uint64_t>::max() - prev.length) {
        return std::unexpected(fail(Error::Kind::directory, "offset overflows"));
      }
      entries[i].offset = prev.offset + prev.length;
    } else {
      // Stored one higher than the real offset, which frees zero for the meaning above: a stored 1
      // is offset 0.
      entries[i].offset = *offset - 1;
    }
  }
  if (!in.empty()) return std::unexpected(fail(Error::Kind::directory, "bytes after the entries"));
  return entries;
}

// `entries` must be sorted by strictly increasing id and have non-zero lengths. This is not
// checked here: an id below its predecessor would wrap in the subtraction, and `decode_directory`
// refuses repeated ids and zero lengths.
Bytes encode_directory(const std::vector<Entry>& entries) {
  Bytes out;
  write_varint(out, entries.size());
  std::uint64_t last = 0;
  for (const auto& e : entries) {
    write_varint(out, e.tile_id - last);
    last = e.tile_id;
  }
  for (const auto& e : entries) write_varint(out, e.run_length);
  for (const auto& e : entries) write_varint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The first entry is always written in full, since it has no predecessor and the decoder
    // refuses a zero there.
    if (i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length) {
      write_varint(out, 0);
    } else {
      write_varint(out, entries[i].offset + 1);
    }
  }
  return out;
}

std::optional<Entry> find_tile(const std::vector<Entry>& entries, std::uint64_t tile_id) {
  // The last entry whose id is not above `tile_id`.
  auto it = std::upper_bound(entries.begin(), entries.end(), tile_id,
                             [](std::uint64_t id, const Entry& e) { return id < e.tile_id; });
  // The directory is empty, or `tile_id` lies before its first entry.
  if (it == entries.begin()) return std::nullopt;
  const Entry& e = *std::prev(it);
  if (e.tile_id == tile_id) return e;
  // A leaf pointer covers everything up to the next entry; a run covers its
  // length.
  if (e.run_length == 0) return e;
  // An entry at id 5 with run length 3 holds 5, 6 and 7: for 7 the distance 2 is below 3, for 8 it
  // is not.
  if (tile_id - e.tile_id < e.run_length) return e;
  return std::nullopt;
}

std::expected<std::uint64_t, Error> zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z > 31) return std::unexpected(fail(Error::Kind::coordinate, fmt::format("zoom {}", z)));
  const std::uint64_t n = std::uint64_t{1} << z;
  if (x >= n || y >= n) return std::unexpected(fail(Error::Kind::coordinate, fmt::format("{}/{}/{}", z, x, y)));
  std::uint64_t tx = x;
  std::uint64_t ty = y;
  std::uint64_t d = 0;
  // Goes from the largest quadrant to the smallest, adding the tiles of the quadrants the curve
  // passes first. `(3 * rx) ^ ry` is that quadrant's place on the curve: (0,0), (0,1), (1,1),
  // (1,0) count 0 to 3. So 1/1/0 gives d = 3, plus the one tile of zoom 0: id 4.
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (tx & s) > 0 ? 1 : 0;
    const std::uint64_t ry = (ty & s) > 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    // `tx` and `ty` still carry bits at and above `s`, so the mirroring may wrap. That does no
    // harm: the lower bits come out right, and later rounds test only those.
    rotate(s, tx, ty, rx, ry);
  }
  return tiles_below(z) + d;
}

std::expected<TileAddress, Error> tile_id_to_zxy(std::uint64_t tile_id) {
  for (unsigned z = 0; z <= 31; ++z) {
    const std::uint64_t on_level = std::uint64_t{1} << (2 * z);
    // The subtraction cannot wrap: passing over a level means the id is at least the first id of
    // the next one.
    if (tile_id - tiles_below(z) >= on_level) continue;
    const std::uint64_t n = std::uint64_t{1} << z;
    std::uint64_t t = tile_id - tiles_below(z);
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    // The inverse walk, from the smallest quadrant to the largest, taking two bits of `t` each
    // round. The rotation must come before the quadrant's offset is added, while x and y are still
    // below `s`. For id 4, t is 3 on zoom 1, which gives rx 1 and ry 0, so 1/1/0.
    for (std::uint64_t s = 1; s < n; s *= 2) {
      const std::uint64_t rx = 1 & (t / 2);
      const std::uint64_t ry = 1 & (t ^ rx);
      rotate(s, x, y, rx, ry);
      x += s * rx;
      y += s * ry;
      t /= 4;
    }
    return TileAddress{static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  }
  return std::unexpected(fail(Error::Kind::coordinate, fmt::format("tile id {}", tile_id)));
}

std::expected<Bytes, Error> decompress(Compression compression, ByteSpan bytes, std::size_t max_bytes) {
  switch (compression) {
    case Compression::none:
      // Exactly `max_bytes` is still allowed, as in the two decoders.
      if (bytes.size() > max_bytes) {
        return std::unexpected(fail(Error::Kind::too_large, fmt::format("more than {} bytes", max_bytes)));
      }
      return Bytes(bytes.begin(), bytes.end());
    case Compression::gzip: return inflate_gzip(bytes, max_bytes);
    case Compression::brotli: return inflate_brotli(bytes, max_bytes);
    case Compression::zstd: return std::unexpected(fail(Error::Kind::compression, "zstd is not supported"));
    case Compression::unknown: break;
  }
  // Also takes numbers outside the enumeration, which a cast from the header's unchecked byte can
  // produce; the number goes into the detail.
  return std::unexpected(fail(Error::Kind::compression, fmt::format("compression {}", static_cast<int>(compression))));
}

}  // namespace platform::pmtiles
