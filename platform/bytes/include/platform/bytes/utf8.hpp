// Strict UTF-8: what the wire formats (XPC, DTX, plists, pairing records)
// accept as text. Overlong forms, surrogates, values above U+10FFFF and
// truncated sequences are all invalid. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace platform {

// Length of the valid UTF-8 sequence starting at `i` (< s.size()), or 0 when
// the bytes there do not start one. On 0, `*bad` is set to the length of the
// maximal invalid prefix (at least 1), which a lossy decoder replaces by one
// U+FFFD.
inline std::size_t utf8_sequence(ByteSpan s, std::size_t i, std::size_t* bad = nullptr) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const std::uint8_t b = at(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k > need) return need + 1;
  if (bad) *bad = k;
  return 0;
}

[[nodiscard]] inline bool valid_utf8(ByteSpan s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] inline std::string lossy_utf8(ByteSpan s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(s.data() + i), n);
      i += n;
    }
  }
  return out;
}

// Decodes the code point at `s[i]` (i < s.size()) and advances `i` past it;
// empty, with `i` unchanged, when no valid sequence starts there.
[[nodiscard]] inline std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t n = utf8_sequence(as_bytes(s), i);
  if (n == 0) return std::nullopt;
  // The lead byte's payload bits: 5, 4 or 3 for a 2-, 3- or 4-byte sequence.
  char32_t cp = b0 & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += n;
  return cp;
}

// Unicode's White_Space property: ASCII tab to carriage return and space,
// next line, no-break space, the ogham space mark, the typographic spaces,
// the line and paragraph separators, and the narrow, medium and ideographic
// spaces. User-edited texts are trimmed by it.
[[nodiscard]] constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without white space at either end. Invalid UTF-8 is never white space.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    auto cp = next_code_point(s, i);
    if (!cp) i = at + 1;
    if (!cp || !is_white_space(*cp)) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace platform
