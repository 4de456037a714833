// The pattern engine under the redaction rules: the dialect's meanings of
// \s and \b on PCRE2, and the limit that makes a runaway search give up
// (which the rules turn into a withheld text).
#include <string>

#include <gtest/gtest.h>

#include "pattern.hpp"
#include "rewrite.hpp"

namespace {

using namespace morvane_app::diagnostics::detail;

bool found(std::string_view pattern, std::string_view text) {
  Match m;
  return Pattern::compile(pattern)->find(text, 0, m) == Search::found;
}

TEST(Engine, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_TRUE(found(R"(^\s$)", "\u0085"));   // next line: white space
  EXPECT_TRUE(found(R"(^\s$)", "\u3000"));   // ideographic space
  EXPECT_FALSE(found(R"(^\s$)", "\u180E"));  // Mongolian vowel separator: no longer space
  EXPECT_FALSE(found(R"(^\s$)", "\u200B"));  // zero width space: not White_Space
  EXPECT_TRUE(found(R"(^[^\s]$)", "\u180E"));
  EXPECT_TRUE(found(R"(^\S$)", "\u180E"));
}

TEST(Engine, WordBoundaryCountsMarksAsWord) {
  // A name ending in a combining accent still ends at the space after it.
  EXPECT_TRUE(found(R"(\bJose\x{301}\b)", "Jose\u0301 left"));
  // And a mark glued to a word keeps the word going.
  EXPECT_FALSE(found(R"(\bJose\b)", "Jose\u0301 left"));
  // Other numbers (superscripts) are not word characters.
  EXPECT_TRUE(found(R"(\budid\b)", "\u00B2udid"));
  EXPECT_TRUE(found(R"(^\b)", "a"));
  EXPECT_FALSE(found(R"(^\b)", " "));
}

TEST(Engine, DollarIsTheVeryEnd) {
  EXPECT_FALSE(found(R"(^abc$)", "abc\n"));
  EXPECT_TRUE(found(R"(^abc$)", "abc"));
}

TEST(Engine, RunawaySearchGivesUpAndTheRewriteFails) {
  const std::string text = std::string(40, 'a') + "!";
  Match m;
  for (auto jit : {Pattern::Jit::yes, Pattern::Jit::no}) {
    const auto p = Pattern::compile(R"((a|aa)+$)", jit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->find(text, 0, m), Search::gave_up);
    std::string t = text;
    EXPECT_FALSE(rewrite(t, *p, Template{"x"}));
  }
}

TEST(Engine, RewriteLeavesAnUnmatchedTextAndExpandsGroups) {
  const auto p = Pattern::compile(R"((\d+)-(\d+))");
  std::string t = "no digits here";
  ASSERT_TRUE(rewrite(t, *p, Template{"$2-$1"}));
  EXPECT_EQ(t, "no digits here");
  t = "a 1-22 b 333-4";
  ASSERT_TRUE(rewrite(t, *p, Template{"$2-$1"}));
  EXPECT_EQ(t, "a 22-1 b 4-333");
}

TEST(Engine, PatternsWithTooManyGroupsOrBadSyntaxDoNotCompile) {
  EXPECT_FALSE(Pattern::compile("(a)(b)(c)(d)(e)"));
  EXPECT_FALSE(Pattern::compile("(unclosed"));
  EXPECT_TRUE(Pattern::compile("(a)(b)(c)(d)"));
}

}  // namespace
