#pragma once
// Small route builders shared by the plan and player tests.

#include <numbers>
#include <vector>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/route/plan.hpp"

namespace morvane_core::route::testing {

// Metres per degree of longitude on the equator (and of latitude anywhere).
inline constexpr double kMetresPerDegree = std::numbers::pi * geo::kEarthRadiusM / 180.0;

// A straight eastward line on the equator, one segment per length given.
inline std::vector<geo::Coordinate> equator_line(std::vector<double> segment_m, double start_lon = 10.0) {
  std::vector<geo::Coordinate> points{{0.0, start_lon}};
  double lon = start_lon;
  for (double m : segment_m) {
    lon += m / kMetresPerDegree;
    points.push_back({0.0, lon});
  }
  return points;
}

// A plan over `points` with everything the test cares about set explicitly.
inline RoutePlan make_plan(std::vector<geo::Coordinate> points, TravelMode mode, Completion completion, bool realism,
                           double speed_mps, std::uint64_t seed = 0x1234) {
  auto plan = RoutePlan::create(std::move(points), mode);
  plan->completion = completion;
  plan->realism = realism;
  plan->speed_mps = speed_mps;
  plan->seed = seed;
  return *plan;
}

}  // namespace morvane_core::route::testing
