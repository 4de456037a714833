/*
 * Runs one table of byte strings through `valid_utf8`, `lossy_utf8` and `next_code_point`, so the
 * three must agree on what counts as a valid sequence.
 */
#include "platform/bytes/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {
namespace {

// Validity and replacement text as Python's bytes.decode("utf-8") and
// decode("utf-8", "replace") give them: one U+FFFD per maximal invalid prefix.
TEST(Utf8, ValidityAndReplacementMatchPython) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::optional<char32_t> first;  // the first code point when valid
    std::string lossy;
  };
  // For E0 80 AF, 80 is below the A0 that E0 requires, so each byte is replaced separately; F0 9F
  // 98 is a good start cut short and gives one replacement. "\xFF" stands apart from "ab" because
  // a hex escape would swallow those letters as digits.
  const Case cases[] = {
      {"empty", "", std::nullopt, ""},
      {"two-byte", "\xC3\xA9", U'\u00E9', "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", U'\U0001F600', "\xF0\x9F\x98\x80"},
      {"U+FFFF", "\xEF\xBF\xBF", U'\uFFFF', "\xEF\xBF\xBF"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
      {"overlong two-byte", "\xC0\xAF", std::nullopt, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", std::nullopt, r + r + r},
      {"surrogate", "\xED\xA0\x80", std::nullopt, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, r + r + r + r},
      {"truncated four-byte", "\xF0\x9F\x98", std::nullopt, r},
      {"truncated three-byte", "\xE2\x82", std::nullopt, r},
      {"stray byte before ASCII", "\xFF" "ab", std::nullopt, r + "ab"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", std::nullopt, r + r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool expect_valid = c.in.empty() || c.first.has_value();
    EXPECT_EQ(valid_utf8(as_bytes(c.in)), expect_valid);
    EXPECT_EQ(lossy_utf8(as_bytes(c.in)), c.lossy);
    // `next_code_point` reads `s[i]` at once, so it needs a non-empty text.
    if (c.in.empty()) continue;
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.in, i), c.first);
    // A valid row holds exactly one code point, so `i` ends at the size.
    EXPECT_EQ(i, c.first ? c.in.size() : 0u);
  }
}

}  // namespace
}  // namespace platform
