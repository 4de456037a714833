#pragma once
// What a session plays: a route plan, the per-mode motion constants and the
// simulated position handed out on each tick.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/route/travel_mode.hpp"

namespace morvane_core::route {

// End-of-route behaviour. stay_at_end and reset_location finish the player at
// the last point (with reset_location the session then clears the phone's
// simulated location); ping_pong travels back and forth and loop starts over,
// neither ever finishes.
enum class Completion : std::uint8_t { stay_at_end = 0, reset_location = 1, ping_pong = 2, loop = 3 };

// The JSON name: "stay_at_end", "reset_location", "ping_pong" or "loop".
[[nodiscard]] std::string_view to_string(Completion completion);
// Reads a JSON name, matched exactly; the error text names the accepted values.
[[nodiscard]] std::expected<Completion, std::string> completion_from_name(std::string_view name);

// Motion constants of one travel mode.
struct ModeProfile {
  double default_speed_mps;
  double noise_amplitude;  // speed noise, as a fraction of the cruising speed
  double braking_mps2;     // D: comfortable deceleration towards a stop
  double turn_floor;       // speed factor at a right-angle turn
  double accel_limit_mps2;
  double drift_amplitude_m;  // sideways wander off the drawn line
};

[[nodiscard]] const ModeProfile& profile(TravelMode mode);

// Why points cannot form a plan.
class PlanError {
 public:
  enum class Kind : std::uint8_t { TooFewPoints, ZeroLength };

  explicit PlanError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // "a route needs at least two points" or "route has zero length".
  std::string_view message() const;

  friend bool operator==(const PlanError&, const PlanError&) = default;

 private:
  Kind kind_;
};

// A plan owned by whoever plays it. Built by `create`, whose invariants (two
// or more points, at least 1 m long) the player relies on; callers may then
// change speed, seed, realism and completion.
struct RoutePlan {
  std::vector<geo::Coordinate> points;
  double speed_mps = 0.0;
  std::uint64_t seed = 0;  // drives all of playback's randomness
  // Off: exactly speed_mps along the line, only the acceleration limit applies.
  bool realism = true;
  TravelMode mode = TravelMode::walking;
  Completion completion = Completion::stay_at_end;

  // A plan at the mode's default speed, with realism, stay_at_end and the
  // seed derived from the points (`seed_from_points`).
  [[nodiscard]] static std::expected<RoutePlan, PlanError> create(std::vector<geo::Coordinate> points, TravelMode mode);

  // FNV-1a over the bit patterns of every latitude and longitude in order, so
  // the same drawing always plays the same way.
  [[nodiscard]] static std::uint64_t seed_from_points(const std::vector<geo::Coordinate>& points);
};

// One simulated position.
struct Fix {
  geo::Coordinate coordinate;
  double speed_mps = 0.0;
  double bearing_deg = 0.0;           // 0..360, clockwise from north
  double progress = 0.0;              // 0..1 through the current pass
  double distance_travelled_m = 0.0;  // from the start of the current pass
};

// {"coordinate":{…},"speed_mps":…,"bearing_deg":…,"progress":…,"distance_travelled_m":…}
void to_json(nlohmann::ordered_json& j, const Fix& fix);

}  // namespace morvane_core::route
