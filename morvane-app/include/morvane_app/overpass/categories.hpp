// The everyday kinds of places a search can name ("coffee", "gas station",
// "pharmacy"), each with the map tags that find them and, for kinds whose
// places often carry no name (fuel stations, car parks), what to call such a
// place. Fixed data; the order of the rows is the order of matching.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace morvane_app::overpass {

struct Category {
  // Lower-case texts; a query names the category when it equals one.
  std::span<const std::string_view> aliases;
  // Overpass QL tag filters (`["amenity"="cafe"]`), used verbatim in the
  // query; at least one.
  std::span<const std::string_view> filters;
  // The name of a matching place that has no name, brand or operator; a
  // category without one drops such places.
  std::optional<std::string_view> label;
};

// The 37 categories, in matching order.
extern const std::array<Category, 37> CATEGORIES;

// The category that the whole query names: the query trimmed of white space
// and lower-cased by the full Unicode rules, compared byte for byte with
// every alias (rows in order, aliases in order); the first row with an equal
// alias. No prefix, word or plural matching beyond the listed aliases.
[[nodiscard]] const Category* match_query(std::string_view query);

}  // namespace morvane_app::overpass
