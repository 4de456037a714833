#include "morvane_core/roads/snap_index.hpp"

#include <algorithm>
#include <cmath>

#include "huge_pages.hpp"

namespace morvane_core::roads {

namespace {

// How many edges ahead a pass over all edges fetches an edge's end points.
constexpr std::uint32_t kPointsAhead = 8;

// 100 m of latitude in degrees (100 ÷ k).
constexpr double kCellHeightDeg = 0.0008993203637245379;
constexpr double kU32Max = 4294967295.0;

// std::floor(x) for the values a grid meets, through an integer conversion
// instead of the library call (which the baseline instruction set cannot
// inline). Exact for every |x| < 2^52, where the conversion truncates without
// rounding; only the sign of a zero may differ, which no caller can see.
[[nodiscard]] double floor_of(double x) {
  if (!(std::abs(x) < 4503599627370496.0)) return std::floor(x);
  const double t = static_cast<double>(static_cast<std::int64_t>(x));
  return t > x ? t - 1 : t;
}

// floor(x) as a cell coordinate: negative and undefined values give 0, values
// past the 32-bit range its top, and then at most `limit`.
[[nodiscard]] std::uint32_t to_cell(double x, std::uint32_t limit) {
  const double f = floor_of(x);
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

// The same quotients as cell_at, kept for line_between.
SnapIndex::Place SnapIndex::place_of(const geo::Coordinate& c) const {
  Place p{c, (c.latitude - origin_lat_) / cell_height_, (c.longitude - origin_lon_) / cell_width_, {}};
  p.cell = Cell{to_cell(p.row, rows_ - 1), to_cell(p.column, columns_ - 1)};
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
  // First a bound from whole sums, without a division per point: a segment
  // costs at most 2 + its length bound over a half cell, and that bound is at
  // most R·(|Δφ| + c·|Δλ|) widened by its margins (the degrees' rounding, some
  // 1e-14 of a degree a point, taken as 1e-13 a segment). Sums of at most 2^28
  // differences below 2^32 fit in 64 bits.
  {
    std::uint64_t sum_lat = 0;
    std::uint64_t sum_lon = 0;
    const std::uint32_t edges = graph.edge_count();
    for (std::uint32_t e = 0; e < edges; ++e) {
      if (e + kPointsAhead < edges) graph.prefetch_points(EdgeId{e + kPointsAhead});
      const auto pts = graph.edge_points(EdgeId{e});
      for (std::size_t i = 1; i < pts.size(); ++i) {
        const std::int64_t dlat = std::int64_t{pts[i].lat} - pts[i - 1].lat;
        const std::int64_t dlon = std::int64_t{pts[i].lon} - pts[i - 1].lon;
        sum_lat += static_cast<std::uint64_t>(dlat < 0 ? -dlat : dlat);
        sum_lon += static_cast<std::uint64_t>(dlon < 0 ? -dlon : dlon);
      }
    }
    const double segments = static_cast<double>(graph.point_count()) - edges;
    const double scale = graph.scale();
    const double degrees = (static_cast<double>(sum_lat) + static_cast<double>(sum_lon) * short_bound_factor_) / scale *
                               (1 + 1e-12) +
                           segments * 1e-13;
    const double metres = geo::kEarthRadiusM * degrees * geo::kDegToRad * (1 + 1e-6) + segments * 1e-6;
    const double worst = (metres / half_cell + 2 * segments + edges) * (1 + 1e-6) + 16;
    if (worst <= static_cast<double>(budget)) return true;
  }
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
std::optional<SnapIndex::Line> SnapIndex::line_between(const Place& pa, const Place& pb, double d) const {
  if (bulge_factor_ < 0) return std::nullopt;
  const geo::Coordinate& a = pa.at;
  const geo::Coordinate& b = pb.at;
  const Cell ca = pa.cell;
  const Cell cb = pb.cell;
  const double delta = d / geo::kEarthRadiusM * (1 + 1e-9);
  if (!(delta <= 1e-3)) return std::nullopt;
  const double west = std::min(a.longitude, b.longitude) - 1e-9;
  const double east = std::max(a.longitude, b.longitude) + 1e-9;
  if (west <= -180.0 || east >= 180.0 || east - west >= 90.0) return std::nullopt;
  // The box in cells, from the ends' own quotients: the bulge and the
  // margins in degrees become fractions of a cell through a product with the
  // cells' inverse sizes, whose rounding is some 1e-16 of the values and far
  // inside the slack of a millionth of a cell.
  const double bulge = bulge_factor_ * delta * delta * geo::kRadToDeg + 1e-9;
  constexpr double kSlack = 1e-6;  // of a cell
  const double bulge_rows = bulge * rows_per_degree_;
  const double margin_columns = 1e-9 * columns_per_degree_;
  const double row_lo = floor_of(std::min(pa.row, pb.row) - bulge_rows - kSlack);
  const double row_hi = floor_of(std::max(pa.row, pb.row) + bulge_rows + kSlack);
  const double col_lo = floor_of(std::min(pa.column, pb.column) - margin_columns - kSlack);
  const double col_hi = floor_of(std::max(pa.column, pb.column) + margin_columns + kSlack);
  // Inside the grid, so no cell number comes from clamping.
  if (!(row_lo >= 0 && col_lo >= 0 && row_hi <= rows_ - 1.0 && col_hi <= columns_ - 1.0)) return std::nullopt;
  if (row_lo == row_hi) {
    const std::uint32_t lo = std::min(ca.column, cb.column);
    const std::uint32_t hi = std::max(ca.column, cb.column);
    if (col_lo != lo || col_hi != hi) return std::nullopt;
    if (hi - lo < 2) return Line{};
    if (!columns_wider_than_samples_) return std::nullopt;
    const std::int64_t step = cb.column > ca.column ? 1 : -1;
    return Line{static_cast<std::uint32_t>(cell_number(ca) + step), step, hi - lo - 1};
  }
  if (col_lo == col_hi) {
    const std::uint32_t lo = std::min(ca.row, cb.row);
    const std::uint32_t hi = std::max(ca.row, cb.row);
    if (row_lo != lo || row_hi != hi) return std::nullopt;
    if (hi - lo < 2) return Line{};
    // A row is at least a cell tall, twice the samples' spacing.
    const std::int64_t step = cb.row > ca.row ? std::int64_t{columns_} : -std::int64_t{columns_};
    return Line{static_cast<std::uint32_t>(cell_number(ca) + step), step, hi - lo - 1};
  }
  return std::nullopt;
}

template <class Emit>
bool SnapIndex::walk(const RoadGraph& graph, EdgeId edge, std::uint64_t& budget, bool budget_holds, Emit&& emit) const {
  const auto pts = graph.edge_points(edge);
  const double half_cell = cell_size_m_ / 2;
  auto emit_line = [&](const Line& line) {
    std::int64_t cell = line.first;
    for (std::uint32_t k = 0; k < line.inner; ++k, cell += line.step) emit(static_cast<std::uint32_t>(cell));
  };
  Place prev_place;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Place here_place = place_of(graph.to_coordinate(pts[i]));
    const geo::Coordinate& here = here_place.at;
    const geo::Coordinate& prev = prev_place.at;
    std::uint64_t n = 0;
    double d = 0;
    bool sampled = i > 0;
    if (i > 0) {
      const double bound = length_bound_m(prev, here);
      // Certainly no longer than half a cell, so sampled at its ends only,
      // as the haversine would have found: most segments of real roads are a
      // few tens of metres.
      if (bound < half_cell * (1 - 1e-6)) sampled = false;
      // Samples whose cells are known need not be counted either when the
      // budget cannot run out anyway.
      if (sampled && budget_holds) {
        if (const auto line = line_between(prev_place, here_place, bound)) {
          sampled = false;
          emit_line(*line);
        }
      }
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
    if (n >= 2) {
      if (const auto line = line_between(prev_place, here_place, d)) {
        emit_line(*line);
      } else {
        const SegmentSampler segment(prev, here, d);
        for (std::uint64_t j = 1; j < n; ++j) {
          emit(cell_number(cell_at(segment.at(static_cast<double>(j) / static_cast<double>(n)))));
        }
      }
    }
    emit(cell_number(here_place.cell));
    prev_place = here_place;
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

  // Every column at least as wide as at the pack's farthest latitude (a
  // thousandth of a degree further for the arcs' bulge), with room for the
  // cosine's rounding.
  const double narrowest_column_m = geo::kEarthRadiusM * std::cos(std::min(90.0, farthest + 1e-3) * geo::kDegToRad) *
                                    s.cell_width_ * geo::kDegToRad * (1 - 1e-9);
  s.columns_wider_than_samples_ = narrowest_column_m >= s.cell_size_m_ / 2 * (1 + 1e-6);
  s.rows_per_degree_ = 1 / s.cell_height_ * (1 + 1e-12);
  s.columns_per_degree_ = 1 / s.cell_width_ * (1 + 1e-12);

  // One walk over every edge records its distinct cells in edge order; a
  // counting sort by cell then lists each cell's edges in increasing index.
  // An edge's cells are deduplicated among themselves: its samples run along
  // its roads, so a repeat is nearly always the cell just listed, and the few
  // others are found among the edge's own cells (sorted once an edge has
  // many), with no array over the whole grid. The list is kept as bytes: per
  // edge its number of cells, then each cell as its difference from the cell
  // before it, in varints. Neighbouring cells differ by one or by a row, so
  // an entry takes one or two bytes instead of four, and the list is the
  // largest thing alive while the grid is built.
  const std::size_t cells = std::size_t{s.columns_} * s.rows_;
  const std::uint32_t edges = graph.edge_count();
  std::vector<std::uint8_t> entry_list;
  detail::reserve_huge(entry_list, std::min<std::uint64_t>(std::min(max_entries, kMaxSnapEntries),
                                                           std::uint64_t{graph.point_count()} * 2));
  auto put_varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      entry_list.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    entry_list.push_back(static_cast<std::uint8_t>(v));
  };
  std::vector<std::uint32_t> edge_cells;
  std::uint64_t budget = std::min(max_entries, kMaxSnapEntries);
  const bool budget_holds = s.budget_surely_holds(graph, budget);
  constexpr std::size_t kSearchedCells = 32;
  std::uint64_t entries = 0;
  std::int64_t last_cell = 0;
  for (std::uint32_t e = 0; e < edges; ++e) {
    if (e + kPointsAhead < edges) graph.prefetch_points(EdgeId{e + kPointsAhead});
    edge_cells.clear();
    const bool fits = s.walk(graph, EdgeId{e}, budget, budget_holds, [&](std::uint32_t cell) {
      if (!edge_cells.empty() && edge_cells.back() == cell) return;
      if (edge_cells.size() <= kSearchedCells &&
          std::find(edge_cells.begin(), edge_cells.end(), cell) != edge_cells.end()) {
        return;
      }
      edge_cells.push_back(cell);
    });
    if (!fits) return std::unexpected(PackError::corrupt("roads cover more grid cells than the snap index can hold"));
    if (edge_cells.size() > kSearchedCells) {
      std::sort(edge_cells.begin(), edge_cells.end());
      edge_cells.erase(std::unique(edge_cells.begin(), edge_cells.end()), edge_cells.end());
    }
    put_varint(edge_cells.size());
    for (const std::uint32_t cell : edge_cells) {
      const std::int64_t delta = std::int64_t{cell} - last_cell;
      put_varint((static_cast<std::uint64_t>(delta) << 1) ^ static_cast<std::uint64_t>(delta >> 63));
      last_cell = cell;
    }
    entries += edge_cells.size();
  }
  // Every entry cost at least one sample of the budget.
  const auto total = static_cast<std::uint32_t>(entries);
  // The list grew by doubling and is read while the offsets and the cell
  // lists are alive: its spare room would add to the load's peak.
  entry_list.shrink_to_fit();

  // Reads the list back: calls visit(edge, cell) for every entry in order.
  auto for_each_entry = [&](auto&& visit) {
    const std::uint8_t* at = entry_list.data();
    auto get_varint = [&] {
      std::uint64_t v = 0;
      for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t byte = *at++;
        v |= std::uint64_t{byte & 0x7Fu} << shift;
        if (byte < 0x80) return v;
      }
    };
    std::int64_t cell = 0;
    for (std::uint32_t e = 0; e < edges; ++e) {
      for (std::uint64_t k = get_varint(); k > 0; --k) {
        const std::uint64_t z = get_varint();
        cell += static_cast<std::int64_t>((z >> 1) ^ (std::uint64_t{0} - (z & 1)));
        visit(e, static_cast<std::uint32_t>(cell));
      }
    }
  };

  // Counting sort: offsets_[c + 1] counts cell c's entries, then (summed)
  // offsets_[c] is where cell c starts. Filling each cell through offsets_[c]
  // lists its edges in increasing index and leaves offsets_[c] where cell c
  // ends, which is where cell c + 1 starts: one shift puts it right.
  detail::reserve_huge(s.offsets_, cells + 1);
  s.offsets_.assign(cells + 1, 0);
  std::uint32_t* const offsets = s.offsets_.data();
  for_each_entry([&](std::uint32_t, std::uint32_t cell) { ++offsets[cell + 1]; });
  for (std::size_t c = 1; c <= cells; ++c) offsets[c] += offsets[c - 1];
  detail::reserve_huge(s.ids_, total);
  s.ids_.resize(total);
  EdgeId* const ids = s.ids_.data();
  for_each_entry([&](std::uint32_t e, std::uint32_t cell) { ids[offsets[cell]++] = EdgeId{e}; });
  std::copy_backward(offsets, offsets + cells, offsets + cells + 1);
  offsets[0] = 0;
  return s;
}

}  // namespace morvane_core::roads
