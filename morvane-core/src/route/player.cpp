#include "morvane_core/route/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace morvane_core::route {

namespace {

using geo::Coordinate;

// Knot spacing of the speed noise: long enough that speed changes read as
// pace changes, not jitter.
constexpr double kSpeedNoiseSpacingM = 45.0;
// Knot spacing of the sideways drift.
constexpr double kDriftNoiseSpacingM = 25.0;
// Separate noise streams for the two drift axes, so they are uncorrelated
// with each other and with the speed noise.
constexpr std::uint64_t kDriftSaltA = 0xE451;
constexpr std::uint64_t kDriftSaltB = 0x9137;
// Nobody simulated is ever stopped on the route: a slower target would stall
// the remaining-time estimate and look like a lost signal.
constexpr double kMinTargetSpeedMps = 0.15;
// A drift shorter than this is no drift; skipping it keeps the line's point exact.
constexpr double kMinDriftM = 1e-9;
// Turns are anticipated over at least this distance before the corner.
constexpr double kMinTurnWindowM = 8.0;
// The estimate never needs more chunks than this per route.
constexpr double kMaxEstimateChunks = 4096.0;

// double → int64, saturating at the ends; NaN gives 0.
std::int64_t saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A value in [-1, 1) per integer knot: the first mixing steps of SplitMix64.
double knot(std::uint64_t seed, std::uint64_t k) {
  std::uint64_t z = (seed ^ k) * 0x9E3779B97F4A7C15ULL;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  const double u = static_cast<double>((z ^ (z >> 27)) >> 11) * 0x1.0p-53;
  return 2.0 * u - 1.0;
}

// Smooth value noise: smoothstep between the knots around x ÷ spacing.
double noise(std::uint64_t seed, double x, double spacing) {
  const double q = x / spacing;
  const double fl = std::floor(q);
  const auto k = static_cast<std::uint64_t>(saturating_i64(fl));
  const double t = q - fl;
  const double a = knot(seed, k);
  const double b = knot(seed, k + 1);  // wraps at the end of the range
  return a + (b - a) * t * t * (3.0 - 2.0 * t);
}

// Moves `from` by `distance_m` along the great circle of initial bearing
// `bearing_deg`; latitude clamped, longitude brought into -180..180.
Coordinate destination(const Coordinate& from, double bearing_deg, double distance_m) {
  const double phi = from.latitude * geo::kDegToRad;
  const double lambda = from.longitude * geo::kDegToRad;
  const double beta = bearing_deg * geo::kDegToRad;
  const double delta = distance_m / geo::kEarthRadiusM;
  const double phi2 = std::asin(std::sin(phi) * std::cos(delta) + std::cos(phi) * std::sin(delta) * std::cos(beta));
  const double lambda2 = lambda + std::atan2(std::sin(beta) * std::sin(delta) * std::cos(phi),
                                             std::cos(delta) - std::sin(phi) * std::sin(phi2));
  return Coordinate{std::clamp(phi2 * geo::kRadToDeg, -90.0, 90.0),
                    std::fmod(lambda2 * geo::kRadToDeg + 540.0, 360.0) - 180.0};
}

bool finishes_at_end(Completion completion) {
  return completion == Completion::stay_at_end || completion == Completion::reset_location;
}

}  // namespace

RoutePlayer::RoutePlayer(RoutePlan plan) : plan_(std::move(plan)) {
  const auto& points = plan_.points;
  cumulative_.reserve(points.size());
  double total = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) total += geo::haversine_m(points[i - 1], points[i]);
    cumulative_.push_back(total);
  }
  length_m_ = total;
  step_m_ = std::max(std::min(std::max(plan_.speed_mps / 2.0, 1.0), 25.0), length_m_ / kMaxEstimateChunks);
  // Not a playable plan: nothing to move along.
  finished_ = points.size() < 2;
}

std::size_t RoutePlayer::segment_at(double distance_m) const {
  // The last point whose cumulative distance is not above distance_m, so a
  // repeated point resolves to the later of its copies.
  const auto after = std::upper_bound(cumulative_.begin(), cumulative_.end(), distance_m);
  std::size_t i = after == cumulative_.begin() ? 0 : static_cast<std::size_t>(after - cumulative_.begin()) - 1;
  return std::min(i, cumulative_.size() - 2);
}

double RoutePlayer::target_speed_at(double p) const {
  const double v = plan_.speed_mps;
  if (!plan_.realism) return v;
  const ModeProfile& mode = profile(plan_.mode);

  double s = (1.0 + noise(plan_.seed, p, kSpeedNoiseSpacingM) * mode.noise_amplitude) * v;

  if (finishes_at_end(plan_.completion)) {
    // Brake so the speed reaches zero at the last point: v(r) = V·√(r ÷ stopping distance).
    const double r = std::max(length_m_ - p, 0.0);
    const double stopping_m = v * v / mode.braking_mps2;
    if (stopping_m > r) s = std::min(s, v * std::sqrt(r / stopping_m));
  }

  if (cumulative_.size() >= 2) {
    const std::size_t i = segment_at(p);
    if (i + 2 < plan_.points.size()) {
      const double d = cumulative_[i + 1] - p;
      const double w = std::max(2.5 * v, kMinTurnWindowM);
      if (d >= 0.0 && d <= w) {
        const auto& pts = plan_.points;
        double theta = std::fmod(
            geo::initial_bearing_deg(pts[i], pts[i + 1]) - geo::initial_bearing_deg(pts[i + 1], pts[i + 2]) + 360.0,
            360.0);
        if (theta > 180.0) theta = 360.0 - theta;
        s *= 1.0 - (1.0 - mode.turn_floor) * std::min(theta / 90.0, 1.6) * (1.0 - d / w);
      }
    }
  }
  return std::max(s, kMinTargetSpeedMps);
}

std::optional<Fix> RoutePlayer::advance(std::chrono::nanoseconds duration) {
  if (finished_) return std::nullopt;
  if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
  // Saturate rather than overflow: elapsed is only reported.
  elapsed_ =
      duration > std::chrono::nanoseconds::max() - elapsed_ ? std::chrono::nanoseconds::max() : elapsed_ + duration;
  const double dt = std::chrono::duration<double>(duration).count();
  const ModeProfile& mode = profile(plan_.mode);

  const double target = target_speed_at(position_m_);
  const double max_change = mode.accel_limit_mps2 * dt;
  const double old_speed = speed_mps_;
  double new_speed = target;
  if (std::fabs(target - old_speed) > max_change) {
    new_speed = target > old_speed ? old_speed + max_change : old_speed - max_change;
  }
  position_m_ += dt * (old_speed + new_speed) / 2.0;
  speed_mps_ = new_speed;

  if (position_m_ >= length_m_) {
    if (finishes_at_end(plan_.completion)) {
      position_m_ = length_m_;
      finished_ = true;
      speed_mps_ = 0.0;
    } else if (length_m_ > 0.0) {
      // One step may cover the route many times over (a long pause, a machine
      // that slept): take off every whole pass, and for ping_pong turn once
      // per pass.
      const double rest = std::fmod(position_m_, length_m_);
      if (plan_.completion == Completion::ping_pong) {
        const double passes = std::round((position_m_ - rest) / length_m_);
        if (std::fmod(passes, 2.0) != 0.0) reverse_ = !reverse_;
      }
      position_m_ = rest;
    } else {
      // A route without length has no passes to count.
      position_m_ = 0.0;
      if (plan_.completion == Completion::ping_pong) reverse_ = !reverse_;
    }
  }

  const double v = std::clamp(position_m_, 0.0, length_m_);
  const double w = reverse_ ? length_m_ - v : v;
  const std::size_t i = segment_at(w);
  const auto& pts = plan_.points;
  const double span = std::max(cumulative_[i + 1] - cumulative_[i], std::numeric_limits<double>::epsilon());
  const double fraction = std::clamp((w - cumulative_[i]) / span, 0.0, 1.0);
  Coordinate coordinate = pts[i].interpolate(pts[i + 1], fraction);

  double bearing = geo::initial_bearing_deg(pts[i], pts[i + 1]);
  if (reverse_) bearing += 180.0;
  bearing = std::fmod(bearing, 360.0);

  if (plan_.realism) {
    const double a = noise(plan_.seed ^ kDriftSaltA, v, kDriftNoiseSpacingM) * mode.drift_amplitude_m;
    const double b = noise(plan_.seed ^ kDriftSaltB, v, kDriftNoiseSpacingM) * mode.drift_amplitude_m;
    const double drift_m = std::sqrt(a * a + b * b);
    if (drift_m >= kMinDriftM) {
      const double drift_bearing = std::fmod(std::atan2(a, b) * geo::kRadToDeg + 360.0, 360.0);
      coordinate = destination(coordinate, drift_bearing, drift_m);
    }
  }

  return Fix{
      .coordinate = coordinate,
      .speed_mps = speed_mps_,
      .bearing_deg = bearing,
      .progress = length_m_ == 0.0 ? 1.0 : v / length_m_,
      .distance_travelled_m = v,
  };
}

double RoutePlayer::remaining_secs() const {
  if (finished_ || !(length_m_ - position_m_ > 0.0)) return 0.0;
  const double a = profile(plan_.mode).accel_limit_mps2;
  double c = position_m_;
  double h = std::max(speed_mps_, kMinTargetSpeedMps);
  double total = 0.0;

  // Chunks are counted by an integer index: recomputing it as floor(c ÷ step)
  // can give the same index again when (k + 1) × step ÷ step rounds below
  // k + 1, and the loop would then make no progress. The last index is fixed
  // up front (the end of the route is always inside it), so the loop ends even
  // for a degenerate step.
  const std::int64_t last = saturating_i64(std::floor(length_m_ / step_m_) + 1.0);
  for (std::int64_t k = saturating_i64(std::floor(c / step_m_));; ++k) {
    const double chunk_end = k >= last ? length_m_ : std::min(static_cast<double>(k + 1) * step_m_, length_m_);
    const bool at_end = chunk_end >= length_m_;
    const double m = chunk_end - c;
    if (m > 0.0) {
      double o = target_speed_at((static_cast<double>(k) + 0.5) * step_m_);
      double r = std::fabs(o * o - h * h) / (2.0 * a);
      if (m <= r) {
        // The chunk ends before the target speed is reached.
        const double reached = o > h ? std::sqrt(h * h + 2.0 * a * m) : std::sqrt(std::max(h * h - 2.0 * a * m, 0.0));
        o = std::max(reached, kMinTargetSpeedMps);
        r = m;
      }
      total += 2.0 * r / std::max(h + o, 0.3) + (m - r) / std::max(o, kMinTargetSpeedMps);
      c += m;
      h = o;
    }
    if (at_end || c >= length_m_) break;
  }
  return total;
}

}  // namespace morvane_core::route
