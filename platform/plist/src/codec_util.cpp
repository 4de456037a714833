/*
 * Converts between text and the values a property list holds, and finds repeated dictionary keys.
 * Each function works on its arguments alone, apart from the two date conversions, which share one
 * day offset so that they undo each other for whole seconds. Bad input shows in the return value,
 * as an offset, an empty optional or an IntParse code. The encoders and the calendar arithmetic
 * report nothing, so callers validate text, month and day before calling them.
 */
#include "codec_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

namespace platform::plist::codec {

std::size_t find_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // next_code_point moves i, so the start is kept here and a bad sequence is reported by its
    // first byte.
    std::size_t at = i;
    if (!platform::next_code_point(s, i)) return at;
  }
  return std::string_view::npos;
}

// Picks the length from the value: the lead byte carries the top bits and each following byte six
// more. U+20AC takes three bytes, 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which are E2 82 AC.
// Surrogates and values above 0x10FFFF are not checked here, so the caller has to exclude them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf16(std::vector<std::uint16_t>& out, std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto cp = platform::next_code_point(utf8, i);
    if (!cp) return;  // callers validate first
    if (*cp >= 0x10000) {
      // U+1F600 leaves v = 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      char32_t v = *cp - 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(*cp));
    }
  }
}

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// Counts in years that begin in March, which puts the leap day last, so one formula fits the
// months of every year. For 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0..399; plain division would round
  // toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61 and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  // m must be 1..12, since the index is not checked. February has been dealt with above.
  return days[m - 1];
}

namespace {
// This is 11323, the number of days from 1970-01-01 to 2001-01-01.
const std::int64_t epoch_2001_days = days_from_civil(2001, 1, 1);
}

double seconds_since_2001(const CivilTime& t) {
  std::int64_t days = days_from_civil(t.year, t.month, t.day) - epoch_2001_days;
  // Before 2001 the day count is negative while the time of day still adds forward from midnight:
  // 2000-12-31 23:59:59 is -86400 + 86399 = -1.
  std::int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return static_cast<double>(secs);
}

std::optional<CivilTime> civil_from_seconds(double s) {
  // Years 1..9999 lie within about ±3.2e11 s of 2001; anything beyond (and
  // NaN) is refused before the conversion to an integer.
  if (!(s > -7.0e10 && s < 2.6e11)) return std::nullopt;
  auto whole = static_cast<std::int64_t>(std::floor(s));
  std::int64_t days = whole / 86400;
  std::int64_t rem = whole % 86400;
  // Division rounds toward zero, so times before 2001 need a step back to bring rem into 0..86399.
  // For s = -0.5 the floor is -1; days 0 and rem -1 become days -1 and rem 86399, which is
  // 2000-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil from days since 1970 (Hinnant's algorithm).
  std::int64_t z = days + epoch_2001_days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on day 146096, the final
  // one of an era, where the quotient would otherwise reach 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March, so 10 and 11 are January and February. They belong to the next
  // civil year, hence the m <= 2 added to y below.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime t{y + (m <= 2),
              m,
              d,
              static_cast<unsigned>(rem / 3600),
              static_cast<unsigned>(rem % 3600 / 60),
              static_cast<unsigned>(rem % 60)};
  if (t.year < 1 || t.year > 9999) return std::nullopt;
  return t;
}

std::string format_real(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as d. The code
  // below rearranges those digits and does not round again.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // sci is "[-]D[.DDD]e[+-]XX": split into sign, digits and exponent.
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  auto exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const auto n = static_cast<int>(digits.size());
  // Plain notation runs from 1e-4 up to, but not including, 1e16. point is the number of digits
  // before the decimal point: 1234.5 has digits 12345 and point 4; 0.00015 has digits 15 and point
  // -3, so three zeros follow "0."; 1e15 has point 16 and gains fifteen zeros and ".0".
  if (exp >= -4 && exp < 16) {
    int point = exp + 1;
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 1.5e-7 is written 1.5e-07.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
  return out;
}

namespace {
// Folds a alone, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}
}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> parse_real(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign has to be refused here, because from_chars would accept the minus in "+-1".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (iequals(text, "inf") || iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only a plain decimal literal from here on: digits, one point, exponent.
  for (char c : text) {
    // from_chars also reads forms such as "nan(1)"; this character set keeps them out.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // A partial match is a failure: "1.5.2" stops at the second point.
  if (r.ptr != text.data() + text.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    auto e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc{}) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" yields negative zero.
  return negative ? -v : v;
}

IntParse parse_integer(std::string_view text, Integer& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Catches an empty text, a lone sign and a bare "0x".
  if (text.empty()) return IntParse::invalid;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (r.ptr != text.data() + text.size()) {
    // from_chars stops at the first non-digit, even on overflow.
    for (auto* p = r.ptr; p != text.data() + text.size(); ++p) {
      char c = *p;
      bool digit = (c >= '0' && c <= '9') || (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (!digit) return IntParse::invalid;
    }
    return IntParse::out_of_range;
  }
  if (r.ec == std::errc::result_out_of_range) return IntParse::out_of_range;
  if (r.ec != std::errc{}) return IntParse::invalid;
  if (negative) {
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (magnitude > min_magnitude) return IntParse::out_of_range;
    // Unsigned wrap-around negates without overflow even at the limit: 0 - 2^63 is 2^63 again, and
    // the cast turns it into INT64_MIN.
    out = magnitude == 0 ? Integer(0) : Integer(static_cast<std::int64_t>(0 - magnitude));
  } else {
    out = Integer(magnitude);
  }
  return IntParse::ok;
}

std::size_t first_duplicate_key(const std::vector<DictEntry>& entries) {
  const std::size_t n = entries.size();
  if (n < 2) return std::string_view::npos;
  // Short lists are compared pair by pair without allocating; both paths return the same index.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (entries[i].key == entries[j].key) return i;
      }
    }
    return std::string_view::npos;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // (std::stable_sort would do, but this libstdc++ trips a deprecation warning in it.)
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = entries[a].key.compare(entries[b].key);
    // Equal keys are ordered by position, so of two equal neighbours the right one is the repeat.
    return c < 0 || (c == 0 && a < b);
  });
  std::size_t first = std::string_view::npos;
  for (std::size_t i = 1; i < n; ++i) {
    // Pairs turn up in key order, not list order, so the minimum is kept. With one key at 7 and 9
    // and another at 2 and 5, the result is 5.
    if (entries[order[i]].key == entries[order[i - 1]].key) first = std::min(first, order[i]);
  }
  return first;
}

}  // namespace platform::plist::codec
