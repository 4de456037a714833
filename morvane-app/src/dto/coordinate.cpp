/*
 * Takes coordinates from JSON to the core's type in two stages. Decoding checks only the shape, a
 * record with two numbers, and reports a JSON error; to_coordinate() then lets
 * Coordinate::try_from judge the values and reports an ErrorReport. The list functions apply one
 * stage to each point in order.
 */
#include "morvane_app/dto/coordinate.hpp"

namespace morvane_app::dto {

using morvane_core::error::ErrorReport;
using morvane_core::error::MorvaneError;
using morvane_core::geo::Coordinate;

std::expected<CoordinateDto, platform::json::Error> CoordinateDto::decode(const platform::json::Node& value) {
  auto rec = value.record("struct CoordinateDto");
  if (!rec) return std::unexpected(rec.error());
  auto latitude = rec->required<double>("latitude");
  if (!latitude) return std::unexpected(latitude.error());
  auto longitude = rec->required<double>("longitude");
  if (!longitude) return std::unexpected(longitude.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return CoordinateDto{*latitude, *longitude};
}

std::expected<Coordinate, ErrorReport> CoordinateDto::to_coordinate() const {
  auto c = Coordinate::try_from(latitude, longitude);
  if (!c) return std::unexpected(ErrorReport::from(MorvaneError::invalid_coordinate(c.error())));
  return *c;
}

std::expected<std::vector<CoordinateDto>, platform::json::Error> decode_coordinates(const platform::json::Node& value) {
  auto items = value.elements();
  if (!items) return std::unexpected(items.error());
  std::vector<CoordinateDto> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto c = CoordinateDto::decode(item);
    // One bad item fails the whole list, and the points decoded so far are dropped; an empty list
    // decodes to an empty vector.
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

std::expected<std::vector<Coordinate>, ErrorReport> to_coordinates(const std::vector<CoordinateDto>& points) {
  std::vector<Coordinate> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    auto c = p.to_coordinate();
    // The first refused point ends the conversion, so a result has as many points as the input, in
    // the same order.
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

}  // namespace morvane_app::dto
