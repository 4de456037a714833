// The points-of-interest client's pure steps: which category a query names,
// the box and text of the query, and what the answer's elements become.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "morvane_app/overpass/categories.hpp"
#include "morvane_app/overpass/client.hpp"
#include "morvane_app/overpass/response.hpp"

namespace {

using namespace morvane_app::overpass;

// Tags with a name, brand and operator (none when not given).
Tags named(std::optional<std::string> name, std::optional<std::string> brand = std::nullopt,
           std::optional<std::string> op = std::nullopt) {
  Tags t;
  t.name = std::move(name);
  t.brand = std::move(brand);
  t.operator_ = std::move(op);
  return t;
}

// Turns the pointer that match_query returns into a 1-based row number, so 0 is free to mean no
// match. The subtraction is valid only while match_query hands out pointers into CATEGORIES
// itself; a pointer to a copy would give a meaningless distance.
std::size_t row_of(const Category* c) {
  return c == nullptr ? 0 : static_cast<std::size_t>(c - CATEGORIES.data()) + 1;
}

TEST(Categories, TheTableIsWhole) {
  std::size_t aliases = 0;
  std::set<std::string_view> seen;
  for (const auto& row : CATEGORIES) {
    ASSERT_FALSE(row.aliases.empty());
    ASSERT_FALSE(row.filters.empty());
    for (const auto a : row.aliases) {
      // insert reports false in second when the alias is already there, so an alias listed twice,
      // in one row or in two, fails here. With a duplicate across rows, the category found would
      // depend on the search order.
      EXPECT_TRUE(seen.insert(a).second) << a;
      ++aliases;
    }
    // Filters are pasted into the query text as they stand, directly after nwr, so each has to be
    // a complete bracketed selector with its own quotes.
    for (const auto f : row.filters) EXPECT_TRUE(f.starts_with("[\"") && f.ends_with("\"]")) << f;
  }
  // A pinned total: adding or dropping an alias has to be matched by a change here, which catches
  // a line lost by accident.
  EXPECT_EQ(aliases, 125u);
  // The bytes C3 A9 are UTF-8 for the single precomposed letter é, spelled out so the check
  // doesn't depend on how this source file is encoded.
  EXPECT_EQ(CATEGORIES[0].aliases.back(), "caf\xC3\xA9");
}

// Rows are 1-based positions in CATEGORIES, so reordering the table breaks these numbers even when
// matching still works. The zero cases fix the limits of matching: a longer phrase, a prefix, a
// plural and a doubled inner space all miss, because only the ends are trimmed.
TEST(Categories, MatchTheWholeTrimmedLowerCasedQuery) {
  struct Case {
    const char* query;
    std::size_t row;  // 0: none
  } cases[] = {
      {"coffee", 1},        {"  Coffee Shop ", 1}, {"CAFÉ", 1},          {"café", 1},
      {"Gas", 2},           {"gas station", 2},    {"food", 4},          {"park", 16},
      {"car park", 15},     {"ATM", 12},           {"somewhere to eat", 4},
      {"place of worship", 37},
      {"coffee shop paris", 0}, {"coffe", 0},      {"coffees", 0},       {"gasstation", 0},
      {"gas  station", 0},  {"", 0},               {"\xFF", 0},
      // "cafe" with a combining accent is not the precomposed alias.
      {"cafe\xCC\x81", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(row_of(match_query(c.query)), c.row) << c.query;
  const auto* food = match_query("food");
  ASSERT_NE(food, nullptr);
  ASSERT_EQ(food->filters.size(), 2u);
  EXPECT_EQ(food->filters[0], R"(["amenity"="restaurant"])");
  EXPECT_EQ(food->filters[1], R"(["amenity"="fast_food"])");
  // The label is the optional fallback name that to_poi uses for an unnamed element. Fuel has one
  // and coffee has none, and the ToPoi cases depend on that difference.
  EXPECT_EQ(match_query("petrol")->label, "Fuel station");
  EXPECT_FALSE(match_query("coffee")->label);
}

// A viewport lists west, south, east, north, while a box lists south, west, north, east and a
// coordinate latitude first. An axis wider than 1.5 degrees becomes 1.5 degrees around the bias,
// or around the middle without one: 40 to 43 has its middle at 41.5 and gives 40.75 to 42.25. An
// axis of 1.5 or less stays as it is, even when the bias lies elsewhere. Near the pole, 89.5 +
// 0.75 would be 90.25 and is cut to 90, while the south edge stays at 88.75.
TEST(QueryBox, WideAxesShrinkAroundTheCentre) {
  struct Case {
    const char* name;
    Viewport viewport;
    std::optional<Coordinate> bias;
    Box box;
  } cases[] = {
      {"small", {-0.5, 51.25, 0.25, 51.75}, std::nullopt, {51.25, -0.5, 51.75, 0.25}},
      {"tall, no bias", {10, 40, 10.5, 43}, std::nullopt, {40.75, 10, 42.25, 10.5}},
      {"tall, bias outside", {10, 40, 10.5, 43}, Coordinate{41, 12}, {40.25, 10, 41.75, 10.5}},
      {"exactly 1.5 tall", {0, 10, 1, 11.5}, Coordinate{50, 50}, {10, 0, 11.5, 1}},
      {"just over 1.5 tall", {0, 10, 1, 11.5000001}, std::nullopt, {10.00000005, 0, 11.50000005, 1}},
      {"near the pole", {-20, 60, 20, 90}, Coordinate{89.5, 5}, {88.75, 4.25, 90, 5.75}},
      {"near the antimeridian", {170, -10, 180, 10}, Coordinate{0, 179.9}, {-0.75, 179.15, 0.75, 180}},
  };
  for (const auto& c : cases) {
    const Box b = query_box(c.viewport, c.bias);
    // Compared with a tolerance of a few units in the last place, since halving and adding 0.75
    // can round.
    EXPECT_DOUBLE_EQ(b.south, c.box.south) << c.name;
    EXPECT_DOUBLE_EQ(b.west, c.box.west) << c.name;
    EXPECT_DOUBLE_EQ(b.north, c.box.north) << c.name;
    EXPECT_DOUBLE_EQ(b.east, c.box.east) << c.name;
  }
}

TEST(QueryText, OneStatementPerFilterWithPlainNumbers) {
  // Each filter becomes its own nwr statement, and the surrounding parentheses join them into one
  // result set. The box is repeated in each statement, in the order south, west, north, east.
  EXPECT_EQ(query_text(*match_query("food"), {51.25, -0.5, 51.75, 0.25}),
            "[out:json][timeout:20];("
            R"(nwr["amenity"="restaurant"](51.25,-0.5,51.75,0.25);)"
            R"(nwr["amenity"="fast_food"](51.25,-0.5,51.75,0.25);)"
            ");out center 60;");
  // Numbers must come out without an exponent: 1e-7 is written as 0.0000001 and 123456789.0
  // without a fraction. Negative zero keeps its sign. The box here is deliberately no real place;
  // query_text writes what it is given and checks no range.
  EXPECT_EQ(query_text(*match_query("atm"), {-0.0, 1e-7, 90, 123456789.0}),
            R"([out:json][timeout:20];(nwr["amenity"="atm"](-0,0.0000001,90,123456789););out center 60;)");
}

// Unknown keys are passed over at each level, including the remark. The three elements cover a
// position of its own, a centre instead of a position, and neither; a null brand reads the same as
// a missing one.
TEST(DecodeResponse, ReadsElementsAndSkipsTheRest) {
  const auto r = decode_response(R"(
    {"version": 0.6, "generator": "Overpass API", "osm3s": {"timestamp_osm_base": "x"},
     "elements": [
       {"type": "node", "id": 1, "lat": 51.5, "lon": -0.1, "tags": {"name": "A", "amenity": "cafe", "addr:street": "High St"}},
       {"type": "way", "id": 2, "center": {"lat": 51, "lon": 0}, "tags": {"brand": null}},
       {"type": "relation", "id": 3}
     ], "remark": "runtime error: ignored here"}  )");
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->elements.size(), 3u);
  EXPECT_EQ(r->elements[0].lat, 51.5);
  EXPECT_EQ(r->elements[0].tags.name, "A");
  EXPECT_EQ(r->elements[0].tags.street, "High St");
  EXPECT_FALSE(r->elements[1].lat);
  ASSERT_TRUE(r->elements[1].center);
  EXPECT_EQ(r->elements[1].center->lat, 51.0);
  EXPECT_FALSE(r->elements[1].tags.brand);
  EXPECT_FALSE(r->elements[2].tags.name);
  // An answer without an elements key is a valid empty result, unlike elements set to null, which
  // the next test expects to be refused.
  const auto none = decode_response(R"({"version": 0.6})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->elements.empty());
}

// There is no partial result: in the first case a sound element comes before the bad one and is
// lost with it. Null is accepted for a single tag but not for the whole tags object.
TEST(DecodeResponse, RefusesTheWholeAnswerForOneBadMember) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  } cases[] = {
      {"a tag as a number", R"({"elements": [{"lat": 1, "lon": 2}, {"tags": {"addr:housenumber": 12}}]})", "a string"},
      {"lat as text", R"({"elements": [{"lat": "1", "lon": 2}]})", "f64"},
      {"center without lon", R"({"elements": [{"center": {"lat": 1}}]})", "lon"},
      {"center as a number", R"({"elements": [{"center": 5}]})", "struct Centre"},
      {"tags as null", R"({"elements": [{"tags": null}]})", "struct Tags"},
      {"elements as an object", R"({"elements": {}})", ""},
      {"elements as null", R"({"elements": null})", ""},
      {"an element as text", R"({"elements": ["node"]})", "struct Element"},
      {"answer as an array of text", R"(["x"])", ""},
      {"repeated lat", R"({"elements": [{"lat": 1, "lat": 2, "lon": 3}]})", "duplicate"},
      {"text after the value", R"({"elements": []} ])", ""},
      {"an error page", "<?xml version=\"1.0\"?><osm/>", ""},
  };
  for (const auto& c : cases) {
    const auto r = decode_response(c.body);
    ASSERT_FALSE(r) << c.name;
    // expected only has to occur somewhere in the description, so the rest of the error's wording
    // may change freely.
    EXPECT_NE(r.error().describe().find(c.expected), std::string::npos) << c.name << ": " << r.error().describe();
  }
}

// An element's own position counts only when both latitude and longitude are present; otherwise
// the centre is used, so {1, null} with centre {3, 4} lands at {3, 4}. Range limits are inclusive.
// The name is the first non-blank one of name, brand and operator, then the category's label, and
// an element left without a name is dropped.
TEST(ToPoi, PositionAndNameDecideWhetherAnElementCounts) {
  const Category& fuel = *match_query("fuel");
  const Category& cafe = *match_query("cafe");
  struct Case {
    const char* name;
    Element element;
    const Category* category;
    std::optional<std::string> poi_name;
    Coordinate at;
  } cases[] = {
      {"own position before the centre", {1, 2, Centre{3, 4}, named("A")}, &cafe, "A", {1, 2}},
      {"null lon: the centre", {1, std::nullopt, Centre{3, 4}, named("A")}, &cafe, "A", {3, 4}},
      {"no position", {std::nullopt, std::nullopt, std::nullopt, named("A")}, &cafe, std::nullopt, {}},
      {"lat out of range", {90.5, 0, std::nullopt, named("A")}, &cafe, std::nullopt, {}},
      {"centre out of range", {std::nullopt, 0, Centre{0, 180.5}, named("A")}, &cafe, std::nullopt, {}},
      {"bounds included", {-90, 180, std::nullopt, named("A")}, &cafe, "A", {-90, 180}},
      {"blank name, a brand", {1, 2, std::nullopt, named(" ", "Shell")}, &fuel, "Shell", {1, 2}},
      {"operator, trimmed", {1, 2, std::nullopt, named(std::nullopt, std::nullopt, "\tOMV\n")}, &fuel, "OMV", {1, 2}},
      {"nothing to call it, fallback label", {1, 2, std::nullopt, {}}, &fuel, "Fuel station", {1, 2}},
      {"nothing to call it, no fallback", {1, 2, std::nullopt, named(std::nullopt, "")}, &cafe, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto poi = to_poi(c.element, *c.category);
    // Has to be a fatal check: when both sides agree, a poi that exists also has an expected name,
    // so the dereferences below are valid.
    ASSERT_EQ(poi.has_value(), c.poi_name.has_value()) << c.name;
    if (!poi) continue;
    EXPECT_EQ(poi->name, *c.poi_name) << c.name;
    EXPECT_EQ(poi->coordinate, c.at) << c.name;
  }
  // Address parts follow the same trimming as names: " 12 " becomes "12", and a part of nothing
  // but spaces becomes absent rather than an empty text.
  Element full{1, 2, std::nullopt, named("A")};
  full.tags.housenumber = " 12 ";
  full.tags.street = "Main Street";
  full.tags.city = "";
  full.tags.state = "  ";
  full.tags.postcode = "62701";
  const auto poi = to_poi(full, cafe);
  ASSERT_TRUE(poi);
  EXPECT_EQ(poi->housenumber, "12");
  EXPECT_EQ(poi->street, "Main Street");
  EXPECT_FALSE(poi->city);
  EXPECT_FALSE(poi->state);
  EXPECT_EQ(poi->postcode, "62701");
}

// Every trailing slash goes, not just one, so an address made only of slashes ends up empty.
TEST(Client, AddressLosesTrailingSlashes) {
  ClientSettings s;
  s.url = "http://127.0.0.1:9/api/interpreter///";
  EXPECT_EQ(Client(s).url(), "http://127.0.0.1:9/api/interpreter");
  s.url = "///";
  EXPECT_EQ(Client(s).url(), "");
}

}  // namespace
