#pragma once
// The road classes a pack's class table can name.

#include <cstdint>
#include <string_view>

namespace morvane_core::roads {

// The number is what the router's preference tables are indexed by; a pack
// stores its own class table and maps its names onto these numbers when it is
// read, so packs may list classes in any order.
enum class RoadClass : std::uint8_t {
  motorway = 0,
  motorway_link = 1,
  trunk = 2,
  trunk_link = 3,
  primary = 4,
  primary_link = 5,
  secondary = 6,
  secondary_link = 7,
  tertiary = 8,
  tertiary_link = 9,
  unclassified = 10,
  residential = 11,
  service = 12,
  living_street = 13,
  pedestrian = 14,
  footway = 15,
  path = 16,
  cycleway = 17,
  steps = 18,
  track = 19,
  bridleway = 20,
  corridor = 21,
  // Every name the table above does not know, the empty one included. Packs
  // built from newer map data may carry classes this build has never heard
  // of; they stay routable with a cautious preference instead of failing.
  other = 22,
};

inline constexpr std::size_t kRoadClassCount = 23;

// Exact, case-sensitive match of a class-table name; anything else is `other`.
[[nodiscard]] RoadClass road_class_from_name(std::string_view name);

[[nodiscard]] constexpr std::uint8_t index(RoadClass c) { return static_cast<std::uint8_t>(c); }

}  // namespace morvane_core::roads
