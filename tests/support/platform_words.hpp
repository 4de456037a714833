// Words that send a person to another platform's tools, and a reader of the
// string literals in C++ sources, for tests that hold every text a user can
// see to Linux advice. The page's own check (ui/tests/unit/words.test.ts)
// uses the same list.
#pragma once

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tov_test {

// Compared without regard to case, at word boundaries; any run of blanks
// matches a blank. "iPhone", "Apple" as the phone's maker and "Developer
// Mode" are the phone's own words and are not here.
inline constexpr std::string_view kOtherPlatformWords[] = {
    "macOS",
    "Mac OS",
    "OS X",
    "Xcode",
    "App Store",
    "System Settings",
    "System Preferences",
    "Finder",
    "launchd",
    "Apple Mobile Device Service",
    "Apple device service",
    "Console.app",
    "Security & Privacy",
    "CoreLocation",
};

namespace detail {

inline bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

inline bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `word` starts at `at` in `text` (case and runs of blanks aside);
// the length matched goes to `length`.
inline bool matches_at(std::string_view text, std::size_t at, std::string_view word, std::size_t& length) {
  std::size_t i = at;
  for (std::size_t w = 0; w < word.size(); ++w) {
    if (word[w] == ' ') {
      if (i >= text.size() || !blank(text[i])) return false;
      while (i < text.size() && blank(text[i])) ++i;
      continue;
    }
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(word[w]))) {
      return false;
    }
    ++i;
  }
  length = i - at;
  return true;
}

// The text with every web address taken out: an address is where a page
// lives, not advice (the phone maker's Developer Mode page sits under a
// path named after its developer tools).
inline std::string without_addresses(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 7) == "http://" || text.substr(i, 8) == "https://") {
      while (i < text.size() && !blank(text[i]) && text[i] != '"' && text[i] != '\'') ++i;
      out += ' ';
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace detail

// The first word of another platform in `text`, as written there; none when
// the text speaks only of Linux and the phone.
inline std::optional<std::string> other_platform_word(std::string_view text) {
  const std::string plain = detail::without_addresses(text);
  const std::string_view t = plain;
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (at > 0 && detail::word_char(t[at - 1])) continue;
    for (std::string_view word : kOtherPlatformWords) {
      std::size_t length = 0;
      if (!detail::matches_at(t, at, word, length)) continue;
      const std::size_t end = at + length;
      if (end < t.size() && detail::word_char(t[end])) continue;
      return std::string(t.substr(at, length));
    }
  }
  return std::nullopt;
}

// One string literal of a C++ source: adjacent literals ("a " "b") joined as
// the compiler joins them, escapes left as written.
struct SourceText {
  std::size_t line = 0;  // where the (first) literal starts, from 1
  std::string text;
};

// The string literals of a C++ source, comments and character literals
// skipped; raw strings (R"x(...)x") read whole.
inline std::vector<SourceText> string_literals(std::string_view src) {
  std::vector<SourceText> out;
  std::size_t line = 1;
  bool joinable = false;  // only blanks and comments since the last literal
  std::size_t i = 0;
  const auto advance = [&](std::size_t to) {
    for (; i < to && i < src.size(); ++i) {
      if (src[i] == '\n') ++line;
    }
  };
  const auto add = [&](std::size_t at_line, std::string text) {
    if (joinable && !out.empty()) {
      out.back().text += text;
    } else {
      out.push_back({at_line, std::move(text)});
    }
    joinable = true;
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      const std::size_t end = src.find('\n', i);
      advance(end == std::string_view::npos ? src.size() : end);
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      advance(end == std::string_view::npos ? src.size() : end + 2);
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' && (i == 0 || !detail::word_char(src[i - 1]) ||
                                                                src[i - 1] == '8' || src[i - 1] == 'u' ||
                                                                src[i - 1] == 'U' || src[i - 1] == 'L')) {
      const std::size_t open = src.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t end = src.find(close, open + 1);
      const std::size_t stop = end == std::string_view::npos ? src.size() : end;
      const std::size_t at_line = line;
      std::string text(src.substr(open + 1, stop - open - 1));
      advance(stop == src.size() ? stop : stop + close.size());
      add(at_line, std::move(text));
      continue;
    }
    if (c == '"') {
      const std::size_t at_line = line;
      std::string text;
      ++i;
      while (i < src.size() && src[i] != '"' && src[i] != '\n') {
        if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
        text += src[i++];
      }
      ++i;
      add(at_line, std::move(text));
      continue;
    }
    if (c == '\'') {
      // A character literal, unless the quote separates digits (100'000).
      if (i > 0 && detail::word_char(src[i - 1]) && std::isxdigit(static_cast<unsigned char>(src[i - 1])) != 0) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      if (j < src.size() && src[j] == '\\') j += 2;
      while (j < src.size() && j < i + 12 && src[j] != '\'') ++j;
      advance(j + 1);
      joinable = false;
      continue;
    }
    if (!detail::blank(c)) joinable = false;
    advance(i + 1);
  }
  return out;
}

}  // namespace tov_test
