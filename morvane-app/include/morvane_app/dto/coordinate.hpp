#pragma once
// A point received from the web UI, before it is checked: {"latitude",
// "longitude"}, both numbers (integers accepted), or the array
// [latitude, longitude]. The range check happens when it becomes a core
// `Coordinate`, so a command can answer a bad point with its report.

#include <expected>
#include <optional>
#include <vector>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::dto {

struct CoordinateDto {
  double latitude = 0.0;
  double longitude = 0.0;

  // Decodes one value ("struct CoordinateDto").
  [[nodiscard]] static std::expected<CoordinateDto, platform::json::Error> decode(const platform::json::Node& value);

  // The checked core coordinate, or the "invalid_coordinate" report.
  [[nodiscard]] std::expected<morvane_core::geo::Coordinate, morvane_core::error::ErrorReport> to_coordinate() const;
};

// A JSON array of points.
[[nodiscard]] std::expected<std::vector<CoordinateDto>, platform::json::Error> decode_coordinates(
    const platform::json::Node& value);

// Checks each point in order; the first invalid one ends the conversion with
// its report and later ones are not looked at.
[[nodiscard]] std::expected<std::vector<morvane_core::geo::Coordinate>, morvane_core::error::ErrorReport>
to_coordinates(const std::vector<CoordinateDto>& points);

}  // namespace morvane_app::dto
