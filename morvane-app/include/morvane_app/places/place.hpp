// One place result, as the search box lists it: made by the coordinate
// shortcut, the points-of-interest client and the geocoder's answers,
// ordered by the ranking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane_core/geo/coordinate.hpp"

namespace morvane_app::places {

using morvane_core::geo::Coordinate;

enum class PlaceKind : std::uint8_t { Address, Place, Locality, Coordinate };

// "address", "place", "locality", "coordinate".
[[nodiscard]] std::string_view kind_text(PlaceKind kind);

struct PlaceDto {
  // The main line; never empty for results the search makes.
  std::string label;
  // The second line: address parts joined by ", "; may be empty.
  std::string detail;
  Coordinate coordinate;
  PlaceKind kind = PlaceKind::Place;
  // From the search's bias point, in metres; set by the ranking.
  std::optional<double> distance_metres;

  // Kept for the ranking, never sent: the lower-case city, district, state
  // and country joined by spaces; the country as given; whether the place
  // is of a well-known kind (a park, a museum, a town).
  std::string area_words;
  std::optional<std::string> country;
  bool notable = false;

  // {"label", "detail", "coordinate": {"latitude", "longitude"}, "kind",
  // "distance_metres"} in this order; the distance is null when absent or
  // not finite.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const PlaceDto&, const PlaceDto&) = default;
};

}  // namespace morvane_app::places
