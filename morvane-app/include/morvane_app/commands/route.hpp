#pragma once
// The routing commands: "plan_route" (a path over the installed road packs,
// downloading a covering pack when none is installed, with straight legs
// where no road route exists), "road_packs" (the installed packs) and
// "snap_waypoint" (a point moved onto the nearest usable road).
//
// They keep nothing between calls; packs, routers, the catalogue and
// downloads belong to `graphs::Graphs`. Each runs on the calling task;
// routing and snapping run synchronously there, loading a pack and a
// download are awaited.

#include <expected>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/dto/coordinate.hpp"
#include "morvane_app/dto/routing.hpp"
#include "morvane_app/graphs/graphs.hpp"
#include "morvane_app/invoke/invoke.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/route/travel_mode.hpp"

namespace morvane_app::commands::route {

using morvane_core::error::ErrorReport;
using morvane_core::geo::Coordinate;
using morvane_core::route::TravelMode;

// The snap radius when the page gives none, and the range it is held to.
inline constexpr double kDefaultSnapRadiusM = 25;
inline constexpr double kMinSnapRadiusM = 1;
inline constexpr double kMaxSnapRadiusM = 500;

// Plans checked waypoints: one leg per consecutive pair, tried over up to
// three covering routers, a straight leg with its reason where none routes.
// With fewer than two waypoints the waypoints themselves, without any pack.
// The pack that routed the most legs (ties: the name sorting first) is
// credited.
[[nodiscard]] asio::awaitable<dto::RoutedPathDto> plan(graphs::Graphs& graphs, std::vector<Coordinate> waypoints,
                                                       TravelMode mode);

// "plan_route": checks the waypoints (nothing else happens when one is
// invalid), then `plan`.
[[nodiscard]] asio::awaitable<std::expected<dto::RoutedPathDto, ErrorReport>> plan_route(
    graphs::Graphs& graphs, std::vector<dto::CoordinateDto> waypoints, TravelMode mode);

// "road_packs": every installed pack, in the listing's order. Never fails.
[[nodiscard]] std::vector<dto::RoadPackDto> road_packs(graphs::Graphs& graphs);

// The radius actually used for a requested one: 25 m when absent or not
// finite, then held to 1..500 m.
[[nodiscard]] double snap_radius(std::optional<double> within);

// "snap_waypoint": the nearest road point the mode may use within the
// radius, over the installed packs covering the point (never downloads);
// none when no pack has one. Fails only for an invalid coordinate.
[[nodiscard]] asio::awaitable<std::expected<std::optional<dto::SnapDto>, ErrorReport>> snap_waypoint(
    graphs::Graphs& graphs, dto::CoordinateDto point, TravelMode mode, std::optional<double> within);

// The commands as the dispatcher runs them: arguments decoded from the call
// (a missing or malformed one is the shell's rejection naming it), the
// managed `Graphs` taken from the application, the answer as JSON.
// "plan_route": {"waypoints": [CoordinateDto...], "mode": TravelMode}.
asio::awaitable<invoke::Answer> plan_route(invoke::Call call);
// "road_packs": no arguments.
asio::awaitable<invoke::Answer> road_packs(invoke::Call call);
// "snap_waypoint": {"coordinate": CoordinateDto, "mode": TravelMode,
// "within": number or null or absent}.
asio::awaitable<invoke::Answer> snap_waypoint(invoke::Call call);

}  // namespace morvane_app::commands::route
