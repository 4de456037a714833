#include "morvane_app/places/query.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace morvane_app::places {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The digits from `i` on; returns how many.
std::size_t skip_digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && digit(s[i])) ++i;
  return i - start;
}

// Whether the piece is written as a plain decimal number: a sign, digits with
// at most one point (digits on at least one side of it), then optionally an
// exponent with at least one digit. Hexadecimal, the words inf and nan,
// separators and units are not numbers here.
bool decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = skip_digits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += skip_digits(s, i);
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (skip_digits(s, i) == 0) return false;
  }
  return i == s.size();
}

// The C locale, so that the decimal point is "." whatever language the
// desktop set for the process.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The words that name a number that is no point anywhere, after an optional
// sign, in any letter case.
std::optional<double> non_finite_word(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  const std::string word = platform::text::lower(piece);
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// The number a piece reads as, correctly rounded; an exponent too large
// gives an infinity and one too small gives zero, as the value would.
std::optional<double> read_number(std::string_view piece) {
  if (auto word = non_finite_word(piece)) return word;
  if (!decimal_syntax(piece)) return std::nullopt;
  const std::string text(piece);
  char* end = nullptr;
  const double v = strtod_l(text.c_str(), &end, c_locale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Five decimals of the exact value of `v`, halves to even, a minus sign
// kept on a negative value that rounds to zero.
std::string five_decimals(double v) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 5);
  if (ec != std::errc()) return "0.00000";
  return std::string(buf, end);
}

bool near_phrase_at_end(std::string_view lower, std::string_view phrase) {
  if (!lower.ends_with(phrase)) return false;
  if (lower.size() == phrase.size()) return true;
  const char before = lower[lower.size() - phrase.size() - 1];
  return before == ' ' || before == ',';
}

}  // namespace

std::optional<std::expected<Coordinate, CoordinateError>> read_coordinate(std::string_view text) {
  std::string s(platform::text::trim(platform::text::repaired(text)));
  for (char& c : s) {
    if (c == ',') c = ' ';
  }
  const auto pieces = platform::text::split_white_space(s);
  if (pieces.size() != 2) return std::nullopt;
  const auto latitude = read_number(pieces[0]);
  const auto longitude = read_number(pieces[1]);
  if (!latitude || !longitude) return std::nullopt;
  return Coordinate::try_from(*latitude, *longitude);
}

std::optional<Coordinate> parse_coordinate(std::string_view text) {
  auto read = read_coordinate(text);
  if (!read || !*read) return std::nullopt;
  return **read;
}

PlaceDto coordinate_result(const Coordinate& point, std::optional<Coordinate> bias) {
  PlaceDto place;
  place.label = five_decimals(point.latitude) + ", " + five_decimals(point.longitude);
  place.detail = "Coordinates";
  place.coordinate = point;
  place.kind = PlaceKind::Coordinate;
  if (bias) place.distance_metres = morvane_core::geo::haversine_m(*bias, point);
  return place;
}

std::string normalize(std::string_view text) {
  std::string s(platform::text::trim(platform::text::repaired(text)));
  for (;;) {
    const std::string lower = platform::text::lower(s);
    const std::string_view* match = nullptr;
    for (const auto& phrase : NEAR_PHRASES) {
      if (near_phrase_at_end(lower, phrase)) {
        match = &phrase;
        break;
      }
    }
    if (match == nullptr) return s;
    // Counted in characters of the text as typed, so the kept part keeps
    // its letter case.
    std::string_view kept = platform::text::drop_last_chars(s, match->size());
    while (!kept.empty() && (kept.back() == ',' || kept.back() == ' ')) kept.remove_suffix(1);
    kept = platform::text::trim(kept);
    if (kept.empty()) return {};
    s = std::string(kept);
  }
}

std::optional<Viewport> usable_viewport(std::optional<Viewport> viewport) {
  if (!viewport) return std::nullopt;
  const Viewport& v = *viewport;
  const bool finite = std::isfinite(v.west) && std::isfinite(v.south) && std::isfinite(v.east) && std::isfinite(v.north);
  if (!finite || !(v.west < v.east) || !(v.south < v.north)) return std::nullopt;
  if (v.west < -180.0 || v.east > 180.0 || v.south < -90.0 || v.north > 90.0) return std::nullopt;
  return v;
}

}  // namespace morvane_app::places
