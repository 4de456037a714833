// The routing answers as the page reads them: whole JSON texts written out
// by hand, so a changed key, order or null shows as a failed comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane_app/dto/routing.hpp"

namespace {

using morvane_app::dto::RoadPackDto;
using morvane_app::dto::RoutedPathDto;
using morvane_app::dto::SnapDto;
using morvane_core::geo::Coordinate;
using morvane_core::roads::PackHeader;
using morvane_core::router::RoutedLeg;
using morvane_core::router::RoutedPath;

PackHeader header(std::uint64_t osm_unix, std::uint64_t built_unix = 1700000000) {
  PackHeader h;
  h.name = "Vienna";
  h.source = "OpenStreetMap";
  h.attribution = "© OpenStreetMap contributors";
  h.min_longitude = 16.25;
  h.min_latitude = 48.125;
  h.max_longitude = 16.5;
  h.max_latitude = 48.3125;
  h.built_unix = built_unix;
  h.osm_unix = osm_unix;
  h.edge_count = 4294967295u;
  h.node_count = 7;
  return h;
}

// The cases share one header and differ only in the times. A zero `osm_unix` stands for an unknown
// map date and becomes null, while `built_unix` is written as a number in every case. Bounds run
// west, south, east, north, so longitude comes before latitude here, unlike in a coordinate.
TEST(RoadPackDto, WritesEveryKeyInOrder) {
  struct Case {
    const char* name;
    std::uint64_t osm_unix;
    std::uint64_t built_unix;
    const char* expected;
  } cases[] = {
      {"known map date", 1690000000, 1700000000,
       R"({"name":"Vienna","source":"OpenStreetMap","attribution":"© OpenStreetMap contributors",)"
       R"("bounds":[16.25,48.125,16.5,48.3125],"edge_count":4294967295,"node_count":7,)"
       R"("osm_unix":1690000000,"built_unix":1700000000})"},
      {"unknown map date is null", 0, 1700000000,
       R"({"name":"Vienna","source":"OpenStreetMap","attribution":"© OpenStreetMap contributors",)"
       R"("bounds":[16.25,48.125,16.5,48.3125],"edge_count":4294967295,"node_count":7,)"
       R"("osm_unix":null,"built_unix":1700000000})"},
      // The header's times are unsigned; the largest ones stay the numbers
      // they are rather than wrapping to negative.
      {"times past the signed range", 18446744073709551615u, 9223372036854775808u,
       R"({"name":"Vienna","source":"OpenStreetMap","attribution":"© OpenStreetMap contributors",)"
       R"("bounds":[16.25,48.125,16.5,48.3125],"edge_count":4294967295,"node_count":7,)"
       R"("osm_unix":18446744073709551615,"built_unix":9223372036854775808})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoadPackDto::from(header(c.osm_unix, c.built_unix)).to_json().dump(), c.expected) << c.name;
  }
}

// Four legs over four points cover each leg reason once. A routed leg has no `reason` key at all,
// rather than a null one, and the other three turn into kind "direct" with the reason spelled out.
TEST(RoutedPathDto, LegsCarryAReasonOnlyWhenDirect) {
  RoutedPath path;
  path.points = {{48.0, 16.0}, {48.0, 16.001}, {48.001, 16.001}, {48.002, 16.001}};
  using morvane_core::router::LegReason;
  // `from` and `to` are indices into `points`. The third leg starts and ends at point 2 with
  // length 0, so it must survive as a leg of its own and print its length as 0.0.
  path.legs = {RoutedLeg{0, 1, 74.5, LegReason::Routed}, RoutedLeg{1, 2, 111.25, LegReason::NoPack},
               RoutedLeg{2, 2, 0, LegReason::NoRoad}, RoutedLeg{2, 3, 111.5, LegReason::NoPath}};
  auto dto = RoutedPathDto::from(path, nullptr);
  // Leg lengths are kept as given; the path's own length is recomputed.
  const double expected_length = morvane_core::geo::haversine_m(path.points[0], path.points[1]) +
                                 morvane_core::geo::haversine_m(path.points[1], path.points[2]) +
                                 morvane_core::geo::haversine_m(path.points[2], path.points[3]);
  // The leg lengths above add up to 297.25, which is not the haversine sum over the points, so
  // taking the total from the legs would fail here. This check has to come before the length is
  // overwritten.
  EXPECT_DOUBLE_EQ(dto.length_m, expected_length);
  dto.length_m = 296.5;  // a round figure for the text below
  EXPECT_EQ(dto.to_json().dump(),
            R"({"points":[{"latitude":48.0,"longitude":16.0},{"latitude":48.0,"longitude":16.001},)"
            R"({"latitude":48.001,"longitude":16.001},{"latitude":48.002,"longitude":16.001}],)"
            R"("legs":[{"from":0,"to":1,"length_m":74.5,"kind":"routed"},)"
            R"({"from":1,"to":2,"length_m":111.25,"kind":"direct","reason":"no_pack"},)"
            R"({"from":2,"to":2,"length_m":0.0,"kind":"direct","reason":"no_road_nearby"},)"
            R"({"from":2,"to":3,"length_m":111.5,"kind":"direct","reason":"no_path_found"}],)"
            R"("length_m":296.5,"pack":null,"attribution":null,"damaged_packs":[]})");
}

// An empty attribution stays an empty string; null is kept for the case where no header is given
// at all, so the two remain distinguishable to the page.
TEST(RoutedPathDto, CreditsThePackAndKeepsAnEmptyAttribution) {
  RoutedPath path;
  path.points = {{1.5, 2.5}};
  auto h = header(0);
  h.attribution = "";
  // A single point has no segment to measure, so the length is 0.0 even though a pack is credited.
  EXPECT_EQ(RoutedPathDto::from(path, &h).to_json().dump(),
            R"({"points":[{"latitude":1.5,"longitude":2.5}],"legs":[],"length_m":0.0,)"
            R"("pack":"Vienna","attribution":"","damaged_packs":[]})");
  // An empty path still writes `points` and `legs` as empty arrays, not as null.
  EXPECT_EQ(RoutedPathDto::from(RoutedPath{}, nullptr).to_json().dump(),
            R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null,"damaged_packs":[]})");
}

TEST(RoutedPathDto, DamagedPacksFollowTheAttribution) {
  auto dto = RoutedPathDto::from(RoutedPath{}, nullptr);
  // `from` leaves the list of damaged packs empty, so the entry is added afterwards. The error
  // report is nested under `reason` with its own four keys.
  dto.damaged_packs.push_back({"cut.mgraph", morvane_core::error::ErrorReport::from(morvane_core::roads::PackError::truncated())});
  EXPECT_EQ(dto.to_json().dump(),
            R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null,"damaged_packs":[)"
            R"({"file":"cut.mgraph","reason":{"kind":"pack_truncated","message":"pack is truncated",)"
            R"("hint":"Download the region again. The saved file is incomplete.","transient":false}}]})");
}

TEST(SnapDto, CoordinateThenOffsetAndNullForNonFinite) {
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((SnapDto{{48.5, 16.25}, 12.75}).to_json().dump(),
            R"({"coordinate":{"latitude":48.5,"longitude":16.25},"offset_m":12.75})");
  // JSON has no infinity, so a non-finite offset is written as null while the coordinate is
  // unaffected.
  EXPECT_EQ((SnapDto{{48.5, 16.25}, std::numeric_limits<double>::infinity()}).to_json().dump(),
            R"({"coordinate":{"latitude":48.5,"longitude":16.25},"offset_m":null})");
}

}  // namespace
