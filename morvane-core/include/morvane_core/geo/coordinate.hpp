#pragma once
// A point on the Earth and the spherical measures the rest of the system uses
// on it: validation, great-circle distance and interpolation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane_core::geo {

// Mean Earth radius of the sphere every distance of the system is measured on.
inline constexpr double kEarthRadiusM = 6'371'008.8;
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Why a latitude/longitude pair is not a usable coordinate.
class CoordinateError {
 public:
  enum class Kind : std::uint8_t { Latitude, Longitude, NotFinite };

  static CoordinateError latitude(double value) { return {Kind::Latitude, value}; }
  static CoordinateError longitude(double value) { return {Kind::Longitude, value}; }
  static CoordinateError not_finite() { return {Kind::NotFinite, 0.0}; }

  Kind kind() const { return kind_; }
  // The offending latitude or longitude; 0 for NotFinite.
  double value() const { return value_; }

  // "Latitude 91 is out of range: it must be between -90 and 90.", the same
  // for a longitude and -180 and 180, or "Latitude and longitude must be
  // finite numbers.": sentences a person reads as the refusal of a point.
  // The value is printed by `plain_decimal`.
  std::string message() const;
  // The standard error interface: a coordinate error has no underlying cause.
  [[nodiscard]] std::optional<std::string> source() const { return std::nullopt; }

  friend bool operator==(const CoordinateError&, const CoordinateError&) = default;

 private:
  CoordinateError(Kind kind, double value) : kind_(kind), value_(value) {}

  Kind kind_;
  double value_;
};

// The shortest plain decimal that reads back as the same double: no
// exponent (1e16 is "10000000000000000"), no trailing ".0" (91.0 is "91").
// The form every number takes in a text meant for people or a query string.
// Non-finite values give "inf", "-inf" or "nan".
[[nodiscard]] std::string plain_decimal(double value);

// Latitude and longitude in degrees. Every Coordinate the system holds has
// both values finite, |latitude| <= 90 and |longitude| <= 180; values are kept
// exactly as given (no rounding, no wrapping). Outside input goes through
// `try_from`; code that builds a point from already valid data (road pack
// points, interpolation results) may use the aggregate directly.
struct Coordinate {
  double latitude = 0.0;
  double longitude = 0.0;

  // The validating constructor. Checks, first failure wins: both values
  // finite, then the latitude range, then the longitude range (bounds valid).
  [[nodiscard]] static std::expected<Coordinate, CoordinateError> try_from(double latitude, double longitude);

  // The point a fraction `t` (clamped to 0..=1) of the way from *this to `b`
  // along the great circle; t = 0 and t = 1 return the ends unchanged. Points
  // under 0.5 m apart are blended linearly, where the bearing would be noise.
  // The result's longitude lies in -180..180. Never fails.
  [[nodiscard]] Coordinate interpolate(const Coordinate& b, double t) const;

  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

// Great-circle distance in metres on the sphere of radius kEarthRadiusM.
// Always finite for valid coordinates, nearly antipodal ones included.
[[nodiscard]] double haversine_m(const Coordinate& a, const Coordinate& b);

// Initial great-circle bearing from `a` towards `b`, degrees in 0..360,
// clockwise from north.
[[nodiscard]] double initial_bearing_deg(const Coordinate& a, const Coordinate& b);

// {"latitude":…,"longitude":…} in that order.
void to_json(nlohmann::json& j, const Coordinate& c);
void to_json(nlohmann::ordered_json& j, const Coordinate& c);

}  // namespace morvane_core::geo
