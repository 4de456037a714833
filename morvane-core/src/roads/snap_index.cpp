#include "morvane_core/roads/snap_index.hpp"

#include <algorithm>
#include <cmath>

#include "huge_pages.hpp"

namespace morvane_core::roads {

namespace {

// 100 m of latitude in degrees (100 ÷ k).
constexpr double kCellHeightDeg = 0.0008993203637245379;
constexpr double kU32Max = 4294967295.0;
// Marks the first cell an edge lists in the build's list of (edge, cell) entries.
constexpr std::uint32_t kFirstOfEdge = std::uint32_t{1} << 31;

// floor(x) as a cell coordinate: negative and undefined values give 0, values
// past the 32-bit range its top, and then at most `limit`.
[[nodiscard]] std::uint32_t to_cell(double x, std::uint32_t limit) {
  const double f = std::floor(x);
  std::uint32_t v = 0;
  if (f >= kU32Max) {
    v = std::numeric_limits<std::uint32_t>::max();
  } else if (f > 0) {
    v = static_cast<std::uint32_t>(f);
  }
  return std::min(v, limit);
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
double SnapIndex::length_bound_m(const geo::Coordinate& a, const geo::Coordinate& b) const {
  const double north = (b.latitude - a.latitude) * geo::kDegToRad;
  const double east = (b.longitude - a.longitude) * geo::kDegToRad * short_bound_factor_;
  return geo::kEarthRadiusM * std::sqrt(north * north + east * east) * (1 + 1e-6) + 1e-6;
}

// Whether every segment's cost, bounded from above through length_bound_m,
// fits in `budget`: then the walk cannot run out of it, whatever the
// segments' exact lengths.
bool SnapIndex::budget_surely_holds(const RoadGraph& graph, std::uint64_t budget) const {
  const double half_cell = cell_size_m_ / 2;
  std::uint64_t worst = 0;
  for (std::uint32_t e = 0; e < graph.edge_count(); ++e) {
    const auto pts = graph.edge_points(EdgeId{e});
    geo::Coordinate prev = graph.to_coordinate(pts[0]);
    worst += 1;
    for (std::size_t i = 1; i < pts.size(); ++i) {
      const geo::Coordinate here = graph.to_coordinate(pts[i]);
      // The walk charges max(1, ceil(d / half cell)) for a segment.
      const double steps = std::ceil(length_bound_m(prev, here) / half_cell);
      if (!(steps <= static_cast<double>(budget))) return false;
      worst += steps >= 2 ? static_cast<std::uint64_t>(steps) : 1;
      if (worst > budget) return false;
      prev = here;
    }
  }
  return true;
}

// Whether every sample between a and b (at most d metres apart)
// certainly lands in the cell of a or the cell of b, so that sampling could
// list no new cell: a was listed before the segment, and b is listed right
// after it, in the same place of the list as its first sample would have
// put it. Then the samples' trigonometry is skipped and the grid is the same.
//
// The great-circle arc from a to b stays inside a box: its longitude between
// the ends' (a point of the arc is a positive blend of the ends' vectors, and
// so is its projection on the equator's plane), and its latitude between
// theirs but for a poleward bulge of at most δ²/8 · tan φ radians (δ the
// arc's angle, φ the larger latitude): the sine of the arc's latitude is at
// most that of the ends over cos(δ/2). Samples are computed within far less
// than a nanometre of the arc, the margins below are a millionth of a cell
// and of a degree, and a floor of a rounded quotient never decreases as the
// latitude or longitude grows; the box holding the cells of a and b only is
// then proof enough. Segments longer than 6 km and packs reaching beyond 85°
// are left to the samples.
bool SnapIndex::samples_repeat_ends(const geo::Coordinate& a, const geo::Coordinate& b, double d) const {
  if (bulge_factor_ < 0) return false;
  const double delta = d / geo::kEarthRadiusM * (1 + 1e-9);
  if (!(delta <= 1e-3)) return false;
  const double bulge = bulge_factor_ * delta * delta * geo::kRadToDeg + 1e-9;
  const double south = std::min(a.latitude, b.latitude) - bulge;
  const double north = std::max(a.latitude, b.latitude) + bulge;
  const double west = std::min(a.longitude, b.longitude) - 1e-9;
  const double east = std::max(a.longitude, b.longitude) + 1e-9;
  if (west <= -180.0 || east >= 180.0 || east - west >= 90.0) return false;
  constexpr double kSlack = 1e-6;  // of a cell
  const double row_lo = std::floor((south - origin_lat_) / cell_height_ - kSlack);
  const double row_hi = std::floor((north - origin_lat_) / cell_height_ + kSlack);
  const double col_lo = std::floor((west - origin_lon_) / cell_width_ - kSlack);
  const double col_hi = std::floor((east - origin_lon_) / cell_width_ + kSlack);
  // Inside the grid, so no cell number comes from clamping.
  if (!(row_lo >= 0 && col_lo >= 0 && row_hi <= rows_ - 1.0 && col_hi <= columns_ - 1.0)) return false;
  const double box = (row_hi - row_lo + 1) * (col_hi - col_lo + 1);
  if (box == 1) return true;
  // Two cells: a and b lie in the box, so they must be in different ones.
  return box == 2 && cell_number(cell_at(a)) != cell_number(cell_at(b));
}

template <class Emit>
bool SnapIndex::walk(const RoadGraph& graph, EdgeId edge, std::uint64_t& budget, bool budget_holds, Emit&& emit) const {
  const auto pts = graph.edge_points(edge);
  const double half_cell = cell_size_m_ / 2;
  geo::Coordinate prev{};
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const geo::Coordinate here = graph.to_coordinate(pts[i]);
    std::uint64_t n = 0;
    double d = 0;
    bool sampled = i > 0;
    if (i > 0) {
      const double bound = length_bound_m(prev, here);
      // Certainly no longer than half a cell, so sampled at its ends only,
      // as the haversine would have found: most segments of real roads are a
      // few tens of metres.
      if (bound < half_cell * (1 - 1e-6)) sampled = false;
      // Samples that can only repeat the ends' cells need not be counted
      // either when the budget cannot run out anyway.
      if (sampled && budget_holds && samples_repeat_ends(prev, here, bound)) sampled = false;
    }
    if (sampled) {
      // A segment is sampled every half cell so that no cell it crosses is
      // skipped. At most about 400,000 samples: half the earth's
      // circumference over 50 m.
      d = geo::haversine_m(prev, here);
      const double steps = std::ceil(d / half_cell);
      n = steps >= 2 ? static_cast<std::uint64_t>(steps) : 0;
    }
    // A segment skipped above because of its samples is not charged: the
    // budget was found to hold whatever they cost.
    const std::uint64_t cost = (n >= 2 ? n - 1 : 0) + 1;
    if (cost > budget) return false;
    budget -= cost;
    if (n >= 2 && !samples_repeat_ends(prev, here, d)) {
      const SegmentSampler segment(prev, here, d);
      for (std::uint64_t j = 1; j < n; ++j) {
        emit(cell_number(cell_at(segment.at(static_cast<double>(j) / static_cast<double>(n)))));
      }
    }
    emit(cell_number(cell_at(here)));
    prev = here;
  }
  return true;
}

void SnapIndex::cells_of(const RoadGraph& graph, EdgeId edge, std::vector<std::uint32_t>& out) const {
  out.clear();
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  (void)walk(graph, edge, budget, true, [&](std::uint32_t cell) {
    // Edges touch few cells; this query form is for callers outside the
    // build, which deduplicates through a per-cell stamp instead.
    if (std::find(out.begin(), out.end(), cell) == out.end()) out.push_back(cell);
  });
}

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
  s.short_bound_factor_ = spans_equator ? 1.0 : std::min(1.0, std::cos(nearest_equator * geo::kDegToRad) * (1 + 1e-9));
  // tan φ / 8 for the latitude farthest from the equator, with room for the
  // tangent's rounding and the bulge bound's small-angle terms; off near the
  // poles (see samples_repeat_ends).
  const double farthest = std::max(std::abs(h.min_latitude), std::abs(h.max_latitude));
  s.bulge_factor_ = farthest <= 85.0 ? std::tan(farthest * geo::kDegToRad) / 8 * 1.001 : -1.0;
  const double height_m = s.cell_height_ * kMetersPerDegree;
  const double width_m = g * kMetersPerDegree * s.cell_width_;
  s.cell_size_m_ = width_m < height_m ? width_m : height_m;

  // One walk over every edge records its distinct cells in edge order; a
  // counting sort by cell then lists each cell's edges in increasing index.
  // `seen[c]` holds the last edge that listed cell c, so deduplicating costs
  // one comparison per sample whatever the edge's length. Every edge lists at
  // least one cell, and the first of each is marked in its top bit (cell
  // numbers stay below 2^31), so no array of where each edge starts is kept.
  static_assert(kMaxSnapCells < kFirstOfEdge);
  const std::size_t cells = std::size_t{s.columns_} * s.rows_;
  const std::uint32_t edges = graph.edge_count();
  std::vector<std::uint32_t> seen;
  detail::reserve_huge(seen, cells);
  seen.assign(cells, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> entry_cells;
  detail::reserve_huge(entry_cells, std::min<std::uint64_t>(std::min(max_entries, kMaxSnapEntries),
                                                            std::uint64_t{graph.point_count()} * 2));
  std::uint64_t budget = std::min(max_entries, kMaxSnapEntries);
  const bool budget_holds = s.budget_surely_holds(graph, budget);
  for (std::uint32_t e = 0; e < edges; ++e) {
    std::uint32_t first = kFirstOfEdge;
    const bool fits = s.walk(graph, EdgeId{e}, budget, budget_holds, [&](std::uint32_t cell) {
      if (seen[cell] == e) return;
      seen[cell] = e;
      entry_cells.push_back(cell | first);
      first = 0;
    });
    if (!fits) return std::unexpected(PackError::corrupt("roads cover more grid cells than the snap index can hold"));
  }

  detail::reserve_huge(s.offsets_, cells + 1);
  s.offsets_.assign(cells + 1, 0);
  for (const auto c : entry_cells) ++s.offsets_[(c & ~kFirstOfEdge) + 1];
  for (std::size_t c = 1; c <= cells; ++c) s.offsets_[c] += s.offsets_[c - 1];
  detail::reserve_huge(s.ids_, entry_cells.size());
  s.ids_.resize(entry_cells.size());
  // `seen` is done with: its room becomes each cell's next free place.
  std::vector<std::uint32_t>& cursor = seen;
  std::copy(s.offsets_.begin(), s.offsets_.end() - 1, cursor.begin());
  std::uint32_t e = 0;
  for (std::size_t i = 0; i < entry_cells.size(); ++i) {
    const std::uint32_t c = entry_cells[i];
    if ((c & kFirstOfEdge) != 0 && i > 0) ++e;
    s.ids_[cursor[c & ~kFirstOfEdge]++] = EdgeId{e};
  }
  return s;
}

}  // namespace morvane_core::roads
