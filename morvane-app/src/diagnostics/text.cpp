/*
 * Walks UTF-8 text by character without copying it: a byte that is not a continuation byte starts
 * a character, and counting, cutting and stepping backwards all rest on that test. Decoding is
 * left to platform::next_code_point, and the character properties to ICU. The views returned point
 * into the caller's text, except when valid_utf8() had to repair it.
 */
#include "text.hpp"

#include <unicode/uchar.h>

#include "platform/bytes/utf8.hpp"

namespace morvane_app::diagnostics::detail {

namespace {

bool continuation(char b) {
  return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
}

}  // namespace

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) != 0 || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

std::optional<char32_t> first_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  return platform::next_code_point(text, i);
}

std::optional<char32_t> last_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Steps back from the last byte to the lead byte: for "aé" (61 C3 A9) i goes from 2 to 1.
  std::size_t i = text.size() - 1;
  while (i > 0 && continuation(text[i])) --i;
  return platform::next_code_point(text, i);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t i = 0;
    const auto c = platform::next_code_point(text, i);
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(i);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && continuation(text[start])) --start;
    std::size_t i = start;
    const auto c = platform::next_code_point(text, i);
    if (!c || !is_white_space(*c)) break;
    // Cuts from the lead byte on, so a multi-byte space goes as a whole.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char b : text) n += continuation(b) ? 0 : 1;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (!continuation(text[i])) {
      // Stops at the lead byte of character n + 1, which keeps the nth whole: "éa" with n = 1
      // passes C3 and A9 and cuts at 2.
      if (n == 0) break;
      --n;
    }
  }
  return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  std::size_t i = text.size();
  while (i > 0 && n > 0) {
    --i;
    if (!continuation(text[i])) --n;
  }
  return text.substr(i);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A repaired result points into `storage`, so it lasts only while that string lives unchanged.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (platform::valid_utf8(platform::as_bytes(text))) return text;
  storage = platform::lossy_utf8(platform::as_bytes(text));
  return storage;
}

}  // namespace morvane_app::diagnostics::detail
