#include "platform/text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "platform/bytes/utf8.hpp"

namespace platform::text {

namespace {

// Stands for an invalid byte: no property holds for it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool continuation(char b) {
  return (static_cast<unsigned char>(b) & 0xC0) == 0x80;
}

// The character at `i` (< s.size()), advancing `i` past it; an invalid byte
// is `kInvalid` and one byte long.
char32_t decode(std::string_view s, std::size_t& i) {
  if (auto c = next_code_point(s, i)) return *c;
  ++i;
  return kInvalid;
}

// Where the character ending at `end` (> 0) starts: the last lead byte
// before `end` when the sequence from there is valid and ends exactly at
// `end`, else the byte just before `end`.
std::size_t start_of_last(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && continuation(s[start])) --start;
  std::size_t i = start;
  if (next_code_point(s, i) && i == end) return start;
  return end - 1;
}

bool ascii(std::string_view text) {
  for (char b : text) {
    if (static_cast<unsigned char>(b) >= 0x80) return false;
  }
  return true;
}

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread: ICU's maps are not shared between threads, and
// opening one per call would cost more than the mapping.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language's own rules (Turkish dotless i and the
    // like), the same mapping whatever the machine's language.
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}

}  // namespace

bool is_white_space(char32_t c) {
  return c != kInvalid && u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c == kInvalid) return false;
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) != 0 || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_valid(std::string_view text) {
  return valid_utf8(as_bytes(text));
}

std::string repaired(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  return lossy_utf8(as_bytes(text));
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_last(text, end);
    std::size_t i = start;
    if (!is_white_space(decode(text, i))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower(std::string_view text) {
  if (ascii(text)) {
    std::string out(text);
    for (char& b : out) {
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = repaired(text);
  UCaseMap* map = case_map();
  if (map == nullptr) return valid;  // ICU without its data: leave the case as it is
  // Lower-casing grows a character by at most a factor of three in UTF-8
  // ("İ", two bytes, becomes "i" and a combining dot, three bytes).
  std::string out(valid.size() * 3 + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) (void)decode(text, i);
  return n;
}

std::string_view drop_last_chars(std::string_view text, std::size_t n) {
  std::size_t end = text.size();
  for (; n > 0 && end > 0; --n) end = start_of_last(text, end);
  return text.substr(0, end);
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (; n > 0 && end < text.size(); --n) (void)decode(text, end);
  return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t piece = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool space = is_white_space(decode(text, i));
    if (space && piece != std::string_view::npos) {
      out.push_back(text.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (!space && piece == std::string_view::npos) {
      piece = at;
    }
  }
  if (piece != std::string_view::npos) out.push_back(text.substr(piece));
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t word = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const bool letter = is_alphanumeric(decode(text, i));
    if (!letter && word != std::string_view::npos) {
      out.push_back(text.substr(word, at - word));
      word = std::string_view::npos;
    } else if (letter && word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

}  // namespace platform::text
