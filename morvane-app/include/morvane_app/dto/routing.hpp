#pragma once
// The routing answers sent to the page: a planned path, an installed road
// pack and a snapped waypoint. Written as compact JSON with every key present
// in a fixed order; a float that is not finite is written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/pack.hpp"
#include "morvane_core/router/router.hpp"

namespace morvane_app::dto {

// A road pack file the plan could not read: its file name (no folder) and
// the pack error's report, so the page can say which file is damaged and
// why rather than that no pack covers the area.
struct DamagedPackDto {
  std::string file;
  morvane_core::error::ErrorReport reason;
};

// A planned path: its points in travel order, one leg per waypoint pair,
// and the pack credited with it. A routed leg is written without "reason";
// a direct leg always has one ("no_pack", "no_road_nearby", "no_path_found").
// "damaged_packs" follows "attribution": the pack files met while planning
// that could not be read, empty when there were none.
struct RoutedPathDto {
  std::vector<morvane_core::geo::Coordinate> points;
  std::vector<morvane_core::router::RoutedLeg> legs;
  double length_m = 0;
  std::optional<std::string> pack;
  std::optional<std::string> attribution;
  std::vector<DamagedPackDto> damaged_packs;

  // Takes the path's points and legs as they are (leg lengths included);
  // `length_m` is the haversine length over all points, 0 below two points.
  // "pack" and "attribution" come from `header`, both null without one.
  [[nodiscard]] static RoutedPathDto from(morvane_core::router::RoutedPath path,
                                          const morvane_core::roads::PackHeader* header);

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// One installed road pack.
struct RoadPackDto {
  std::string name;
  std::string source;
  std::string attribution;
  std::array<double, 4> bounds{};  // west, south, east, north
  std::uint32_t edge_count = 0;
  std::uint32_t node_count = 0;
  // Seconds since 1970 as the pack header holds them: unsigned, so a time
  // past the signed range is written as the number it is, not wrapped.
  std::optional<std::uint64_t> osm_unix;  // none when the pack does not know it
  std::uint64_t built_unix = 0;

  [[nodiscard]] static RoadPackDto from(const morvane_core::roads::PackHeader& header);
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// A waypoint moved onto a road: the road point and how far it moved.
struct SnapDto {
  morvane_core::geo::Coordinate coordinate;
  double offset_m = 0;

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace morvane_app::dto
