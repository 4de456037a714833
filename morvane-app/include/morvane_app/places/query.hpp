// What the search box's text says before anything is sent anywhere: a typed
// coordinate, trailing "near me" phrases, and whether the map area sent with
// it can be searched. Pure functions, safe from any thread; nothing here
// fails or logs.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvane_app/overpass/client.hpp"
#include "morvane_app/places/place.hpp"

namespace morvane_app::places {

using overpass::Viewport;

// The phrases that only say "around here", removed from the end of a query;
// the first that matches is the one removed.
inline constexpr std::array<std::string_view, 10> NEAR_PHRASES = {
    "near me", "nearby", "near here", "near by", "around me", "around here", "close to me", "close by", "by me",
    "in this area"};

using morvane_core::geo::CoordinateError;

// What a text that reads as two numbers says: the point, or why those
// numbers are not one (not finite, latitude or longitude out of range). None
// when the text is not two numbers: a latitude and a longitude typed as
// decimals, separated by white space and/or a comma ("48.8584, 2.2945",
// "-33.8688,151.2093", "1e1 2"), each number possibly the word inf,
// infinity or nan in any case. Decimal commas, hemisphere letters, degree
// signs and a third number give none.
[[nodiscard]] std::optional<std::expected<Coordinate, CoordinateError>> read_coordinate(std::string_view text);

// The point of `read_coordinate`; none unless both numbers are finite and
// within range.
[[nodiscard]] std::optional<Coordinate> parse_coordinate(std::string_view text);

// The one result of a typed coordinate: labelled with both numbers to five
// decimals ("48.85840, 2.29450"), detail "Coordinates", with its distance
// from `bias` when there is one.
[[nodiscard]] PlaceDto coordinate_result(const Coordinate& point, std::optional<Coordinate> bias);

// `text` trimmed of white space and of its trailing near-me phrases (matched
// regardless of letter case, each preceded by a space or comma or standing
// alone), one after another; the kept part keeps its letter case. A phrase
// elsewhere, or glued to the word before it, stays. May be empty.
[[nodiscard]] std::string normalize(std::string_view text);

// The viewport when it can be searched: all four numbers finite, west <
// east and south < north, within -180..180 and -90..90. One that crosses
// the antimeridian or has no width or height counts as absent.
[[nodiscard]] std::optional<Viewport> usable_viewport(std::optional<Viewport> viewport);

}  // namespace morvane_app::places
