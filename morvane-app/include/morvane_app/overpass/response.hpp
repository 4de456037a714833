// The points-of-interest interpreter's answer (Overpass's "[out:json]"
// output) as plain records, and what the search takes from each element.
//
// Reading is strict and all-or-nothing: a member of the wrong type (a tag
// given as a number, "elements" that is not an array), a "center" without
// "lat" or "lon", a repeated member, or text after the value makes the whole
// answer undecodable rather than dropping one element. Members not listed
// here are skipped. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_app/overpass/categories.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::overpass {

// A tag that is absent or null is none; every other value must be a text.
struct Tags {
  std::optional<std::string> name;
  std::optional<std::string> brand;
  std::optional<std::string> operator_;  // "operator"
  std::optional<std::string> housenumber;  // "addr:housenumber"
  std::optional<std::string> street;       // "addr:street"
  std::optional<std::string> city;         // "addr:city"
  std::optional<std::string> state;        // "addr:state"
  std::optional<std::string> postcode;     // "addr:postcode"
};

// The centre point of a way or relation; both members required.
struct Centre {
  double lat = 0.0;
  double lon = 0.0;
};

// One map element: a node's own position, or the centre of a way or
// relation (either may be null), and its tags.
struct Element {
  std::optional<double> lat;
  std::optional<double> lon;
  std::optional<Centre> center;
  Tags tags;
};

// "elements" absent is an empty list.
struct Response {
  std::vector<Element> elements;
};

// Decodes a whole answer body. The error names the record it expected
// ("struct Response", "struct Element", "struct Centre", "struct Tags") and
// where; it never quotes the answer.
[[nodiscard]] std::expected<Response, platform::json::Error> decode_response(std::string_view body);

// One point of interest: what to call it, its address parts (trimmed, never
// empty) and its position.
struct Poi {
  std::string name;
  std::optional<std::string> housenumber;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> postcode;
  morvane_core::geo::Coordinate coordinate;
};

// The element as a point of interest of `category`, or none when it has no
// position in range (its own "lat" and "lon" first, else its "center") or
// nothing to call it (its name, brand or operator, else the category's
// fallback label).
[[nodiscard]] std::optional<Poi> to_poi(const Element& element, const Category& category);

}  // namespace morvane_app::overpass
