// The geocoder's answer (a GeoJSON feature collection as Photon returns it)
// as plain records, and the place results made of it and of points of
// interest.
//
// Reading is strict and all-or-nothing: a property that is not a text (a
// house number sent as the number 12), "coordinates" that are not exactly
// two numbers (an altitude as a third), a missing or null "geometry", a
// null "properties", a repeated member or text after the value make the
// whole answer undecodable rather than dropping one feature. Members not
// listed here (GeoJSON's "type" members among them) are skipped. Pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_app/overpass/response.hpp"
#include "morvane_app/places/place.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::places {

// A property absent or null is none.
struct Properties {
  std::optional<std::string> name;
  std::optional<std::string> street;
  std::optional<std::string> housenumber;
  std::optional<std::string> postcode;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::optional<std::string> state;
  std::optional<std::string> country;
  std::optional<std::string> osm_key;
  std::optional<std::string> osm_value;
  std::optional<std::string> type;
};

struct Geometry {
  // Longitude first, then latitude, in degrees.
  std::array<double, 2> coordinates{};
};

struct Feature {
  Geometry geometry;
  Properties properties;  // all none when "properties" is left out
};

// "features" absent is an empty list.
struct FeatureCollection {
  std::vector<Feature> features;
};

// Decodes a whole answer body. The error names the record it expected
// ("struct FeatureCollection", "struct Feature", "struct Geometry",
// "struct Properties") and where; it never quotes the answer.
[[nodiscard]] std::expected<FeatureCollection, platform::json::Error> decode_feature_collection(
    std::string_view body);

// The features as places, in the service's order: each placed (a position in
// range) and named (its name, address line, city or country, by its class),
// with a detail line composed of the remaining address parts, its kind, the
// notable flag and the ranking's hidden fields; features without a position
// in range or anything to call them are dropped, and so is an exact repeat
// (same label and detail regardless of letter case, same position to the
// bit). Never fails; no limit on the count.
[[nodiscard]] std::vector<PlaceDto> parse_results(std::vector<Feature> features);

// A point of interest as a place: its name as the label; its street line
// ("12 Main Street"), city and state, the postcode after the last of them,
// as the detail; kind place.
[[nodiscard]] PlaceDto from_poi(overpass::Poi poi);

}  // namespace morvane_app::places
