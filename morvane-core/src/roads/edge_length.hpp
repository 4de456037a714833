#pragma once
// An edge's stored length: the float nearest to the double sum of its
// segments' flat-earth lengths, each measured by `segment_length_m`. The
// decoder takes the same float from a cheaper sum whose distance from that
// double sum it can bound, and measures an edge the exact way only when the
// bound cannot name the float.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/graph.hpp"

namespace morvane_core::roads::detail {

using geo::kDegToRad;

// Flat-earth length of one segment, in the form every pack's lengths are
// measured in (cheaper than the haversine, and within a few parts per million
// of it over road segments). This is the definition: the fast sum below is
// only accepted where it provably rounds to the same float as a sum of these.
[[nodiscard]] inline double segment_length_m(Point a, Point b, double scale) {
  const double north = (static_cast<double>(b.lat) - a.lat) / scale * kMetersPerDegree;
  const double mid_lat = (static_cast<double>(a.lat) + static_cast<double>(b.lat)) / (2 * scale);
  const double east = (static_cast<double>(b.lon) - a.lon) / scale * kMetersPerDegree * std::cos(mid_lat * kDegToRad);
  return std::sqrt(north * north + east * east);
}

// The fast sum and why it may stand in for the exact one.
//
// Per segment, with dlat, dlon the integer differences (exact as doubles),
// s = a.lat + b.lat (exact), k = fl(M / scale), c = fl(kDegToRad / (2 scale))
// and u = 2^-53, the fast form computes
//   north' = dlat·k, m = |s|·c, east' = (dlon·k)·cos'(m), L' = √(north'² + east'²)
// where cos' is a table cosine: at the exact nodes x0 = j / 1024, with
// C = cos x0 and S = sin x0 from libm (each within 1 ulp ≤ u), the table
// holds the Taylor coefficients of cos(x0 + h) in h, C, -S, -C/2, S/6 and
// C/24, and cos' is that polynomial at h = m - x0 by Horner's rule, with j
// the integer nearest m·1024, so |h| ≤ 2^-11 and the terms left out are at
// most h⁵/120 < 3e-19. The code works in m·1024, which is |s|·(1024 c) =
// 1024·fl(|s|·c) exactly (a power of two commutes with rounding), and
// h·1024 = m·1024 - j is exact (Sterbenz: j ≥ 1 lies within half of m·1024,
// and j = 0 leaves m·1024 itself); the powers of two folded into the
// coefficients are exact too, so each Horner step's value is the one in h
// times a power of two.
// The coefficients' errors (libm's, and the divisions by 6 and 24) move the
// polynomial by at most u (1 + |h| + |h|³); the last addition rounds a
// value of at most 1.001 (by at most u), and every earlier rounding is of a
// value below 2^-10 or is multiplied by h on its way to the result, so
// |cos'(m) - cos(m)| ≤ 3 u. The exact form's argument
// fl(fl(s / 2 scale)·kDegToRad) and m are both within 2.01 u relative of
// s·kDegToRad / (2 scale), whose size is at most π/2, so they differ by at
// most 6.4 u, and |cos| is 1-Lipschitz; libm's cos adds its 1 ulp (≤ u).
// Hence the two cosines differ by δc ≤ 11 u.
//
// With N = |dlat|·M/scale and D = |dlon|·M/scale (real numbers), both forms
// get north within 2.01 u relative of ±N (two roundings each), so they
// differ by ≤ 4.02 u·N; their east values are D·cos·(1 ± 3.01 u), so they
// differ by ≤ D·(δc + 6.1 u); the squares, sum and root round to within
// 2.01 u relative of the root of their inputs, and
// |√(n1² + e1²) - √(n2² + e2²)| ≤ |n1 - n2| + |e1 - e2| (triangle
// inequality). So per segment |L - L'| ≤ 4.02 u L + 4.02 u N + D (17.1 u)
// ≤ 31 u (N + D) ≤ 3.5e-15 (N + D).
//
// Both sums add n segment lengths to 0 in order, so each is within
// γ(n-1) = (n-1) u / (1 - (n-1) u) of the real sum of its terms (Higham,
// ch. 4), terms of at most (N + D)(1 + 1e-14). With T = Σ (|dlat| + |dlon|)
// (an exact integer) and n u < 1e-3, the two double sums differ by at most
//   E = T·k·(3.5e-15 + 2.01 n u) ≤ T·k·(1e-13 + 3 n u) = bound().
// The bound takes the larger form: the surplus (over 9e-14 T k) covers the
// rounding of computing the bound and of sum ± bound (each within u of
// sum + bound ≤ 1.01 T k) and k's own 1 ulp. The bound only grows with T, so
// any integer T' ≥ T may stand in for T (the decoder takes one from the
// deltas' zigzag codes z, each of which is 2|d| or 2|d| - 1, without their
// absolute values: T' = ⌊Σ z / 2⌋ + n ≥ Σ ⌈z / 2⌉ = T, two codes a segment,
// n segments). Float rounding is monotone, so
// when sum - bound and sum + bound round to one float, so does the exact
// sum, and that float is the stored length.
class EdgeLength {
 public:
  // The table covers every mid-latitude two points inside [min_lat, max_lat]
  // can have: |s| is at most twice the larger of the bounds' magnitudes, and
  // m and its node grow with |s|. It starts at the equator, so a node is its
  // own index (a few thousand entries at most, those of the pack's latitudes
  // the only ones read).
  EdgeLength(double scale, std::int32_t min_lat, std::int32_t max_lat)
      : k_(kMetersPerDegree / scale),
        k_floor_(k_ * 1e-13),
        k_per_segment_(k_ * (3 * 0x1p-53)),
        c1024_(kDegToRad / (2 * scale) * 1024) {
    const double hi = std::max(std::abs(static_cast<double>(min_lat)), std::abs(static_cast<double>(max_lat)));
    table_.resize(node(2 * hi * c1024_) + 1);
    for (std::size_t j = 0; j < table_.size(); ++j) {
      const double x0 = static_cast<double>(j) / 1024;
      const double c = std::cos(x0);
      const double s = std::sin(x0);
      table_[j] = {{c, -s * 0x1p-10, -c / 2 * 0x1p-20, s / 6 * 0x1p-30, c / 24 * 0x1p-40}};
    }
  }

  // One edge's running sum.
  struct Sum {
    double length = 0;
    std::uint64_t span = 0;  // Σ |dlat| + |dlon| (or an integer above it), below 2^62 for any pack
    std::uint32_t segments = 0;
  };

  [[gnu::always_inline]] void add(Sum& sum, Point a, Point b) const {
    const std::int64_t dlat = std::int64_t{b.lat} - a.lat;
    const std::int64_t dlon = std::int64_t{b.lon} - a.lon;
    sum.length += segment(dlon, dlat, std::int64_t{a.lat} + b.lat);
    sum.span += static_cast<std::uint64_t>(std::abs(dlat)) + static_cast<std::uint64_t>(std::abs(dlon));
    ++sum.segments;
  }

  // The fast length of the segment from a to b, given b - a (dlon, dlat) and
  // a.lat + b.lat (lat_sum): a walk over deltas has them without the points.
  [[gnu::always_inline]] [[nodiscard]] double segment(std::int64_t dlon, std::int64_t dlat, std::int64_t lat_sum) const {
    const double north = static_cast<double>(dlat) * k_;
    // m·1024 and its nearest node j, then h·1024 = m·1024 - j.
    const double m1024 = std::abs(static_cast<double>(lat_sum)) * c1024_;
    const double rounded = m1024 + kRound;
    const auto j = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(rounded));
    const double h1024 = m1024 - (rounded - kRound);
    const Node& t = table_[j];
    const double cos_m = t.c[0] + h1024 * (t.c[1] + h1024 * (t.c[2] + h1024 * (t.c[3] + h1024 * t.c[4])));
    const double east = static_cast<double>(dlon) * k_ * cos_m;
    return std::sqrt(north * north + east * east);
  }

  // The stored length when the bound settles it; nullopt: measure exactly.
  // The exact sum and the fast one both lie between sum - bound and
  // sum + bound, so when those two round to one float, so do they (rounding
  // is monotone). The upper end is returned: where the lower one is -0,
  // the sums (never negative) and the upper end all round to +0.
  [[nodiscard]] std::optional<float> settle(const Sum& sum) const {
    const double e = bound(sum);
    const auto high = static_cast<float>(sum.length + e);
    if (static_cast<float>(sum.length - e) == high) return high;
    return std::nullopt;
  }

  // T·k·(1e-13 + 3 n u), from k·1e-13 and k·3u taken once: the few more
  // roundings sit well inside the bound's surplus.
  [[nodiscard]] double bound(const Sum& sum) const {
    return static_cast<double>(static_cast<std::int64_t>(sum.span)) *
           (k_floor_ + k_per_segment_ * static_cast<double>(sum.segments));
  }

 private:
  // Coefficients of cos(x0 + h) in h·1024, from the constant term up.
  struct Node {
    std::array<double, 5> c;
  };
  // Adding 1.5 · 2^52 to a value in [0, 2^51) leaves its nearest integer in
  // the low bits of the sum, and subtracting it again gives that integer.
  static constexpr double kRound = 0x1.8p52;
  [[nodiscard]] static std::size_t node(double m1024) {
    return static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(m1024 + kRound));
  }

  double k_;
  double k_floor_;
  double k_per_segment_;
  double c1024_;
  std::vector<Node> table_;
};

}  // namespace morvane_core::roads::detail
