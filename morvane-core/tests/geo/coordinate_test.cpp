/*
 * Pins down how a coordinate is validated, written as decimal text, measured, interpolated and
 * turned into JSON. Five tests walk tables and compare each result with a value worked out
 * beforehand. The other three draw random inputs from a fixed seed and test a property instead:
 * agreement with Python, half the circumference between antipodes, and a point that divides a
 * great circle in the asked ratio. Interpolation is measured with haversine_m, so a change to the
 * distance can show up there too.
 */
#include "morvane_core/geo/coordinate.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "python_peer.hpp"
#include "test_paths.hpp"

namespace morvane_core::geo {
namespace {

// NaN compares false with any number, so a test written as `x < -90 || x > 90` would let it
// through; the rows that use it need a finiteness check of their own.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Half the circumference of the sphere: the distance between antipodes.
constexpr double kHalfCircumferenceM = std::numbers::pi * kEarthRadiusM;
constexpr double kOneDegreeM = kHalfCircumferenceM / 180.0;

// The largest double's shortest digits, then zeros up to its 309 places.
const std::string kLargestPlain = "17976931348623157" + std::string(292, '0');

struct ValidationCase {
  const char* name;
  double latitude;
  double longitude;
  std::optional<CoordinateError::Kind> error;  // nullopt: valid
  std::string message;                         // expected error text
};

// The rows fix the order of the checks: finiteness of both values, then latitude, then longitude.
// {100, 200} breaks both ranges but reports latitude, and {95, -infinity} reports NotFinite
// although its latitude is out of range too.
TEST(CoordinateTest, ValidationOrderRangesAndMessages) {
  using K = CoordinateError::Kind;
  // The limits themselves are valid, so some rows sit right at the edges. Doubles between 128 and
  // 256 are 2^-45 apart, about 2.8e-14, which makes 180.00000000000003 the first double above 180.
  const ValidationCase cases[] = {
      {"north_east_corner", 90, 180, std::nullopt, ""},
      {"south_west_corner", -90, -180, std::nullopt, ""},
      {"negative_zero", -0.0, -0.0, std::nullopt, ""},
      {"just_past_north_pole", 90.000001, 0, K::Latitude,
       "Latitude 90.000001 is out of range: it must be between -90 and 90."},
      {"whole_latitude_prints_without_fraction", 91, 0, K::Latitude,
       "Latitude 91 is out of range: it must be between -90 and 90."},
      {"just_past_south_pole", -90.5, 0, K::Latitude, "Latitude -90.5 is out of range: it must be between -90 and 90."},
      {"longitude_past_dateline", 0, -180.5, K::Longitude,
       "Longitude -180.5 is out of range: it must be between -180 and 180."},
      {"longitude_tiny_excess", 0, 180.00000000000003, K::Longitude,
       "Longitude 180.00000000000003 is out of range: it must be between -180 and 180."},
      {"latitude_checked_before_longitude", 100, 200, K::Latitude,
       "Latitude 100 is out of range: it must be between -90 and 90."},
      // Large and tiny values are written out in full, never with an exponent.
      {"huge_latitude_without_exponent", 1e16, 0, K::Latitude,
       "Latitude 10000000000000000 is out of range: it must be between -90 and 90."},
      {"huge_negative_longitude", 0, -1.5e21, K::Longitude,
       "Longitude -1500000000000000000000 is out of range: it must be between -180 and 180."},
      {"lowest_longitude", 0, std::numeric_limits<double>::lowest(), K::Longitude,
       "Longitude -" + kLargestPlain + " is out of range: it must be between -180 and 180."},
      {"finiteness_before_ranges", kNan, 500, K::NotFinite, "Latitude and longitude must be finite numbers."},
      {"nan_longitude", 0, kNan, K::NotFinite, "Latitude and longitude must be finite numbers."},
      {"positive_infinity", kInf, 0, K::NotFinite, "Latitude and longitude must be finite numbers."},
      {"negative_infinity_longitude", 95, -kInf, K::NotFinite, "Latitude and longitude must be finite numbers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Coordinate::try_from(c.latitude, c.longitude);
    if (!c.error) {
      // An ASSERT returns from the whole test, so `got` isn't read when it holds an error, and the
      // rows after a failed one don't run.
      ASSERT_TRUE(got.has_value());
      // Stored unchanged: no rounding, no wrapping, sign of zero kept.
      EXPECT_EQ(std::signbit(got->latitude), std::signbit(c.latitude));
      // This comparison can't tell -0.0 from 0.0, as they compare equal; hence the separate sign
      // test.
      EXPECT_EQ(got->latitude, c.latitude);
      EXPECT_EQ(got->longitude, c.longitude);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), *c.error);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Two demands meet here: the text has the fewest digits that still identify the double, and those
// digits are laid out with no exponent. So 0.1 is "0.1", while 0.30000000000000004 needs all 17
// digits because "0.3" reads back as a different double.
TEST(CoordinateTest, PlainDecimalIsShortestWithoutExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {91.0, "91"},
      {-90.5, "-90.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e16, "10000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      // Shortest digits followed by zeros, never the binary value's own
      // digits (1e23 is 99999999999999991611392 exactly).
      {1e21, "1" + std::string(21, '0')},
      {1e23, "1" + std::string(23, '0')},
      {123456789012345680000.0, "123456789012345680000"},
      {std::numeric_limits<double>::max(), kLargestPlain},
      {std::numeric_limits<double>::lowest(), "-" + kLargestPlain},
      // The smallest subnormal, 4.94e-324, reads back from a single 5.
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {-std::numeric_limits<double>::min(), "-0." + std::string(307, '0') + "22250738585072014"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(plain_decimal(value), text) << value;
    // from_chars leaves its target alone when it fails. Starting from 1.0, which is not in the
    // table, means that an untouched value can't pass for a zero that was read.
    double back = 1.0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc()) << text;
    EXPECT_EQ(back, value) << text;
  }
}

// Thousands of doubles across every exponent, against Python: its `repr` is
// the shortest round trip, and `Decimal` lays it out without an exponent.
TEST(CoordinateTest, PlainDecimalAgreesWithPython) {
  if (!tov_test::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937_64 rng(39);
  std::uniform_real_distribution<double> degrees(-180.0, 180.0);
  std::vector<double> values;
  while (values.size() < 3000) {
    const std::uint64_t bits = rng();
    // Random bits make each of the 2048 exponents equally likely, which covers sizes a uniform
    // distribution would miss. One of those exponents stands for infinity and NaN, and its
    // patterns are dropped.
    const double any = std::bit_cast<double>(bits);
    if (std::isfinite(any)) values.push_back(any);
    values.push_back(degrees(rng));
    // Subnormals: the sign and fraction bits alone.
    if (values.size() % 10 == 0) values.push_back(std::bit_cast<double>(bits & 0x800f'ffff'ffff'ffffu));
  }
  std::string input;
  // The doubles travel as 16 hex digits of their bits, for example 3ff0000000000000 for 1.0, so no
  // decimal formatting or parsing can alter them on the way.
  for (double v : values) input += fmt::format("{:016x}\n", std::bit_cast<std::uint64_t>(v));
  const auto path = tov_test::write_temp(platform::to_bytes(input), "doubles.txt");
  const auto r = tov_test::run_peer(tov_test::source_path("/morvane-core/tests/geo/plain_decimal_oracle.py"), {},
                                    tov_test::Stderr::collect, path);
  ASSERT_EQ(r.status, 0) << r.text();
  std::istringstream lines(r.text());
  std::string want;
  std::size_t mismatches = 0;
  for (double v : values) {
    ASSERT_TRUE(std::getline(lines, want));
    const std::string got = plain_decimal(v);
    if (got != want && ++mismatches <= 5) {
      ADD_FAILURE() << fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)) << ": " << got << " != " << want;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

struct DistanceCase {
  const char* name;
  Coordinate a;
  Coordinate b;
  double expected_m;
  double tolerance_m;
};

// Longitude differences must be taken the short way round: 179.5 to -179.5 is 359 by subtraction
// but one degree on the sphere. At a pole longitude has no effect, so {90, 0} and {90, 120} are
// the same point.
TEST(HaversineTest, DistancesIncludingPolesDatelineAndAntipodes) {
  const DistanceCase cases[] = {
      {"same_point", {48.8584, 2.2945}, {48.8584, 2.2945}, 0.0, 0.0},
      {"one_degree_on_equator", {0, 0}, {0, 1}, kOneDegreeM, 1e-6},
      {"one_degree_of_latitude", {10, 20}, {11, 20}, kOneDegreeM, 1e-6},
      {"across_dateline_short_way", {0, 179.5}, {0, -179.5}, kOneDegreeM, 1e-6},
      {"dateline_both_signs_same_meridian", {30, 180}, {30, -180}, 0.0, 1e-6},
      {"pole_to_pole", {90, 0}, {-90, 0}, kHalfCircumferenceM, 1e-6},
      {"north_pole_any_longitude", {90, 0}, {90, 120}, 0.0, 1e-6},
      {"antipodes_on_equator", {0, 0}, {0, 180}, kHalfCircumferenceM, 1e-6},
      {"antipodes_through_dateline", {0, -90}, {0, 90}, kHalfCircumferenceM, 1e-6},
      // Exact antipodes where rounding makes the haversine term exceed 1.
      {"antipodes_rounding_1",
       {-41.695014033682838, 163.51191695365247},
       {41.695014033682838, -16.488083046347526},
       kHalfCircumferenceM,
       1e-3},
      {"antipodes_rounding_2",
       {47.23255050541448, 21.183594030677227},
       {-47.23255050541448, -158.81640596932277},
       kHalfCircumferenceM,
       1e-3},
      {"antipodes_rounding_3",
       {74.874578689617522, -28.187630099015479},
       {-74.874578689617522, 151.81236990098452},
       kHalfCircumferenceM,
       1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = haversine_m(c.a, c.b);
    ASSERT_TRUE(std::isfinite(d)) << d;
    EXPECT_NEAR(d, c.expected_m, c.tolerance_m);
    // Exact equality, not a tolerance: swapping the ends must give the same double.
    EXPECT_EQ(d, haversine_m(c.b, c.a));
  }
}

// Any pair of antipodes, however the rounding falls, gives half the
// circumference and never NaN.
TEST(HaversineTest, RandomAntipodesStayFinite) {
  std::mt19937_64 rng(0x5eed);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  for (int i = 0; i < 20000; ++i) {
    const Coordinate a{lat(rng), lon(rng)};
    // The antipode has the opposite latitude and a longitude half a turn away. Shifting towards
    // the other sign keeps it in range without wrapping: 163.5 becomes -16.5, -90 becomes 90, and
    // 0 becomes 180.
    const Coordinate b{-a.latitude, a.longitude > 0 ? a.longitude - 180 : a.longitude + 180};
    const double d = haversine_m(a, b);
    ASSERT_TRUE(std::isfinite(d)) << a.latitude << "," << a.longitude;
    // The tolerance is a metre because the inverse sine is steep near 1: in that form of the
    // haversine formula, an error of 1e-16 under it moves the distance by about 0.2 m at this
    // range.
    ASSERT_NEAR(d, kHalfCircumferenceM, 1.0);
  }
}

struct InterpolateCase {
  const char* name;
  Coordinate a;
  Coordinate b;
  double t;
  Coordinate expected;
  double tolerance_deg;  // 0: bit-exact
};

TEST(InterpolateTest, Table) {
  const Coordinate paris{48.8584, 2.2945};
  const Coordinate rome{41.9028, 12.4964};
  // About 0.3 m apart: blended linearly.
  const Coordinate near_a{48.0, 2.0};
  const Coordinate near_b{48.0000027, 2.0};
  // The rows with tolerance 0 want the end point itself, since passing it through sines and
  // cosines could change its last digits. In the last row the pole is given with longitude 0, yet
  // the midpoint stays on meridian 10, because all meridians meet at the pole.
  const InterpolateCase cases[] = {
      {"t_zero_is_start", paris, rome, 0.0, paris, 0},
      {"t_one_is_end", paris, rome, 1.0, rome, 0},
      {"t_below_zero_clamps_to_start", paris, rome, -3.0, paris, 0},
      {"t_above_one_clamps_to_end", paris, rome, 7.5, rome, 0},
      {"t_minus_infinity_is_start", paris, rome, -kInf, paris, 0},
      {"close_points_blend_linearly", near_a, near_b, 0.5, {48.0 + (48.0000027 - 48.0) * 0.5, 2.0}, 1e-12},
      {"equator_quarter_turn_midpoint", {0, 0}, {0, 90}, 0.5, {0, 45}, 1e-9},
      {"antimeridian_short_way", {0, 179}, {0, -179}, 0.5, {0, -180}, 1e-9},
      {"meridian_over_north_pole", {80, 0}, {80, 180}, 0.5, {90, 0}, 1e-6},
      {"equator_to_pole", {0, 10}, {90, 0}, 0.5, {45, 10}, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Coordinate got = c.a.interpolate(c.b, c.t);
    if (c.tolerance_deg == 0) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    EXPECT_NEAR(got.latitude, c.expected.latitude, c.tolerance_deg);
    // Two rows need their own handling of longitude. Over the pole any longitude names the same
    // point, so none is checked there.
    if (std::string(c.name) == "antimeridian_short_way") {
      // -180 and 180 are the same meridian; 0 would be the long way round.
      EXPECT_NEAR(std::fabs(got.longitude), 180.0, c.tolerance_deg);
    } else if (std::string(c.name) != "meridian_over_north_pole") {
      EXPECT_NEAR(got.longitude, c.expected.longitude, c.tolerance_deg);
    }
  }
}

// The interpolated point lies on the great circle: its distances to both ends
// add up to the whole, in the asked proportion; and it is a valid coordinate.
TEST(InterpolateTest, RandomPairsLandOnTheGreatCircle) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180), unit(0, 1);
  for (int i = 0; i < 20000; ++i) {
    const Coordinate a{lat(rng), lon(rng)};
    const Coordinate b{lat(rng), lon(rng)};
    const double t = unit(rng);
    const Coordinate p = a.interpolate(b, t);
    ASSERT_TRUE(Coordinate::try_from(p.latitude, p.longitude).has_value()) << p.latitude << "," << p.longitude;
    // The range of the result is half open: the date line comes out as -180, not 180. That is
    // stricter than try_from, which accepts both.
    ASSERT_LT(p.longitude, 180.0);
    const double d = haversine_m(a, b);
    if (d > 20'000'000) continue;  // near-antipodes: the great circle is ill-defined
    ASSERT_NEAR(haversine_m(a, p), t * d, 0.01);
    // The first distance alone would accept a point t * d away in some other direction. Such a
    // point is farther from `b`, so this second distance catches it.
    ASSERT_NEAR(haversine_m(p, b), (1 - t) * d, 0.01);
  }
}

TEST(CoordinateJsonTest, MemberOrderAndNumbers) {
  const struct {
    Coordinate c;
    const char* text;
  } cases[] = {
      {{48.8584, 2.2945}, R"({"latitude":48.8584,"longitude":2.2945})"},
      {{48.0, -180.0}, R"({"latitude":48.0,"longitude":-180.0})"},
  };
  for (const auto& c : cases) {
    // ordered_json keeps members in the order they were added, while plain json sorts them by key.
    // Both give latitude first here, as it also comes first alphabetically.
    nlohmann::ordered_json ordered = c.c;
    EXPECT_EQ(ordered.dump(), c.text);
    nlohmann::json plain = c.c;
    EXPECT_EQ(plain.dump(), c.text);
    // Every digit survives: the text reads back as the same doubles.
    const auto back = nlohmann::json::parse(c.text);
    EXPECT_EQ(back["latitude"].get<double>(), c.c.latitude);
    EXPECT_EQ(back["longitude"].get<double>(), c.c.longitude);
  }
}

}  // namespace
}  // namespace morvane_core::geo
