#pragma once
// A uniform latitude/longitude grid over a pack's bounds listing, per cell,
// the edges that pass through it. Built once when a pack is loaded for
// routing; read-only afterwards and safe to share between threads.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/pack.hpp"

namespace morvane_core::roads {

// Above this many cells the grid is coarsened (cell sides doubled) instead:
// 4,000,000 cells keep the offsets at 16 MB whatever area a pack declares.
inline constexpr std::uint64_t kMaxSnapCells = 4'000'000;
// The cell lists are indexed by 32-bit offsets, so an index may list at most
// this many (edge, cell) entries. Real packs list a few per point; only a pack
// of absurdly long segments comes near it, and it is refused instead of
// letting the offsets wrap.
inline constexpr std::uint64_t kMaxSnapEntries = std::numeric_limits<std::uint32_t>::max();

class SnapIndex {
 public:
  // Builds the grid in time linear in the number of points and grid samples.
  // Fails with Corrupt "roads cover more grid cells than the snap index can
  // hold" when the edges would need more than `max_entries` cell entries
  // (checked before each segment is sampled, so the work is bounded by it).
  [[nodiscard]] static std::expected<SnapIndex, PackError> build(const RoadGraph& graph,
                                                                 std::uint64_t max_entries = kMaxSnapEntries);

  // Clears `out` and fills it with the cells the edge touches, each once, in
  // order of first touch.
  void cells_of(const RoadGraph& graph, EdgeId edge, std::vector<std::uint32_t>& out) const;

  struct Cell {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
  };
  // The cell holding a position; positions outside the grid are clamped to
  // its border cells.
  [[nodiscard]] Cell cell_at(const geo::Coordinate& c) const;
  [[nodiscard]] std::uint32_t cell_number(Cell c) const { return c.row * columns_ + c.column; }
  // Edges listed in a cell, in increasing edge index.
  [[nodiscard]] std::span<const EdgeId> edges_in(std::uint32_t cell) const {
    return std::span<const EdgeId>(ids_).subspan(offsets_[cell], offsets_[cell + 1] - offsets_[cell]);
  }

  [[nodiscard]] std::span<const std::uint32_t> offsets() const { return offsets_; }
  [[nodiscard]] std::span<const EdgeId> ids() const { return ids_; }
  [[nodiscard]] double origin_longitude() const { return origin_lon_; }
  [[nodiscard]] double origin_latitude() const { return origin_lat_; }
  [[nodiscard]] double cell_width_deg() const { return cell_width_; }
  [[nodiscard]] double cell_height_deg() const { return cell_height_; }
  // The smaller of the cell's two sides, in metres.
  [[nodiscard]] double cell_size_m() const { return cell_size_m_; }
  [[nodiscard]] std::uint32_t columns() const { return columns_; }
  [[nodiscard]] std::uint32_t rows() const { return rows_; }

 private:
  SnapIndex() = default;
  // The cells between two ends that their samples list, when they are
  // certainly a straight run of cells along one row or one column whose
  // ends are the ends' cells (see line_between).
  struct Line {
    std::uint32_t first = 0;  // the cell after a's
    std::int64_t step = 0;    // +-1 along a row, +-columns along a column
    std::uint32_t inner = 0;  // cells strictly between a's and b's
  };
  // Two doubles worked on together: a longitude and a latitude, or a column
  // and a row, in that order (a stored point's order).
  using Pair = double __attribute__((vector_size(16)));
  // A column and a row; as one 64-bit word, the column is its low half.
  using Ints = std::int32_t __attribute__((vector_size(8)));
  // A point of an edge with where it falls in the grid: its position in the
  // graph's stored units (exact), its column and row as fractions (before
  // the floor), each within a hair of exact (see place_of), and its cell, as
  // cell_at finds it (column and row, and its number).
  struct Place {
    Pair units;     // longitude, latitude
    Pair quotient;  // column, row
    Ints cell;
    std::uint32_t number;
  };
  [[nodiscard]] Place place_of(Point p) const;
  [[nodiscard]] geo::Coordinate exact_at(const Place& p) const;
  // A place's longitude and latitude in degrees, within some 1e-14 of a
  // degree of exact_at's.
  [[nodiscard]] Pair degrees_of(const Place& p) const { return p.units * degrees_per_unit_; }
  // An upper bound of geo::haversine_m between two points, in parts (see
  // span_between).
  struct Span {
    Pair parts;          // east, north
    double squared = 0;  // north² + east²
  };
  [[nodiscard]] Span span_between(const Place& a, const Place& b) const;
  // The cells the samples between a and b list, when they can be known
  // without computing the samples; `delta2` bounds the square of the arc's
  // angle between them, in radians.
  [[nodiscard]] std::optional<Line> line_between(const Place& a, const Place& b, double delta2) const;
  // Calls `out.cell(cell)` for the n - 1 samples between a and b, d metres
  // apart (or at most d when not `d_exact`).
  template <class Out>
  void emit_samples(const Place& a, const Place& b, double d, bool d_exact, std::uint64_t n, Out& out) const;
  // Lower and upper bounds of geo::haversine_m(a, b), when cheaply known.
  [[nodiscard]] std::optional<std::pair<double, double>> length_range(const Place& a, const Place& b) const;
  // Bounds, in rows and in columns, of how far a sample can lie from the
  // linear blend of its segment's ends (see emit_samples).
  [[nodiscard]] std::optional<std::pair<double, double>> sample_spread(const Place& a, const Place& b, double d) const;
  // What the walks may still cost: a sample per sample between points (each
  // point's own sample is charged for all edges at once before they are
  // walked). Charged exactly (`left`, in a walk with kExact), or, to skip the
  // samples of straight runs of cells uncounted, by an upper bound of each
  // segment's samples (`bound_left`).
  struct Budget {
    std::uint64_t left = 0;
    double bound_left = 0;
  };
  // Gives `out` every sample's cell of the edge in walking order,
  // duplicates included, except runs of samples that can only repeat a cell
  // given before them or right after them: one cell through `out.cell(c)`,
  // or a straight run of cells strictly between two points' cells through
  // `out.run(first, step, count)`. Stops and returns false once the budget
  // would run out.
  template <bool kExact, class Out>
  bool walk(const EdgePoints& points, Budget& budget, Out& out) const;
  // An upper bound of the samples between two points `span` apart, as the
  // walk charges it.
  [[nodiscard]] double bound_samples(const Span& span) const;
  // The cells walk would list, charging bounds, for an edge of two points
  // when they are at most three, without an edge's list of cells: 1 with
  // them, 0 where walk must list the edge (nothing charged), -1 where the
  // budget runs out.
  [[nodiscard]] int straight_edge(const EdgePoints& points, Budget& budget, std::uint32_t (&cells)[3],
                                  std::size_t& n) const;

  detail::Array<std::uint32_t> offsets_;
  detail::Array<EdgeId> ids_;
  double origin_lon_ = 0;
  double origin_lat_ = 0;
  double cell_width_ = 0;
  double cell_height_ = 0;
  double cell_size_m_ = 0;
  // The graph's units per degree, and for place_of its inverse (twice) and
  // the quotients' factors and offsets per stored unit, columns first.
  double scale_ = 1;
  Pair degrees_per_unit_{};
  Pair quotient_per_unit_{};
  Pair quotient_offset_{};
  // The column and row counts (see place_of and line_between).
  Pair grid_size_{};
  // For span_between: the factors of a difference of stored units in
  // radians, the east one times at least the cosine of every latitude
  // inside the pack's bounds (1 always holds).
  Pair span_factor_{};
  // For walk: a segment's samples are at most |north| + |east| times
  // bound_samples_per_radian_ plus bound_samples_at_zero_, and it is
  // certainly shorter than a half cell when north² + east² is below
  // short_below_.
  double bound_samples_per_radian_ = 0;
  double bound_samples_at_zero_ = 0;
  double short_below_ = 0;
  // For length_range: the pack's middle latitude in radians, its cosine and
  // sine, and how far the series there may be from cos φ (negative: unused).
  double middle_rad_ = 0;
  double middle_cos_ = 1;
  double middle_sin_ = 0;
  double cos_error_ = -1;
  // tan φ / 8 for the pack's farthest latitude from the equator, or negative
  // where no bound is used (see line_between).
  double bulge_factor_ = -1;
  // For line_between: the margins of an arc's box, in columns and rows, are
  // δ² times bulge_per_delta2_ plus box_margin_ (no bulge across columns;
  // across rows, the bulge and its allowance, then the slack of each).
  Pair bulge_per_delta2_{};
  Pair box_margin_{};
  // The largest δ² line_between takes: 1e-6 (arcs up to some 6 km), or
  // negative where no bound is used, so that it takes none.
  double line_delta2_limit_ = -1;
  // Whether every column, at every latitude of the pack, is wider than a
  // half cell, so that a segment crossing it certainly samples inside it.
  bool columns_wider_than_samples_ = false;
  // Whether every segment's longitudes certainly pass line_between's test.
  bool longitudes_clear_ = false;
  // For sample_spread: tan φ* / 8 and tan φ* / (8 cos φ*) with φ* a little
  // beyond the pack's farthest latitude, and the computed samples' allowance
  // in degrees of longitude.
  double lat_curvature_ = 0;
  double lon_curvature_ = 0;
  double lon_slack_ = 0;
  // A little more than the cells per degree each way (see line_between).
  double rows_per_degree_ = 0;
  double columns_per_degree_ = 0;
  std::uint32_t columns_ = 1;
  std::uint32_t rows_ = 1;
};

}  // namespace morvane_core::roads
