// Reading the search box's text: typed coordinates, near-me phrases and the
// map area sent with a search.
#include "morvane_app/places/query.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace morvane_app::places;

TEST(ParseCoordinate, ReadsTwoDecimalNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> point;
  } cases[] = {
      {"48.8584, 2.2945", std::pair{48.8584, 2.2945}},
      {"48.8584,2.2945", std::pair{48.8584, 2.2945}},
      {"  48.8584 \t  2.2945  ", std::pair{48.8584, 2.2945}},
      {"\xC2\xA0" "48.8584\xE2\x80\x83" "2.2945\xE3\x80\x80", std::pair{48.8584, 2.2945}},
      {"48.8584 ,, 2.2945", std::pair{48.8584, 2.2945}},
      {"-33.8688,151.2093", std::pair{-33.8688, 151.2093}},
      {"90 180", std::pair{90.0, 180.0}},
      {"-90 -180", std::pair{-90.0, -180.0}},
      {"1e1 2", std::pair{10.0, 2.0}},
      {"+5 .5", std::pair{5.0, 0.5}},
      {"5. -0.5E+1", std::pair{5.0, -5.0}},
      // Too small to be told from zero is zero, as the value would be.
      {"1e-400 0", std::pair{0.0, 0.0}},
      {"90.0001 0", std::nullopt},
      {"0 180.5", std::nullopt},
      {"48,8584 2,2945", std::nullopt},
      {"48.8584 2.2945 100", std::nullopt},
      {"48.8584", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"nan 0", std::nullopt},
      {"inf 0", std::nullopt},
      {"-Infinity 0", std::nullopt},
      {"1e400 0", std::nullopt},
      {"48.8584N 2.2945E", std::nullopt},
      {"48.85.84 2", std::nullopt},
      {"48\xC2\xB0 2", std::nullopt},
      {"1_0 2", std::nullopt},
      {". 2", std::nullopt},
      {"1e 2", std::nullopt},
      {"0x10 2", std::nullopt},
      {"++1 2", std::nullopt},
      {"\xFF 2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_coordinate(c.text);
    ASSERT_EQ(got.has_value(), c.point.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->latitude, c.point->first) << c.text;
      EXPECT_EQ(got->longitude, c.point->second) << c.text;
    }
  }
}

// Two numbers that make no point say why, so the search can refuse them
// rather than send them to a geocoder; anything else is no coordinate.
TEST(ReadCoordinate, TwoNumbersAreAPointOrTheReasonTheyAreNot) {
  using Kind = CoordinateError::Kind;
  struct Case {
    const char* text;
    bool numbers;
    std::optional<Kind> refused;
    double value;
  } cases[] = {
      {"48.8584, 2.2945", true, std::nullopt, 0}, {"-90, 180", true, std::nullopt, 0},
      {"91, 200", true, Kind::Latitude, 91},      {"90.0001 0", true, Kind::Latitude, 90.0001},
      {"45 200", true, Kind::Longitude, 200},     {"0 -180.5", true, Kind::Longitude, -180.5},
      {"nan, 1", true, Kind::NotFinite, 0},       {"1 NaN", true, Kind::NotFinite, 0},
      {"inf 0", true, Kind::NotFinite, 0},        {"-Infinity 0", true, Kind::NotFinite, 0},
      {"+INF 0", true, Kind::NotFinite, 0},       {"1e400 0", true, Kind::NotFinite, 0},
      {"nan bread", false, std::nullopt, 0},      {"infinite 0", false, std::nullopt, 0},
      {"--inf 0", false, std::nullopt, 0},        {"48,8584 2,2945", false, std::nullopt, 0},
      {"91 200 3", false, std::nullopt, 0},       {"91", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto read = read_coordinate(c.text);
    ASSERT_EQ(read.has_value(), c.numbers) << c.text;
    if (!read) continue;
    ASSERT_EQ(!read->has_value(), c.refused.has_value()) << c.text;
    if (!c.refused) continue;
    EXPECT_EQ(read->error().kind(), *c.refused) << c.text;
    if (*c.refused != Kind::NotFinite) EXPECT_EQ(read->error().value(), c.value) << c.text;
    // The point that `parse_coordinate` would give is none.
    EXPECT_FALSE(parse_coordinate(c.text)) << c.text;
  }
}

TEST(CoordinateResult, LabelsFiveDecimalsOfTheExactValue) {
  struct Case {
    double latitude, longitude;
    const char* label;
  } cases[] = {
      {48.8584, 2.2945, "48.85840, 2.29450"},
      {-33.8688, 151.2093, "-33.86880, 151.20930"},
      {10, 2, "10.00000, 2.00000"},
      {-0.000001, 0, "-0.00000, 0.00000"},
      {-0.0, 90, "-0.00000, 90.00000"},
      // 1/64 lies exactly halfway between two five-decimal values: to even.
      {0.015625, -0.015625, "0.01562, -0.01562"},
      // 0.000015 is a little above its decimal writing as a double.
      {0.000015, 0.000025, "0.00002, 0.00003"},
      {89.999995, -179.999995, "89.99999, -180.00000"},
  };
  for (const auto& c : cases) {
    const auto place = coordinate_result({c.latitude, c.longitude}, std::nullopt);
    EXPECT_EQ(place.label, c.label);
    EXPECT_EQ(place.detail, "Coordinates");
    EXPECT_EQ(place.kind, PlaceKind::Coordinate);
    EXPECT_FALSE(place.distance_metres);
    EXPECT_TRUE(place.area_words.empty());
    EXPECT_FALSE(place.notable);
  }
  const auto near = coordinate_result({48.8584, 2.2945}, Coordinate{48.8584, 2.3945});
  ASSERT_TRUE(near.distance_metres);
  EXPECT_NEAR(*near.distance_metres, 7318.0, 5.0);
  EXPECT_EQ(near.to_json()["distance_metres"], *near.distance_metres);
}

TEST(Normalize, RemovesTrailingNearMePhrases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Coffee near me", "Coffee"},
      {"coffee, nearby", "coffee"},
      {"coffee nearby near me", "coffee"},
      {"Coffee NEAR ME", "Coffee"},
      {"  Pizza  ,  close by  ", "Pizza"},
      {"tacos in this area", "tacos"},
      {"near me", ""},
      {"Nearby", ""},
      {"in this area", ""},
      {" near me , nearby ", ""},
      {"coffeenearby", "coffeenearby"},
      {"near me coffee", "near me coffee"},
      {"pizza close to me,", "pizza close to me,"},
      {"café near me", "café"},
      // A no-break space is not one of the two separators.
      {"CAFÉ\xC2\xA0" "by me", "CAFÉ\xC2\xA0" "by me"},
      {"  plain text  ", "plain text"},
      {"", ""},
      // "by me" ends "close by me" too; only the shorter phrase is a whole
      // trailing phrase there, and "close" stays.
      {"bar close by me", "bar close"},
      // Lower-casing the İ makes it two characters; counting in the text as
      // typed still takes exactly the phrase's characters off.
      {"\xC4\xB0zmir near me", "\xC4\xB0zmir"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
  // Invalid bytes are repaired, not passed on.
  EXPECT_EQ(normalize("caf\xC3 nearby"), "caf\xEF\xBF\xBD");
}

TEST(UsableViewport, NeedsAFiniteBoxInsideTheWorld) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Viewport v;
    bool usable;
  } cases[] = {
      {{-0.5, 51.25, 0.25, 51.75}, true},
      {{-180, -90, 180, 90}, true},
      {{170, 0, -170, 1}, false},
      {{0, 0, 0, 1}, false},
      {{0, 1, 1, 1}, false},
      {{0, 2, 1, 1}, false},
      {{-180.0001, 0, 0, 1}, false},
      {{0, 0, 180.0001, 1}, false},
      {{0, -90.5, 1, 1}, false},
      {{0, 0, 1, 90.5}, false},
      {{nan, 0, 1, 1}, false},
      {{0, nan, 1, 1}, false},
      {{0, 0, nan, 1}, false},
      {{0, 0, 1, nan}, false},
      {{-inf, 0, 1, 1}, false},
  };
  for (const auto& c : cases) {
    const auto got = usable_viewport(c.v);
    EXPECT_EQ(got.has_value(), c.usable) << c.v.west << " " << c.v.south << " " << c.v.east << " " << c.v.north;
    if (got) EXPECT_EQ(*got, c.v);
  }
  EXPECT_FALSE(usable_viewport(std::nullopt));
}

}  // namespace
