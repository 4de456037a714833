/*
 * Turns a JSON route description into a core route plan in two stages. decode reads the fields one
 * after another and returns at the first error, so a half-filled DTO never leaves it.
 * to_route_plan then converts the points, lets RoutePlan::create judge them, and only after that
 * sets speed, realism, completion and seed on the created plan. The first stage fails with a JSON
 * error, the second with a report that carries advice for the user.
 */
#include "morvane_app/dto/route_plan.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace morvane_app::dto {

using morvane_core::error::ErrorReport;
using morvane_core::route::Completion;
using morvane_core::route::PlanError;
using morvane_core::route::RoutePlan;
using morvane_core::route::TravelMode;
using platform::json::Error;

std::expected<RoutePlanDto, Error> RoutePlanDto::decode(const platform::json::Node& value) {
  auto rec = value.record("struct RoutePlanDto");
  if (!rec) return std::unexpected(rec.error());
  RoutePlanDto plan;

  auto points = rec->required<platform::json::Node>("points");
  if (!points) return std::unexpected(points.error());
  auto list = decode_coordinates(*points);  // null is not a sequence
  if (!list) return std::unexpected(list.error());
  plan.points = std::move(*list);

  auto mode = rec->required<platform::json::Node>("mode");
  if (!mode) return std::unexpected(mode.error());
  auto mode_name = mode->enum_name();
  if (!mode_name) return std::unexpected(mode_name.error());
  auto parsed_mode = morvane_core::route::travel_mode_from_name(*mode_name);
  // A well-formed but unknown name passes enum_name and is caught only here, so this error has to
  // supply the field's path and the accepted names itself.
  if (!parsed_mode) {
    return std::unexpected(
        Error{Error::Kind::invalid_value, rec->node().member_path("mode"), "walking, cycling or driving", 0});
  }
  plan.mode = *parsed_mode;

  // Absence is kept as an empty optional and no range is checked; to_route_plan deals with both.
  auto speed = rec->optional<double>("speed_mps");
  if (!speed) return std::unexpected(speed.error());
  plan.speed_mps = *speed;

  // Absent: the default; null is no name.
  auto completion = rec->present("completion");
  // The default goes through the same name lookup as a given value, so both take one path below.
  const std::expected<std::string_view, Error> completion_name =
      completion ? completion->enum_name() : std::string_view("stay_at_end");
  if (!completion_name) return std::unexpected(completion_name.error());
  auto parsed_completion = morvane_core::route::completion_from_name(*completion_name);
  if (!parsed_completion) {
    return std::unexpected(Error{Error::Kind::invalid_value, rec->node().member_path("completion"),
                                 "stay_at_end, reset_location, ping_pong or loop", 0});
  }
  plan.completion = *parsed_completion;

  auto realism = rec->or_default<bool>("realism", true);
  if (!realism) return std::unexpected(realism.error());
  plan.realism = *realism;

  auto seed = rec->optional<std::uint64_t>("seed");
  if (!seed) return std::unexpected(seed.error());
  plan.seed = *seed;

  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return plan;
}

// The switch has no default, so a compiler can warn about a kind it does not handle. Such a kind
// would be reported as a zero length by the final return.
ErrorReport route_report(PlanError error) {
  switch (error.kind()) {
    case PlanError::Kind::TooFewPoints:
      return {"route_too_few_points", std::string(error.message()), "Add at least one more waypoint to the route.",
              false};
    case PlanError::Kind::ZeroLength:
      return {"route_zero_length", std::string(error.message()),
              "Move the waypoints apart. They are all at the same place.", false};
  }
  return {"route_zero_length", std::string(error.message()),
          "Move the waypoints apart. They are all at the same place.", false};
}

std::expected<RoutePlan, ErrorReport> to_route_plan(const RoutePlanDto& dto) {
  auto points = to_coordinates(dto.points);
  if (!points) return std::unexpected(points.error());
  auto plan = RoutePlan::create(std::move(*points), dto.mode);
  if (!plan) return std::unexpected(route_report(plan.error()));
  // A NaN or infinite speed is ignored and the plan keeps the speed create gave it. std::clamp
  // alone would let NaN through and turn infinity into kMaxSpeedMps. Finite values are pulled to
  // the nearest limit.
  if (dto.speed_mps && std::isfinite(*dto.speed_mps))
    plan->speed_mps = std::clamp(*dto.speed_mps, kMinSpeedMps, kMaxSpeedMps);
  plan->realism = dto.realism;
  plan->completion = dto.completion;
  if (dto.seed) plan->seed = *dto.seed;
  return std::move(*plan);
}

}  // namespace morvane_app::dto
