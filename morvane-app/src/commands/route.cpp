/*
 * Plans routes over installed road packs, lists those packs and snaps points to roads. Typed
 * functions do the work and return DTOs or reports, while the overloads taking a call decode its
 * arguments, find the managed Graphs and encode the answer. A route is built leg by leg between
 * neighbouring waypoints, and a leg that cannot be routed becomes a straight line with its reason,
 * so planning itself does not fail for lack of roads.
 */
#include "morvane_app/commands/route.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

#include "platform/bytes/utf8.hpp"

namespace morvane_app::commands::route {

namespace {

using morvane_core::router::LegReason;
using morvane_core::router::RoutedPath;

}  // namespace

asio::awaitable<dto::RoutedPathDto> plan(graphs::Graphs& graphs, std::vector<Coordinate> waypoints,
                                         TravelMode mode) {
  RoutedPath path;
  // With fewer than two waypoints there is no leg to route: the points come back as they are, with
  // no pack credited and no pack listing made.
  if (waypoints.size() < 2) {
    path.points = std::move(waypoints);
    co_return dto::RoutedPathDto::from(std::move(path), nullptr);
  }
  // Legs routed per pack name, and the header of each such pack as first met.
  std::map<std::string, std::size_t> tally;
  std::map<std::string, morvane_core::roads::PackHeader> headers;
  graphs::Graphs::Listed listed;
  // Each waypoint but the last starts a leg, so three waypoints give two legs. Writing i + 1
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < waypoints.size(); ++i) {
    const Coordinate a = waypoints[i];
    const Coordinate b = waypoints[i + 1];
    const std::array<Coordinate, 2> direct{a, b};
    // The installed packs are listed once for the whole request; a pair they
    // do not cover lists them again (and may download), so a pack installed
    // for one pair serves the pairs after it.
    auto routers = co_await graphs.covering_all({a, b}, listed);
    if (routers.empty()) {
      path.append(direct, LegReason::NoPack);
      continue;
    }
    // Holds the reason of the router tried last. If two routers both fail, the straight line
    // carries the second one's reason.
    LegReason failure = LegReason::NoPath;
    bool routed = false;
    // Routers are tried in the order given and the first that finds a leg wins, so one leg adds to
    // the tally of one pack only.
    for (const auto& router : routers) {
      auto leg = router->leg(a, b, mode);
      if (!leg) {
        failure = leg.error();
        continue;
      }
      path.append(*leg, LegReason::Routed);
      const auto& header = router->graph().header();
      ++tally[header.name];
      headers.try_emplace(header.name, header);
      routed = true;
      break;
    }
    if (!routed) path.append(direct, failure);
  }
  // std::map walks names in byte order, so keeping only a strictly higher
  // tally credits the first name among equals.
  const morvane_core::roads::PackHeader* credited = nullptr;
  std::size_t best = 0;
  // Example: legs routed by packs B, A, B give A 1 and B 2, so B is credited. With one leg each, A
  // is met first and B's equal count does not replace it. If no leg was routed, nothing is
  // credited.
  for (const auto& [name, count] : tally) {
    if (count > best) {
      best = count;
      // The pointer refers into `headers`, which must stay alive and keep this entry until the DTO
      // has been made. The lookup finds its entry because tally and headers are filled together.
      credited = &headers.at(name);
    }
  }
  auto out = dto::RoutedPathDto::from(std::move(path), credited);
  // Read after the loop, because the calls for the legs fill `listed`. File names need not be
  // valid UTF-8, so they are converted lossily before they go into the answer.
  for (const auto& d : listed.damaged()) {
    out.damaged_packs.push_back(dto::DamagedPackDto{
        platform::lossy_utf8(platform::as_bytes(d.path.filename().native())), ErrorReport::from(d.error)});
  }
  co_return out;
}

asio::awaitable<std::expected<dto::RoutedPathDto, ErrorReport>> plan_route(graphs::Graphs& graphs,
                                                                           std::vector<dto::CoordinateDto> waypoints,
                                                                           TravelMode mode) {
  // One invalid waypoint rejects the whole request before any pack is looked at.
  auto checked = dto::to_coordinates(waypoints);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return co_await plan(graphs, std::move(*checked), mode);
}

std::vector<dto::RoadPackDto> road_packs(graphs::Graphs& graphs) {
  std::vector<dto::RoadPackDto> out;
  for (const auto& p : graphs::installed(graphs.hooks().packs_dir())) out.push_back(dto::RoadPackDto::from(p.header));
  return out;
}

// An absent, NaN or infinite value gives the default; a finite one is forced into the allowed
// range, so a negative radius becomes the minimum. The finite test has to come first, because
// clamp would hand NaN straight back.
double snap_radius(std::optional<double> within) {
  const double r = within && std::isfinite(*within) ? *within : kDefaultSnapRadiusM;
  return std::clamp(r, kMinSnapRadiusM, kMaxSnapRadiusM);
}

asio::awaitable<std::expected<std::optional<dto::SnapDto>, ErrorReport>> snap_waypoint(
    graphs::Graphs& graphs, dto::CoordinateDto point, TravelMode mode, std::optional<double> within) {
  auto checked = point.to_coordinate();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const Coordinate at = *checked;
  const double radius = snap_radius(within);
  // Takes the first router with a snap inside the radius, not the nearest over all routers. A snap
  // exactly at the radius still counts.
  for (const auto& router : co_await graphs.covering_installed({at})) {
    const auto snap = router->snap(at, mode);
    if (snap && snap->distance_m <= radius) co_return dto::SnapDto{snap->coordinate, snap->distance_m};
  }
  // No road close enough is a success with an empty value, which the handler answers as null.
  co_return std::optional<dto::SnapDto>{};
}

namespace {

// "mode": a name as text or as its single-key object; absent or null is
// missing, like every other required name argument.
std::expected<TravelMode, invoke::Failure> mode_argument(const invoke::Call& call) {
  auto node = call.args.node("mode");
  // The three failures stay apart: no argument at all is "missing", while a malformed value or an
  // unknown mode name is "invalid" with its own detail.
  if (!node) return std::unexpected(invoke::Failure(call.args.missing("mode")));
  auto name = node->enum_name();
  if (!name) return std::unexpected(invoke::Failure(call.args.invalid("mode", name.error())));
  auto mode = morvane_core::route::travel_mode_from_name(*name);
  if (!mode) return std::unexpected(invoke::Failure(call.args.invalid("mode", mode.error())));
  return *mode;
}

}  // namespace

asio::awaitable<invoke::Answer> plan_route(invoke::Call call) {
  auto waypoints = call.args.decode("waypoints", dto::decode_coordinates);
  if (!waypoints) co_return std::unexpected(invoke::Failure(waypoints.error()));
  auto mode = mode_argument(call);
  if (!mode) co_return std::unexpected(mode.error());
  auto graphs = call.state<graphs::Graphs>("Graphs");
  if (!graphs) co_return std::unexpected(graphs.error());
  auto path = co_await plan_route(**graphs, std::move(*waypoints), *mode);
  if (!path) co_return std::unexpected(invoke::Failure(std::move(path.error())));
  co_return path->to_json();
}

asio::awaitable<invoke::Answer> road_packs(invoke::Call call) {
  auto graphs = call.state<graphs::Graphs>("Graphs");
  if (!graphs) co_return std::unexpected(graphs.error());
  invoke::Json out = invoke::Json::array();
  for (const auto& p : road_packs(**graphs)) out.push_back(p.to_json());
  co_return out;
}

asio::awaitable<invoke::Answer> snap_waypoint(invoke::Call call) {
  auto point = call.args.decode("coordinate", dto::CoordinateDto::decode);
  if (!point) co_return std::unexpected(invoke::Failure(point.error()));
  auto mode = mode_argument(call);
  if (!mode) co_return std::unexpected(mode.error());
  auto within = call.args.optional<double>("within");
  if (!within) co_return std::unexpected(invoke::Failure(within.error()));
  auto graphs = call.state<graphs::Graphs>("Graphs");
  if (!graphs) co_return std::unexpected(graphs.error());
  auto snap = co_await snap_waypoint(**graphs, *point, *mode, *within);
  if (!snap) co_return std::unexpected(invoke::Failure(std::move(snap.error())));
  // The outer result has been checked by now, so this tests only whether a snap was found.
  co_return *snap ? (*snap)->to_json() : invoke::Json(nullptr);
}

}  // namespace morvane_app::commands::route
