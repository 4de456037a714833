#pragma once
// What a session publishes about itself, and its own record of where the
// phone's position comes from.
//
// `SessionState` is the one value on the session's watch channel: the state
// of the link to the phone, the live location source and a parked route. The
// session task writes it; the application copies it and forwards every
// change to the web UI in the JSON form written here.
//
// `Sources` is the session task's private record of its two slots (the
// active source and a suspended route). It belongs to that task alone and is
// never shared; the published `live`/`suspended` are recomputed from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/route/plan.hpp"
#include "morvane_core/route/player.hpp"

namespace morvane_core::session {

// The stages a connect walk goes through, in walk order.
enum class Stage : std::uint8_t { DeveloperMode, DiskImage, Tunnel, Dvt, Location };

// "developer_mode", "disk_image", "tunnel", "dvt", "location".
[[nodiscard]] constexpr std::string_view label(Stage stage) {
  switch (stage) {
    case Stage::DeveloperMode: return "developer_mode";
    case Stage::DiskImage: return "disk_image";
    case Stage::Tunnel: return "tunnel";
    case Stage::Dvt: return "dvt";
    case Stage::Location: return "location";
  }
  return "developer_mode";
}

// The state of a session's link to its phone.
class Link {
 public:
  enum class Kind : std::uint8_t {
    Connecting,  // a connect walk is at `stage()`
    Ready,       // the location channel is open; commands act on the phone
    Retrying,    // a counted failure (`attempt()` of `of()`); reconnecting at once
    Fault,       // a transient failure after a walk, or counted beyond the allowed attempts
    Blocked,     // a failure that needs the user's action
    Closed,      // the session has ended
  };

  [[nodiscard]] static Link connecting(Stage stage) { return Link(Kind::Connecting, stage); }
  [[nodiscard]] static Link ready() { return Link(Kind::Ready); }
  [[nodiscard]] static Link retrying(std::uint32_t attempt, std::uint32_t of, error::ErrorReport reason) {
    Link l(Kind::Retrying);
    l.attempt_ = attempt;
    l.of_ = of;
    l.reason_ = std::move(reason);
    return l;
  }
  [[nodiscard]] static Link fault(error::ErrorReport reason) { return Link(Kind::Fault, std::move(reason)); }
  [[nodiscard]] static Link blocked(error::ErrorReport reason) { return Link(Kind::Blocked, std::move(reason)); }
  [[nodiscard]] static Link closed() { return Link(Kind::Closed); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Connecting only (DeveloperMode otherwise).
  [[nodiscard]] Stage stage() const { return stage_; }
  // Retrying only (0 otherwise).
  [[nodiscard]] std::uint32_t attempt() const { return attempt_; }
  [[nodiscard]] std::uint32_t of() const { return of_; }
  // Retrying, Fault and Blocked; null otherwise.
  [[nodiscard]] const error::ErrorReport* reason() const { return reason_ ? &*reason_ : nullptr; }

  // "connecting", "ready", "retrying", "fault", "blocked", "closed".
  [[nodiscard]] std::string_view name() const;

  friend bool operator==(const Link&, const Link&) = default;

 private:
  explicit Link(Kind kind, Stage stage = Stage::DeveloperMode) : kind_(kind), stage_(stage) {}
  Link(Kind kind, error::ErrorReport reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  Stage stage_ = Stage::DeveloperMode;
  std::uint32_t attempt_ = 0;
  std::uint32_t of_ = 0;
  std::optional<error::ErrorReport> reason_;
};

// A playing, finished or parked route as published.
struct RouteState {
  route::Fix fix;             // the last position the player produced
  double elapsed_secs = 0.0;  // playback time so far
  route::TravelMode mode = route::TravelMode::walking;
  route::Completion completion = route::Completion::stay_at_end;
  double length_m = 0.0;  // haversine length of the plan's points
  double remaining_secs = 0.0;
  bool finished = false;
};

// The source whose position the phone is given.
struct LiveState {
  enum class Source : std::uint8_t { Idle, Quick, Route };

  Source source = Source::Idle;
  geo::Coordinate coordinate{};     // Quick only
  std::optional<RouteState> route;  // Route only

  [[nodiscard]] static LiveState idle() { return {}; }
  [[nodiscard]] static LiveState quick(geo::Coordinate at) { return {Source::Quick, at, std::nullopt}; }
  [[nodiscard]] static LiveState playing(RouteState route) { return {Source::Route, {}, std::move(route)}; }
};

struct SessionState {
  Link link = Link::connecting(Stage::DeveloperMode);
  LiveState live;
  std::optional<RouteState> suspended;
};

// JSON forms, members in fixed order: {"link":…,"live":…,"suspended":…|null};
// links {"link":"connecting","stage":…}, {"link":"ready"},
// {"link":"retrying","attempt":n,"of":n,"reason":report}, {"link":"fault","reason":…},
// {"link":"blocked","reason":…}, {"link":"closed"}; live {"source":"idle"},
// {"source":"quick","coordinate":…}, {"source":"route", route state members…};
// route state "fix", "elapsed_secs", "mode", "completion", "length_m",
// "remaining_secs", "finished".
void to_json(nlohmann::ordered_json& j, const Link& link);
void to_json(nlohmann::ordered_json& j, const RouteState& route);
void to_json(nlohmann::ordered_json& j, const LiveState& live);
void to_json(nlohmann::ordered_json& j, const SessionState& state);
// The compact JSON text of a state.
[[nodiscard]] std::string to_json_string(const SessionState& state);

// The session's location sources: an active slot and a suspended slot (which
// only ever holds routes). A route's player is owned through a pointer so
// moving it between slots never copies its state. Owned by one session task;
// not thread-safe.
class Sources {
 public:
  struct Route {
    std::unique_ptr<route::RoutePlayer> player;
    route::Fix last;  // the last position the player produced
  };
  using Source = std::variant<geo::Coordinate, Route>;

  // Idle, the active point, or the active route's state.
  [[nodiscard]] LiveState live_state() const;
  // The suspended route's state, if a route is parked.
  [[nodiscard]] std::optional<RouteState> suspended_state() const;

  // Plays `plan` from its start: returns the first position, having made the
  // route the active source and dropped any parked route; or nothing (both
  // slots unchanged) when the player yields no first position.
  [[nodiscard]] std::optional<route::Fix> start_route(route::RoutePlan plan);
  // Empties both slots.
  void clear();
  // Makes the suspended source active again (dropping an active route) and
  // returns its position; nothing, with the active slot untouched, when
  // nothing was suspended.
  [[nodiscard]] std::optional<geo::Coordinate> resume();
  // Moves an active route to the suspended slot (dropping a route parked
  // there); a point or an empty slot stays as it is.
  void park_route();
  // Parks an active route, then makes `at` the active source.
  void set_point(geo::Coordinate at);

  [[nodiscard]] bool has_active() const { return active_.has_value(); }
  // The active source's position: the point, or the route's last fix.
  [[nodiscard]] std::optional<geo::Coordinate> active_position() const;
  // The active route, if the active slot holds one.
  [[nodiscard]] Route* active_route();
  // True while the active source is a route whose player has not finished:
  // the only time playback ticks are needed.
  [[nodiscard]] bool route_playing() const;

 private:
  std::optional<Source> active_;
  std::optional<Route> suspended_;
};

// The published state of a route slot (`length_m` is summed afresh).
[[nodiscard]] RouteState route_state(const Sources::Route& route);

}  // namespace morvane_core::session
