#include "morvane_core/route/player.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "route_test_util.hpp"

namespace morvane_core::route {
namespace {

using geo::Coordinate;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::equator_line;
using testing::make_plan;

nanoseconds secs(double s) {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(s));
}

// The remaining-time loop exactly as first written, recomputing the chunk index
// as floor(c ÷ step). nullopt means it would never end: it met an empty chunk
// before the end, or ran past `cap` chunks.
std::optional<double> remaining_as_first_written(const RoutePlayer& p, int cap) {
  const double length = p.length_m();
  if (p.finished() || !(length - p.position_m() > 0)) return 0.0;
  const double step = p.step_m();
  const double a = profile(p.plan().mode).accel_limit_mps2;
  double c = p.position_m(), h = std::max(p.speed_mps(), 0.15), total = 0;
  for (int i = 0; i < cap; ++i) {
    const double k = std::floor(c / step);
    const double m = std::min((k + 1) * step, length) - c;
    // An empty chunk below the end leaves c, and so k, unchanged: it repeats forever.
    if (m == 0 && c < length) return std::nullopt;
    double o = p.target_speed_at((k + 0.5) * step);
    double r = std::fabs(o * o - h * h) / (2 * a);
    if (m <= r) {
      o = std::max(o > h ? std::sqrt(h * h + 2 * a * m) : std::sqrt(std::max(h * h - 2 * a * m, 0.0)), 0.15);
      r = m;
    }
    total += 2 * r / std::max(h + o, 0.3) + (m - r) / std::max(o, 0.15);
    c += m;
    if (!(c < length)) return total;
    h = o;
  }
  return std::nullopt;
}

// Seconds to cover `distance` from speed `from` (at least 0.15) when the target
// is a constant `v`: uniform acceleration, then cruising. The chunked estimate
// is exact for this case.
double constant_speed_eta(double distance, double from, double v, double accel) {
  from = std::max(from, 0.15);
  const double ramp_m = std::fabs(v * v - from * from) / (2 * accel);
  if (ramp_m >= distance) {
    const double reached = std::sqrt(from * from + 2 * accel * distance * (v > from ? 1 : -1));
    return 2 * distance / (from + reached);
  }
  return std::fabs(v - from) / accel + (distance - ramp_m) / v;
}

TEST(RoutePlayerTest, NewPlayerStartsAtRest) {
  const RoutePlayer p(make_plan(equator_line({300, 400}), TravelMode::walking, Completion::loop, true, 1.4));
  EXPECT_EQ(p.position_m(), 0.0);
  EXPECT_EQ(p.speed_mps(), 0.0);
  EXPECT_EQ(p.elapsed(), nanoseconds::zero());
  EXPECT_FALSE(p.finished());
  EXPECT_FALSE(p.reverse());
  ASSERT_EQ(p.cumulative().size(), 3u);
  EXPECT_EQ(p.cumulative()[0], 0.0);
  EXPECT_NEAR(p.cumulative()[1], 300.0, 1e-6);
  EXPECT_NEAR(p.length_m(), 700.0, 1e-6);
}

TEST(RoutePlayerTest, StepLengthOfTheEstimate) {
  const struct {
    const char* name;
    double length_m;
    TravelMode mode;
    double speed;
    double step;
    double tolerance;
  } cases[] = {
      {"walking_1km", 1000, TravelMode::walking, 1.4, 1.0, 0},
      {"driving_200km_by_length", 200'000, TravelMode::driving, 13.4, 200'000.0 / 4096, 1e-6},
      {"cycling_half_speed", 100, TravelMode::cycling, 4.7, 2.35, 0},
      {"fast_capped_at_25", 1000, TravelMode::driving, 55, 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutePlayer p(make_plan(equator_line({c.length_m}), c.mode, Completion::stay_at_end, true, c.speed));
    EXPECT_NEAR(p.step_m(), c.step, c.tolerance);
  }
}

// Walking without realism: 0.9 m/s² up to exactly 1.4 m/s, exactly 1.4 m/s to
// the end, a last fix at the last point with speed 0, then nothing.
TEST(RoutePlayerTest, WithoutRealismAcceleratesThenCruisesThenStops) {
  const auto points = equator_line({20, 30});
  RoutePlayer p(make_plan(points, TravelMode::walking, Completion::stay_at_end, false, 1.4));
  std::vector<Fix> fixes;
  while (auto fix = p.advance(milliseconds(100))) fixes.push_back(*fix);
  ASSERT_GT(fixes.size(), 20u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_NEAR(fixes[i].speed_mps, 0.09 * double(i + 1), 1e-12) << i;
  for (std::size_t i = 16; i + 1 < fixes.size(); ++i) EXPECT_EQ(fixes[i].speed_mps, 1.4) << i;
  const Fix& last = fixes.back();
  EXPECT_EQ(last.speed_mps, 0.0);
  EXPECT_EQ(last.progress, 1.0);
  EXPECT_EQ(last.coordinate, points.back());
  EXPECT_DOUBLE_EQ(last.bearing_deg, 90.0);
  EXPECT_TRUE(p.finished());
  EXPECT_EQ(p.remaining_secs(), 0.0);
  EXPECT_FALSE(p.advance(seconds(5)).has_value());
  EXPECT_EQ(p.elapsed(), milliseconds(100) * fixes.size());
  // The fixes trace the line east at the distance travelled, without drift.
  for (const Fix& f : fixes) {
    EXPECT_NEAR(f.coordinate.latitude, 0.0, 1e-12);
    EXPECT_NEAR(geo::haversine_m(points.front(), f.coordinate), f.distance_travelled_m, 1e-6);
  }
}

TEST(RoutePlayerTest, ZeroDurationRightAfterNewIsTheFirstPoint) {
  const auto points = equator_line({500});
  for (auto mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    for (bool realism : {false, true}) {
      SCOPED_TRACE(std::string(to_string(mode)) + (realism ? " realism" : " plain"));
      RoutePlayer p(make_plan(points, mode, Completion::stay_at_end, realism, profile(mode).default_speed_mps));
      const auto fix = p.advance(nanoseconds::zero());
      ASSERT_TRUE(fix.has_value());
      EXPECT_EQ(fix->speed_mps, 0.0);
      EXPECT_EQ(fix->progress, 0.0);
      EXPECT_EQ(fix->distance_travelled_m, 0.0);
      EXPECT_EQ(p.position_m(), 0.0);
      if (!realism) {
        EXPECT_EQ(fix->coordinate, points.front());
      } else {
        // Drift only: at most the amplitude on each of two axes.
        EXPECT_LE(geo::haversine_m(fix->coordinate, points.front()),
                  profile(mode).drift_amplitude_m * std::sqrt(2.0) + 1e-6);
      }
    }
  }
}

// Reference values from an independent Python evaluation of the seeded noise
// (SplitMix64 knots, smoothstep between them) on a straight ping_pong route,
// where neither braking nor turn slowing applies.
TEST(RoutePlayerTest, TargetSpeedFollowsSeededNoise) {
  const RoutePlayer p(make_plan(equator_line({2000}), TravelMode::walking, Completion::ping_pong, true, 1.4, 0x1234));
  const struct {
    double at_m;
    double speed;
  } cases[] = {
      {0.0, 1.4687182146125208},   {10.0, 1.4587465348619066},  {44.9, 1.3897046602255265},
      {45.0, 1.3897034913712392},  {100.0, 1.4896267174363538}, {1000.0, 1.3480181967743938},
      {-30.0, 1.6005616066112924},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(p.target_speed_at(c.at_m), c.speed) << c.at_m;
}

// Braking to the end and slowing into a U-turn can take the raw speed to zero
// or below; the target never drops under 0.15 m/s.
TEST(RoutePlayerTest, RealisticTargetSpeedHasAFloor) {
  const std::vector<Coordinate> u_turn{{0.0, 10.0}, {0.0, 10.002}, {0.0, 10.0}, {0.001, 10.0}};
  for (auto mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    const RoutePlayer p(make_plan(u_turn, mode, Completion::stay_at_end, true, profile(mode).default_speed_mps));
    double lowest = 1e9;
    for (double at = 0; at <= p.length_m() + 5; at += 0.25) lowest = std::min(lowest, p.target_speed_at(at));
    EXPECT_EQ(lowest, 0.15) << to_string(mode);
    EXPECT_EQ(p.target_speed_at(p.length_m()), 0.15);
  }
  // Driving straight into the U-turn corner: 1 − 0.65 × 1.6 is below zero.
  const RoutePlayer car(make_plan(u_turn, TravelMode::driving, Completion::loop, true, 13.4));
  EXPECT_EQ(car.target_speed_at(car.cumulative()[1] - 0.01), 0.15);
}

TEST(RoutePlayerTest, EndOfRouteBehaviour) {
  const struct {
    Completion completion;
    bool finishes;
    bool reversed_after;
  } cases[] = {
      {Completion::stay_at_end, true, false},
      {Completion::reset_location, true, false},
      {Completion::ping_pong, false, true},
      {Completion::loop, false, false},
  };
  const auto points = equator_line({40, 60});
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.completion));
    RoutePlayer p(make_plan(points, TravelMode::walking, c.completion, false, 1.4));
    std::optional<Fix> fix;
    // 100 m at 1.4 m/s: past the end after about 72 s.
    for (int tick = 0; tick < 80; ++tick) {
      const double before = p.position_m();
      fix = p.advance(seconds(1));
      if (!fix || p.finished() || p.position_m() < before) break;
    }
    ASSERT_TRUE(fix.has_value());
    EXPECT_EQ(p.finished(), c.finishes);
    EXPECT_EQ(p.reverse(), c.reversed_after);
    EXPECT_EQ(p.advance(seconds(1)).has_value(), !c.finishes);
    if (c.finishes) continue;
    // ping_pong heads back from the last point, loop starts again at the first.
    const Fix next = *p.advance(seconds(1));
    EXPECT_LT(next.distance_travelled_m, 10.0);
    EXPECT_EQ(next.speed_mps, 1.4);
    const Coordinate& pass_start = c.reversed_after ? points.back() : points.front();
    EXPECT_NEAR(geo::haversine_m(next.coordinate, pass_start), next.distance_travelled_m, 1e-6);
    EXPECT_DOUBLE_EQ(next.bearing_deg, c.reversed_after ? 270.0 : 90.0);
  }
}

// One advance that covers the route many times over lands where as many small
// steps would, with ping_pong turned once per pass.
TEST(RoutePlayerTest, LongPauseWrapsAsOftenAsNeeded) {
  const double length = 100.0;
  const struct {
    const char* name;
    Completion completion;
    double pause_s;
  } cases[] = {
      {"ping_pong_one_pass", Completion::ping_pong, 80},
      {"ping_pong_two_passes", Completion::ping_pong, 150},
      {"ping_pong_three_passes", Completion::ping_pong, 230},
      {"loop_five_passes", Completion::loop, 390},
      {"ping_pong_slept_three_days", Completion::ping_pong, 3 * 86400.0},
      {"loop_slept_three_days", Completion::loop, 3 * 86400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlayer p(make_plan(equator_line({length}), TravelMode::walking, c.completion, false, 1.4));
    (void)p.advance(seconds(5));  // up to cruising speed; this fix is not under test
    ASSERT_EQ(p.speed_mps(), 1.4);
    const double start = p.position_m();
    const double travelled = start + 1.4 * c.pause_s;
    const double passes = std::floor(travelled / length);
    const auto fix = p.advance(secs(c.pause_s));
    ASSERT_TRUE(fix.has_value());
    EXPECT_NEAR(p.position_m(), travelled - passes * length, 1e-6);
    EXPECT_NEAR(fix->distance_travelled_m, travelled - passes * length, 1e-6);
    EXPECT_LT(fix->progress, 1.0);
    const bool odd = std::fmod(passes, 2.0) == 1.0;
    EXPECT_EQ(p.reverse(), c.completion == Completion::ping_pong && odd);
  }
  // The same pause in one step or in 0.1 s steps ends at the same place.
  for (auto completion : {Completion::ping_pong, Completion::loop}) {
    RoutePlayer once(make_plan(equator_line({length}), TravelMode::walking, completion, false, 1.4));
    RoutePlayer stepped = once;
    (void)once.advance(seconds(5));
    (void)stepped.advance(seconds(5));
    const auto jumped = once.advance(seconds(330));
    std::optional<Fix> walked;
    for (int i = 0; i < 3300; ++i) walked = stepped.advance(milliseconds(100));
    EXPECT_EQ(once.reverse(), stepped.reverse());
    EXPECT_NEAR(jumped->distance_travelled_m, walked->distance_travelled_m, 1e-6);
    EXPECT_NEAR(geo::haversine_m(jumped->coordinate, walked->coordinate), 0.0, 1e-6);
  }
}

// Calls `f` in a child process and returns its value, or nothing when it
// has not returned within `limit` (the child is then killed) or died: a loop
// that never ends fails its test in seconds instead of holding the whole run
// until ctest's time-out.
std::optional<double> within(std::chrono::milliseconds limit, const std::function<double()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const double value = f();
    ::_exit(::write(fds[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  ::close(fds[1]);
  std::optional<double> out;
  pollfd ready{fds[0], POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) == 1) {
    double value = 0;
    if (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) out = value;
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Cycling at its default 4.7 m/s makes chunks of 2.35 m; 7 × 2.35 is 16.45 but
// 16.45 ÷ 2.35 rounds below 7, so the index recomputed from the position
// repeats and the loop as first written never passes 16.45 m.
TEST(RoutePlayerTest, RemainingSecsEndsPast16Point45MetresWithStep2Point35) {
  const RoutePlayer p(make_plan(equator_line({30}), TravelMode::cycling, Completion::stay_at_end, false, 4.7));
  ASSERT_EQ(p.step_m(), 2.35);
  EXPECT_FALSE(remaining_as_first_written(p, 1000).has_value());
  // Microseconds when it ends; ten seconds leave room for a loaded machine.
  const auto remaining = within(std::chrono::seconds(10), [&] { return p.remaining_secs(); });
  ASSERT_TRUE(remaining.has_value()) << "remaining_secs did not end within 10 s";
  EXPECT_NEAR(*remaining, constant_speed_eta(p.length_m(), 0, 4.7, 1.1), 1e-9);
}

// Without realism the target is constant and the chunked estimate is exact
// uniform-acceleration kinematics.
TEST(RoutePlayerTest, RemainingSecsMatchesKinematicsWithoutRealism) {
  const struct {
    const char* name;
    TravelMode mode;
    double speed;
    double length;
    double advance_s;
  } cases[] = {
      {"walking_from_rest", TravelMode::walking, 1.4, 1000, 0},
      {"walking_mid_route", TravelMode::walking, 1.4, 1000, 300},
      {"cycling_from_rest", TravelMode::cycling, 4.7, 250, 0},
      {"cycling_while_accelerating", TravelMode::cycling, 4.7, 250, 2},
      {"driving_far", TravelMode::driving, 13.4, 200'000, 60},
      {"slow_short", TravelMode::driving, 0.3, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutePlayer p(make_plan(equator_line({c.length}), c.mode, Completion::loop, false, c.speed));
    if (c.advance_s > 0) (void)p.advance(secs(c.advance_s));
    const double expected =
        constant_speed_eta(p.length_m() - p.position_m(), p.speed_mps(), c.speed, profile(c.mode).accel_limit_mps2);
    EXPECT_NEAR(p.remaining_secs(), expected, 1e-6 * expected);
  }
}

// Random plans of every kind: playback and the estimate always end and stay
// in range, and where the loop as first written ends, so does ours with the
// same answer.
TEST(RoutePlayerTest, RandomPlansTerminateAndStayInRange) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Completion completions[] = {Completion::stay_at_end, Completion::reset_location, Completion::ping_pong,
                                    Completion::loop};
  int first_written_stalls = 0;
  for (int n = 0; n < 10'000; ++n) {
    const auto mode = static_cast<TravelMode>(rng() % 3);
    // Anywhere, poles and the antimeridian included.
    Coordinate at{unit(rng) * 180 - 90, unit(rng) * 360 - 180};
    if (n % 10 == 0) at = {n % 20 == 0 ? 89.9999 : -89.9999, at.longitude};
    if (n % 10 == 5) at = {at.latitude, 179.9999};
    std::vector<Coordinate> points{at};
    const auto count = 2 + rng() % 8;
    // Lengths from about 1 m to tens of km, log-uniform.
    const double segment_scale = std::pow(10.0, unit(rng) * 4.0);
    for (std::size_t i = 1; i < count; ++i) {
      const double step_deg = segment_scale * (0.2 + unit(rng)) / testing::kMetresPerDegree;
      const double heading = unit(rng) * 2 * std::numbers::pi;
      Coordinate next = at;
      if (rng() % 7 != 0) {  // sometimes a repeated point
        next.latitude = std::clamp(at.latitude + step_deg * std::cos(heading), -90.0, 90.0);
        next.longitude = std::fmod(at.longitude + step_deg * std::sin(heading) + 540.0, 360.0) - 180.0;
      }
      points.push_back(next);
      at = next;
    }
    auto created = RoutePlan::create(points, mode);
    if (!created) continue;
    RoutePlan plan = *created;
    plan.completion = completions[rng() % 4];
    plan.realism = rng() % 4 != 0;
    plan.seed = rng();
    plan.speed_mps = rng() % 3 == 0 ? profile(mode).default_speed_mps : 0.3 + unit(rng) * 54.7;
    RoutePlayer p(plan);
    const double length = p.length_m();
    const double drift_bound = plan.realism ? profile(mode).drift_amplitude_m * std::sqrt(2.0) : 0.0;

    for (int tick = 0; tick < 6; ++tick) {
      nanoseconds dt;
      switch (rng() % 5) {
        case 0: dt = nanoseconds::zero(); break;
        case 1: dt = secs(unit(rng) * 2); break;
        case 2: dt = secs(unit(rng) * 30); break;
        case 3: dt = secs(unit(rng) * 3600); break;        // a long pause
        default: dt = secs(unit(rng) * 7 * 86400); break;  // a machine that slept
      }
      const bool was_finished = p.finished();
      const auto fix = p.advance(dt);
      ASSERT_EQ(fix.has_value(), !was_finished);
      if (!fix) break;
      const Fix& f = *fix;
      ASSERT_TRUE(Coordinate::try_from(f.coordinate.latitude, f.coordinate.longitude).has_value())
          << "plan " << n << ": " << f.coordinate.latitude << "," << f.coordinate.longitude;
      ASSERT_TRUE(std::isfinite(f.speed_mps) && f.speed_mps >= 0) << f.speed_mps;
      ASSERT_TRUE(f.bearing_deg >= 0 && f.bearing_deg < 360) << f.bearing_deg;
      ASSERT_TRUE(f.progress >= 0 && f.progress <= 1) << f.progress;
      ASSERT_TRUE(f.distance_travelled_m >= 0 && f.distance_travelled_m <= length);
      ASSERT_TRUE(p.position_m() >= 0 && p.position_m() <= length) << p.position_m() << " of " << length;
      // On the route: within the drift of the point at this distance.
      const double from_first = p.reverse() ? length - f.distance_travelled_m : f.distance_travelled_m;
      const auto& cum = p.cumulative();
      std::size_t i = std::upper_bound(cum.begin(), cum.end(), from_first) - cum.begin();
      i = std::min(i == 0 ? 0 : i - 1, cum.size() - 2);
      const double span = cum[i + 1] - cum[i];
      const Coordinate on_line =
          points[i].interpolate(points[i + 1], span > 0 ? std::clamp((from_first - cum[i]) / span, 0.0, 1.0) : 0.0);
      ASSERT_LE(geo::haversine_m(on_line, f.coordinate), drift_bound + 1e-3) << "plan " << n;

      // The estimate costs up to ~4096 chunks, so check it on the first two
      // ticks (whose random durations already include long pauses and wraps)
      // to keep the run short under sanitizers.
      if (tick >= 2) continue;
      const double ours = p.remaining_secs();
      ASSERT_TRUE(std::isfinite(ours) && ours >= 0) << ours;
      {
        const auto written = remaining_as_first_written(p, 10'000);
        if (written) {
          ASSERT_NEAR(ours, *written, 1e-9 * std::max(1.0, *written)) << "plan " << n;
        } else {
          ++first_written_stalls;
        }
      }
    }
  }
  // The random plans do meet the stall of the loop as first written.
  EXPECT_GT(first_written_stalls, 0);
}

}  // namespace
}  // namespace morvane_core::route
