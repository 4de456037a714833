#include "platform/text/text.hpp"
#include "platform/text/quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform::text;

TEST(Text, LowerFollowsTheFullUnicodeRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Coffee NEAR ME", "coffee near me"},
      {"CAFÉ", "café"},
      {"Île-de-France", "île-de-france"},
      // One character to two, and a final sigma by its context.
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},
      {"STRASSE Straße", "strasse straße"},
      // The Kelvin sign lower-cases to an ASCII letter.
      {"\xE2\x84\xAA", "k"},
      {"", ""},
      // Invalid bytes become U+FFFD before mapping.
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},
      {"\xC3" "\xC3\x89", "\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Text, TrimUsesWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  coffee \t\n", "coffee"},
      // No-break space, ideographic space, line separator.
      {"\xC2\xA0" "caf\xC3\xA9\xE3\x80\x80", "caf\xC3\xA9"},
      {"\xE2\x80\xA8 x \xE2\x80\xA8", "x"},
      // A zero-width space is not White_Space.
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
      {" \xFF ", "\xFF"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByCodePoint) {
  EXPECT_EQ(char_count("é"), 1u);
  EXPECT_EQ(char_count("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(char_count("a\xFF"), 2u);
  EXPECT_EQ(drop_last_chars("caf\xC3\xA9 bar", 4), "caf\xC3\xA9");
  EXPECT_EQ(drop_last_chars("x\xF0\x9F\x98\x80", 1), "x");
  EXPECT_EQ(drop_last_chars("x\xF0\x9F\x98\x80", 5), "");
  // A truncated sequence at the end is cut byte by byte, never into a
  // valid character before it.
  EXPECT_EQ(drop_last_chars("\xC3\xA9\xE2\x82", 2), "\xC3\xA9");
  EXPECT_EQ(first_chars("caf\xC3\xA9 bar", 4), "caf\xC3\xA9");
  EXPECT_EQ(first_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(first_chars("ab", 0), "");
  EXPECT_EQ(first_chars("\xFF\xC3\xA9", 1), "\xFF");
}

TEST(Text, SplitsAtWhiteSpaceAndIntoWords) {
  EXPECT_EQ(split_white_space(" 48.8584 \xC2\xA0 2.2945  "), (std::vector<std::string_view>{"48.8584", "2.2945"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
  EXPECT_EQ(words("île-de-france, 75 Paris"),
            (std::vector<std::string_view>{"île", "de", "france", "75", "Paris"}));
  EXPECT_EQ(words("東京都 ٣٤"), (std::vector<std::string_view>{"東京都", "٣٤"}));
  EXPECT_TRUE(words(" ,-' ").empty());
}

TEST(Text, RepairsInvalidBytes) {
  EXPECT_TRUE(is_valid("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid("caf\xC3"));
  EXPECT_EQ(repaired("caf\xC3"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(repaired("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The one debug form of a text: every escape, a control byte at each edge
// of the \u range, and bytes outside ASCII kept whole.
TEST(Text, QuotedEscapesWhatWouldBreakALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xFF", "\"caf\xC3\xA9 \xFF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::quoted(c.in), c.out) << c.out;  // qualified: std::quoted is found by ADL too
    std::string appended = "x=";
    append_quoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.out);
  }
}

}  // namespace
