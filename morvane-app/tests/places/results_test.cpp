// The geocoder's answers: strict reading, then labels, details, kinds and
// the hidden fields of each place.
#include "morvane_app/places/results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using namespace morvane_app::places;

// Beyond the members checked below, the answer holds a null housenumber, members such as osm_id
// and extent that no check reads, and a second feature with neither type nor properties. None of
// these may fail the decode.
TEST(DecodeFeatureCollection, ReadsPhotonsShape) {
  const auto fc = decode_feature_collection(R"( {"type": "FeatureCollection", "features": [
      {"type": "Feature", "geometry": {"type": "Point", "coordinates": [2.2945, 48.8584]},
       "properties": {"osm_id": 5013364, "name": "Eiffel Tower", "housenumber": null, "extent": [1, 2, 3, 4],
                      "osm_key": "man_made", "city": "Paris", "country": "France"}},
      {"geometry": {"coordinates": [10, -5]}}
  ]} )");
  // The lines below read through fc, so a failed decode has to stop the test here, with the
  // decoder's own description.
  ASSERT_TRUE(fc) << fc.error().describe();
  ASSERT_EQ(fc->features.size(), 2u);
  // Coordinates keep the order of the JSON array, longitude first, so 2.2945 is the longitude. The
  // swap to latitude first happens later, in parse_results.
  EXPECT_EQ(fc->features[0].geometry.coordinates, (std::array<double, 2>{2.2945, 48.8584}));
  EXPECT_EQ(fc->features[0].properties.name, "Eiffel Tower");
  EXPECT_FALSE(fc->features[0].properties.housenumber);
  EXPECT_EQ(fc->features[0].properties.osm_key, "man_made");
  EXPECT_EQ(fc->features[1].geometry.coordinates, (std::array<double, 2>{10, -5}));
  // A missing properties object reads as one with nothing set. A null one is different: the next
  // test has it refused.
  EXPECT_FALSE(fc->features[1].properties.name);
  // Only a "type": no features.
  const auto empty = decode_feature_collection(R"({"type": "FeatureCollection"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->features.empty());
}

// Each body spoils one thing and the whole answer must be refused, so a caller does not get a
// partial list. Leaving properties out is allowed, but giving them as null or as text is an error.
TEST(DecodeFeatureCollection, RefusesTheWholeAnswerForOneBadMember) {
  struct Case {
    const char* name;
    const char* body;
    // Matched as a substring, so a row pins one telling fragment, such as "length" for an array of
    // one or three coordinates, and leaves the rest of the wording free.
    const char* expected;  // in the error's description
  } cases[] = {
      {"three coordinates", R"({"features": [{"geometry": {"coordinates": [2, 48, 35]}}]})", "length"},
      {"one coordinate", R"({"features": [{"geometry": {"coordinates": [2]}}]})", "length"},
      {"coordinate as text", R"({"features": [{"geometry": {"coordinates": ["2", 48]}}]})", "f64"},
      {"no coordinates", R"({"features": [{"geometry": {}}]})", "coordinates"},
      {"house number as a number",
       R"({"features": [{"geometry": {"coordinates": [2, 48]}, "properties": {"housenumber": 12}}]})", "a string"},
      {"no geometry", R"({"features": [{"properties": {}}]})", "geometry"},
      {"null geometry", R"({"features": [{"geometry": null}]})", "struct Geometry"},
      {"null properties", R"({"features": [{"geometry": {"coordinates": [2, 48]}, "properties": null}]})",
       "struct Properties"},
      {"properties as text", R"({"features": [{"geometry": {"coordinates": [2, 48]}, "properties": "x"}]})",
       "struct Properties"},
      {"features as an object", R"({"features": {}})", ""},
      {"null features", R"({"features": null})", ""},
      {"a feature as text", R"({"features": ["x"]})", "struct Feature"},
      {"answer as text", R"("FeatureCollection")", "struct FeatureCollection"},
      {"repeated key", R"({"features": [{"geometry": {"coordinates": [2, 48]}, "properties": {"name": "a", "name": "b"}}]})",
       "duplicate"},
      {"repeated unlisted key", R"({"features": [], "type": "a", "type": "b"})", "duplicate"},
      {"text after the value", R"({"features": []} x)", ""},
      {"two values", R"({"features": []}{})", ""},
      {"HTML", "<html><body>Bad gateway</body></html>", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const auto fc = decode_feature_collection(c.body);
    // The error is read on the next line and exists only on refusal, so a body that decodes must
    // end the test here.
    ASSERT_FALSE(fc) << c.name;
    EXPECT_NE(fc.error().describe().find(c.expected), std::string::npos) << c.name << ": " << fc.error().describe();
  }
}

// One feature from a properties object and a position.
Feature feature(const nlohmann::json& properties, double lon = 15.44, double lat = 47.07) {
  // The feature goes through JSON text and the real decoder instead of being filled in by hand, so
  // parse_results is tested on what the decoder hands over. The array takes longitude first, like
  // the parameters.
  const nlohmann::json f = {{"geometry", {{"coordinates", {lon, lat}}}}, {"properties", properties}};
  // json::array says outright that the single feature is a list, instead of leaving it to the
  // library's reading of nested braces.
  const std::string body = nlohmann::json{{"features", nlohmann::json::array({f})}}.dump();
  auto fc = decode_feature_collection(body);
  // ASSERT macros need a function returning void, so a failed decode is recorded here and an empty
  // Feature is returned to let the caller go on.
  EXPECT_TRUE(fc) << body;
  return fc ? fc->features.at(0) : Feature{};
}

// Each row fixes what one set of properties turns into. For the label, a name normally wins, but
// the building row with both a house number member and a street is labelled "Elm Road", not "Elm
// House", even though its number is blank. Without a street the number cannot form an address
// line, and "Old Mill" stays the label.
TEST(ParseResults, LabelsDetailsAndKinds) {
  struct Case {
    const char* name;
    nlohmann::json properties;
    const char* label;
    // The parts left once the label is taken. A part equal to the label or to the city is not
    // repeated, and the postcode follows the last part after a space, as in "Graz, Styria 8010".
    // With no part before it, it stands first: "1010, Austria".
    const char* detail;
    // A house number makes a building an Address but leaves a shop a Place. The type is compared
    // exactly as received: "village" gives Locality, while " city " with its spaces does not.
    PlaceKind kind;
    // Depends on the key and, for some keys, on the value: a tourism museum is notable and a
    // tourism hotel is not; a place without a value is, a place that is a postcode is not.
    bool notable;
    // City, district, state and country in that order, lower-cased and joined by spaces. Repeats
    // stay in, unlike in the detail: Lend Park has the detail "Graz, Styria" but the area words
    // "graz graz styria".
    const char* area_words;
    // Trimmed but not lower-cased, and unset when the feature names no country.
    std::optional<std::string> country;
  } cases[] = {
      {"café with an address",
       {{"osm_key", "amenity"}, {"osm_value", "cafe"}, {"name", "Blue Door"}, {"housenumber", "12"},
        {"street", "Main Street"}, {"city", "Graz"}, {"state", "Styria"}, {"postcode", "8010"}, {"country", "Austria"}},
       "Blue Door", "12 Main Street, Graz, Styria 8010", PlaceKind::Place, false, "graz styria austria", "Austria"},
      {"house without a name",
       {{"osm_key", "place"}, {"osm_value", "house"}, {"housenumber", "10"}, {"street", "Elm Road"}, {"city", "Graz"},
        {"state", "Styria"}, {"postcode", "8010"}},
       "10 Elm Road", "Graz, Styria 8010", PlaceKind::Address, true, "graz styria", std::nullopt},
      {"town",
       {{"osm_key", "place"}, {"osm_value", "town"}, {"type", "town"}, {"name", "Leoben"}, {"state", "Styria"},
        {"country", "Austria"}},
       "Leoben", "Styria", PlaceKind::Locality, true, "styria austria", "Austria"},
      {"country",
       {{"osm_key", "place"}, {"osm_value", "country"}, {"type", "country"}, {"name", "France"}, {"country", "France"}},
       "France", "", PlaceKind::Place, true, "france", "France"},
      {"postcode area",
       {{"osm_key", "place"}, {"osm_value", "postcode"}, {"postcode", "8010"}, {"city", "Graz"}},
       "Graz", "8010", PlaceKind::Locality, false, "graz", std::nullopt},
      {"house number without a street",
       {{"osm_key", "building"}, {"name", "Old Mill"}, {"housenumber", "4"}, {"city", "Graz"}},
       "Old Mill", "Graz", PlaceKind::Address, false, "graz", std::nullopt},
      {"house number without a street, point of interest",
       {{"osm_key", "shop"}, {"name", "Mill Shop"}, {"housenumber", "4"}, {"city", "Graz"}},
       "Mill Shop", "Graz", PlaceKind::Place, false, "graz", std::nullopt},
      {"blank house number before the name",
       {{"osm_key", "building"}, {"name", "Elm House"}, {"housenumber", "  "}, {"street", "Elm Road"},
        {"city", "Graz"}},
       "Elm Road", "Graz", PlaceKind::Address, false, "graz", std::nullopt},
      {"street under its own name",
       {{"osm_key", "highway"}, {"osm_value", "residential"}, {"type", "street"}, {"name", "Elm Road"},
        {"street", "Elm Road"}, {"district", "Lend"}, {"city", "Graz"}},
       "Elm Road", "Graz, Lend", PlaceKind::Address, false, "graz lend", std::nullopt},
      {"district equal to the city, state equal to the label",
       {{"name", "Vienna"}, {"city", "Vienna"}, {"district", "Vienna"}, {"state", "Vienna"}, {"country", "Austria"}},
       "Vienna", "", PlaceKind::Locality, false, "vienna vienna vienna austria", "Austria"},
      {"district equal to the city",
       {{"osm_key", "leisure"}, {"osm_value", "park"}, {"name", "Lend Park"}, {"city", "Graz"}, {"district", "Graz"},
        {"state", "Styria"}},
       "Lend Park", "Graz, Styria", PlaceKind::Place, true, "graz graz styria", std::nullopt},
      {"only a country", {{"country", " Austria "}}, "Austria", "", PlaceKind::Place, false, "austria", "Austria"},
      {"postcode with no other part",
       {{"name", "Somewhere"}, {"postcode", "1010"}, {"country", "Austria"}},
       "Somewhere", "1010, Austria", PlaceKind::Place, false, "austria", "Austria"},
      {"trimmed classes and texts",
       {{"osm_key", " shop "}, {"osm_value", "bakery"}, {"type", " city "}, {"name", " Anker "}, {"city", "\tGraz\n"}},
       "Anker", "Graz", PlaceKind::Place, false, "graz", std::nullopt},
      {"type compared untrimmed", {{"type", " city "}, {"name", "Gratwein"}}, "Gratwein", "", PlaceKind::Place, false,
       "", std::nullopt},
      {"village", {{"type", "village"}, {"name", "Thal"}}, "Thal", "", PlaceKind::Locality, false, "", std::nullopt},
      {"notable by value", {{"osm_key", "tourism"}, {"osm_value", "museum"}, {"name", "Kunsthaus"}}, "Kunsthaus", "",
       PlaceKind::Place, true, "", std::nullopt},
      {"not notable by value", {{"osm_key", "tourism"}, {"osm_value", "hotel"}, {"name", "Hotel"}}, "Hotel", "",
       PlaceKind::Place, false, "", std::nullopt},
      {"notable boundary", {{"osm_key", "boundary"}, {"osm_value", "national_park"}, {"name", "Gesäuse"}}, "Gesäuse",
       "", PlaceKind::Place, true, "", std::nullopt},
      {"place without a value", {{"osm_key", "place"}, {"name", "Somewhere"}}, "Somewhere", "", PlaceKind::Place,
       true, "", std::nullopt},
      {"area words lower-cased in full",
       {{"name", "X"}, {"city", "İZMİR"}, {"country", "TÜRKİYE"}}, "X", "İZMİR", PlaceKind::Place, false,
       "i\xCC\x87zmi\xCC\x87r türki\xCC\x87ye", "TÜRKİYE"},
  };
  for (const auto& c : cases) {
    // Every row is parsed in a list of its own, so the dropping of repeats cannot affect it.
    const auto places = parse_results({feature(c.properties)});
    ASSERT_EQ(places.size(), 1u) << c.name;
    const auto& p = places[0];
    EXPECT_EQ(p.label, c.label) << c.name;
    EXPECT_EQ(p.detail, c.detail) << c.name;
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.notable, c.notable) << c.name;
    // Full Unicode lower-casing turns İ into i plus a combining dot above, the bytes CC 87, so two
    // bytes become three and the result can be longer than its source.
    EXPECT_EQ(p.area_words, c.area_words) << c.name;
    EXPECT_EQ(p.country, c.country) << c.name;
    // A distance needs a point to measure from, and parse_results is given none.
    EXPECT_FALSE(p.distance_metres) << c.name;
    // feature() was given longitude 15.44 and latitude 47.07; Coordinate takes the latitude first.
    EXPECT_EQ(p.coordinate, (Coordinate{47.07, 15.44})) << c.name;
  }
}

// Three reasons to drop a feature are checked in turn: a position off the globe, no text to label
// it with, and being a repeat of an earlier one.
TEST(ParseResults, DropsUnplacedUnnamedAndRepeatedFeatures) {
  const nlohmann::json named = {{"name", "Here"}};
  struct Case {
    // Longitude first here, to match feature(). The limits themselves are kept, so 180 and -90
    // pass while 181 and -90.5 do not. The point 0, 0 is an ordinary position, not a sign of a
    // missing one.
    double lon, lat;
    bool kept;
  } positions[] = {{181, 0, false}, {0, -90.5, false}, {180, -90, true}, {-180, 90, true}, {0, 0, true}};
  for (const auto& c : positions) {
    EXPECT_EQ(parse_results({feature(named, c.lon, c.lat)}).size(), c.kept ? 1u : 0u) << c.lon << " " << c.lat;
  }
  EXPECT_TRUE(parse_results({feature({{"type", "city"}})}).empty());
  // A name of spaces counts as no name, and a house number without a street cannot stand in for
  // it.
  EXPECT_TRUE(parse_results({feature({{"name", "   "}, {"housenumber", "3"}})}).empty());
  EXPECT_TRUE(parse_results({feature(nlohmann::json::object())}).empty());

  // Same label and detail in another letter case at the same point: a
  // repeat. At a point one bit away: kept.
  const auto a = feature({{"name", "Main Square"}, {"city", "Graz"}}, 15.44, 47.07);
  const auto b = feature({{"name", "MAIN SQUARE"}, {"city", "GRAZ"}}, 15.44, 47.07);
  // nextafter gives the closest larger double, which shows that positions are compared exactly,
  // without a tolerance.
  const auto c = feature({{"name", "Main Square"}, {"city", "Graz"}}, 15.44, std::nextafter(47.07, 90.0));
  const auto d = feature({{"name", "Main Square"}, {"city", "Gratkorn"}}, 15.44, 47.07);
  // The second a is not next to the first, so repeats must be looked for in the whole list, not
  // just among neighbours. What remains is a, c and d, in input order.
  const auto out = parse_results({a, b, c, a, d});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "Main Square");
  EXPECT_EQ(out[1].coordinate.latitude, std::nextafter(47.07, 90.0));
  EXPECT_EQ(out[2].detail, "Gratkorn");
}

// The rules differ from those for geocoder features: a state equal to the city is kept, giving
// "Springfield, Springfield". A house number without a street is left out, and a postcode can
// follow the street directly when city and state are missing.
TEST(FromPoi, ComposesTheStreetLineAndPostcode) {
  using morvane_app::overpass::Poi;
  const Coordinate at{39.78, -89.65};
  struct Case {
    Poi poi;
    const char* detail;
  } cases[] = {
      {{"Café", "12", "Main Street", "Springfield", "IL", "62701", at}, "12 Main Street, Springfield, IL 62701"},
      {{"Café", "12", std::nullopt, "Springfield", std::nullopt, std::nullopt, at}, "Springfield"},
      {{"Café", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "62701", at}, ""},
      {{"Café", std::nullopt, "Main Street", std::nullopt, std::nullopt, "62701", at}, "Main Street 62701"},
      {{"Café", std::nullopt, std::nullopt, "Springfield", "Springfield", std::nullopt, at}, "Springfield, Springfield"},
  };
  for (const auto& c : cases) {
    const PlaceDto p = from_poi(c.poi);
    EXPECT_EQ(p.label, "Café");
    EXPECT_EQ(p.detail, c.detail);
    // Whatever the address holds, a point of interest becomes a plain Place, and the fields that
    // parse_results derives from classes and areas stay at their defaults.
    EXPECT_EQ(p.kind, PlaceKind::Place);
    EXPECT_EQ(p.coordinate, at);
    EXPECT_FALSE(p.notable);
    EXPECT_FALSE(p.country);
    EXPECT_TRUE(p.area_words.empty());
  }
}

// The whole text is compared because member order counts. The JSON library's default object sorts
// its keys, which would put coordinate first, so to_json has to keep insertion order.
TEST(PlaceDto, JsonHasFiveMembersInOrder) {
  PlaceDto p;
  p.label = "Graz";
  p.detail = "Styria";
  p.coordinate = {47.07, 15.44};
  p.kind = PlaceKind::Locality;
  // This and notable are set so that the text below proves they are left out of the JSON.
  p.area_words = "graz styria";
  p.notable = true;
  EXPECT_EQ(p.to_json().dump(),
            R"({"label":"Graz","detail":"Styria","coordinate":{"latitude":47.07,"longitude":15.44},"kind":"locality","distance_metres":null})");
  p.distance_metres = 12.5;
  EXPECT_EQ(p.to_json()["distance_metres"], 12.5);
  // JSON has no infinity. The library would store it as a number and write null only when dumping,
  // so is_null() holds only if to_json itself replaces values that are not finite.
  p.distance_metres = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(p.to_json()["distance_metres"].is_null());
}

}  // namespace
