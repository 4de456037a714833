// Every text the program can show comes from a string literal of its
// sources: the core's reports, and every report the application builds
// (locating the computer, the support and disk-image commands, devices,
// maps, downloads, updates) and the shell's own words. None may send a
// Linux user to another platform's tools.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_words.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;

// The folders that hold the program's own code; tests, benchmarks and fuzz
// targets beside them say nothing to a user.
constexpr const char* kProductFolders[] = {"corvex", "keyed_archive", "morvane-core", "morvane-app", "platform",
                                           "tovrelanda"};

bool skipped(const fs::path& relative) {
  for (const auto& part : relative) {
    if (part == "tests" || part == "bench" || part == "fuzz") return true;
  }
  return false;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A literal that is only a platform's name (the support details' "macos" →
// "macOS" row) names that platform; it is not advice. A Linux build never
// passes that word.
bool bare_platform_name(const std::string& text) {
  return text == "macos" || text == "macOS";
}

TEST(ReportTexts, NoProductTextNamesAnotherPlatform) {
  const fs::path root = tov_test::source_dir();
  std::size_t files = 0;
  std::size_t literals = 0;
  std::vector<std::string> found;
  for (const char* folder : kProductFolders) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
      const fs::path relative = fs::relative(entry.path(), root);
      if (skipped(relative)) continue;
      ++files;
      for (const auto& literal : tov_test::string_literals(read(entry.path()))) {
        ++literals;
        if (bare_platform_name(literal.text)) continue;
        if (auto word = tov_test::other_platform_word(literal.text)) {
          found.push_back(relative.string() + ":" + std::to_string(literal.line) + ": \"" + *word + "\" in \"" +
                          literal.text + "\"");
        }
      }
    }
  }
  // The walk must have seen the program, or it proves nothing.
  EXPECT_GT(files, 300u);
  EXPECT_GT(literals, 5000u);
  for (const auto& f : found) ADD_FAILURE() << f;
}

// The reader finds words wherever a text can hide them, and only there.
TEST(ReportTexts, ReaderAndWordsTable) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> words;  // the word found in each literal, "" for none
  };
  const Case cases[] = {
      {"plain", R"(auto h = "Log out of macOS, then log back in.";)", {"macOS"}},
      {"joined_across_lines", "f(\"Open System \"\n    \"Settings, then Privacy.\");", {"System Settings"}},
      {"joined_across_a_comment", "f(\"Reinstall \" /* why */ \"Xcode.\");", {"Xcode"}},
      {"raw_string", "auto s = R\"x(Open the App Store)\")x\";", {"App Store"}},
      {"case_and_blanks", R"(f("mac  os and LAUNCHD");)", {"mac  os"}},
      {"comment_is_not_text", "// Log out of macOS\nf(\"Reconnect the cable.\");", {""}},
      {"block_comment_is_not_text", "/* Xcode */ f(\"ok\");", {""}},
      {"char_literals_and_digit_separators", "f('\"', 100'000, \"Finder\", '\\'');", {"Finder"}},
      {"separate_statements_stay_apart", "a(\"System\"); b(\"Settings\");", {"", ""}},
      {"inside_a_longer_word", R"(f("pathfinder, iOS X, macOSX"); )", {""}},
      {"the_phone_is_fine", R"(f("Go to Settings > Privacy & Security > Developer Mode on your iPhone.");)", {""}},
      {"web_address_is_not_advice",
       R"(f("https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device");)", {""}},
      {"address_then_advice", R"(f("See https://example.org/x then open Xcode");)", {"Xcode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words;
    for (const auto& literal : tov_test::string_literals(c.source)) {
      words.push_back(tov_test::other_platform_word(literal.text).value_or(""));
    }
    EXPECT_EQ(words, c.words);
  }
  const auto lines = tov_test::string_literals("a\n\nf(\"x\"\n  \"y\");\ng(\"z\");");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, 3u);
  EXPECT_EQ(lines[0].text, "xy");
  EXPECT_EQ(lines[1].line, 5u);
}

}  // namespace
