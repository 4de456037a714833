#pragma once
// The "plan" argument of "start_route" and its conversion into the plan a
// session plays.
//
//   {"points":[…],"mode":"walking","speed_mps":1.4|null,"completion":"loop",
//    "realism":true,"seed":42|null}
//
// "points" and "mode" are required; "speed_mps" and "seed" may be absent or
// null; "completion" (default "stay_at_end") and "realism" (default true) may
// be absent but not null. "mode" and "completion" also take the single-key
// object form of their name ({"loop": null}).

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "morvane_app/dto/coordinate.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/route/plan.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::dto {

// The fastest and slowest a plan may be played, m/s.
inline constexpr double kMinSpeedMps = 0.3;
inline constexpr double kMaxSpeedMps = 55.0;

struct RoutePlanDto {
  std::vector<CoordinateDto> points;
  morvane_core::route::TravelMode mode = morvane_core::route::TravelMode::walking;
  std::optional<double> speed_mps;
  morvane_core::route::Completion completion = morvane_core::route::Completion::stay_at_end;
  bool realism = true;
  std::optional<std::uint64_t> seed;

  // Decodes one value ("struct RoutePlanDto").
  [[nodiscard]] static std::expected<RoutePlanDto, platform::json::Error> decode(const platform::json::Node& value);
};

// The report of a plan that cannot be played ("route_too_few_points" or
// "route_zero_length"); never transient.
[[nodiscard]] morvane_core::error::ErrorReport route_report(morvane_core::route::PlanError error);

// The plan to play: points checked in order (the first bad one answers its
// "invalid_coordinate" report), the plan built for the mode, a finite speed
// kept within kMinSpeedMps..=kMaxSpeedMps, completion and realism as given,
// and the given seed or the one derived from the points.
[[nodiscard]] std::expected<morvane_core::route::RoutePlan, morvane_core::error::ErrorReport> to_route_plan(
    const RoutePlanDto& plan);

}  // namespace morvane_app::dto
