// The catalogue document, the checks on its entries and the choice of the
// entry that covers a route, as tables.
#include <gtest/gtest.h>

#include <limits>

#include "graphs_support.hpp"
#include "morvane_app/graphs/app.hpp"
#include "morvane_app/graphs/catalogue.hpp"

namespace {

using morvane_app::graphs::acceptable;
using morvane_app::graphs::choose_published;
using morvane_app::graphs::parse_catalogue;
using morvane_app::graphs::Published;
using morvane_core::geo::Coordinate;

// The address whose origin the entries are held against. It names no port, so the https default
// applies and an entry that spells out port 443 still matches.
constexpr const char* kCatalogue = "https://tiles.example/packs/index.json";

// The table walks each limit from both sides. A slug may have 1 to 64 characters, so 64 passes and
// 65 fails; capitals, slashes, spaces, a doubled dot and a leading dot or dash are refused. The
// address must share scheme, host and port with the catalogue, with the host compared regardless
// of case.
TEST(Acceptable, SlugAndOriginRules) {
  struct Case {
    std::string slug;
    std::string url;
    bool ok;
  } cases[] = {
      {"a", "https://tiles.example/packs/a.mgraph", true},
      {"0vienna_2024-v1.2", "https://tiles.example/x", true},
      {std::string(64, 'z'), "https://tiles.example/x", true},
      {std::string(65, 'z'), "https://tiles.example/x", false},
      {"", "https://tiles.example/x", false},
      {"a..b", "https://tiles.example/x", false},
      {"-a", "https://tiles.example/x", false},
      {".a", "https://tiles.example/x", false},
      {"Vienna", "https://tiles.example/x", false},
      {"a/b", "https://tiles.example/x", false},
      {"a b", "https://tiles.example/x", false},
      {"a", "https://TILES.example:443/x", true},
      {"a", "http://tiles.example/x", false},
      {"a", "https://tiles.example:8443/x", false},
      {"a", "https://other.example/x", false},
      {"a", "https://tiles.example.evil/x", false},
      {"a", "not a url", false},
      {"a", "/packs/a.mgraph", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptable(Published{c.slug, "n", c.url, 0, {}, {}}, kCatalogue), c.ok) << c.slug << " " << c.url;
  }
  // An opaque origin matches nothing, not even the same text.
  EXPECT_FALSE(acceptable(Published{"a", "n", "file:///packs/a", 0, {}, {}}, "file:///packs/a"));
}

// Takes the edges as west, south, east, north. `Coordinate` is latitude first, so the point {1, 0}
// in the table below lies at latitude 1, longitude 0, on the northwest corner of a box from 0 to
// 1.
Published bounded(const char* slug, double w, double s, double e, double n) {
  return Published{slug, slug, "", 0, std::array<double, 4>{w, s, e, n}, {}};
}

// Each rule decides only when the one before it ties. The box "big" wins with two covered points
// against one, despite an area of 100 against 1. With one point each, area 4 beats 100. Two boxes
// of area 4 that both hold {1.5, 1.5} leave the choice to list order.
TEST(ChoosePublished, MostPointsThenSmallerAreaThenEarlier) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Published> entries;
    std::vector<Coordinate> points;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {"no bounds is never chosen", {Published{"x", "x", "", 0, {}, {}}}, {{1, 1}}, nullptr},
      {"covers nothing", {bounded("a", 0, 0, 1, 1)}, {{5, 5}}, nullptr},
      {"more points wins over smaller area", {bounded("small", 0, 0, 1, 1), bounded("big", 0, 0, 10, 10)},
       {{0.5, 0.5}, {5, 5}}, "big"},
      {"same count: smaller area", {bounded("big", 0, 0, 10, 10), bounded("small", 0, 0, 2, 2)}, {{1, 1}}, "small"},
      {"same count and area: earlier", {bounded("first", 0, 0, 2, 2), bounded("second", 1, 1, 3, 3)}, {{1.5, 1.5}},
       "first"},
      {"a point on the edge counts", {bounded("a", 0, 0, 1, 1)}, {{1, 0}}, "a"},
      {"NaN is never covered", {bounded("a", -180, -90, 180, 90)}, {{nan, 0}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = choose_published(c.entries, c.points);
    // A null `chosen` means no entry may be picked, so the result must be empty instead of a
    // fallback entry.
    if (!c.chosen) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // Stops the test before an empty result would be dereferenced on the next line.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->slug, c.chosen) << c.name;
    }
  }
}

TEST(ParseCatalogue, StrictDocument) {
  // An entry may be an object or an array that gives its fields in order. Unknown keys such as "v"
  // and "extra" are passed over, and a null bounds or attribution reads the same as an absent one.
  auto ok = parse_catalogue(
      R"({"v": 2, "packs": [{"slug": "a", "name": "A", "url": "https://h/a", "bytes": 5, "bounds": [1, 2, 3, 4],)"
      R"( "attribution": "c", "extra": true}, ["b", "B", "https://h/b"], {"slug": "c", "name": "C",)"
      R"( "url": "https://h/c", "bounds": null, "attribution": null}]})");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0], (Published{"a", "A", "https://h/a", 5, std::array<double, 4>{1, 2, 3, 4}, "c"}));
  // The array form with three items fills slug, name and url; the byte count falls back to 0 and
  // the rest stays empty.
  EXPECT_EQ((*ok)[1], (Published{"b", "B", "https://h/b", 0, {}, {}}));
  EXPECT_EQ((*ok)[2], (Published{"c", "C", "https://h/c", 0, {}, {}}));
  // One fault per text: a missing url, a repeated key, a wrong type, a negative size, three bounds
  // instead of four, trailing text, a missing "packs", a wrong root and text that is not JSON. A
  // single bad entry refuses the whole document.
  const char* refused[] = {
      R"({"packs": [{"slug": "a", "name": "A"}]})",
      R"({"packs": [{"slug": "a", "slug": "b", "name": "A", "url": "u"}]})",
      R"({"packs": [{"slug": 1, "name": "A", "url": "u"}]})",
      R"({"packs": [{"slug": "a", "name": "A", "url": "u", "bytes": -1}]})",
      R"({"packs": [{"slug": "a", "name": "A", "url": "u", "bounds": [1, 2, 3]}]})",
      R"({"packs": []} x)",
      R"({"pack": []})",
      R"([])",
      R"(nope)",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_catalogue(text)) << text;
}

// Unset (or not UTF-8) falls back to the tiles host's own catalogue; only a
// blank value turns the catalogue off. Nothing here is fetched.
TEST(CatalogueUrl, VariableThenTilesHost) {
  using morvane_app::graphs::catalogue_url;
  using morvane_app::graphs::kCatalogueVariable;
  constexpr const char* kHosted = "https://tiles.tovrelanda.app/packs/index.json";
  struct Case {
    // An empty `value` means the variable is unset; an empty `url` means the catalogue is off.
    std::optional<std::string> value;
    std::optional<std::string> url;
  } cases[] = {
      {std::nullopt, kHosted},
      {std::string("\xff\xfe"), kHosted},
      {std::string(" \t\n"), std::nullopt},
      {std::string(""), std::nullopt},
      {std::string("  https://c.example/index.json \n"), "https://c.example/index.json"},
  };
  for (const auto& c : cases) {
    // Set anew in each round, so every case reads its own value. Blanks around a real address are
    // trimmed before it is returned.
    graphs_test::ScopedEnv env(kCatalogueVariable, c.value);
    EXPECT_EQ(catalogue_url(), c.url) << c.value.value_or("(unset)");
  }
}

}  // namespace
