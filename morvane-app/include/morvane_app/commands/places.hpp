#pragma once
// The place commands of the search box and the map's pin callout:
// "places_search" (what the user typed, as at most six places near what the
// map shows) and "places_reverse" (one line naming the place at a point).
//
// Both are thin: they check their arguments, hand them to the place search
// with the application's one `Geocoder` (held by `AppState`), and write the
// answer as JSON. They keep no state and take no lock; any number may run at
// once, each on its own task.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/dto/coordinate.hpp"
#include "morvane_app/invoke/invoke.hpp"
#include "morvane_app/places/geocoder.hpp"
#include "morvane_app/places/place.hpp"
#include "morvane_core/error/error_report.hpp"

namespace morvane_app::commands::places {

using morvane_core::error::ErrorReport;

// "places_search": checks the bias point ("invalid_coordinate" before any
// request), then runs the place search with the query exactly as typed and
// the bounds and zoom unchecked (the search ignores an unusable viewport and
// holds the zoom to its range).
[[nodiscard]] asio::awaitable<std::expected<std::vector<morvane_app::places::PlaceDto>, ErrorReport>> places_search(
    morvane_app::places::Geocoder& geocoder, std::string query, std::optional<dto::CoordinateDto> bias,
    std::optional<std::array<double, 4>> bounds, std::optional<double> zoom);

// "places_reverse": checks the point, then asks the geocoder what lies
// there: a line of text, or none.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, ErrorReport>> places_reverse(
    const morvane_app::places::Geocoder& geocoder, dto::CoordinateDto at);

// The commands as the dispatcher runs them: arguments decoded from the call
// (a missing or malformed one is the shell's rejection naming it), the
// managed `AppState` taken from the application, the answer as JSON.
// "places_search": {"query": text, "bias": CoordinateDto or null,
// "bounds": [west, south, east, north] or null, "zoom": number or null};
// answers an array of {"label", "detail", "coordinate", "kind",
// "distance_metres"}.
asio::awaitable<invoke::Answer> places_search(invoke::Call call);
// "places_reverse": {"at": CoordinateDto}; answers a text or null.
asio::awaitable<invoke::Answer> places_reverse(invoke::Call call);

}  // namespace morvane_app::commands::places
