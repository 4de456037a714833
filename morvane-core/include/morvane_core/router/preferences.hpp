#pragma once
// What each travel mode (route::TravelMode, shared with route playback) may
// use of the road network, and how much it prefers each road class.

#include <array>
#include <cstdint>

#include "morvane_core/roads/road_class.hpp"
#include "morvane_core/route/travel_mode.hpp"

namespace morvane_core::router {

inline constexpr std::array<route::TravelMode, 3> kTravelModes = {
    route::TravelMode::walking, route::TravelMode::cycling, route::TravelMode::driving};

// Whether the mode may use a road of this class at all (snapping and routing).
// Walking keeps off motorways and trunk roads; cycling also off steps and
// indoor corridors; driving uses only the classes up to living streets.
[[nodiscard]] constexpr bool allowed(route::TravelMode mode, roads::RoadClass c) {
  const auto i = roads::index(c);
  switch (mode) {
    case route::TravelMode::walking: return i > 3;
    case route::TravelMode::cycling: return i > 3 && i != 18 && i != 21;
    case route::TravelMode::driving: return i <= 13;
  }
  return false;
}

// Whether the mode honours one-way streets. Pedestrians walk either way.
[[nodiscard]] constexpr bool honours_direction(route::TravelMode mode) { return mode != route::TravelMode::walking; }

namespace detail {
// Rows: road class number; columns: walking, cycling, driving.
inline constexpr std::array<std::array<double, 3>, roads::kRoadClassCount> kFactors = {{
    {0.7, 0.7, 1.6},    // motorway
    {0.7, 0.7, 1.2},    // motorway_link
    {0.7, 0.7, 1.45},   // trunk
    {0.7, 0.7, 1.2},    // trunk_link
    {0.6, 0.65, 1.3},   // primary
    {0.6, 0.65, 1.1},   // primary_link
    {0.7, 0.8, 1.2},    // secondary
    {0.7, 0.8, 1.05},   // secondary_link
    {0.8, 0.95, 1.1},   // tertiary
    {0.8, 0.95, 1.1},   // tertiary_link
    {0.85, 1.0, 1.0},   // unclassified
    {0.95, 1.0, 0.85},  // residential
    {0.85, 0.7, 0.5},   // service
    {0.95, 1.0, 0.6},   // living_street
    {1.0, 0.5, 0.5},    // pedestrian
    {1.0, 0.5, 0.5},    // footway
    {1.0, 0.8, 0.5},    // path
    {0.9, 1.3, 0.5},    // cycleway
    {1.0, 0.7, 0.5},    // steps
    {0.9, 0.8, 0.5},    // track
    {0.7, 0.7, 0.5},    // bridleway
    {0.9, 0.7, 0.5},    // corridor
    {0.7, 0.7, 0.5},    // any other name
}};
}  // namespace detail

// Preference multiplier of a class for a mode: a cost is a length in metres
// divided by it, so a factor above 1 makes a class cheaper than its length.
[[nodiscard]] constexpr double factor(route::TravelMode mode, roads::RoadClass c) {
  const auto i = roads::index(c);
  if (i >= roads::kRoadClassCount) return mode == route::TravelMode::driving ? 0.5 : 0.7;
  return detail::kFactors[i][static_cast<std::size_t>(mode)];
}

// The largest factor of the mode: dividing the straight-line distance by it
// never overestimates a remaining cost, which keeps the A* heuristic admissible.
[[nodiscard]] constexpr double max_factor(route::TravelMode mode) {
  switch (mode) {
    case route::TravelMode::walking: return 1.0;
    case route::TravelMode::cycling: return 1.3;
    case route::TravelMode::driving: return 1.6;
  }
  return 1.6;
}

}  // namespace morvane_core::router
