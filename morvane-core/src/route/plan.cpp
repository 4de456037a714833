/*
 * Builds the plan a route is played from: drawn points are measured, hashed into a noise seed and
 * paired with the default speed of the travel mode. Routes with too few points or too little
 * length come back as an error instead. Also here are the names of the completion modes, used in
 * both directions, and the JSON form of a fix.
 */
#include "morvane_core/route/plan.hpp"

#include <array>
#include <bit>

#include <nlohmann/json.hpp>
#include "platform/text/enum_names.hpp"

namespace morvane_core::route {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// Below this a drawn route is a single spot: there is nothing to play.
constexpr double kMinRouteLengthM = 1.0;

// Rows are indexed by the numeric value of the travel mode, so their order must follow the enum.
constexpr std::array<ModeProfile, 3> kProfiles{{
    // speed, noise, D, turn floor, accel, drift
    {1.4, 0.18, 1.8, 0.85, 0.9, 3.5},   // walking
    {4.7, 0.13, 2.2, 0.55, 1.1, 3.0},   // cycling
    {13.4, 0.08, 4.4, 0.35, 2.2, 2.5},  // driving
}};

}  // namespace

namespace {

using platform::text::EnumName;
constexpr std::array<EnumName<Completion>, 4> kCompletionNames{{
    {Completion::stay_at_end, "stay_at_end"},
    {Completion::reset_location, "reset_location"},
    {Completion::ping_pong, "ping_pong"},
    {Completion::loop, "loop"},
}};
static_assert(platform::text::covers_enum(kCompletionNames), "one name per completion, in order");

}  // namespace

std::string_view to_string(Completion completion) { return platform::text::name_of(kCompletionNames, completion, "stay_at_end"); }

std::expected<Completion, std::string> completion_from_name(std::string_view name) {
  if (auto completion = platform::text::value_named(kCompletionNames, name)) return *completion;
  // This list is written by hand and the assertion on the table does not cover it, so a new
  // completion must be added here too.
  return std::unexpected(
      std::string("unknown variant, expected one of `stay_at_end`, `reset_location`, `ping_pong`, `loop`"));
}

const ModeProfile& profile(TravelMode mode) {
  const auto index = static_cast<std::size_t>(mode);
  // A mode value beyond the table gets the walking row. The reference points into static storage
  // and stays valid for the whole run.
  return index < kProfiles.size() ? kProfiles[index] : kProfiles[0];
}

std::string_view PlanError::message() const {
  switch (kind_) {
    case Kind::TooFewPoints: return "a route needs at least two points";
    case Kind::ZeroLength: return "route has zero length";
  }
  return "route has zero length";
}

std::uint64_t RoutePlan::seed_from_points(const std::vector<geo::Coordinate>& points) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const auto& point : points) {
    // FNV-1a steps over whole 64-bit words instead of bytes. The exact bits and the order of the
    // points count, so the same route drawn in reverse normally gets another seed, while identical
    // points replay with the same noise.
    hash ^= std::bit_cast<std::uint64_t>(point.latitude);
    hash *= kFnvPrime;
    hash ^= std::bit_cast<std::uint64_t>(point.longitude);
    hash *= kFnvPrime;
  }
  return hash;
}

std::expected<RoutePlan, PlanError> RoutePlan::create(std::vector<geo::Coordinate> points, TravelMode mode) {
  if (points.size() < 2) return std::unexpected(PlanError(PlanError::Kind::TooFewPoints));
  double length_m = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i) length_m += geo::haversine_m(points[i - 1], points[i]);
  // Written as a negated comparison so that a NaN length, which compares false with everything, is
  // rejected along with routes under one metre.
  if (!(length_m >= kMinRouteLengthM)) return std::unexpected(PlanError(PlanError::Kind::ZeroLength));

  RoutePlan plan;
  // Must come before the move on the next line, which takes the points out of the parameter.
  plan.seed = seed_from_points(points);
  plan.points = std::move(points);
  plan.speed_mps = profile(mode).default_speed_mps;
  plan.realism = true;
  plan.mode = mode;
  plan.completion = Completion::stay_at_end;
  return plan;
}

void to_json(nlohmann::ordered_json& j, const Fix& fix) {
  // The ordered JSON type keeps insertion order, so the keys are output in the order assigned
  // below.
  j = nlohmann::ordered_json::object();
  j["coordinate"] = fix.coordinate;
  j["speed_mps"] = fix.speed_mps;
  j["bearing_deg"] = fix.bearing_deg;
  j["progress"] = fix.progress;
  j["distance_travelled_m"] = fix.distance_travelled_m;
}

}  // namespace morvane_core::route
