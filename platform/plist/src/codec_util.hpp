// Pieces the readers and writers share: text encodings, calendar dates,
// the read budget and the builder that appends proven-unique keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/plist/error.hpp"
#include "platform/plist/value.hpp"

namespace platform::plist {

namespace detail {

struct DictionaryBuilder {
  static std::vector<DictEntry>& entries(Dictionary& d) { return d.entries_; }
};

}  // namespace detail

namespace codec {

using Fail = std::unexpected<Error>;

[[nodiscard]] inline Fail fail(Error::Kind kind, std::size_t offset, std::string_view message) {
  return Fail(Error(kind, offset, message));
}

// --- UTF-8 / UTF-16 -------------------------------------------------------

// Offset of the first invalid UTF-8 byte, or npos.
[[nodiscard]] std::size_t find_invalid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
// UTF-8 to UTF-16 code units (the input must be valid UTF-8).
void append_utf16(std::vector<std::uint16_t>& out, std::string_view utf8);
[[nodiscard]] inline bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// --- dates ----------------------------------------------------------------

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
[[nodiscard]] unsigned days_in_month(std::int64_t y, unsigned m);
// Seconds since 2001-01-01 of a (validated) civil time.
[[nodiscard]] double seconds_since_2001(const CivilTime& t);
// The civil time of a date floored to whole seconds; empty when not finite or
// outside years 1..9999 (what the XML form can spell).
[[nodiscard]] std::optional<CivilTime> civil_from_seconds(double seconds_since_2001);

// --- reals ----------------------------------------------------------------

// The shortest text that reads back as the same double, laid out the way
// Python's repr() does ("1.0", "1e+16", "5e-324", "inf", "nan").
[[nodiscard]] std::string format_real(double d);
// Parses a decimal real (optional sign, "inf", "infinity", "nan" in any
// case). Out-of-range magnitudes become infinity or zero, as strtod does.
[[nodiscard]] std::optional<double> parse_real(std::string_view text);

// --- integers ---------------------------------------------------------------

enum class IntParse : std::uint8_t { ok, invalid, out_of_range };
// Decimal with an optional sign, or hexadecimal after "0x"/"0X" (optionally
// signed). The whole INT64_MIN..UINT64_MAX range.
[[nodiscard]] IntParse parse_integer(std::string_view text, Integer& out);

[[nodiscard]] std::string_view trim_ascii_space(std::string_view s);

// --- read budget --------------------------------------------------------------

// Counts what one read produces against the limits, before it is allocated.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  // One more value.
  [[nodiscard]] std::expected<void, Error> object(std::size_t offset) { return objects(1, offset); }
  // `n` more values (a container's announced element count).
  [[nodiscard]] std::expected<void, Error> objects(std::size_t n, std::size_t offset) {
    if (n > limits_.max_objects - objects_) {
      return fail(Error::Kind::too_many_objects, offset, "more values than the object limit");
    }
    objects_ += n;
    return {};
  }
  // Reserves room for `n` values that the next `objects()` calls will claim
  // one by one, without counting them twice.
  [[nodiscard]] bool room_for(std::size_t n) const { return n <= limits_.max_objects - objects_; }
  // `n` more bytes of string or data content.
  [[nodiscard]] std::expected<void, Error> payload(std::size_t n, std::size_t offset) {
    if (n > limits_.max_payload_bytes - payload_) {
      return fail(Error::Kind::too_large, offset, "string and data content exceeds the size limit");
    }
    payload_ += n;
    return {};
  }
  // Nesting: `depth` is the level of the container about to be opened.
  [[nodiscard]] std::expected<void, Error> depth(std::size_t depth, std::size_t offset) const {
    if (depth > limits_.max_depth) {
      return fail(Error::Kind::depth_exceeded, offset, "nesting deeper than the depth limit");
    }
    return {};
  }

 private:
  const Limits& limits_;
  std::size_t objects_ = 0;
  std::size_t payload_ = 0;
};

// Index of the first entry whose key repeats an earlier one, or npos.
// O(n log n), so a dictionary with a million keys stays cheap to check.
[[nodiscard]] std::size_t first_duplicate_key(const std::vector<DictEntry>& entries);

}  // namespace codec
}  // namespace platform::plist
