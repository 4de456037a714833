#include "morvane_core/roads/snap_index.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#include "huge_pages.hpp"

namespace morvane_core::roads {

namespace {

// How many edges ahead a pass over all edges fetches an edge's end points.
constexpr std::uint32_t kPointsAhead = 8;

// 100 m of latitude in degrees (100 ÷ k).
constexpr double kCellHeightDeg = 0.0008993203637245379;
constexpr double kU32Max = 4294967295.0;

// floor(x) as a cell coordinate: negative and undefined values give 0, values
// past the 32-bit range its top, and then at most `limit`. Clamped before the
// floor, which gives the same: floor(x) <= 0 exactly when x < 1, floor(x) >=
// limit exactly when x >= limit (an integer), and between them the
// conversion's truncation is the floor.
[[nodiscard]] std::uint32_t to_cell(double x, std::uint32_t limit) {
  if (!(x >= 1)) return 0;
  if (x >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
}

// `v`, hidden from the optimizer: a select written as arithmetic on a mask
// from it stays arithmetic, where clang would turn it back into a select and
// then into a branch (on a coin toss, dearer than the arithmetic).
template <class T>
[[gnu::always_inline]] inline T opaque(T v) {
  asm("" : "+r"(v));
  return v;
}

// std::ceil(x) without a call into the maths library, which the baseline
// x86-64 target makes of it (it has no rounding instruction): the walk takes
// a few ceilings per sampled segment. Below 2^52 in size a double's
// truncation to an integer is exact, and one more where it fell short of x is
// the ceiling; from 2^52 on every double is whole, and NaN passes through.
// Only the sign of a ceiling of zero may differ (std::ceil keeps it), which
// no comparison sees.
[[gnu::always_inline]] inline double ceil_of(double x) {
  if (!(std::abs(x) < 0x1p52)) [[unlikely]]
    return x;
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return t < x ? t + 1 : t;
}

[[nodiscard]] std::uint32_t ceil_count(double span, double side) {
  const double c = std::ceil(span / side);
  if (!(c >= 1)) return 1;
  if (c >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(c);
}

}  // namespace

SnapIndex::Cell SnapIndex::cell_at(const geo::Coordinate& c) const {
  return Cell{to_cell((c.latitude - origin_lat_) / cell_height_, rows_ - 1),
              to_cell((c.longitude - origin_lon_) / cell_width_, columns_ - 1)};
}

// A stored point in degrees, exactly as graph.to_coordinate gives it (without
// its check: the decoder range-checked every stored point). The units are the
// stored integers, exactly.
geo::Coordinate SnapIndex::exact_at(const Place& p) const {
  return geo::Coordinate{p.units[1] / scale_, p.units[0] / scale_};
}

// The quotients cell_at divides out, here multiplied out of the stored
// integers instead: each within some 1e-9 of a cell of cell_at's own (a few
// roundings of values below 4e6 cells, or 1e5 cells for the products). Where
// a quotient's truncation is a cell of the grid and its part past that lies
// more than half a hundredth of a millionth of a cell from either side of it,
// cell_at's quotient lies strictly inside the same cell, which is then
// cell_at's (a truncation of 0 or of the last column or row included, as
// to_cell clamps only beyond them); elsewhere cell_at decides. A negative or
// undefined quotient, or one past the 32-bit range, fails the test: its part
// is then negative or far above 1.
[[gnu::always_inline]] inline SnapIndex::Place SnapIndex::place_of(Point pt) const {
  // A point is its longitude and latitude as two 32-bit integers, in the
  // pairs' order.
  const Pair units = __builtin_convertvector(std::bit_cast<Ints>(pt), Pair);
  const Pair quotient = units * quotient_per_unit_ + quotient_offset_;
  const Ints cell = __builtin_convertvector(quotient, Ints);
  const Pair whole = __builtin_convertvector(cell, Pair);
  // The part is exact (a difference of values within a factor of two of
  // each other, or of a value and 0), and its distance from the middle of
  // the cell within some 1e-16 of exact: it is clear of the sides by more
  // than 1e-8 - 1e-16.
  constexpr double kClear = 0.5 - 1e-8;
  const auto inside = (__builtin_elementwise_abs(quotient - whole - 0.5) < kClear) & (whole < grid_size_);
  if (inside[0] & inside[1]) [[likely]] {
    const auto cells = std::bit_cast<std::uint64_t>(cell);
    return Place{units, quotient, cell,
                 static_cast<std::uint32_t>(cells >> 32) * columns_ + static_cast<std::uint32_t>(cells)};
  }
  Place p{units, quotient, {}, 0};
  const Cell c = cell_at(exact_at(p));
  p.cell = Ints{static_cast<std::int32_t>(c.column), static_cast<std::int32_t>(c.row)};
  p.number = cell_number(c);
  return p;
}

namespace {

// The points a fraction of the way along one segment, exactly as
// geo::Coordinate::interpolate computes them, with everything that depends
// only on the segment's ends (its length, bearing and the trigonometry of
// both) computed once instead of once per sample: a segment many cells long
// is sampled many times. The same operations on the same values in the same
// order, so every sample is bit for bit the one interpolate returns, and the
// load digest test holds the grid to it.
class SegmentSampler {
 public:
  // `d` is geo::haversine_m(a, b), which the walk has computed already.
  SegmentSampler(const geo::Coordinate& a, const geo::Coordinate& b, double d) : a_(a), b_(b), d_(d) {
    // Points this close are blended linearly instead.
    if (d_ < kLinearBlendBelowM) return;
    const double theta = geo::initial_bearing_deg(a, b) * geo::kDegToRad;
    const double phi_a = a.latitude * geo::kDegToRad;
    lambda_a_ = a.longitude * geo::kDegToRad;
    sin_phi_a_ = std::sin(phi_a);
    cos_phi_a_ = std::cos(phi_a);
    sin_theta_ = std::sin(theta);
    cos_theta_ = std::cos(theta);
  }

  // 0 < t < 1.
  [[nodiscard]] geo::Coordinate at(double t) const {
    if (d_ < kLinearBlendBelowM) {
      return geo::Coordinate{a_.latitude + (b_.latitude - a_.latitude) * t,
                             a_.longitude + (b_.longitude - a_.longitude) * t};
    }
    const double delta = t * d_ / geo::kEarthRadiusM;
    const double sin_delta = std::sin(delta);
    const double cos_delta = std::cos(delta);
    const double phi = std::asin(sin_phi_a_ * cos_delta + cos_phi_a_ * sin_delta * cos_theta_);
    const double lambda =
        lambda_a_ + std::atan2(sin_theta_ * sin_delta * cos_phi_a_, cos_delta - sin_phi_a_ * std::sin(phi));
    return geo::Coordinate{std::clamp(phi * geo::kRadToDeg, -90.0, 90.0),
                           std::fmod(lambda * geo::kRadToDeg + 540.0, 360.0) - 180.0};
  }

 private:
  // The distance below which geo::Coordinate::interpolate blends linearly.
  static constexpr double kLinearBlendBelowM = 0.5;

  geo::Coordinate a_;
  geo::Coordinate b_;
  double d_;
  double lambda_a_ = 0;
  double sin_phi_a_ = 0;
  double cos_phi_a_ = 0;
  double sin_theta_ = 0;
  double cos_theta_ = 0;
};

}  // namespace

// An upper bound of geo::haversine_m(a, b), without its five calls of
// trigonometry. The straight line in latitude and longitude between the ends
// is a path on the sphere no longer than R·√(Δφ² + c²·Δλ²) when c bounds the
// cosine of every latitude it crosses, and the great circle is shorter still.
// The margins (a millionth, and a micrometre) dwarf the rounding of either
// computation.
// Here it is kept as its parts: `east` and `north` in radians, and the bound
// is R·√(north² + east²)·(1 + 1e-6) + 1e-6 m. The difference of stored units
// is exact (both below 2^31), and its one factor per part (degrees per unit,
// radians per degree and the east part's c) is within a few roundings of
// exact, which moves the bound by some 1e-15 of itself.
[[gnu::always_inline]] inline SnapIndex::Span SnapIndex::span_between(const Place& a, const Place& b) const {
  const Pair parts = (b.units - a.units) * span_factor_;
  const Pair squares = parts * parts;
  return Span{parts, squares[1] + squares[0]};
}

// The cells the samples between a and b (at most d metres apart) list, when
// they are certainly one straight run of cells: along one row from a's cell
// to b's, or along one column. Then the samples' trigonometry is skipped and
// the grid is the same. a was listed before the segment and b is listed
// right after it, so only the cells strictly between them are returned.
//
// The great-circle arc from a to b stays inside a box: its longitude between
// the ends' (a point of the arc is a positive blend of the ends' vectors, and
// so is its projection on the equator's plane), and its latitude between
// theirs but for a poleward bulge of at most δ²/8 · tan φ radians (δ the
// arc's angle, φ the larger latitude): the sine of the arc's latitude is at
// most that of the ends over cos(δ/2). Samples are computed within far less
// than a nanometre of the arc, the margins below are a millionth of a cell
// and of a degree, and a floor of a rounded quotient never decreases as the
// latitude or longitude grows; every sample then lies in a cell of the box.
// When the box is one row whose columns run exactly from a's cell to b's,
// the arc (its longitude monotonic) crosses each column between them whole,
// over at least the narrowest column's width, more than a half cell: the
// samples, a half cell apart at most, put at least one well inside each.
// When the box is one column whose rows run from a's to b's, the arc crosses
// each row between them whole, over at least a row's height, again more than
// a half cell. Either way the samples list exactly those cells, in the order
// walked. Segments longer than 6 km and packs reaching beyond 85° are left to
// the samples.
[[gnu::always_inline]] inline std::optional<SnapIndex::Line> SnapIndex::line_between(const Place& pa, const Place& pb,
                                                                                     double delta2) const {
  if (!(delta2 <= line_delta2_limit_)) return std::nullopt;
  if (!longitudes_clear_) {
    const double west = std::min(degrees_of(pa)[0], degrees_of(pb)[0]) - 1e-9;
    const double east = std::max(degrees_of(pa)[0], degrees_of(pb)[0]) + 1e-9;
    if (west <= -180.0 || east >= 180.0 || east - west >= 90.0) return std::nullopt;
  }
  // The box in cells, from the ends' own quotients: the bulge and the
  // margins in degrees (the bulge with 1e-9 of a degree to spare) become
  // fractions of a cell through a product with the cells' inverse sizes,
  // multiplied out beforehand, as is the slack of a millionth of a cell
  // added to them; their rounding is some 1e-16 of the values and far inside
  // that slack. Columns and rows side by side (no bulge across columns: its
  // factor there is 0).
  const Pair margin = delta2 * bulge_per_delta2_ + box_margin_;
  const Pair box_lo = (pb.quotient < pa.quotient ? pb.quotient : pa.quotient) - margin;
  const Pair box_hi = (pa.quotient < pb.quotient ? pb.quotient : pa.quotient) + margin;
  // Both ends' cells lie in the box (each is to_cell of a value within 1e-8
  // of a cell of its end's quotient, which the box passes by a millionth of
  // a cell, and to_cell never decreases): each way, the floor of the box's
  // low side is at most the lesser of the ends' cells, and that of its high
  // side at least the greater. They are those cells exactly when the low side
  // is at least the lesser cell and the high side below the greater plus
  // one, which are whole numbers; those cells lie in the grid, so no floor
  // there comes from clamping. Then the box is one row whose columns run
  // exactly from a's cell to b's when the ends share their row, and one
  // column whose rows run from a's to b's when they share their column (a
  // row is at least a cell tall, twice the samples' spacing); how far apart
  // the ends' cells are says how many lie between, and a difference of cell
  // numbers says which way. Decided without branches where they would be a
  // coin toss: which of the two a segment is, and how many cells lie between
  // its ends, varies from one segment to the next.
  const Pair a_cell = __builtin_convertvector(pa.cell, Pair);
  const Pair b_cell = __builtin_convertvector(pb.cell, Pair);
  const Pair cell_lo = b_cell < a_cell ? b_cell : a_cell;
  const Pair cell_hi = a_cell < b_cell ? b_cell : a_cell;
  const auto fits = (box_lo >= cell_lo) & (box_hi < cell_hi + 1.0);
  if (!(fits[0] & fits[1])) return std::nullopt;
  const auto apart_cells = std::bit_cast<std::uint64_t>(__builtin_convertvector(cell_hi - cell_lo, Ints));
  const auto columns_apart = static_cast<std::uint32_t>(apart_cells);
  const auto rows_apart = static_cast<std::uint32_t>(apart_cells >> 32);
  const bool one_row = rows_apart == 0;
  const bool one_column = columns_apart == 0;
  // Ends in one cell pass either test.
  const bool row_run = one_row & ((columns_apart < 2) | columns_wider_than_samples_);
  if (!(row_run | one_column)) return std::nullopt;
  const std::int64_t unit = one_row ? 1 : std::int64_t{columns_};
  const std::int64_t step = pb.number > pa.number ? unit : -unit;
  const std::uint32_t apart = one_row ? columns_apart : rows_apart;
  // With no cell between the ends, `first` and `step` are unused.
  return Line{static_cast<std::uint32_t>(pa.number + step), step, apart >= 2 ? apart - 1 : 0};
}

// The cells of the samples at fractions 1/n .. (n-1)/n between a and b, in
// order; d is geo::haversine_m(a, b) when `d_exact`, else at least it. A
// sample's row and column quotients are estimated by blending the ends'
// quotients linearly; where the estimate cannot straddle a cell boundary
// within its proven error (see sample_spread), that is the sample's cell;
// elsewhere, and for segments without a usable bound, the sample itself is
// computed.
template <class Out>
void SnapIndex::emit_samples(const Place& pa, const Place& pb, double d, bool d_exact, std::uint64_t n,
                             Out& out) const {
  std::optional<SegmentSampler> exact;
  auto exact_cell = [&](double t) {
    if (!exact) {
      const geo::Coordinate a = exact_at(pa);
      const geo::Coordinate b = exact_at(pb);
      exact.emplace(a, b, d_exact ? d : geo::haversine_m(a, b));
    }
    return cell_number(cell_at(exact->at(t)));
  };
  const double n_real = static_cast<double>(n);
  const auto spread = sample_spread(pa, pb, d);
  if (!spread) {
    for (std::uint64_t j = 1; j < n; ++j) out.cell(exact_cell(static_cast<double>(j) / n_real));
    return;
  }
  const Pair across = pb.quotient - pa.quotient;
  const Pair spread_pair{spread->second, spread->first};
  // The blend is taken at j times 1/n, within some 3e-16 of j / n: a segment
  // this bound takes (at most a thousandth of a radian, below 85°) spans at
  // most about a thousand cells each way, so the blend moves by less than
  // 1e-12 of a cell, far inside the millionth allowed. A sample computed
  // exactly is at j / n.
  const double step = 1 / n_real;
  // j counted in a double too: every count below 2^53 is exact there.
  double j_real = 1;
  // Where the blend's truncation is a cell of the grid and its part past that
  // lies farther than the spread from either side of it, every value the
  // sample's quotient can take lies strictly inside that cell, which is then
  // to_cell's (as in place_of). The part is exact and its distance from the
  // cell's middle within some 1e-16 of exact, far inside the millionth of a
  // cell in the spread.
  const Pair clear = 0.5 - spread_pair;
  for (std::uint64_t j = 1; j < n; ++j, j_real += 1) {
    const Pair q = pa.quotient + across * (j_real * step);
    const Ints cell = __builtin_convertvector(q, Ints);
    const Pair whole = __builtin_convertvector(cell, Pair);
    const auto inside = (__builtin_elementwise_abs(q - whole - 0.5) < clear) & (whole < grid_size_);
    if (inside[0] & inside[1]) [[likely]] {
      const auto cells = std::bit_cast<std::uint64_t>(cell);
      out.cell(static_cast<std::uint32_t>(cells >> 32) * columns_ + static_cast<std::uint32_t>(cells));
    } else {
      out.cell(exact_cell(j_real / n_real));
    }
  }
}

// How far, in rows and in columns, a sample between a and b (at most d metres
// apart) can lie from the linear blend of the ends' quotients at the same fraction,
// or nothing where no bound is used.
//
// Along a great circle run at constant speed, with s the angle travelled and
// θ the heading, dφ/ds = cos θ and (Clairaut: cos φ sin θ is constant)
// dθ/ds = sin θ tan φ, so d²φ/ds² = -sin²θ tan φ; and dλ/ds = sin θ / cos φ
// gives d²λ/ds² = 2 sin θ cos θ sin φ / cos²φ. Both are at most tan φ* and
// tan φ* / cos φ* in size, φ* bounding the arc's latitude. Over the whole arc
// of angle δ, at fraction t, the arc's latitude and longitude then differ
// from the linear blend of the ends' by at most t(1-t)/2 δ² times those
// bounds (a linear interpolation's error), so δ²/8 times them. The computed
// sample lies within some 1e-15 radians of the arc (its heading and distance
// come from the ends through a few roundings each); 1e-9 of a degree is
// allowed for it. The longitude box must stay clear of ±180°, where the
// computed longitude would wrap, and short (the minor arc's longitude runs
// between its ends'). A quotient's own rounding is some 1e-9 of a cell at the
// largest grids; a millionth of a cell is allowed.
std::optional<std::pair<double, double>> SnapIndex::sample_spread(const Place& pa, const Place& pb, double d) const {
  if (bulge_factor_ < 0) return std::nullopt;
  const double delta = d / geo::kEarthRadiusM * (1 + 1e-9) + 1e-12;
  if (!(delta <= 1e-3)) return std::nullopt;
  const double squared = delta * delta * geo::kRadToDeg;
  const double lat_error = squared * lat_curvature_ + 1e-9;
  const double lon_error = squared * lon_curvature_ + lon_slack_;
  const double a_longitude = degrees_of(pa)[0];
  const double b_longitude = degrees_of(pb)[0];
  const double west = std::min(a_longitude, b_longitude) - lon_error - 1e-6;
  const double east = std::max(a_longitude, b_longitude) + lon_error + 1e-6;
  if (west <= -180.0 || east >= 180.0 || east - west >= 90.0) return std::nullopt;
  constexpr double kSlack = 1e-6;  // of a cell
  return std::pair{lat_error * rows_per_degree_ * (1 + 1e-9) + kSlack,
                   lon_error * columns_per_degree_ * (1 + 1e-9) + kSlack};
}

// Bounds of geo::haversine_m between two points, without its trigonometry,
// for segments of at most a thousandth of a radian each way. With x and y the
// differences of latitude and longitude in radians and C = cos φa cos φb, the
// haversine's h is sin²(x/2) + C sin²(y/2), and sin²(u/2) lies between
// (u/2)²(1 - u²/12) and (u/2)²; the distance 2R asin(√h) lies between 2R√h
// and 2R√h (1 + h/5). So it lies within a factor 1 ± m² (m the larger of
// |x| and |y|) of 2R√Q, Q = (x² + C y²)/4. C is cos²φm - sin²(x/2), φm the
// mean latitude, and cos φm comes from its Taylor series about the pack's
// middle latitude to within cos_error_. The computed haversine is within
// some 1e-14 of its value and 1e-8 m of the exact ends' distance (the
// degrees here are a hair from exact_at's); 1e-12 and 1e-6 m are allowed.
[[gnu::always_inline]] inline std::optional<std::pair<double, double>> SnapIndex::length_range(const Place& pa,
                                                                                               const Place& pb) const {
  if (!(cos_error_ >= 0)) return std::nullopt;
  const Pair a = degrees_of(pa);
  const Pair b = degrees_of(pb);
  const double x = (b[1] - a[1]) * geo::kDegToRad;
  const double y = (b[0] - a[0]) * geo::kDegToRad;
  const double m = std::max(std::abs(x), std::abs(y));
  if (!(m <= 1e-3)) return std::nullopt;
  const double u = (a[1] + b[1]) / 2 * geo::kDegToRad - middle_rad_;
  const double u2 = u * u;
  const double cos_u = 1 - u2 / 2 * (1 - u2 / 12);
  const double sin_u = u * (1 - u2 / 6 * (1 - u2 / 20));
  const double cos_m = middle_cos_ * cos_u - middle_sin_ * sin_u;
  const double cos_lo = std::max(0.0, cos_m - cos_error_);
  const double cos_hi = cos_m + cos_error_;
  // C's own roundings, absolute, as C may be tiny near the poles.
  const double c_lo = std::max(0.0, cos_lo * cos_lo - x * x / 4 - 1e-15);
  const double c_hi = cos_hi * cos_hi + 1e-15;
  const double spread = m * m;
  const double lo = 2 * geo::kEarthRadiusM * std::sqrt((x * x + c_lo * y * y) / 4) * (1 - spread);
  const double hi = 2 * geo::kEarthRadiusM * std::sqrt((x * x + c_hi * y * y) / 4) * (1 + spread);
  return std::pair{lo * (1 - 1e-12) - 1e-6, hi * (1 + 1e-12) + 1e-6};
}

// An upper bound of the samples between a segment's ends: ceil(d / half
// cell) - 1 < d / half cell, and d <= bound <= R·(|north| + |east|)·(1 +
// 1e-6) + 1e-6, which needs no root. Its factors are multiplied out
// beforehand, with a thousand-millionth to spare.
[[gnu::always_inline]] inline double SnapIndex::bound_samples(const Span& span) const {
  return (std::abs(span.parts[1]) + std::abs(span.parts[0])) * bound_samples_per_radian_ + bound_samples_at_zero_;
}

// What walk, charging bounds, lists for an edge of two points when that is at
// most three cells: the same steps, on the same values, in the same order,
// without a list of the edge's cells. Most edges are one segment from a cell
// to the next. 1 with the cells, and how many, in `cells`, the second kept
// unless it is the last and the third kept only where it differs from the
// first; 0 with nothing charged where the edge lists more (or needs samples),
// for walk to list it; -1 where walk would stop for the budget.
[[gnu::always_inline]] inline int SnapIndex::straight_edge(const EdgePoints& pts, Budget& budget,
                                                           std::uint32_t (&cells)[3], std::size_t& n) const {
  const Place a = place_of(pts.front());
  const Place b = place_of(pts.back());
  const Span span = span_between(a, b);
  cells[0] = a.number;
  cells[1] = b.number;
  cells[2] = b.number;
  // The cells a run lists lie strictly between the ends' and never repeat
  // either; the last cell is dropped as a repeat only when it is the first.
  n = a.number != b.number ? 2 : 1;
  if (span.squared < short_below_) return 1;
  const auto line = line_between(a, b, span.squared * (1 + 4e-6) + 1e-19);
  if (!line || line->inner > 1) return 0;
  budget.bound_left -= bound_samples(span);
  if (!(budget.bound_left >= 0)) return -1;
  if (line->inner == 1) {
    cells[1] = line->first;
    n = 3;
  }
  return 1;
}

template <bool kExact, class Out>
bool SnapIndex::walk(const EdgePoints& pts, Budget& charged, Out& out) const {
  // Charged in registers: a chain of subtractions through memory would
  // wait on each store. Written back once the walk is done.
  Budget budget = charged;
  const double half_cell = cell_size_m_ / 2;
  const double short_below = short_below_;
  auto emit_line = [&](const Line& line) __attribute__((always_inline)) { out.run(line.first, line.step, line.inner); };
  Place prev_place = place_of(pts.front());
  out.cell(prev_place.number);
  // The segment from prev_place to `here`, and here's own sample.
  auto segment_to = [&](Point here) __attribute__((always_inline)) {
    const Place here_place = place_of(here);
    std::uint64_t n = 0;
    double d = 0;
    bool sampled = false;
    bool line_tried = false;
    {
      const Span span = span_between(prev_place, here_place);
      // Certainly no longer than half a cell, so sampled at its ends only,
      // as the haversine would have found: most segments of real roads are a
      // few tens of metres.
      sampled = !(span.squared < short_below);
      if (sampled && !kExact) {
        // The samples cost at most bound_samples.
        budget.bound_left -= bound_samples(span);
        if (!(budget.bound_left >= 0)) return false;
        // Samples whose cells are known need not be counted. The arc's
        // angle is at most bound / R·(1 + 1e-9), whose square is at most
        // (north² + east²)·(1 + 4e-6) + 1e-19 ((x + y)² <= x²(1 + e) + y²(1 +
        // 1 / e) with e a millionth, y = 1e-6 m / R).
        line_tried = true;
        if (const auto line = line_between(prev_place, here_place, span.squared * (1 + 4e-6) + 1e-19)) {
          sampled = false;
          emit_line(*line);
        }
      }
    }
    bool d_exact = true;
    if (sampled) {
      // A segment is sampled every half cell so that no cell it crosses is
      // skipped. At most about 400,000 samples: half the earth's
      // circumference over 50 m. The number of samples is known without the
      // haversine when its bounds give the same (the division and the
      // ceiling never decrease as the length grows); d then stands for the
      // upper bound.
      double steps = 0;
      const auto range = kExact ? std::nullopt : length_range(prev_place, here_place);
      if (range && ceil_of(range->first / half_cell) == ceil_of(range->second / half_cell)) {
        steps = ceil_of(range->second / half_cell);
        d = range->second;
        d_exact = false;
      } else {
        d = geo::haversine_m(exact_at(prev_place), exact_at(here_place));
        steps = ceil_of(d / half_cell);
      }
      n = steps >= 2 ? static_cast<std::uint64_t>(steps) : 0;
    }
    if (n >= 2) {
      if constexpr (kExact) {
        if (n - 1 > budget.left) return false;
        budget.left -= n - 1;
      }
      // line_between with the exact length finds the same cells as the
      // samples when it finds any; once tried with the bound it rarely does.
      std::optional<Line> line;
      if (!line_tried) {
        const double delta = d / geo::kEarthRadiusM * (1 + 1e-9);
        line = line_between(prev_place, here_place, delta * delta);
      }
      if (line) {
        emit_line(*line);
      } else {
        emit_samples(prev_place, here_place, d, d_exact, n, out);
      }
    }
    out.cell(here_place.number);
    prev_place = here_place;
    return true;
  };
  for (const Point p : pts.inner()) {
    if (!segment_to(p)) return false;
  }
  if (!segment_to(pts.back())) return false;
  charged = budget;
  return true;
}

void SnapIndex::cells_of(const RoadGraph& graph, EdgeId edge, std::vector<std::uint32_t>& out) const {
  out.clear();
  Budget budget{0, std::numeric_limits<double>::infinity()};
  // Edges touch few cells; this query form is for callers outside the
  // build, which lists an edge's cells through EdgeCells instead.
  struct FirstTouches {
    std::vector<std::uint32_t>& cells;
    void cell(std::uint32_t c) {
      if (std::find(cells.begin(), cells.end(), c) == cells.end()) cells.push_back(c);
    }
    void run(std::uint32_t first, std::int64_t step, std::uint32_t count) {
      std::int64_t c = first;
      for (std::uint32_t k = 0; k < count; ++k, c += step) cell(static_cast<std::uint32_t>(c));
    }
  } touches{out};
  (void)walk<false>(graph.edge_points(edge), budget, touches);
}

namespace {

// One edge's cells as its walk lists them, each once in the end. A cell
// repeating the one listed just before is dropped as it comes (an edge's
// samples run along its roads, so that is nearly every repeat); the few
// others once the edge is walked. Written without branches where the cells
// decide them. The cell listed last is kept beside the list, so that telling
// a repeat waits on no load from where the list was just written.
class EdgeCells {
 public:
  EdgeCells() : cells_(kInitial) {
    std::fill(cells_.begin(), cells_.end(), 0);
    set_limit();
  }

  // The limit stays what a fresh list's would be (growing moves it as it
  // would a fresh list's) unless the edge compacted its cells.
  void clear() {
    at_ = cells_.data() + 1;
    last_ = kNone;
    if (compacted_) [[unlikely]] {
      compact_at_ = kCompactFrom;
      compacted_ = false;
      set_limit();
    }
  }
  void cell(std::uint32_t c) {
    *at_ = c;
    at_ += c != last_ ? 1 : 0;
    last_ = c;
    if (at_ >= limit_) [[unlikely]]
      make_room(0);
  }
  // `count` cells from `first`, `step` apart, none of them the cell listed
  // last nor repeated among themselves.
  void run(std::uint32_t first, std::int64_t step, std::uint32_t count) {
    if (count > 2) [[unlikely]]
      make_room(count);
    // Most runs are a cell or two: both written whatever the count (the
    // limit keeps room for them).
    at_[0] = first;
    at_[1] = static_cast<std::uint32_t>(first + step);
    for (std::uint32_t k = 2; k < count; ++k) at_[k] = static_cast<std::uint32_t>(first + step * k);
    at_ += count;
    // A run ends beside the cell listed after it, which then never repeats
    // its last cell; with no cells, the one listed last stays.
    last_ |= opaque(0u - static_cast<std::uint32_t>(count != 0));
    if (at_ >= limit_) [[unlikely]]
      make_room(0);
  }
  // Whether the edge listed at most kFew cells (and so never compacted
  // them): then no two in a row are the same, and listed() has kFew cells
  // to read whatever the count, those past it being stale.
  static constexpr std::size_t kFew = 3;
  [[nodiscard]] bool few() const { return at_ <= cells_.data() + 1 + kFew && !compacted_; }
  [[nodiscard]] const std::uint32_t* listed() const { return cells_.data() + 1; }
  [[nodiscard]] std::size_t listed_count() const { return static_cast<std::size_t>(at_ - listed()); }
  // The distinct cells, in no particular order.
  [[gnu::always_inline]] std::span<const std::uint32_t> distinct() {
    std::uint32_t* const c = cells_.data() + 1;
    const auto n = static_cast<std::size_t>(at_ - c);
    // Until compacted, no two cells in a row are the same (a run starts
    // beside the cell listed last and never repeats it): most edges list
    // two cells or three.
    if (n <= 2 && !compacted_) return {c, n};
    // With three, the last differs from the one before it.
    if (n == 3 && !compacted_) return {c, c[2] != c[0] ? 3u : 2u};
    if (n <= kSearched && !compacted_) {
      std::size_t kept = 2;
      for (std::size_t i = 2; i < n; ++i) {
        const std::uint32_t cell = c[i];
        bool seen = false;
        for (std::size_t j = 0; j < kept; ++j) seen |= c[j] == cell;
        c[kept] = cell;
        kept += seen ? 0 : 1;
      }
      return {c, kept};
    }
    return distinct_sorted(c, n);
  }

 private:
  // No cell number reaches kMaxSnapCells.
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kInitial = 256;
  static constexpr std::size_t kSearched = 32;
  static constexpr std::size_t kCompactFrom = std::size_t{1} << 16;
  // Room always kept past the limit: a run of up to two cells.
  static constexpr std::size_t kSpare = 3;

  [[gnu::noinline]] static std::span<const std::uint32_t> distinct_sorted(std::uint32_t* c, std::size_t n) {
    std::sort(c, c + n);
    return {c, static_cast<std::size_t>(std::unique(c, c + n) - c)};
  }
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(at_ - cells_.data()); }
  void set_limit() { limit_ = cells_.data() + std::min(compact_at_, cells_.size() - kSpare); }
  // Compacts once the edge has many cells (an edge that keeps crossing the
  // same cells then holds each once, so at most twice the grid's cells), and
  // grows so that `more` cells and the spare room fit.
  [[gnu::noinline]] void make_room(std::size_t more) {
    if (size() >= compact_at_) {
      const auto kept = distinct_sorted(cells_.data() + 1, size() - 1);
      at_ = cells_.data() + 1 + kept.size();
      compacted_ = true;
      compact_at_ = std::max(kCompactFrom, 2 * size());
    }
    const std::size_t need = size() + more + kSpare + 1;
    if (need > cells_.size()) {
      const std::size_t at = size();
      cells_.resize(std::max(cells_.size() * 2, need));
      at_ = cells_.data() + at;
    }
    set_limit();
  }

  detail::Array<std::uint32_t> cells_;  // listed from cells_[1] on
  std::uint32_t* at_ = nullptr;         // where the next cell goes
  std::uint32_t last_ = kNone;          // the cell listed last, or none
  std::uint32_t* limit_ = nullptr;      // make_room once at_ reaches it
  std::size_t compact_at_ = kCompactFrom;
  bool compacted_ = false;
};

}  // namespace

std::expected<SnapIndex, PackError> SnapIndex::build(const RoadGraph& graph, std::uint64_t max_entries) {
  const PackHeader& h = graph.header();
  SnapIndex s;
  s.origin_lon_ = h.min_longitude;
  s.origin_lat_ = h.min_latitude;
  const double g = std::max(std::cos((h.min_latitude + h.max_latitude) / 2 * geo::kDegToRad), 0.01);
  s.cell_width_ = 100.0 / (kMetersPerDegree * g);
  s.cell_height_ = kCellHeightDeg;
  const double lon_span = h.max_longitude - h.min_longitude;
  const double lat_span = h.max_latitude - h.min_latitude;
  s.columns_ = ceil_count(lon_span, s.cell_width_);
  s.rows_ = ceil_count(lat_span, s.cell_height_);
  while (std::uint64_t{s.columns_} * s.rows_ > kMaxSnapCells) {
    s.cell_width_ *= 2;
    s.cell_height_ *= 2;
    s.columns_ = ceil_count(lon_span, s.cell_width_);
    s.rows_ = ceil_count(lat_span, s.cell_height_);
  }
  // The largest cosine of any latitude inside the bounds, where every point
  // lies, with room for the cosine's rounding.
  const bool spans_equator = h.min_latitude <= 0 && h.max_latitude >= 0;
  const double nearest_equator = std::min(std::abs(h.min_latitude), std::abs(h.max_latitude));
  const double short_bound_factor =
      spans_equator ? 1.0 : std::min(1.0, std::cos(nearest_equator * geo::kDegToRad) * (1 + 1e-9));
  // tan φ / 8 for the latitude farthest from the equator, with room for the
  // tangent's rounding and the bulge bound's small-angle terms; off near the
  // poles (see line_between).
  const double farthest = std::max(std::abs(h.min_latitude), std::abs(h.max_latitude));
  s.bulge_factor_ = farthest <= 85.0 ? std::tan(farthest * geo::kDegToRad) / 8 * 1.001 : -1.0;
  s.line_delta2_limit_ = s.bulge_factor_ < 0 ? -1.0 : 1e-6;
  const double height_m = s.cell_height_ * kMetersPerDegree;
  const double width_m = g * kMetersPerDegree * s.cell_width_;
  s.cell_size_m_ = width_m < height_m ? width_m : height_m;

  // Every column at least as wide as at the pack's farthest latitude (a
  // thousandth of a degree further for the arcs' bulge), with room for the
  // cosine's rounding.
  const double narrowest_column_m = geo::kEarthRadiusM * std::cos(std::min(90.0, farthest + 1e-3) * geo::kDegToRad) *
                                    s.cell_width_ * geo::kDegToRad * (1 - 1e-9);
  s.columns_wider_than_samples_ = narrowest_column_m >= s.cell_size_m_ / 2 * (1 + 1e-6);
  // The arc's latitude stays within a thousandth of a degree of the pack's
  // farthest for arcs of at most a thousandth of a radian (the bulge above),
  // with room for the tangent's and cosine's rounding.
  {
    const double phi = std::min(90.0, farthest + 1e-3) * geo::kDegToRad;
    const double tan_star = std::tan(phi) * (1 + 1e-9);
    const double cos_star = std::cos(phi) * (1 - 1e-9);
    s.lat_curvature_ = tan_star / 8;
    s.lon_curvature_ = tan_star / (8 * cos_star);
    s.lon_slack_ = 1e-9 / cos_star;
  }
  s.rows_per_degree_ = 1 / s.cell_height_ * (1 + 1e-12);
  // For length_range: the series 1 - u²/2 + u⁴/24 and u - u³/6 + u⁵/120 are
  // within u⁶/720 and |u|⁷/5040 of cos u and sin u; u is at most half the
  // pack's span of latitude (a hair more for the roundings of the mean), and
  // 1e-14 covers the roundings of the sum and of the mean latitude (some
  // 1e-15 together). Off for spans of a radian or more.
  {
    const double middle = (h.min_latitude + h.max_latitude) / 2 * geo::kDegToRad;
    const double u = (h.max_latitude - h.min_latitude) / 2 * geo::kDegToRad * (1 + 1e-9) + 1e-12;
    s.middle_rad_ = middle;
    s.middle_cos_ = std::cos(middle);
    s.middle_sin_ = std::sin(middle);
    const double u6 = u * u * u * u * u * u;
    s.cos_error_ = u <= 0.5 ? (u6 / 720 + u6 * u / 5040) * (1 + 1e-6) + 1e-14 : -1.0;
  }
  {
    const double half_cell = s.cell_size_m_ / 2;
    const double samples_per_metre = 1 / half_cell * (1 + 1e-9);
    s.bound_samples_per_radian_ = geo::kEarthRadiusM * (1 + 1e-6) * samples_per_metre;
    s.bound_samples_at_zero_ = 1e-6 * samples_per_metre;
    // The bound is below half_cell * (1 - 1e-6) when √(north² + east²) is
    // below t = (half_cell * (1 - 1e-6) - 1e-6) / (R * (1 + 1e-6)): when the
    // sum is below t² less a little for the roundings.
    const double t = (half_cell * (1 - 1e-6) - 1e-6) / (geo::kEarthRadiusM * (1 + 1e-6));
    s.short_below_ = t > 0 ? t * t * (1 - 1e-9) : 0;
  }
  s.scale_ = graph.scale();
  const double degrees_per_unit = 1 / s.scale_;
  s.degrees_per_unit_ = Pair{degrees_per_unit, degrees_per_unit};
  s.quotient_per_unit_ = Pair{degrees_per_unit / s.cell_width_, degrees_per_unit / s.cell_height_};
  s.quotient_offset_ = Pair{-s.origin_lon_ / s.cell_width_, -s.origin_lat_ / s.cell_height_};
  s.grid_size_ = Pair{static_cast<double>(s.columns_), static_cast<double>(s.rows_)};
  s.span_factor_ = Pair{degrees_per_unit * geo::kDegToRad * short_bound_factor, degrees_per_unit * geo::kDegToRad};
  s.columns_per_degree_ = 1 / s.cell_width_ * (1 + 1e-12);
  // line_between's box: the bulge (rows only), 1e-9 of a degree each way,
  // and a millionth of a cell of slack.
  {
    constexpr double kSlack = 1e-6;  // of a cell
    s.bulge_per_delta2_ = Pair{0, s.bulge_factor_ * geo::kRadToDeg * s.rows_per_degree_};
    s.box_margin_ = Pair{1e-9 * s.columns_per_degree_ + kSlack, 1e-9 * s.rows_per_degree_ + kSlack};
  }
  // Every stored point lies inside the declared bounds (the decoder checks
  // each), and place_of's degrees lie within some 1e-14 of exact; with a
  // millionth of a degree to spare, no segment fails line_between's test of
  // longitudes, whose west and east are a hair outside its ends'.
  s.longitudes_clear_ = h.min_longitude - 1e-6 > -180.0 && h.max_longitude + 1e-6 < 180.0 &&
                        h.max_longitude - h.min_longitude + 1e-6 < 90.0;

  // One walk over every edge records its distinct cells in edge order; a
  // counting sort by cell (each cell's entries counted from that list) then
  // lists each cell's edges in increasing index. An edge's cells are deduplicated among
  // themselves: its samples run along its roads, so a repeat is nearly always
  // the cell just listed, and the few others are found among the edge's own
  // cells (sorted once an edge has many), with no array over the whole grid.
  // The list is kept in 16-bit units: each cell as its difference from the
  // cell before it plus 2^13 (kBias), above a lowest bit marking an edge's
  // first cell (every edge has one); a difference below -2^13 or above 2^14
  // + 2^13 - 2 (whose unit would be a mark or overflow) is a mark unit of all
  // ones followed by the cell in two units. Neighbouring cells differ
  // by one or by a row, so nearly every entry takes two bytes instead of
  // four (the list is the largest thing alive while the grid is built,
  // beside the offsets and the cell lists), and every unit is read without
  // waiting for the one before it, as varints would. It is kept in blocks of
  // up to 2 MiB (each a huge page where the kernel has one; an edge's
  // entries never straddle two), so that it grows without being copied and,
  // once its last block is cut to size, has no spare room: fresh pages cost
  // more than the walk's arithmetic.
  const std::size_t cells = std::size_t{s.columns_} * s.rows_;
  const std::uint32_t edges = graph.edge_count();
  detail::reserve_huge(s.offsets_, cells + 1);
  s.offsets_.resize(cells + 1);  // zeroed before the entries are counted
  std::uint32_t* const offsets = s.offsets_.data();
  constexpr std::uint16_t kFar = 0xFFFE;  // the mark unit of a far cell
  constexpr std::int64_t kBias = 0x2000;  // added to each difference
  constexpr std::size_t kMaxEntryUnits = 3;
  struct Block {
    detail::Array<std::uint16_t> units;
    std::size_t used = 0;
  };
  std::vector<Block> blocks;
  // Small packs take blocks of about their list's size (some 2.2 bytes a
  // point).
  const std::size_t block_units =
      std::clamp<std::size_t>(std::size_t{graph.point_count()} * 5 / 4, std::size_t{1} << 15, std::size_t{1} << 20);
  constexpr std::size_t kMinBlockUnits = std::size_t{1} << 14;
  const std::uint64_t budget = std::min(max_entries, kMaxSnapEntries);
  // Lists every edge's cells, charging `charge` (exactly with kExact); false
  // once it runs out. What it updates per cell or per edge is kept in its
  // own locals, which stay in registers.
  auto list_all = [&]<bool kExact>(std::bool_constant<kExact>, Budget charge) {
    blocks.clear();
    EdgeCells edge_cells;
    std::int64_t last_cell = 0;
    std::uint32_t inner_before = 0;
    // Where the last block is written, and its end.
    std::uint16_t* out = nullptr;
    std::uint16_t* out_end = nullptr;
    // Units in the blocks before the last.
    std::size_t units_before = 0;
    // Makes room for `need` more units, `edges_listed` edges into the walk.
    // Once some edges are listed, a new block takes half of what the edges
    // left would need at the rate so far: blocks shrink towards the list's
    // end, so that the last one, copied once cut to size, is small.
    auto room_for = [&](std::size_t need, std::uint32_t edges_listed) __attribute__((always_inline)) {
      if (static_cast<std::size_t>(out_end - out) < need) [[unlikely]] {
        std::size_t units = block_units;
        if (!blocks.empty()) {
          Block& last = blocks.back();
          last.used = static_cast<std::size_t>(out - last.units.data());
          units_before += last.used;
        }
        if (edges_listed != 0) {
          const double left =
              static_cast<double>(units_before) / edges_listed * static_cast<double>(edges - edges_listed);
          units = std::clamp<std::size_t>(static_cast<std::size_t>(left / 2), kMinBlockUnits, block_units);
        }
        Block& block = blocks.emplace_back();
        detail::reserve_huge(block.units, std::max(units, need));
        block.units.resize(block.units.capacity());
        out = block.units.data();
        out_end = out + block.units.size();
      }
    };
    // Lists `cell` as an entry of the edge (its first when `first` is 1),
    // where `keep`; otherwise writes past the list's end.
    auto put = [&](std::uint32_t cell, bool keep, std::uint16_t first) __attribute__((always_inline)) {
      const std::uint32_t kept = opaque<std::uint32_t>(keep ? 1 : 0);
      const std::uint64_t mask = opaque(0 - std::uint64_t{kept});
      // Negative (far below) as an unsigned value is far above.
      const auto z = static_cast<std::uint64_t>(std::int64_t{cell} - last_cell + kBias);
      if ((z & mask) >= kFar >> 1) [[unlikely]] {
        out[0] = static_cast<std::uint16_t>(kFar | first);
        out[1] = static_cast<std::uint16_t>(cell);
        out[2] = static_cast<std::uint16_t>(cell >> 16);
        out += 3;
      } else {
        *out = static_cast<std::uint16_t>(z << 1 | first);
        out += kept;
      }
      last_cell ^= (last_cell ^ std::int64_t{cell}) & static_cast<std::int64_t>(mask);
    };
    // The ends of the next kPointsAhead edges, found once when their
    // points are fetched.
    RoadGraph::EdgeEnds ahead[kPointsAhead];
    for (std::uint32_t e = 0; e < std::min(edges, kPointsAhead); ++e) ahead[e] = graph.prefetch_points(EdgeId{e});
    for (std::uint32_t e = 0; e < edges; ++e) {
      const RoadGraph::EdgeEnds ends = ahead[e % kPointsAhead];
      if (e + kPointsAhead < edges) ahead[e % kPointsAhead] = graph.prefetch_points(EdgeId{e + kPointsAhead});
      const EdgePoints points = graph.edge_points(EdgeId{e}, inner_before, ends);
      inner_before += static_cast<std::uint32_t>(points.size()) - 2;
      std::uint32_t few_cells[EdgeCells::kFew];
      std::size_t n = 0;
      bool few = false;
      if constexpr (!kExact) {
        if (points.size() == 2) {
          const int straight = s.straight_edge(points, charge, few_cells, n);
          if (straight < 0) return false;
          few = straight > 0;
        }
      }
      if (!few) {
        edge_cells.clear();
        if (!s.walk<kExact>(points, charge, edge_cells)) return false;
        few = edge_cells.few();
        if (few) {
          const std::uint32_t* const c = edge_cells.listed();
          few_cells[0] = c[0];
          few_cells[1] = c[1];
          few_cells[2] = c[2];
          n = edge_cells.listed_count();
        }
      }
      if (few) [[likely]] {
        // Most edges: their first cell and up to two more, each kept
        // unless listed before, decided and written without branches (how
        // many cells an edge lists is a coin toss from one edge to the
        // next). No two in a row are the same, so the third is a repeat
        // exactly when it is the first; a cell not kept is written past
        // the list's end. The second is kept whenever the third is, so
        // each kept cell's difference is from the one before it in the
        // edge. All three units are written at once unless a difference
        // could need a far mark, which is rare enough to be left to put.
        room_for(EdgeCells::kFew * kMaxEntryUnits, e);
        const std::uint32_t c0 = few_cells[0];
        const std::uint32_t c1 = few_cells[1];
        const std::uint32_t c2 = few_cells[2];
        const bool keep1 = n > 1;
        const bool keep2 = (n > 2) & (c2 != c0);
        const std::uint64_t mask1 = opaque(0 - std::uint64_t{keep1});
        const std::uint64_t mask2 = opaque(0 - std::uint64_t{keep2});
        const auto z0 = static_cast<std::uint64_t>(std::int64_t{c0} - last_cell + kBias);
        const auto z1 = static_cast<std::uint64_t>(std::int64_t{c1} - std::int64_t{c0} + kBias);
        const auto z2 = static_cast<std::uint64_t>(std::int64_t{c2} - std::int64_t{c1} + kBias);
        // Each kept difference plus kBias below 2^14 (and not negative, which
        // as an unsigned value is far above), so each unit below kFar.
        if (((z0 | (z1 & mask1) | (z2 & mask2)) >> 14) != 0) [[unlikely]] {
          put(c0, true, 1);
          put(c1, keep1, 0);
          put(c2, keep2, 0);
          continue;
        }
        out[0] = static_cast<std::uint16_t>(z0 << 1 | 1);
        out[1] = static_cast<std::uint16_t>(z1 << 1);
        out[2] = static_cast<std::uint16_t>(z2 << 1);
        out += 1 + std::size_t{keep1} + std::size_t{keep2};
        const std::int64_t last = keep1 ? std::int64_t{c1} : std::int64_t{c0};
        last_cell = keep2 ? std::int64_t{c2} : last;
        continue;
      }
      const std::span<const std::uint32_t> cells_listed = edge_cells.distinct();
      room_for(cells_listed.size() * kMaxEntryUnits, e);
      std::uint16_t first = 1;
      for (const std::uint32_t cell : cells_listed) {
        put(cell, true, first);
        first = 0;
      }
    }
    // The points charged before the walk were every edge's.
    assert(std::uint64_t{inner_before} + 2 * std::uint64_t{edges} == graph.point_count());
    if (!blocks.empty()) blocks.back().used = static_cast<std::size_t>(out - blocks.back().units.data());
    return true;
  };
  // The walk costs a sample per point and per sample between points, and
  // the grid fails when that exceeds the budget. First it runs charging an
  // upper bound of each segment's samples, which lets it list straight runs
  // of cells without counting them; that bound may not exceed the budget
  // (less a margin for the sum's rounding, at most some 1e-7 a step). Only if
  // it would does the walk start over charging the samples exactly, so the
  // verdict is the exact one either way. Every charge is positive, so the
  // points' samples (the graph's point count, which sums every edge's
  // points) are charged before the walk instead of point by point: the sum
  // that fails is the same, only found no later.
  const std::uint64_t point_samples = graph.point_count();
  const double margin = 16 + 1e-6 * 2 * static_cast<double>(point_samples);
  if (point_samples > budget ||
      (!list_all(std::false_type{},
                 Budget{0, static_cast<double>(budget) * (1 - 1e-9) - margin - static_cast<double>(point_samples)}) &&
       !list_all(std::true_type{}, Budget{budget - point_samples, 0}))) {
    return std::unexpected(PackError::corrupt("roads cover more grid cells than the snap index can hold"));
  }
  std::uint32_t total = 0;
  // The last block's spare room would add to the load's peak while the cell
  // lists are filled from the list.
  if (!blocks.empty()) {
    Block& last = blocks.back();
    detail::Array<std::uint16_t> fitted;
    detail::reserve_huge(fitted, last.used);
    fitted.assign(last.units.begin(), last.units.begin() + static_cast<std::ptrdiff_t>(last.used));
    last.units.swap(fitted);
  }

  // The list is decoded a batch of entries at a time, once to count each
  // cell's entries and once to put them in their cells.
  constexpr std::size_t kBatch = 128;
  static_assert(kBatch % 16 == 0);
  struct Batch {
    // Each entry's cell, then its slot in ids_ once taken.
    std::uint32_t places[kBatch];
    std::uint32_t edges[kBatch];
    std::size_t size = 0;
  };
  Batch batches[3];
  std::uint32_t cell = 0;
  // The first edge's mark starts the count at 0.
  std::uint32_t e = std::numeric_limits<std::uint32_t>::max();
  auto decode_one = [&](const std::uint16_t*& at, Batch& b, std::size_t& n) __attribute__((always_inline)) {
    const std::uint16_t u = *at++;
    e += u & 1u;
    if ((u | 1u) == (kFar | 1u)) [[unlikely]] {
      cell = at[0] | std::uint32_t{at[1]} << 16;
      at += 2;
    } else {
      cell += (std::uint32_t{u} >> 1) - static_cast<std::uint32_t>(kBias);
    }
    b.places[n] = cell;
    b.edges[n] = e;
    ++n;
  };
  // Eight units without a far mark are eight entries, decoded side by side.
  // Each 32-bit lane takes its unit's difference, sign-extended, plus its
  // first-cell bit times 2^24; summed along the lanes onto the cell before,
  // lane k holds entry k's cell (below 2^22) plus 2^24 times the edges begun
  // in lanes 0 to k. `c` and `ed` hold the last entry's cell and edge in
  // every lane.
  using U16x8 = std::uint16_t __attribute__((ext_vector_type(8)));
  using I16x8 = std::int16_t __attribute__((ext_vector_type(8)));
  using U32x4 = std::uint32_t __attribute__((ext_vector_type(4)));
  static_assert(kMaxSnapCells <= std::uint64_t{1} << 22);
  // The interleaving below puts each difference in its lane's low half.
  static_assert(std::endian::native == std::endian::little);
  // Without kEdges only the cells are decoded: the lanes then hold the
  // differences alone, sign-extended, and their sums are the cells.
  auto decode_eight = []<bool kEdges>(std::bool_constant<kEdges>, U16x8 v, U32x4& c, U32x4& ed,
                                      std::uint32_t* cells_out,
                                      std::uint32_t* edges_out) __attribute__((always_inline)) {
    // The differences, from -2^13 to 2^14 + 2^13 - 2: each its lane's low
    // half as a signed 16-bit value, and all ones above it where negative.
    const U16x8 low = (v >> 1) - static_cast<std::uint16_t>(kBias);
    U16x8 high = std::bit_cast<U16x8>(std::bit_cast<I16x8>(low) >> 15);
    if constexpr (kEdges) high += (v & 1) << 8;
    U32x4 lo = std::bit_cast<U32x4>(__builtin_shufflevector(low, high, 0, 8, 1, 9, 2, 10, 3, 11));
    U32x4 hi = std::bit_cast<U32x4>(__builtin_shufflevector(low, high, 4, 12, 5, 13, 6, 14, 7, 15));
    const U32x4 zero{};
    lo += __builtin_shufflevector(zero, lo, 0, 4, 5, 6);
    hi += __builtin_shufflevector(zero, hi, 0, 4, 5, 6);
    lo += __builtin_shufflevector(zero, lo, 0, 1, 4, 5);
    hi += __builtin_shufflevector(zero, hi, 0, 1, 4, 5);
    lo += c;
    hi += __builtin_shufflevector(lo, lo, 3, 3, 3, 3);
    if constexpr (!kEdges) {
      std::memcpy(cells_out, &lo, sizeof lo);
      std::memcpy(cells_out + 4, &hi, sizeof hi);
      c = __builtin_shufflevector(hi, hi, 3, 3, 3, 3);
      return;
    }
    constexpr std::uint32_t kCellBits = (std::uint32_t{1} << 24) - 1;
    const U32x4 lo_cells = lo & kCellBits;
    const U32x4 hi_cells = hi & kCellBits;
    const U32x4 lo_edges = (lo >> 24) + ed;
    const U32x4 hi_edges = (hi >> 24) + ed;
    std::memcpy(cells_out, &lo_cells, sizeof lo_cells);
    std::memcpy(cells_out + 4, &hi_cells, sizeof hi_cells);
    std::memcpy(edges_out, &lo_edges, sizeof lo_edges);
    std::memcpy(edges_out + 4, &hi_edges, sizeof hi_edges);
    c = __builtin_shufflevector(hi_cells, hi_cells, 3, 3, 3, 3);
    ed = __builtin_shufflevector(hi_edges, hi_edges, 3, 3, 3, 3);
  };
  // Decodes kBatch entries from [at, end) into `b` (their cells, and with
  // kEdges their edges, which the counting needs not), or as many as are left:
  // sixteen units at a time, and one entry at a time from sixteen units
  // holding a far mark until the entries come to a multiple of sixteen again
  // (which takes the far entry, as it starts within those sixteen units).
  auto decode = [&]<bool kEdges>(std::bool_constant<kEdges> edges_too, const std::uint16_t*& at,
                                 const std::uint16_t* end, Batch& b) {
    std::size_t n = 0;
    for (;;) {
      std::size_t groups = std::min((kBatch - n) / 16, static_cast<std::size_t>(end - at) / 16);
      if (groups != 0) {
        U32x4 c = cell;
        U32x4 ed = e;
        for (; groups != 0; --groups) {
          U16x8 v0;
          U16x8 v1;
          std::memcpy(&v0, at, sizeof v0);
          std::memcpy(&v1, at + 8, sizeof v1);
          const auto far = ((v0 | 1) == (kFar | 1)) | ((v1 | 1) == (kFar | 1));
          if (__builtin_reduce_or(far) != 0) [[unlikely]]
            break;
          decode_eight(edges_too, v0, c, ed, b.places + n, b.edges + n);
          decode_eight(edges_too, v1, c, ed, b.places + n + 8, b.edges + n + 8);
          n += 16;
          at += 16;
        }
        cell = c[0];
        e = ed[0];
      }
      if (n == kBatch || at == end) break;
      do {
        decode_one(at, b, n);
      } while (n % 16 != 0 && at != end);
      if (n == kBatch || at == end) break;
    }
    b.size = n;
  };
  // Each cell's entries are counted from the list once it is whole: the walk
  // then neither fetches nor keeps counters, and the list, decoded eight
  // entries at a time, is cheap to read twice. The counters lie scattered
  // over megabytes, so a batch's are fetched while the batch before it is
  // counted.
  {
    std::fill(s.offsets_.begin(), s.offsets_.end(), 0);
    std::uint64_t entries = 0;
    Batch* next = &batches[0];
    Batch* counted = &batches[1];
    counted->size = 0;
    for (const Block& block : blocks) {
      const std::uint16_t* at = block.units.data();
      const std::uint16_t* const end_of_list = at + block.used;
      while (at != end_of_list) {
        decode(std::false_type{}, at, end_of_list, *next);
        if (next->size == kBatch && counted->size == kBatch) [[likely]] {
#pragma clang loop unroll_count(8)
          for (std::size_t j = 0; j < kBatch; ++j) {
            __builtin_prefetch(&offsets[std::size_t{next->places[j]} + 1], 1);
            ++offsets[std::size_t{counted->places[j]} + 1];
          }
        } else {
          for (std::size_t j = 0; j < next->size; ++j)
            __builtin_prefetch(&offsets[std::size_t{next->places[j]} + 1], 1);
          for (std::size_t j = 0; j < counted->size; ++j) ++offsets[std::size_t{counted->places[j]} + 1];
        }
        entries += counted->size;
        std::swap(next, counted);
      }
    }
    for (std::size_t j = 0; j < counted->size; ++j) ++offsets[std::size_t{counted->places[j]} + 1];
    entries += counted->size;
    // Every entry cost at least one sample of the budget.
    total = static_cast<std::uint32_t>(entries);
    cell = 0;
    e = std::numeric_limits<std::uint32_t>::max();
    batches[0].size = 0;
    batches[1].size = 0;
  }
  // Counting sort: offsets_[c + 1] counts cell c's entries, then (summed)
  // where cell c starts. Filling each cell through offsets_[c + 1] lists its
  // edges in increasing index and leaves it where cell c ends, which makes
  // the offsets as they are kept (offsets_[0] is 0).
  {
    std::uint32_t start = 0;
#pragma clang loop unroll_count(8)
    for (std::size_t c = 1; c <= cells; ++c) {
      const std::uint32_t n = offsets[c];
      offsets[c] = start;
      start += n;
    }
  }
  detail::reserve_huge(s.ids_, total);
  s.ids_.resize(total);
  EdgeId* const ids = s.ids_.data();
  std::uint32_t* const cursors = offsets + 1;
  // The cursors and the slots they hand out lie scattered over megabytes, so
  // a batch's cursors are fetched two batches before its edges are put in
  // their slots, and its slots are taken, and fetched, one batch before.
  // Slots are taken batch by batch in list order, so each cell's edges
  // ascend.
  auto take = [&](Batch& b) {
    for (std::size_t j = 0; j < b.size; ++j) b.places[j] = cursors[b.places[j]]++;
  };
  auto put = [&](const Batch& b) {
    for (std::size_t j = 0; j < b.size; ++j) ids[b.places[j]] = EdgeId{b.edges[j]};
  };
  // Decoded into `next` (its cursors fetched), slots taken for `middle`,
  // edges put from `filled`.
  Batch* next = &batches[0];
  Batch* middle = &batches[1];
  Batch* filled = &batches[2];
  for (const Block& block : blocks) {
    const std::uint16_t* at = block.units.data();
    const std::uint16_t* const end_of_list = at + block.used;
    while (at != end_of_list) {
      decode(std::true_type{}, at, end_of_list, *next);
      if (next->size == kBatch && middle->size == kBatch && filled->size == kBatch) [[likely]] {
#pragma clang loop unroll_count(8)
        for (std::size_t j = 0; j < kBatch; ++j) {
          __builtin_prefetch(&cursors[next->places[j]]);
          const std::uint32_t slot = cursors[middle->places[j]]++;
          middle->places[j] = slot;
          __builtin_prefetch(&ids[slot], 1);
          ids[filled->places[j]] = EdgeId{filled->edges[j]};
        }
      } else {
        for (std::size_t j = 0; j < next->size; ++j) __builtin_prefetch(&cursors[next->places[j]]);
        take(*middle);
        put(*filled);
      }
      Batch* const done = filled;
      filled = middle;
      middle = next;
      next = done;
    }
  }
  put(*filled);
  take(*middle);
  put(*middle);
  return s;
}

}  // namespace morvane_core::roads
