#include "morvane_core/geo/coordinate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace morvane_core::geo {

namespace {

// 2R, kept as one constant so the distance is exactly 2R · asin(√h).
constexpr double kEarthDiameterM = 12'742'017.6;

// Points closer than this are interpolated linearly: the great-circle
// bearing between them is dominated by rounding.
constexpr double kLinearBlendBelowM = 0.5;

}  // namespace

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // The shortest digits that read back as the same double come from the
  // scientific form ("-d.ddde+XX"); they are then laid out without the
  // exponent. Fixed notation cannot be asked directly: for large values it
  // gives every digit of the binary value (309 of them for the largest
  // double) where the shortest digits followed by zeros read back the same.
  char sci[32];
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits(1, text.front());
  if (e > 1) digits.append(text.substr(2, e - 2));  // past "d."
  const bool negative_exponent = text[e + 1] == '-';
  int exponent = 0;
  (void)std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // digits we wrote ourselves
  if (negative_exponent) exponent = -exponent;
  // The number of digits before the decimal point; zero or less puts
  // zeros between the point and the first digit.
  const int point = exponent + 1;
  const auto count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    // Shortest digits never end in a zero, so a whole number has no fraction.
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string CoordinateError::message() const {
  switch (kind_) {
    case Kind::Latitude:
      return fmt::format("Latitude {} is out of range: it must be between -90 and 90.", plain_decimal(value_));
    case Kind::Longitude:
      return fmt::format("Longitude {} is out of range: it must be between -180 and 180.", plain_decimal(value_));
    case Kind::NotFinite: return "Latitude and longitude must be finite numbers.";
  }
  return "Latitude and longitude must be finite numbers.";
}

std::expected<Coordinate, CoordinateError> Coordinate::try_from(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::unexpected(CoordinateError::not_finite());
  if (std::fabs(latitude) > 90.0) return std::unexpected(CoordinateError::latitude(latitude));
  if (std::fabs(longitude) > 180.0) return std::unexpected(CoordinateError::longitude(longitude));
  return Coordinate{latitude, longitude};
}

double haversine_m(const Coordinate& a, const Coordinate& b) {
  const double phi1 = a.latitude * kDegToRad;
  const double phi2 = b.latitude * kDegToRad;
  const double s_phi = std::sin((phi2 - phi1) / 2.0);
  const double s_lambda = std::sin((b.longitude - a.longitude) * kDegToRad / 2.0);
  const double h = s_phi * s_phi + std::cos(phi1) * std::cos(phi2) * s_lambda * s_lambda;
  // For nearly antipodal points rounding can push h a few ulps above 1, where
  // asin(√h) is NaN; h is a squared half-chord, so 0..=1 is its true range.
  return kEarthDiameterM * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

double initial_bearing_deg(const Coordinate& a, const Coordinate& b) {
  const double phi1 = a.latitude * kDegToRad;
  const double phi2 = b.latitude * kDegToRad;
  const double d_lambda = (b.longitude - a.longitude) * kDegToRad;
  const double theta =
      std::atan2(std::sin(d_lambda) * std::cos(phi2),
                 std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(d_lambda));
  return std::fmod(theta * kRadToDeg + 360.0, 360.0);
}

Coordinate Coordinate::interpolate(const Coordinate& b, double t) const {
  const Coordinate& a = *this;
  t = std::clamp(t, 0.0, 1.0);
  if (t == 0.0) return a;
  if (t == 1.0) return b;

  const double d = haversine_m(a, b);
  if (d < kLinearBlendBelowM) {
    return Coordinate{a.latitude + (b.latitude - a.latitude) * t, a.longitude + (b.longitude - a.longitude) * t};
  }

  const double theta = initial_bearing_deg(a, b) * kDegToRad;
  const double delta = t * d / kEarthRadiusM;
  const double phi_a = a.latitude * kDegToRad;
  const double lambda_a = a.longitude * kDegToRad;
  const double phi = std::asin(std::sin(phi_a) * std::cos(delta) + std::cos(phi_a) * std::sin(delta) * std::cos(theta));
  const double lambda = lambda_a + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi_a),
                                              std::cos(delta) - std::sin(phi_a) * std::sin(phi));
  return Coordinate{std::clamp(phi * kRadToDeg, -90.0, 90.0), std::fmod(lambda * kRadToDeg + 540.0, 360.0) - 180.0};
}

void to_json(nlohmann::json& j, const Coordinate& c) {
  j = nlohmann::json::object();
  j["latitude"] = c.latitude;
  j["longitude"] = c.longitude;
}

void to_json(nlohmann::ordered_json& j, const Coordinate& c) {
  j = nlohmann::ordered_json::object();
  j["latitude"] = c.latitude;
  j["longitude"] = c.longitude;
}

}  // namespace morvane_core::geo
