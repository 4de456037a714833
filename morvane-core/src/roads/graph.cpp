#include "morvane_core/roads/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "crc32.hpp"
#include "edge_length.hpp"
#include "huge_pages.hpp"
#include "platform/fs/fd.hpp"
#include "read_fully.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvane_core::roads {

namespace {

// Every detail text of a body fault, so the checks read as a list.
constexpr std::string_view kRunsOff = "a varint runs off the end of its section";
constexpr std::string_view kTooLong = "a varint is too long to be a number";

enum class VarintFault : std::uint8_t { none, runs_off, too_long };

// Points decoded ahead of the walk, in bulk: each point's two coordinate
// deltas, and the sum of their two zigzag codes (what an edge's length bound
// counts). A bulk read takes only points whose values all fit the lanes
// below, so a delta always fits 32 bits.
struct Ahead {
  static constexpr std::uint32_t kPoints = 256;
  std::array<std::int32_t, 2 * kPoints> delta;
  std::array<std::uint32_t, kPoints> codes;
};

// What a bulk read took: whole points, and their bytes.
struct BulkRead {
  std::uint32_t points = 0;
  std::size_t bytes = 0;
};

#if defined(__x86_64__)
// Four varints at a time, as the technique of masked VByte decoding does for
// LEB128: where values end in the next twelve bytes (their high bits) names
// an entry of kFour for each way four values of one to four bytes can lie in
// them, which holds the shuffle that moves each value's bytes into its own
// 32-bit lane; two multiply-adds then close up the seven-bit groups (pairs of
// bytes into 14-bit halves, pairs of halves into 28 bits). Any other
// arrangement (a value of five bytes or more, or four values not ending
// within twelve bytes) has no entry, and the bulk read stops before it.
struct FourVarints {
  // Per twelve high bits: the bytes the four values take (0: no entry), and
  // their shuffle's index in the high byte.
  std::array<std::uint16_t, 4096> entry{};
  // Per four lengths of one to four bytes, two bits each: the shuffle.
  std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
};

[[nodiscard]] constexpr FourVarints make_four_varints() {
  FourVarints t;
  for (unsigned lengths = 0; lengths < 256; ++lengths) {
    unsigned from = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned len = (lengths >> (2 * k) & 3) + 1;
      for (unsigned j = 0; j < 4; ++j) t.shuffle[lengths][4 * k + j] = j < len ? static_cast<std::uint8_t>(from + j) : 0x80;
      from += len;
    }
  }
  for (unsigned high = 0; high < 4096; ++high) {
    unsigned at = 0;
    unsigned lengths = 0;
    bool fits = true;
    for (unsigned k = 0; k < 4 && fits; ++k) {
      unsigned len = 1;
      while (at + len - 1 < 12 && (high >> (at + len - 1) & 1) != 0) ++len;
      fits = at + len - 1 < 12 && len <= 4;
      lengths |= (len - 1) << (2 * k);
      at += len;
    }
    if (fits) t.entry[high] = static_cast<std::uint16_t>(at | lengths << 8);
  }
  return t;
}

constexpr FourVarints kFour = make_four_varints();

// Whole points (two values each) from `at`, of `n` bytes, into `out`, up to
// its end; stops at values without an entry, and where fewer than kBlockRead
// bytes are left.
//
// Where each group of four values starts hangs on where the last one ended,
// and a load and a table lookup per group on that path made the reads wait
// on each other. So the ends of the values in the next 64 bytes are taken
// first, as one mask, and each group's end is its fourth lowest set bit:
// clearing four bits per group is all that waits on the group before, and
// the loads, lookups and arithmetic of successive groups overlap.
constexpr std::size_t kBlockRead = 80;
__attribute__((target("ssse3,bmi"))) BulkRead read_points_ssse3(const std::uint8_t* at, std::size_t n,
                                                                 Ahead& out) {
  const __m128i low7 = _mm_set1_epi8(0x7F);
  const __m128i bytes_1_128 = _mm_set1_epi16(static_cast<short>(0x8001));
  const __m128i words_1_16384 = _mm_set1_epi32(0x4000'0001);
  const auto high_bits = [](const std::uint8_t* p) __attribute__((always_inline, target("ssse3,bmi"))) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
  };
  BulkRead r;
  // A block of 64 bytes at a time, read 16 bytes past its last group's
  // start at most: kBlockRead bytes. It holds at most 16 groups (of four
  // bytes at least), 32 points, for which the buffer has room.
  while (n - r.bytes >= kBlockRead && r.points + 32 <= Ahead::kPoints) {
    const std::uint8_t* block = at + r.bytes;
    const std::uint64_t more = high_bits(block) | high_bits(block + 16) << 16 | high_bits(block + 32) << 32 |
                               high_bits(block + 48) << 48;
    std::uint64_t ends = ~more;
    std::size_t start = 0;
    for (;;) {
      std::uint64_t fourth = ends & (ends - 1);
      fourth &= fourth - 1;
      fourth &= fourth - 1;
      if (fourth == 0) break;
      ends = fourth & (fourth - 1);
      // The bits past the block read as ends, but the group's own end lies
      // inside it, and its entry looks no further.
      const std::uint16_t e = kFour.entry[(more >> start) & 0xFFF];
      if (e == 0) return BulkRead{r.points, r.bytes + start};
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + start));
      const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFour.shuffle[e >> 8].data()));
      const __m128i lanes = _mm_shuffle_epi8(_mm_and_si128(v, low7), order);
      const __m128i z = _mm_madd_epi16(_mm_maddubs_epi16(bytes_1_128, lanes), words_1_16384);
      const __m128i d = _mm_xor_si128(_mm_srli_epi32(z, 1), _mm_srai_epi32(_mm_slli_epi32(z, 31), 31));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.delta.data() + 2 * r.points), d);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out.codes.data() + r.points), _mm_hadd_epi32(z, z));
      r.points += 2;
      start = static_cast<std::size_t>(__builtin_ctzll(fourth)) + 1;
    }
    r.bytes += start;
    // No group ended in the block.
    if (start == 0) break;
  }
  return r;
}

[[nodiscard]] bool can_read_in_bulk() {
  static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("bmi");
  return yes;
}
#else
[[nodiscard]] constexpr bool can_read_in_bulk() { return false; }
#endif

// A read position inside one section of the body. Reads index the section's
// span and check the position first, so nothing is read outside it.
class Section {
 public:
  explicit Section(platform::ByteSpan data)
      : data_(data), unchecked_end_(data.size() >= kUnchecked ? data.size() - kUnchecked + 1 : 0) {}

  [[nodiscard]] bool at_end() const { return pos_ == data_.size(); }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  // The bytes after the position.
  [[nodiscard]] std::size_t left() const { return data_.size() - pos_; }
  // The bytes after the position, as a span.
  [[nodiscard]] platform::ByteSpan rest() const { return data_.subspan(pos_); }

  // Unsigned LEB128 of at most ten bytes; of the tenth only bit 0 counts (it
  // becomes bit 63). A tenth byte that asks for more is too long, unless the
  // section ends right there, which is the same as running off its end.
  //
  // With at least kUnchecked bytes left the value cannot run off, and its
  // tenth byte cannot be the section's last, so the bytes are read without
  // looking at the end and every verdict is the checked reader's. A value of
  // up to eight bytes is read without branches from one eight-byte load
  // (lengths of two and three bytes alternate at random in a pack, and a
  // branch per byte guessed wrong about as often as right).
  [[gnu::always_inline]] [[nodiscard]] VarintFault varint(std::uint64_t& out) {
    if (pos_ < unchecked_end_) [[likely]] {
      const auto [x, stops] = next_word();
      if (stops != 0) [[likely]] {
        // The last byte's high bit (the lowest of `stops`); the bytes after
        // it are dropped, then the seven-bit groups are closed up in pairs,
        // fours and eights.
        const auto stop = static_cast<unsigned>(__builtin_ctzll(stops));
        out = close_up(x & (stops ^ (stops - 1)));
        pos_ += (stop + 1) / 8;
        return VarintFault::none;
      }
    }
    const Read r = varint_aside(*this);
    pos_ = r.pos;
    out = r.first;
    return r.fault;
  }

  // A value and the byte after it, as an edge's point count and flags are,
  // read from one load where the value ends within its first seven bytes;
  // false, with nothing read, otherwise (and near the section's end), for
  // varint() and byte() to read them with their verdicts.
  [[gnu::always_inline]] [[nodiscard]] bool varint_and_byte(std::uint64_t& value, std::uint8_t& after) {
    if (pos_ < unchecked_end_) [[likely]] {
      const auto [x, stops] = next_word();
      // A value of one byte, as an edge's point count nearly always is.
      if ((stops & 0x80) != 0) [[likely]] {
        value = x & 0x7F;
        after = static_cast<std::uint8_t>(x >> 8);
        pos_ += 2;
        return true;
      }
      const std::uint64_t early = stops & 0x0080'8080'8080'8080;
      if (early != 0) [[likely]] {
        const auto stop = static_cast<unsigned>(__builtin_ctzll(early));
        value = close_up(x & (early ^ (early - 1)));
        after = static_cast<std::uint8_t>(x >> (stop + 1));
        pos_ += (stop + 1) / 8 + 1;
        return true;
      }
    }
    return false;
  }

  // Two values in a row, as a point's two deltas are. Where both end within
  // the next eight bytes (the usual point: two or three bytes each), they
  // are read from one load, so the position moves once per pair and the
  // next pair's load waits on one step instead of two. Otherwise, and near
  // the section's end, they are two reads of varint() with its verdicts.
  [[gnu::always_inline]] [[nodiscard]] VarintFault varint_pair(std::uint64_t& first, std::uint64_t& second) {
    if (pos_ < unchecked_end_) [[likely]] {
      const auto [x, stops] = next_word();
      const std::uint64_t later = stops & (stops - 1);
      if (later != 0) [[likely]] {
        // The first value's last byte at bit `one`, the second's at `two`;
        // the second starts at a byte boundary, one + 1 <= 56 bits in. Both
        // are closed up as one number (the bits after `two` dropped, the
        // lowest set bit of `later` and those below it kept), whose low
        // seven bits per byte of the first value are the first value.
        const auto one = static_cast<unsigned>(__builtin_ctzll(stops));
        const auto two = static_cast<unsigned>(__builtin_ctzll(later));
        const std::uint64_t both = close_up(x & (later ^ (later - 1)));
        const unsigned first_bytes = (one + 1) / 8;
        const unsigned first_bits = 8 * first_bytes - first_bytes;
        second = both >> first_bits;
        first = both & ~(~std::uint64_t{0} << first_bits);
        pos_ += (two + 1) / 8;
        return VarintFault::none;
      }
    }
    const Read r = pair_aside(*this);
    pos_ = r.pos;
    first = r.first;
    second = r.second;
    return r.fault;
  }

  // As many whole points as the bulk reader takes from the position on,
  // into `out`; the position moves past them. Each value it takes ends
  // before the section's (or window's) last bytes, so it is the value
  // varint_pair() reads, and none of it has a fault.
  [[nodiscard]] std::uint32_t points_ahead([[maybe_unused]] Ahead& out) {
#if defined(__x86_64__)
    const BulkRead r = read_points_ssse3(here(), left(), out);
    pos_ += r.bytes;
    return r.points;
#else
    return 0;
#endif
  }

  [[nodiscard]] std::optional<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }

 private:
  static constexpr std::size_t kUnchecked = 11;

  [[nodiscard]] const std::uint8_t* here() const {
    return reinterpret_cast<const std::uint8_t*>(data_.data()) + pos_;
  }
  // The next eight bytes as one little-endian word, and the high bit of
  // each byte that ends a value (its own high bit clear). At least eight
  // bytes must be left.
  struct Word {
    std::uint64_t bytes;
    std::uint64_t stops;
  };
  [[gnu::always_inline]] [[nodiscard]] Word next_word() const {
    std::uint64_t x = 0;
    std::memcpy(&x, here(), sizeof x);
    if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
    return Word{x, ~x & 0x8080'8080'8080'8080};
  }

  // A value's bytes, the bytes after its last one zero: the seven-bit groups
  // closed up in pairs, fours and eights (the continuation bits dropped).
  [[gnu::always_inline]] [[nodiscard]] static std::uint64_t close_up(std::uint64_t x) {
    x = ((x & 0x7F00'7F00'7F00'7F00) >> 1) | (x & 0x007F'007F'007F'007F);
    x = ((x & 0x3FFF'0000'3FFF'0000) >> 2) | (x & 0x0000'3FFF'0000'3FFF);
    return ((x & 0x0FFF'FFFF'0000'0000) >> 4) | (x & 0x0000'0000'0FFF'FFFF);
  }

  // The rare reads, out of line and on a copy of the position (so that the
  // walk's own position can stay in a register): where the section holds
  // the value's bytes, and the value ends at them.
  struct Read {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::size_t pos = 0;
    VarintFault fault = VarintFault::none;
  };

  // varint() of a value of nine or ten bytes (or too long), or near the end.
  [[gnu::noinline]] [[nodiscard]] static Read varint_aside(Section s) {
    Read r;
    r.fault = s.data_.size() - s.pos_ >= kUnchecked ? s.long_varint(r.first) : s.checked_varint(r.first);
    r.pos = s.pos_;
    return r;
  }

  // varint_pair() of a pair that does not end within one load, or near the end.
  [[gnu::noinline]] [[nodiscard]] static Read pair_aside(Section s) {
    Read r;
    r.fault = s.varint(r.first);
    if (r.fault == VarintFault::none) r.fault = s.varint(r.second);
    r.pos = s.pos_;
    return r;
  }

  [[nodiscard]] VarintFault checked_varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return VarintFault::runs_off;
      const auto b = static_cast<std::uint64_t>(data_[pos_++]);
      if (i == 9) {
        v |= (b & 1) << 63;
        if ((b & 0x80) != 0) return pos_ == data_.size() ? VarintFault::runs_off : VarintFault::too_long;
        break;
      }
      v |= (b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    out = v;
    return VarintFault::none;
  }

  // A value of nine or ten bytes (or too long), kUnchecked bytes being left.
  [[nodiscard]] VarintFault long_varint(std::uint64_t& out) {
    const std::uint8_t* p = here();
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 9; ++i) {
      const std::uint64_t b = p[i];
      v |= (b & 0x7F) << (7 * i);
      if (b < 0x80) {
        pos_ += i + 1;
        out = v;
        return VarintFault::none;
      }
    }
    const std::uint64_t b = p[9];
    pos_ += 10;
    if ((b & 0x80) != 0) return VarintFault::too_long;
    out = v | (b & 1) << 63;
    return VarintFault::none;
  }

  platform::ByteSpan data_;
  // Positions below it have at least kUnchecked bytes left.
  std::size_t unchecked_end_;
  std::size_t pos_ = 0;
};

// Nothing past the largest header and body the format allows is ever read:
// such bytes would be trailing bytes, which a pack ignores.
constexpr std::size_t kMaxUseful = kFixedHeaderLen + 4 * std::size_t{0xFFFF} + kMaxBodyLen;

// How reading a pack file went: the first input error, and whether the file
// ended before a section did.
struct FileRead {
  int fd = -1;
  std::error_code failure;
  bool short_read = false;

  [[nodiscard]] bool ok() const { return !failure && !short_read; }

  // Reads up to out.size() bytes at `offset`; stops at the end of the file
  // (noted as a short read) or at an error. Nothing after either.
  std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) {
    if (!ok()) return 0;
    const std::size_t done = detail::read_fully_at(fd, offset, out, failure);
    if (!failure && done < out.size()) short_read = true;
    return done;
  }
};

// One section of a pack file, read through a window that slides along it:
// a load holds a few hundred kilobytes of the file at a time instead of all
// of it (fresh pages are a large part of a load's time, and the file as
// large as the whole graph's points), and each piece is checksummed while it
// is still in the cache.
class SectionStream {
 public:
  SectionStream(FileRead& file, std::uint64_t offset, std::uint64_t length)
      : file_(file), offset_(offset), length_(length) {
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, length)));
  }

  // The section from `s`'s position on, where the window ends no sooner
  // than `need` bytes on (or at the section's end). The bytes before the
  // position are let go.
  [[nodiscard]] Section from(const Section& s, std::size_t need) {
    const platform::ByteSpan kept = s.rest();
    const std::uint64_t unread = length_ - read_;
    need = static_cast<std::size_t>(std::min<std::uint64_t>(need, kept.size() + unread));
    if (need > window_.size()) {
      detail::Array<std::byte> larger;
      larger.resize(std::max(need, 2 * window_.size()));
      if (!kept.empty()) std::memcpy(larger.data(), kept.data(), kept.size());
      window_.swap(larger);
    } else if (!kept.empty()) {
      std::memmove(window_.data(), kept.data(), kept.size());
    }
    std::size_t valid = kept.size();
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size() - valid, unread));
    const std::size_t got = file_.read_at(offset_ + read_, std::span(window_.data() + valid, room));
    crc_ = detail::crc32(std::span(window_.data() + valid, got), crc_);
    read_ += got;
    valid += got;
    return Section(platform::ByteSpan(window_.data(), valid));
  }

  // The CRC-32 of what has been read, and whether that is the whole section.
  [[nodiscard]] std::uint32_t crc() const { return crc_; }
  [[nodiscard]] bool whole() const { return read_ == length_; }

 private:
  // Small enough to stay in the cache beside the arrays the walk fills,
  // large enough that a read is a small part of decoding what it brings.
  static constexpr std::size_t kWindow = std::size_t{128} << 10;

  FileRead& file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t read_ = 0;
  std::uint32_t crc_ = 0;
  detail::Array<std::byte> window_;
};

// A pack body's two sections as the walk reads them, and where more of each
// comes from when it is read from a file a window at a time (null when the
// section is whole in memory).
struct Body {
  Section meta;
  Section geometry;
  SectionStream* meta_more = nullptr;
  SectionStream* geometry_more = nullptr;
};

// `s` moved on to a window holding at least `need` bytes from its position
// (or the section's rest), where its bytes come from a stream. Taken and
// given by value, so that the walk's sections stay in registers.
[[gnu::noinline]] Section refilled(Section s, SectionStream* more, std::size_t need) {
  return more != nullptr ? more->from(s, need) : s;
}

// `s` moved past the points the bulk reader takes from its position into
// `out`, and how many (none where it takes none). Out of line: the walk
// calls it once per buffer of points.
struct AfterAhead {
  Section section;
  std::uint32_t points;
};
[[gnu::noinline]] AfterAhead read_ahead(Section s, Ahead& out) {
  const std::uint32_t points = s.points_ahead(out);
  return AfterAhead{s, points};
}

[[nodiscard]] std::int64_t zigzag(std::uint64_t v) {
  return std::bit_cast<std::int64_t>((v >> 1) ^ (std::uint64_t{0} - (v & 1)));
}

[[nodiscard]] std::string_view varint_fault(VarintFault f) {
  return f == VarintFault::too_long ? kTooLong : kRunsOff;
}

[[nodiscard]] std::unexpected<PackError> corrupt(std::string_view detail) {
  return std::unexpected(PackError::corrupt(detail));
}

// A point as one 64-bit word, its bytes as they lie in memory: the node
// map's key and what it compares.
[[nodiscard]] std::uint64_t key_of(Point p) {
  std::uint64_t key = 0;
  std::memcpy(&key, &p, sizeof key);
  return key;
}

// Exact integer pair → node index. Open addressing with linear probing over
// one flat table that holds only node indices: a slot's point is the node's
// own entry in the node list, so the table is a fraction of a key/value one,
// fresh pages and cache misses alike. Decoding a million-edge pack looks up
// two ends per edge, and a node-based map would allocate for each of them.
//
// A slot keeps bits of its point's hash above the index (as many as the
// pack's size leaves, at least three; thirteen on a million edges), so a
// probe past a slot of another point nearly never reads that point from the
// node list (a cache miss of its own), and the table can hold any number of
// windows instead of a power of two. It is at most a third full: two thirds
// full, the probes ran past other points' slots often enough (with the
// branch ending them guessed wrong) to cost about a tenth of the decode, and
// a third full instead of half took a fiftieth off it, for four bytes a node
// more. A table too large for the cache is kept half full (see kLargeRoom).
// It never grows: the caller hands out at most one index more
// than the room it was made for (a walk that meets more nodes than the
// header declares is refused whatever else it holds, so numbering stops
// there).
class NodeMap {
 public:
  // `nodes` is the node list the indices point into, of `room` entries; the
  // caller writes a point to it whenever it inserts a fresh
  // index. Fresh indices are at most `room`.
  NodeMap(std::size_t room, const Point* nodes)
      : nodes_(nodes),
        tag_shift_(static_cast<unsigned>(std::bit_width(room + 1))),
        index_mask_((std::uint32_t{1} << tag_shift_) - 1),
        windows_((std::max<std::size_t>(16, (room > kLargeRoom ? 2 : 3) * room + 1) + kWindow - 1) / kWindow),
        size_(windows_ * kWindow) {
    // Multiply-shift hashing with a random odd multiplier: a pack cannot be
    // forged to pile its nodes into one probe chain. Node indices come from
    // first appearance, so the multiplier never changes the graph.
    std::random_device rd;
    multiplier_ = ((std::uint64_t{rd()} << 32) ^ rd()) | 1;
    // Empty slots are zero, so the table is taken zeroed: calloc hands
    // fresh pages out as the kernel zeroed them, instead of writing the
    // whole table before the first lookup.
    slots_.reset(static_cast<std::uint32_t*>(std::calloc(size_, sizeof(std::uint32_t))));
    if (!slots_) throw std::bad_alloc();
    detail::advise_huge(slots_.get(), size_ * sizeof(std::uint32_t));
  }

  // Where a lookup of a point starts. The walk takes it once per end and
  // keeps it for the prefetch and the lookup.
  struct Probe {
    std::uint32_t slot;
    std::uint32_t tag;
  };
  [[nodiscard]] Probe probe(std::uint64_t key) const {
    // The slot from the hash's top 32 bits scaled to the table's size; the
    // tag from the lowest of them, which hardly move the slot, and kLive.
    const std::uint64_t top = (key * multiplier_) >> 32;
    return Probe{static_cast<std::uint32_t>((top * windows_) >> 32) * kWindow,
                 static_cast<std::uint32_t>(top) << tag_shift_ | kLive};
  }

  // Starts fetching the slot a later lookup reads first, so that a walk
  // over many ends keeps several cache misses in flight instead of one. The
  // node the slot names is not fetched ahead: that needs the slot itself,
  // whose read waited for memory often enough to cost a seventh of the
  // decode, while the nodes a stretch of the walk meets were numbered
  // together and mostly share cache lines.
  void prefetch_slot(Probe q) const { __builtin_prefetch(&slots_[q.slot]); }

  // The table as plain values, for a loop of lookups to keep in registers
  // (its stores into the table could otherwise be taken to change the map's
  // own fields, which the loop would then read again after each).
  struct Lookup {
    std::uint32_t* slots;
    std::size_t size;
    const Point* nodes;
    std::uint32_t index_mask;

    // The index stored for the point `key` when it has one (known), else
    // the slot to store one in. Slots are read kWindow at a time, from an
    // aligned window, and their tags compared side by side: a slot of the
    // point is nearly always in the probe's first window, or the empty slot
    // that ends the probe. So a lookup takes one branch on whether the point
    // is known, instead of one per slot read, each guessed wrong about as
    // often as points are new; and its window lies in one cache line, the
    // one fetched ahead.
    struct Found {
      std::uint32_t at;
      bool known;
    };
    [[gnu::always_inline]] Found find(std::uint64_t key, Probe q) const {
      using U32xW = std::uint32_t __attribute__((ext_vector_type(kWindow)));
      using BoolxW = bool __attribute__((ext_vector_type(kWindow)));
      // As bit masks, a bit per slot.
      const auto mask = [](auto lanes) {
        return static_cast<std::uint32_t>(std::bit_cast<std::uint8_t>(__builtin_convertvector(lanes, BoolxW))) &
               ((1u << kWindow) - 1);
      };
      std::uint32_t i = q.slot;
      for (;;) {
        U32xW v;
        std::memcpy(&v, std::assume_aligned<sizeof v>(slots + i), sizeof v);
        const std::uint32_t empty = mask(v == kEmpty);
        // Slots of other points fail the tag test but for one in
        // 2^(31 - tag_shift_); the point's own slot passes it, empty ones never do
        // (every tag has kLive). A point's slot lies before the first empty
        // one, so those after it that pass are other points', told apart by
        // their keys like any other.
        const std::uint32_t tagged = mask((v & ~index_mask) == q.tag);
        for (std::uint32_t c = tagged; c != 0; c &= c - 1) {
          const std::uint32_t n = (slots[i + static_cast<unsigned>(__builtin_ctz(c))] ^ q.tag) - 1;
          if (key_of(nodes[n]) == key) [[likely]] return Found{n, true};
        }
        if (empty != 0) [[likely]] return Found{i + static_cast<std::uint32_t>(__builtin_ctz(empty)), false};
        i += kWindow;
        if (i == size) i = 0;
      }
    }

    // Stores the fresh index `fresh` for a point find() did not know, in
    // the slot find() named.
    void insert(std::uint32_t slot, Probe q, std::uint32_t fresh) const { slots[slot] = q.tag | (fresh + 1); }
  };
  [[nodiscard]] Lookup lookup() { return Lookup{slots_.get(), size_, nodes_, index_mask_}; }

 private:
  // A slot holds its node's index plus one. Indices are at most `room`, so
  // that is below 2^tag_shift_ and never zero: no slot of a node reads as
  // empty, whatever its tag. A valid pack has at most two nodes per edge,
  // whose six bytes at least (two points, a count and flags) bound the edges
  // below 2^27: the index has at most 29 bits, and a tag at least three.
  static constexpr std::uint32_t kEmpty = 0;
  // The tag's top bit, set in every tag, so that no empty slot passes a
  // lookup's tag test.
  static constexpr std::uint32_t kLive = std::uint32_t{1} << 31;
  // Slots a lookup reads at once.
  static constexpr unsigned kWindow = 4;
  // Beyond this many nodes the table (12 MiB a third full) outgrows the
  // cache: nearly every probe is a fetch from memory whatever the fill, and
  // the table is kept half full instead, for fewer pages to touch and map.
  static constexpr std::size_t kLargeRoom = std::size_t{1} << 20;

  const Point* nodes_;
  unsigned tag_shift_;
  std::uint32_t index_mask_;
  std::size_t windows_;
  std::size_t size_;
  std::uint64_t multiplier_ = 0;
  struct Free {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint32_t[], Free> slots_;
};

// Why a point failed the walk's one test: the checks in their order, each
// sum first leaving the 32-bit range (a delta of any 64-bit value added
// without overflow first), then the point leaving the declared bounds.
[[nodiscard]] std::string_view point_fault(const RawHeader& raw, std::int64_t lon, std::int64_t dlon, std::int64_t lat,
                                           std::int64_t dlat) {
  for (auto [run, delta] : {std::pair{lon, dlon}, std::pair{lat, dlat}}) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(run, delta, &next) || next < std::numeric_limits<std::int32_t>::min() ||
        next > std::numeric_limits<std::int32_t>::max()) {
      return "coordinate out of range";
    }
  }
  const Point p{static_cast<std::int32_t>(lon + dlon), static_cast<std::int32_t>(lat + dlat)};
  if (p.lon < raw.min_lon || p.lon > raw.max_lon || p.lat < raw.min_lat || p.lat > raw.max_lat) {
    return "point falls outside the declared bounds";
  }
  // The walk's test fails exactly when one of the checks above does.
  std::fputs("a pack point failed the walk's test but none of its checks\n", stderr);
  std::abort();
}

// An edge's length the exact way, from its points: the fast sum could not
// name its float.
[[nodiscard]] float exact_edge_length(Point first, std::span<const Point> inner, Point last, double scale) {
  double length = 0;
  Point prev = first;
  for (const Point p : inner) {
    length += detail::segment_length_m(prev, p, scale);
    prev = p;
  }
  length += detail::segment_length_m(prev, last, scale);
  return static_cast<float>(length);
}

// Arcs grouped by tail node by counting sort, so each node's arcs come out in
// increasing edge index. `arcs_of(e, put)` calls put(tail, head) for each arc
// of edge e, in the order they are to appear.
template <class ArcsOf>
Adjacency build_adjacency(const RoadGraph& graph, ArcsOf&& arcs_of) {
  Adjacency adj;
  const std::size_t n = graph.node_count();
  const std::uint32_t m = graph.edge_count();
  detail::reserve_huge(adj.first_edge, n + 1);
  adj.first_edge.assign(n + 1, 0);
  std::size_t arcs = 0;
  for (std::uint32_t e = 0; e < m; ++e) {
    arcs_of(e, [&](NodeId tail, NodeId) {
      ++adj.first_edge[tail.value + 1];
      ++arcs;
    });
  }
  for (std::size_t v = 1; v <= n; ++v) adj.first_edge[v] += adj.first_edge[v - 1];
  detail::reserve_huge(adj.head, arcs);
  detail::reserve_huge(adj.edge, arcs);
  detail::reserve_huge(adj.length_m, arcs);
  adj.head.resize(arcs);
  adj.edge.resize(arcs);
  adj.length_m.resize(arcs);
  adj.road_class.resize(arcs);
  std::vector<std::uint32_t> cursor(adj.first_edge.begin(), adj.first_edge.end() - 1);
  for (std::uint32_t e = 0; e < m; ++e) {
    const EdgeId id{e};
    arcs_of(e, [&](NodeId tail, NodeId head) {
      const auto at = cursor[tail.value]++;
      adj.head[at] = head;
      adj.edge[at] = id;
      adj.length_m[at] = graph.edge_length(id);
      adj.road_class[at] = graph.edge_class(id);
    });
  }
  return adj;
}

}  // namespace

class GraphBuilder {
 public:
  // `owner`, when given, holds `bytes`; it is freed as soon as the body has
  // been read.
  static std::expected<RoadGraph, PackError> decode(platform::ByteSpan bytes,
                                                    detail::Array<std::byte>* owner = nullptr);
  // The graph of the pack file open at `fd`, read a window at a time; none
  // when anything about the file is amiss (a header or body fault, a file
  // shorter than its header says, an input error, a failed checksum), for
  // the caller to read it whole and name the fault as decode() does.
  static std::optional<RoadGraph> stream(int fd);

 private:
  // The class table and the walk over the body, whose checksum is checked
  // (or is checked after it, by stream()).
  static std::expected<RoadGraph, PackError> build(const RawHeader& raw, PackHeader header,
                                                   const PackStrings& strings, Body body,
                                                   detail::Array<std::byte>* owner);
};

std::expected<RoadGraph, PackError> GraphBuilder::decode(platform::ByteSpan bytes, detail::Array<std::byte>* owner) {
  auto raw_r = RawHeader::parse(bytes);
  if (!raw_r) return std::unexpected(raw_r.error());
  const RawHeader& raw = *raw_r;
  auto header = raw.to_public(bytes);
  if (!header) return std::unexpected(header.error());
  // header_len is at most 100 + 4 × 65,535 and body_len at most 512 MiB: no overflow.
  if (bytes.size() < raw.header_len + raw.body_len) return std::unexpected(PackError::truncated());
  const auto body = bytes.subspan(raw.header_len, raw.body_len);
  const std::uint32_t crc = detail::crc32(body);
  if (crc != raw.crc) return std::unexpected(PackError::checksum());
  return build(raw, std::move(*header), *raw.strings(bytes),
               Body{Section(body.first(raw.meta_len)), Section(body.subspan(raw.meta_len))}, owner);
}

std::optional<RoadGraph> GraphBuilder::stream(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileRead file;
  file.fd = fd;
  // The fixed header, then the strings: at most 4 × 65,535 bytes, by the
  // header length's check against their 16-bit lengths.
  platform::Bytes head(kFixedHeaderLen);
  if (file.read_at(0, head) != head.size()) return std::nullopt;
  auto raw = RawHeader::parse(head);
  if (!raw) return std::nullopt;
  head.resize(raw->header_len);
  const auto strings_part = std::span<std::byte>(head).subspan(kFixedHeaderLen);
  if (file.read_at(kFixedHeaderLen, strings_part) != strings_part.size()) return std::nullopt;
  auto header = raw->to_public(head);
  if (!header) return std::nullopt;
  // Nothing is sized from the header's counts before the file is known to
  // be as long as its body: they are bounded by the body's length.
  if (static_cast<std::uint64_t>(st.st_size) < raw->header_len + raw->body_len) return std::nullopt;
  SectionStream meta(file, raw->header_len, raw->meta_len);
  SectionStream geometry(file, raw->header_len + raw->meta_len, raw->geometry_len);
  auto g = build(*raw, std::move(*header), *raw->strings(head),
                 Body{Section({}), Section({}), &meta, &geometry}, nullptr);
  if (!g || !file.ok() || !meta.whole() || !geometry.whole()) return std::nullopt;
  if (detail::crc32_combine(meta.crc(), geometry.crc(), raw->geometry_len) != raw->crc) return std::nullopt;
  // A whole read stops at the first input error anywhere in the file, trailing
  // bytes included, so they are read through too (usually none).
  std::array<std::byte, 4096> spill;
  for (std::uint64_t at = raw->header_len + raw->body_len; at < kMaxUseful;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(spill.size(), kMaxUseful - at));
    const std::size_t got = file.read_at(at, std::span(spill).first(piece));
    if (file.failure) return std::nullopt;
    if (got == 0 || file.short_read) break;
    at += got;
  }
  return std::move(*g);
}

std::expected<RoadGraph, PackError> GraphBuilder::build(const RawHeader& raw, PackHeader header,
                                                        const PackStrings& strings, Body body,
                                                        detail::Array<std::byte>* owner) {
  // Class table: names joined by line feeds. At most 64 entries by the
  // class-count check, so a fixed array holds them.
  std::array<RoadClass, kMaxClassCount> classes{};
  std::size_t class_names = 0;
  {
    std::string_view rest = strings.class_table;
    for (;;) {
      const auto cut = rest.find('\n');
      if (class_names < classes.size()) classes[class_names] = road_class_from_name(rest.substr(0, cut));
      ++class_names;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (class_names != raw.class_count) {
    return std::unexpected(PackError::corrupt("class table does not hold what it claims"));
  }
  // An edge's flags byte (direction in the low two bits, class index above)
  // → its class and direction as the graph keeps them, or kBadFlags.
  constexpr std::uint8_t kBadFlags = 0xFF;
  static_assert((RoadGraph::kClassBits | 2u << RoadGraph::kDirectionShift) < kBadFlags);
  std::array<std::uint8_t, 256> kind_of{};
  for (unsigned f = 0; f < kind_of.size(); ++f) {
    const unsigned dir = f & 3;
    const unsigned class_index = f >> 2;
    kind_of[f] = dir == 3 || class_index >= class_names
                     ? kBadFlags
                     : static_cast<std::uint8_t>(index(classes[class_index]) | dir << RoadGraph::kDirectionShift);
  }

  RoadGraph g;
  g.header_ = std::move(header);
  g.scale_ = raw.scale;
  // The counts were checked against the declared section lengths, and the
  // buffer (or the file) holds the whole body: these sizes are bounded by the
  // input. Each array is sized once, left unwritten until the walk fills it,
  // and never zeroed, so a page is first touched by the value it keeps. Only
  // the points between an edge's ends are kept as points (the header
  // guarantees two per edge); the ends are its nodes.
  const std::uint32_t edge_count = raw.edge_count;
  const std::size_t inner_room = std::size_t{raw.point_count} - 2 * std::size_t{edge_count};
  detail::reserve_huge(g.inner_points_, inner_room);
  g.inner_points_.resize(inner_room);
  detail::reserve_huge(g.inner_count_, edge_count);
  g.inner_count_.resize(edge_count);
  g.inner_start_.resize((std::size_t{edge_count} + RoadGraph::kBlock - 1) / RoadGraph::kBlock);
  detail::reserve_huge(g.edge_length_, edge_count);
  g.edge_length_.resize(edge_count);
  g.edge_kind_.resize(edge_count);
  Point* const inner = g.inner_points_.data();

  // Nodes are numbered by first appearance, the from end of each edge before
  // its to end. An edge's ends are numbered some edges after it is read, in
  // edge order, so that the probes into the node map can be issued ahead of
  // their use: the edges come in the pack's spatial order but their ends
  // hash all over the map, and one miss at a time was most of the decode. No
  // check of the walk depends on the nodes. Nodes are edge ends, so a valid
  // pack has at most two per edge; a larger declared count fails below and
  // must not size anything.
  const std::uint32_t declared_nodes = raw.node_count;
  const std::size_t node_room = std::min<std::uint64_t>(declared_nodes, 2 * std::uint64_t{edge_count});
  detail::reserve_huge(g.nodes_, node_room);
  g.nodes_.resize(node_room);
  Point* const nodes = g.nodes_.data();
  std::uint32_t node_count = 0;
  // Cleared when the walk meets more nodes than the header declares (and
  // fewer than two per edge): the pack fails the node count check then,
  // whatever else it holds, and the walk numbers no more nodes.
  bool numbering = true;
  g.block_nodes_.resize(g.inner_start_.size());
  std::uint32_t* const block_nodes = g.block_nodes_.data();
  detail::reserve_huge(g.from_back_, edge_count);
  g.from_back_.resize(edge_count);
  detail::reserve_huge(g.to_back_, edge_count);
  g.to_back_.resize(edge_count);
  std::uint16_t* const from_back = g.from_back_.data();
  std::uint16_t* const to_back = g.to_back_.data();
  NodeMap node_of(node_room, nodes);
  // The last kLag edges' ends, waiting to be numbered: kLag edges after its
  // ends' slots are fetched an edge is numbered. The numbering stays inside
  // the walk, between the reads of the edges after it: as a loop of its own
  // over batches of edges (fewer values for the walk to keep in registers)
  // the decode ran fewer instructions but took a tenth longer.
  constexpr std::uint32_t kLag = 16;
  struct PendingEdge {
    std::uint64_t first;
    std::uint64_t last;
    NodeMap::Probe first_probe;
    NodeMap::Probe last_probe;
  };
  std::array<PendingEdge, kLag> pending{};
  const NodeMap::Lookup map = node_of.lookup();
  // Edges are numbered in order, so a block's first node is the count so
  // far when its first edge is numbered; an end can only be a node numbered
  // before or by its own block.
  std::uint32_t block_first = 0;
  const auto keep_end = [&](std::uint32_t e, unsigned side, std::uint32_t node) __attribute__((always_inline)) {
    const std::uint32_t below = block_first + RoadGraph::kBlockTop - node;
    if (below < RoadGraph::kFarEnd) [[likely]] return static_cast<std::uint16_t>(below);
    g.far_ends_.emplace_back(2 * e + side, NodeId{node});
    return RoadGraph::kFarEnd;
  };
  // The node of an end, numbered afresh when it is new. When that would
  // exceed the declared count, numbering stops (and the node is nothing).
  const auto node_at = [&](std::uint64_t key, NodeMap::Probe q) __attribute__((always_inline)) {
    const auto [at, known] = map.find(key, q);
    if (known) return at;
    if (node_count == node_room) [[unlikely]] {
      numbering = false;
      return std::uint32_t{0};
    }
    map.insert(at, q, node_count);
    Point p;
    std::memcpy(&p, &key, sizeof p);
    nodes[node_count] = p;
    return node_count++;
  };
  const auto number = [&](std::uint32_t e) __attribute__((always_inline)) {
    if (e % RoadGraph::kBlock == 0) {
      block_first = node_count;
      block_nodes[e / RoadGraph::kBlock] = node_count;
    }
    const PendingEdge& at = pending[e % kLag];
    const std::uint32_t from = node_at(at.first, at.first_probe);
    const std::uint32_t to = node_at(at.last, at.last_probe);
    if (!numbering) [[unlikely]] return;
    from_back[e] = keep_end(e, 0, from);
    to_back[e] = keep_end(e, 1, to);
  };

  Section meta = body.meta;
  Section geometry = body.geometry;
  std::int64_t lon = 0;
  std::int64_t lat = 0;
  const detail::EdgeLength lengths(g.scale_, raw.min_lat, raw.max_lat);
  const auto lon_base = static_cast<std::uint64_t>(std::int64_t{raw.min_lon});
  const auto lat_base = static_cast<std::uint64_t>(std::int64_t{raw.min_lat});
  const auto lon_span = static_cast<std::uint64_t>(std::int64_t{raw.max_lon} - raw.min_lon);
  const auto lat_span = static_cast<std::uint64_t>(std::int64_t{raw.max_lat} - raw.min_lat);
  std::size_t point_at = 0;
  std::size_t inner_at = 0;
  Point spare;
  // Why the last point failed, when step() says it did.
  std::string_view fault;
  // Points read ahead in bulk, where the CPU can: those from ahead_at to
  // ahead_end are the next ones, and the section's position lies past them.
  // Where the bulk reader takes none (a long value, the last bytes of the
  // section or of its window), the walk reads points one at a time, and
  // tries it again kBulkPause points on.
  const bool bulk = can_read_in_bulk();
  Ahead ahead;
  std::uint32_t ahead_at = 0;
  std::uint32_t ahead_end = 0;
  constexpr unsigned kBulkPause = 8;
  unsigned bulk_pause = 0;
  // Reads the next point's deltas (and the sum of their zigzag codes, in
  // code) and moves lon, lat onto it; false when the point fails. The
  // running sums stay in the 32-bit range (inside the declared bounds, which
  // lie in it), so a point passes when its wrapped sums lie inside the
  // bounds: a sum that overflows 64 bits wraps to within 2^31 of the far end
  // of the 64-bit range, never into the bounds. The rare other point
  // replays the checks in their order to name its fault.
  const auto step = [&](std::uint64_t& code, std::int64_t& dlon, std::int64_t& dlat) __attribute__((always_inline)) {
    if (ahead_at == ahead_end) [[unlikely]] {
      ahead_at = 0;
      ahead_end = 0;
      if (bulk && bulk_pause == 0) {
        const AfterAhead r = read_ahead(geometry, ahead);
        geometry = r.section;
        ahead_end = r.points;
        if (ahead_end == 0) bulk_pause = kBulkPause;
      } else if (bulk_pause != 0) {
        --bulk_pause;
      }
    }
    if (ahead_at != ahead_end) [[likely]] {
      dlon = ahead.delta[2 * ahead_at];
      dlat = ahead.delta[2 * ahead_at + 1];
      code = ahead.codes[ahead_at];
      ++ahead_at;
    } else {
      std::uint64_t zx = 0;
      std::uint64_t zy = 0;
      if (const auto f = geometry.varint_pair(zx, zy); f != VarintFault::none) [[unlikely]] {
        fault = varint_fault(f);
        return false;
      }
      dlon = zigzag(zx);
      dlat = zigzag(zy);
      code = zx + zy;
    }
    const auto next_lon = static_cast<std::uint64_t>(lon) + static_cast<std::uint64_t>(dlon);
    const auto next_lat = static_cast<std::uint64_t>(lat) + static_cast<std::uint64_t>(dlat);
    if (static_cast<int>(next_lon - lon_base > lon_span) | static_cast<int>(next_lat - lat_base > lat_span))
        [[unlikely]] {
      fault = point_fault(raw, lon, dlon, lat, dlat);
      return false;
    }
    lon = static_cast<std::int64_t>(next_lon);
    lat = static_cast<std::int64_t>(next_lat);
    return true;
  };
  // The most bytes an edge's meta can read (a varint of ten bytes, then the
  // flags), and its points' (two varints of ten bytes each): a section read
  // a window at a time holds them before the edge is read, so that every
  // read, and its verdict, is the one the whole section gives.
  constexpr std::size_t kMetaMost = 11;
  constexpr std::uint64_t kPointMost = 20;
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    if (meta.left() < kMetaMost) [[unlikely]] meta = refilled(meta, body.meta_more, kMetaMost);
    std::uint64_t count_raw = 0;
    std::uint8_t flags = 0;
    const bool together = meta.varint_and_byte(count_raw, flags);
    if (!together) {
      if (auto f = meta.varint(count_raw); f != VarintFault::none) return corrupt(varint_fault(f));
    }
    const std::int64_t count = zigzag(count_raw);
    if (count < 2) return corrupt("edge has fewer than two points");
    if (!together) {
      const auto byte = meta.byte();
      if (!byte) return corrupt("meta section ends mid-edge");
      flags = *byte;
    }
    const std::uint8_t kind = kind_of[flags];
    if (kind == kBadFlags) [[unlikely]] {
      if ((flags & 3) == 3) return corrupt("edge direction is not a direction");
      return corrupt("edge names a class the table does not have");
    }

    // Every point costs at least two geometry bytes, so a count beyond what
    // is left runs off the section before the last point; nothing is sized
    // from it. The first point, the points between (kept as inner points)
    // and the last point are read apart, so that the usual edge, a straight
    // segment, goes through no loop.
    const std::uint64_t geometry_most =
        static_cast<std::uint64_t>(count) < raw.geometry_len ? kPointMost * static_cast<std::uint64_t>(count)
                                                              : kPointMost * raw.geometry_len;
    if (geometry.left() < geometry_most) [[unlikely]] {
      geometry = refilled(geometry, body.geometry_more, static_cast<std::size_t>(geometry_most));
    }
    std::uint64_t code = 0;
    std::int64_t dlon = 0;
    std::int64_t dlat = 0;
    if (!step(code, dlon, dlat)) return corrupt(fault);
    const Point first_p{static_cast<std::int32_t>(lon), static_cast<std::int32_t>(lat)};
    double length = 0;
    std::uint64_t codes = 0;
    // More points than the header declares: counted on, kept nowhere (all
    // written to one spare point), and refused by the count check after
    // the walk.
    const auto inner_count = static_cast<std::uint64_t>(count - 2);
    Point* out = &spare;
    std::size_t out_step = 0;
    if (inner_count <= inner_room - inner_at) [[likely]] {
      out = inner + inner_at;
      out_step = 1;
      inner_at += inner_count;
    } else {
      inner_at = inner_room;
    }
    for (std::uint64_t left = inner_count; left != 0; --left) {
      const std::int64_t prev_lat = lat;
      if (!step(code, dlon, dlat)) return corrupt(fault);
      length += lengths.segment(dlon, dlat, prev_lat + lat);
      codes += code;
      *out = Point{static_cast<std::int32_t>(lon), static_cast<std::int32_t>(lat)};
      out += out_step;
    }
    const std::int64_t prev_lat = lat;
    if (!step(code, dlon, dlat)) return corrupt(fault);
    length += lengths.segment(dlon, dlat, prev_lat + lat);
    codes += code;
    const Point last_p{static_cast<std::int32_t>(lon), static_cast<std::int32_t>(lat)};

    if (e % RoadGraph::kBlock == 0) {
      g.inner_start_[e / RoadGraph::kBlock] = static_cast<std::uint32_t>(point_at - 2 * std::size_t{e});
    }
    point_at += static_cast<std::uint64_t>(count);
    if (inner_count < RoadGraph::kLongInner) {
      g.inner_count_[e] = static_cast<std::uint8_t>(inner_count);
    } else {
      g.inner_count_[e] = RoadGraph::kLongInner;
      g.long_inner_.emplace_back(e, static_cast<std::uint32_t>(inner_count));
    }
    const auto segments = static_cast<std::uint32_t>(count - 1);
    const auto settled = lengths.settle({length, codes / 2 + segments, segments});
    // Past the room for inner points the pack fails its point count check,
    // and its points are kept nowhere: any length will do.
    g.edge_length_[e] = settled      ? *settled
                        : out_step ? exact_edge_length(first_p, std::span(out - inner_count, inner_count), last_p,
                                                       g.scale_)
                                   : 0.0f;
    g.edge_kind_[e] = kind;
    // Edge e - kLag leaves the slot edge e takes.
    if (e >= kLag && numbering) number(e - kLag);
    const std::uint64_t first_key = key_of(first_p);
    const std::uint64_t last_key = key_of(last_p);
    PendingEdge& next = pending[e % kLag];
    next = PendingEdge{first_key, last_key, node_of.probe(first_key), node_of.probe(last_key)};
    node_of.prefetch_slot(next.first_probe);
    node_of.prefetch_slot(next.last_probe);
  }
  g.point_count_ = static_cast<std::uint32_t>(point_at);
  for (std::uint32_t e = edge_count > kLag ? edge_count - kLag : 0; e < edge_count && numbering; ++e) {
    number(e);
  }
  g.nodes_.resize(node_count);

  meta = refilled(meta, body.meta_more, 1);
  geometry = refilled(geometry, body.geometry_more, 1);
  if (!meta.at_end()) return std::unexpected(PackError::corrupt("meta section has bytes left over"));
  // Points read ahead and never taken are bytes left over too.
  if (!geometry.at_end() || ahead_at != ahead_end) {
    return std::unexpected(PackError::corrupt("geometry section has bytes left over"));
  }
  if (point_at != raw.point_count) {
    return std::unexpected(PackError::corrupt("point count disagrees with the header"));
  }
  if (owner != nullptr) detail::Array<std::byte>().swap(*owner);
  if (!numbering || node_count != declared_nodes) {
    return std::unexpected(PackError::corrupt("node count disagrees with the header"));
  }
  return g;
}

std::expected<RoadGraph, PackError> RoadGraph::from_bytes(platform::ByteSpan bytes) {
  return GraphBuilder::decode(bytes);
}

std::expected<RoadGraph, PackError> RoadGraph::open(const std::filesystem::path& path) {
  const platform::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(PackError::io(path.string(), std::error_code(errno, std::generic_category())));
  }
  if (auto g = GraphBuilder::stream(fd.get())) return std::move(*g);
  // Not a whole, sound pack file (or not a plain file): it is read whole, from
  // its start, and its verdict is the one its bytes give.
  // One buffer of the file's size, filled by one read and never copied or
  // zeroed first (and backed by huge pages where it can be): the pack is as
  // large as the whole graph's points, and a growing buffer would touch twice
  // its size. A file that grows meanwhile (or has no size, like a pipe) is
  // read on in doubling steps to its end.
  struct stat st{};
  std::size_t size = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = std::min(static_cast<std::size_t>(st.st_size), kMaxUseful);
  }
  std::size_t capacity = std::max<std::size_t>(size + 1, 1 << 16);
  capacity = std::min(capacity, kMaxUseful);
  detail::Array<std::byte> buffer;
  detail::reserve_huge(buffer, capacity);
  buffer.resize(capacity);
  std::size_t got = 0;
  std::error_code failure;
  for (;;) {
    got += detail::read_fully(fd.get(), std::span(buffer.data() + got, capacity - got), failure);
    if (failure || got < capacity || capacity == kMaxUseful) break;
    const std::size_t larger = std::min(capacity * 2, kMaxUseful);
    detail::Array<std::byte> grown;
    detail::reserve_huge(grown, larger);
    grown.resize(larger);
    std::memcpy(grown.data(), buffer.data(), got);
    buffer = std::move(grown);
    capacity = larger;
  }
  if (failure) return std::unexpected(PackError::io(path.string(), failure));
  return GraphBuilder::decode(platform::ByteSpan(buffer.data(), got), &buffer);
}

Edge RoadGraph::edge(EdgeId e) const {
  const auto i = e.value;
  const std::uint32_t first = inner_before(i) + 2 * i;
  return Edge{first, inner_of(i) + 2, edge_from(e), edge_to(e), edge_length_[i], edge_class(e), edge_direction(e)};
}

std::uint32_t RoadGraph::long_inner_of(std::uint32_t e) const {
  const auto at = std::lower_bound(long_inner_.begin(), long_inner_.end(), std::pair{e, std::uint32_t{0}});
  return at->second;
}

NodeId RoadGraph::far_end(std::uint32_t key) const {
  const auto at = std::lower_bound(far_ends_.begin(), far_ends_.end(), std::pair{key, NodeId{0}});
  return at->second;
}

std::uint32_t RoadGraph::long_inner_excess(std::uint32_t lo, std::uint32_t hi) const {
  std::uint32_t n = 0;
  for (auto at = std::lower_bound(long_inner_.begin(), long_inner_.end(), std::pair{lo, std::uint32_t{0}});
       at != long_inner_.end() && at->first < hi; ++at) {
    n += at->second - kLongInner;
  }
  return n;
}

geo::Coordinate RoadGraph::to_coordinate(Point p) const {
  const geo::Coordinate c{p.lat / scale_, p.lon / scale_};
  if (!(std::abs(c.latitude) <= 90.0 && std::abs(c.longitude) <= 180.0)) {
    std::fputs("pack points are range-checked when the pack is opened\n", stderr);
    std::abort();
  }
  return c;
}

std::vector<geo::Coordinate> RoadGraph::shape(EdgeId e) const {
  std::vector<geo::Coordinate> out;
  const auto pts = edge_points(e);
  out.reserve(pts.size());
  for (const Point p : pts) out.push_back(to_coordinate(p));
  return out;
}

const Adjacency& RoadGraph::adjacency() const {
  std::call_once(adjacency_->once, [this] { adjacency_->adjacency = build_directed(*this); });
  return adjacency_->adjacency;
}

Adjacency build_directed(const RoadGraph& graph) {
  // Loops carry no arc: a search gains nothing by travelling one.
  return build_adjacency(graph, [&](std::uint32_t e, auto&& put) {
    const EdgeId id{e};
    const NodeId from = graph.edge_from(id);
    const NodeId to = graph.edge_to(id);
    if (from == to) return;
    const auto dir = graph.edge_direction(id);
    if (dir != Direction::backward) put(from, to);
    if (dir != Direction::forward) put(to, from);
  });
}

Adjacency build_undirected(const RoadGraph& graph) {
  return build_adjacency(graph, [&](std::uint32_t e, auto&& put) {
    const EdgeId id{e};
    const NodeId from = graph.edge_from(id);
    const NodeId to = graph.edge_to(id);
    put(from, to);
    put(to, from);
  });
}

}  // namespace morvane_core::roads
