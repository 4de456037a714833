/*
 * Tracks what feeds the simulated position and turns that, with the link state, into snapshots and
 * JSON. Sources holds an active source, which is either a fixed point or a playing route, and
 * beside it at most one suspended route. Setting a point parks an active route, resuming brings it
 * back, and starting a new route or clearing drops the parked one. live_state and suspended_state
 * copy figures out of these slots into plain values through route_state, so the to_json overloads
 * work on values and never touch a player.
 */
#include "morvane_core/session/state.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>
#include "platform/text/enum_names.hpp"

namespace morvane_core::session {

namespace {

using platform::text::EnumName;
constexpr std::array<EnumName<Link::Kind>, 6> kLinkNames{{
    {Link::Kind::Connecting, "connecting"},
    {Link::Kind::Ready, "ready"},
    {Link::Kind::Retrying, "retrying"},
    {Link::Kind::Fault, "fault"},
    {Link::Kind::Blocked, "blocked"},
    {Link::Kind::Closed, "closed"},
}};
static_assert(platform::text::covers_enum(kLinkNames), "one name per link state, in order");

}  // namespace

std::string_view Link::name() const { return platform::text::name_of(kLinkNames, kind_, "closed"); }

// The reason is dereferenced without a check, so a Retrying, Fault or Blocked link must carry one.
// Fields that don't belong to the current kind are left out rather than written as null.
void to_json(nlohmann::ordered_json& j, const Link& link) {
  j = nlohmann::ordered_json::object();
  j["link"] = link.name();
  switch (link.kind()) {
    case Link::Kind::Connecting: j["stage"] = label(link.stage()); break;
    case Link::Kind::Retrying:
      j["attempt"] = link.attempt();
      j["of"] = link.of();
      j["reason"] = link.reason()->to_json();
      break;
    case Link::Kind::Fault:
    case Link::Kind::Blocked: j["reason"] = link.reason()->to_json(); break;
    case Link::Kind::Ready:
    case Link::Kind::Closed: break;
  }
}

namespace {

// Adds to the object it is given instead of starting a new one, so a live route can carry these
// members right beside its "source" key.
void route_members(nlohmann::ordered_json& j, const RouteState& route) {
  nlohmann::ordered_json fix;
  route::to_json(fix, route.fix);
  j["fix"] = std::move(fix);
  j["elapsed_secs"] = route.elapsed_secs;
  j["mode"] = route::to_string(route.mode);
  j["completion"] = route::to_string(route.completion);
  j["length_m"] = route.length_m;
  j["remaining_secs"] = route.remaining_secs;
  j["finished"] = route.finished;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RouteState& route) {
  j = nlohmann::ordered_json::object();
  route_members(j, route);
}

void to_json(nlohmann::ordered_json& j, const LiveState& live) {
  j = nlohmann::ordered_json::object();
  switch (live.source) {
    case LiveState::Source::Idle: j["source"] = "idle"; break;
    case LiveState::Source::Quick: {
      j["source"] = "quick";
      nlohmann::ordered_json at;
      geo::to_json(at, live.coordinate);
      j["coordinate"] = std::move(at);
      break;
    }
    case LiveState::Source::Route:
      j["source"] = "route";
      // Without route data the object still says "route" but has no further members.
      if (live.route) route_members(j, *live.route);
      break;
  }
}

void to_json(nlohmann::ordered_json& j, const SessionState& state) {
  j = nlohmann::ordered_json::object();
  j["link"] = state.link;
  j["live"] = state.live;
  // The key is written in both cases, with null when no route is parked, so a reader can tell
  // "none" from a missing field.
  j["suspended"] = state.suspended ? nlohmann::ordered_json(*state.suspended) : nlohmann::ordered_json(nullptr);
}

std::string to_json_string(const SessionState& state) {
  return nlohmann::ordered_json(state).dump();
}

RouteState route_state(const Sources::Route& route) {
  const route::RoutePlayer& player = *route.player;
  const auto& points = player.plan().points;
  double length = 0.0;
  // Sums the distances between neighbouring points; starting at 1 gives a plan with no points or
  // one point a length of 0. The sum is redone on every snapshot, so its cost grows with the plan.
  for (std::size_t i = 1; i < points.size(); ++i) length += geo::haversine_m(points[i - 1], points[i]);
  const auto elapsed = player.elapsed();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The fix is the one stored at the last advance; taking a snapshot doesn't move the player.
  // Elapsed time is split into whole seconds and a nanosecond rest: 2.5 s becomes 2 + 500000000 /
  // 1e9.
  return RouteState{
      .fix = route.last,
      .elapsed_secs = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9,
      .mode = player.plan().mode,
      .completion = player.plan().completion,
      .length_m = length,
      .remaining_secs = player.remaining_secs(),
      .finished = player.finished(),
  };
}

LiveState Sources::live_state() const {
  if (!active_) return LiveState::idle();
  if (const auto* at = std::get_if<geo::Coordinate>(&*active_)) return LiveState::quick(*at);
  return LiveState::playing(route_state(std::get<Route>(*active_)));
}

std::optional<RouteState> Sources::suspended_state() const {
  if (!suspended_) return std::nullopt;
  return route_state(*suspended_);
}

std::optional<route::Fix> Sources::start_route(route::RoutePlan plan) {
  auto player = std::make_unique<route::RoutePlayer>(std::move(plan));
  // Advancing by zero time yields the starting fix. If there is none, the function returns before
  // touching either slot, so a plan that can't start leaves the present source and any parked
  // route as they were.
  auto first = player->advance(std::chrono::nanoseconds::zero());
  if (!first) return std::nullopt;
  suspended_.reset();
  active_.emplace(Route{std::move(player), *first});
  return first;
}

void Sources::clear() {
  active_.reset();
  suspended_.reset();
}

std::optional<geo::Coordinate> Sources::resume() {
  if (!suspended_) return std::nullopt;
  Route back = std::move(*suspended_);
  // Moving out of an optional leaves it engaged, so it has to be reset or a hollow route would
  // still count as suspended.
  suspended_.reset();
  // Read before the route is moved into the active slot. The caller gets the position where the
  // route was parked.
  const geo::Coordinate at = back.last.coordinate;
  active_.emplace(std::move(back));
  return at;
}

// Does nothing unless a route is active, which is why a second point doesn't disturb the route
// parked by the first. With route R playing, points A and then B leave B active and R suspended.
void Sources::park_route() {
  if (!active_ || !std::holds_alternative<Route>(*active_)) return;
  suspended_.emplace(std::get<Route>(std::move(*active_)));
  active_.reset();
}

void Sources::set_point(geo::Coordinate at) {
  // Must come before the emplace, which would otherwise destroy the playing route.
  park_route();
  active_.emplace(at);
}

std::optional<geo::Coordinate> Sources::active_position() const {
  if (!active_) return std::nullopt;
  if (const auto* at = std::get_if<geo::Coordinate>(&*active_)) return *at;
  return std::get<Route>(*active_).last.coordinate;
}

// The pointer refers into the active slot, so it must not be kept across a call that replaces or
// clears the source.
Sources::Route* Sources::active_route() {
  if (!active_) return nullptr;
  return std::get_if<Route>(&*active_);
}

// A finished route stays active and keeps its last position, but no longer counts as playing.
bool Sources::route_playing() const {
  if (!active_) return false;
  const auto* r = std::get_if<Route>(&*active_);
  return r != nullptr && !r->player->finished();
}

}  // namespace morvane_core::session
