#pragma once
// Route playback: turns a plan into simulated positions as time passes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "morvane_core/route/plan.hpp"

namespace morvane_core::route {

// The playback state of one plan. Plain data owned by one session task; not
// safe for concurrent use. Deterministic: noise and drift depend only on the
// seed and the distance, so the same plan advanced by the same durations
// yields the same fixes.
class RoutePlayer {
 public:
  // At the first point, speed 0, not reversed, not finished, no time elapsed.
  // A plan that breaks RoutePlan's invariants (fewer than two points) gives a
  // player that is finished from the start.
  explicit RoutePlayer(RoutePlan plan);

  // Moves by `dt` (time since the previous call; a negative one counts as
  // zero) and returns the
  // new position; nothing once a stay_at_end or reset_location player has
  // finished. The call that reaches the end returns the last point at speed 0.
  // A zero duration returns the current position without moving. However long
  // `dt` is, ping_pong and loop players wrap around the route as many times as
  // it carries them.
  [[nodiscard]] std::optional<Fix> advance(std::chrono::nanoseconds dt);

  // The speed aimed for at `distance_m` along the current pass, measured from
  // the route's first point (a reversed ping_pong pass uses the forward speed
  // profile at the same pass distance).
  [[nodiscard]] double target_speed_at(double distance_m) const;

  // Estimated seconds to the end of the current pass from the current position
  // and speed; 0 once finished or when nothing is left. Work is bounded by the
  // number of estimate chunks (at most about 4096).
  [[nodiscard]] double remaining_secs() const;

  const RoutePlan& plan() const { return plan_; }
  const std::vector<double>& cumulative() const { return cumulative_; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }
  double length_m() const { return length_m_; }
  double step_m() const { return step_m_; }
  double position_m() const { return position_m_; }
  double speed_mps() const { return speed_mps_; }
  bool reverse() const { return reverse_; }
  bool finished() const { return finished_; }

 private:
  // Index of the segment holding `distance_m` from the first point.
  std::size_t segment_at(double distance_m) const;

  RoutePlan plan_;
  std::vector<double> cumulative_;  // haversine distance of each point from the first
  std::chrono::nanoseconds elapsed_{0};
  double length_m_ = 0.0;
  double step_m_ = 1.0;  // chunk length of the remaining-time estimate
  double position_m_ = 0.0;
  double speed_mps_ = 0.0;
  bool reverse_ = false;
  bool finished_ = false;
};

}  // namespace morvane_core::route
