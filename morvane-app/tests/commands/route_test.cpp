// The routing commands over packs written by the Python writer and the city
// generator: one table of route plans, the snap radius and the pack list.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <sys/stat.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "graphs_support.hpp"
#include "pack_host.hpp"
#include "morvane_app/commands/route.hpp"

namespace {

using namespace graphs_test;
using LatLon = morvane_app::dto::CoordinateDto;
using morvane_app::commands::route::plan_route;
using morvane_app::commands::route::road_packs;
using morvane_app::commands::route::snap_radius;
using morvane_app::commands::route::snap_waypoint;
using morvane_app::graphs::Graphs;
using morvane_core::geo::Coordinate;
using morvane_core::geo::haversine_m;
using morvane_core::route::TravelMode;
using Json = nlohmann::ordered_json;

// Non-finite inputs, used to check that they are caught before any range check or clamp.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class RouteCommands : public RuntimeTest {};

// A footway from (10.0, 45.0) to (10.002, 45.001): cars may not use it.
void footway_pack(const fs::path& dir, const std::string& file, const std::string& name, double east = 10.002,
                  double north = 45.001) {
  // Note the two coordinate orders in these tests: edge() takes longitude first, while the
  // waypoints take latitude first.
  add_pack(dir, file, name, {edge({{10.0, 45.0}, {east, north}}, "footway")});
}

// Two waypoints near the footway's line.
const std::vector<LatLon> kNearFootway = {{45.0002, 10.0004}, {45.0008, 10.0016}};

// One row of the plan table. A null packs function leaves the folder empty; otherwise it fills the
// folder before the graphs are created. The check gets the waypoints too, so it can compare the
// answer's points with what was asked.
struct PlanCase {
  const char* name;
  std::function<void(const fs::path&)> packs;
  std::vector<LatLon> waypoints;
  TravelMode mode = TravelMode::driving;
  // Checks the answer's JSON (already checked for consistent legs).
  std::function<void(const Json&, const std::vector<LatLon>&)> check;
};

// From and to are indexes into the answer's points, not into the waypoints. The two differ as soon
// as a routed leg adds road points.
void expect_direct(const Json& leg, std::size_t from, std::size_t to, const char* reason) {
  EXPECT_EQ(leg["from"], from);
  EXPECT_EQ(leg["to"], to);
  EXPECT_EQ(leg["kind"], "direct");
  EXPECT_EQ(leg["reason"], reason);
}

// Latitude comes first because ordered JSON objects compare equal only when their keys are in the
// same order.
Json point(const LatLon& p) { return {{"latitude", p.latitude}, {"longitude", p.longitude}}; }

// Each row fills a folder, plans once, passes the checks common to every answer and then its own.
// New rows get the common checks without further work.
TEST_F(RouteCommands, PlanRouteTable) {
  const std::vector<PlanCase> cases = {
      {"no waypoints", nullptr, {}, TravelMode::driving,
       [](const Json& j, const auto&) {
         // Comparing the dumped text also fixes the key order and the form 0.0 for the length.
         EXPECT_EQ(j.dump(), R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null,"damaged_packs":[]})");
       }},
      {"one waypoint", [](const fs::path& d) { footway_pack(d, "a.mgraph", "a"); }, {{45.0002, 10.0004}},
       TravelMode::driving,
       [](const Json& j, const auto&) {
         // With nothing to route to, the waypoint comes back exactly as given. It is not moved
         // onto the road although the pack covers it, and the pack is not credited.
         EXPECT_EQ(j.dump(), R"({"points":[{"latitude":45.0002,"longitude":10.0004}],"legs":[],"length_m":0.0,)"
                             R"("pack":null,"attribution":null,"damaged_packs":[]})");
       }},
      {"no pack: one direct leg", nullptr, {{45.0, 10.0}, {45.001, 10.001}}, TravelMode::driving,
       [](const Json& j, const auto& w) {
         EXPECT_EQ(j["points"], Json::array({point(w[0]), point(w[1])}));
         ASSERT_EQ(j["legs"].size(), 1u);
         expect_direct(j["legs"][0], 0, 1, "no_pack");
         EXPECT_TRUE(j["pack"].is_null());
         EXPECT_TRUE(j["attribution"].is_null());
       }},
      {"identical waypoints without a pack", nullptr, {{45.0, 10.0}, {45.0, 10.0}}, TravelMode::driving,
       [](const Json& j, const auto& w) {
         // Equal neighbours share one point, so the leg runs from index 0 to index 0 with no
         // length. The common check still holds, since the last index is 0 as well.
         EXPECT_EQ(j["points"], Json::array({point(w[0])}));
         ASSERT_EQ(j["legs"].size(), 1u);
         expect_direct(j["legs"][0], 0, 0, "no_pack");
         EXPECT_EQ(j["legs"][0]["length_m"], 0.0);
       }},
      {"pack holds only the first waypoint: no road near the second, no download",
       [](const fs::path& d) { footway_pack(d, "a.mgraph", "a"); }, {{45.0002, 10.0004}, {46.0, 11.0}},
       TravelMode::walking,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 1u);
         // The pack covers one end of the pair, which is enough to make the reason a missing road
         // and not a missing pack. The catalogue is therefore left alone, as the common check
         // confirms.
         expect_direct(j["legs"][0], 0, 1, "no_road_nearby");
         EXPECT_TRUE(j["pack"].is_null());
       }},
      {"first pack fails, second routes and is credited",
       [](const fs::path& d) {
         // Both packs cover both waypoints. The small one holds nothing but a footway, which a car
         // cannot use, so its failure must not end the search.
         footway_pack(d, "a-small.mgraph", "small");
         add_pack(d, "b-big.mgraph", "big",
                  {edge({{10.0, 45.0}, {10.002, 45.001}}), edge({{10.002, 45.001}, {10.004, 45.003}})});
       },
       kNearFootway, TravelMode::driving,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 1u);
         EXPECT_EQ(j["legs"][0]["kind"], "routed");
         // A routed leg leaves the key out altogether; it is not written as null.
         EXPECT_FALSE(j["legs"][0].contains("reason"));
         EXPECT_EQ(j["pack"], "big");
         EXPECT_EQ(j["attribution"], "generated for tests");
       }},
      {"three packs fail: the last one's reason",
       [](const fs::path& d) {
         // The covered areas grow from the first pack to the third, in step with the file names.
         // The first two hold footways, useless for driving, while the third has a road near each
         // waypoint but no connection between them. Its reason shows that the answer keeps the
         // last failure and not the first.
         footway_pack(d, "1.mgraph", "one");
         footway_pack(d, "2.mgraph", "two", 10.003, 45.002);
         // Two roads that never meet, one near each waypoint.
         add_pack(d, "3.mgraph", "three",
                  {edge({{10.0, 45.0}, {10.0008, 45.0003}}), edge({{10.0012, 45.0006}, {10.004, 45.003}})});
       },
       kNearFootway, TravelMode::driving,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 1u);
         expect_direct(j["legs"][0], 0, 1, "no_path_found");
       }},
      {"routed then direct: the legs share the road point near the middle waypoint",
       [](const fs::path& d) {
         // The first two waypoints lie 0.0001 degrees, about 11 m, north of the road. The third is
         // far outside the pack, so the second leg has to be direct.
         add_pack(d, "a.mgraph", "a",
                  {edge({{10.0, 45.0}, {10.002, 45.0}, {10.004, 45.0}}), edge({{10.004, 45.0}, {10.004, 45.001}})});
       },
       {{45.0001, 10.0005}, {45.0001, 10.0035}, {46.0, 11.0}}, TravelMode::driving,
       [](const Json& j, const auto& w) {
         ASSERT_EQ(j["legs"].size(), 2u);
         const auto& routed = j["legs"][0];
         const auto& direct = j["legs"][1];
         EXPECT_EQ(routed["kind"], "routed");
         EXPECT_EQ(routed["from"], 0);
         // The direct leg begins at the index where the routed one ended and runs to the last
         // point, so the joint is stored once.
         expect_direct(direct, routed["to"].get<std::size_t>(), j["points"].size() - 1, "no_road_nearby");
         const auto joint = routed["to"].get<std::size_t>();
         EXPECT_NEAR(j["points"][joint]["latitude"].get<double>(), 45.0, 1e-7);  // on the road
         EXPECT_NEAR(j["points"][joint]["longitude"].get<double>(), 10.0035, 1e-9);
         // After the joint on the road comes the middle waypoint as given, then the last one. The
         // direct leg therefore holds three points, and the gap between road and waypoint belongs
         // to it.
         EXPECT_EQ(j["points"][joint + 1], point(w[1]));
         EXPECT_EQ(j["points"].back(), point(w[2]));
         EXPECT_EQ(j["pack"], "a");
       }},
      {"two legs each by b and a: a is credited",
       [](const fs::path& d) {
         // Six waypoints make five legs: two on b, one between the packs, two on a. The tie goes
         // to a although b was used first, so order of use does not settle it.
         add_pack(d, "a.mgraph", "a", {edge({{10.0, 45.0}, {10.005, 45.0}, {10.01, 45.0}})});
         add_pack(d, "b.mgraph", "b", {edge({{12.0, 45.0}, {12.005, 45.0}, {12.01, 45.0}})});
       },
       {{45.0, 12.001}, {45.0, 12.003}, {45.0, 12.006}, {45.0, 10.001}, {45.0, 10.003}, {45.0, 10.006}},
       TravelMode::driving,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 5u);
         // Neither pack holds both ends of the middle pair, so this leg is direct and joins the
         // two routed stretches. It counts for neither pack.
         expect_direct(j["legs"][2], j["legs"][1]["to"], j["legs"][3]["from"], "no_road_nearby");
         EXPECT_EQ(j["pack"], "a");
       }},
      {"three legs by b and two by a: b is credited",
       [](const fs::path& d) {
         // Seven waypoints make six legs: two on a, one direct between the packs, three on b. The
         // larger count wins although a is used first and sorts first.
         add_pack(d, "a.mgraph", "a", {edge({{10.0, 45.0}, {10.005, 45.0}, {10.01, 45.0}})});
         add_pack(d, "b.mgraph", "b", {edge({{12.0, 45.0}, {12.005, 45.0}, {12.01, 45.0}})});
       },
       {{45.0, 10.001}, {45.0, 10.003}, {45.0, 10.006}, {45.0, 12.001}, {45.0, 12.003}, {45.0, 12.006},
        {45.0, 12.008}},
       TravelMode::driving, [](const Json& j, const auto&) { EXPECT_EQ(j["pack"], "b"); }},
      {"a pack cut short is named with its own error, not taken for no pack at all",
       [](const fs::path& d) {
         const auto p = add_pack(d, "cut.mgraph", "cut", {edge({{10.0, 45.0}, {10.002, 45.001}})});
         fs::resize_file(p, fs::file_size(p) - 8);  // inside the body: the header still reads
       },
       kNearFootway, TravelMode::driving,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 1u);
         // The damaged pack cannot serve the pair, so the leg reads as if no pack were there and
         // the catalogue is asked. The separate list is what tells the page that a file exists and
         // why it was not used.
         expect_direct(j["legs"][0], 0, 1, "no_pack");
         EXPECT_EQ(j["damaged_packs"].dump(),
                   R"([{"file":"cut.mgraph","reason":{"kind":"pack_truncated","message":"pack is truncated",)"
                   R"("hint":"Download the region again. The saved file is incomplete.","transient":false}}])");
       }},
      {"a file that is no pack beside one that routes: routed, and the file named",
       [](const fs::path& d) {
         add_pack(d, "good.mgraph", "good", {edge({{10.0, 45.0}, {10.002, 45.001}})});
         // Not a pack at all, unlike the shortened file in the row above, so it must be reported
         // with a different kind of error.
         std::ofstream(d / "junk.mgraph", std::ios::binary) << std::string(300, 'x');
       },
       kNearFootway, TravelMode::driving,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 1u);
         EXPECT_EQ(j["legs"][0]["kind"], "routed");
         EXPECT_EQ(j["pack"], "good");
         // A successful route does not hide the bad file. The list has one entry, so the good pack
         // is not named in it.
         ASSERT_EQ(j["damaged_packs"].size(), 1u);
         EXPECT_EQ(j["damaged_packs"][0]["file"], "junk.mgraph");
         EXPECT_EQ(j["damaged_packs"][0]["reason"]["kind"], "pack_not_a_pack");
         EXPECT_EQ(j["damaged_packs"][0]["reason"]["message"], "not a road graph pack");
       }},
      {"a route across a generated city",
       [](const fs::path& d) { fs::copy_file(rt::city(3000, 7), d / "city.mgraph"); },
       {{48.2082, 16.3738}, {48.2150, 16.3800}, {48.2100, 16.3900}}, TravelMode::cycling,
       [](const Json& j, const auto&) {
         ASSERT_EQ(j["legs"].size(), 2u);
         for (const auto& l : j["legs"]) EXPECT_EQ(l["kind"], "routed");
         EXPECT_EQ(j["pack"], "city 3000");
         // Straight lines through three waypoints would need far fewer points, so this shows that
         // the legs follow the streets.
         EXPECT_GT(j["points"].size(), 10u);
       }},
  };
  // Every row has its own folder and its own graphs, so no loaded pack carries over from one row
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = rt::scratch("plan");
    if (c.packs) c.packs(dir);
    int catalogue_asked = 0;
    auto hooks = hooks_for(dir);
    // Counts the questions and answers that there is no catalogue, so no row can start a download.
    // The counter is declared before the graphs and outlives them.
    hooks.catalogue_url = [&] {
      ++catalogue_asked;
      return std::optional<std::string>{};
    };
    Graphs g(hooks);
    Json answer;
    run([&]() -> asio::awaitable<void> {
      auto r = co_await plan_route(g, c.waypoints, c.mode);
      EXPECT_TRUE(r.has_value());
      if (r) answer = Json::parse(r->to_json().dump());
    });
    // Every answer: legs joined end to start, lengths adding up.
    double legs_total = 0;
    // The first leg must start at point 0 and each later one where the leg before it ended.
    std::size_t expect_from = 0;
    for (const auto& l : answer["legs"]) {
      EXPECT_EQ(l["from"], expect_from);
      expect_from = l["to"];
      legs_total += l["length_m"].get<double>();
    }
    // Skipped without legs: an answer with no points would make the unsigned size minus one wrap
    // around to a huge number.
    if (!answer["legs"].empty()) EXPECT_EQ(expect_from, answer["points"].size() - 1);
    // The tolerance grows with the route: about 1 mm for 1000 m. The added 1 keeps it above zero
    // when the total is zero.
    EXPECT_NEAR(answer["length_m"].get<double>(), legs_total, 1e-6 * (1 + legs_total));
    // Only a pair no installed pack covers asks the catalogue.
    const bool no_pack = answer["legs"].size() > 0 && answer["legs"][0].value("reason", "") == "no_pack";
    // Looking at the first leg is enough here, because the rows that expect "no_pack" have a
    // single leg. A new row with that reason on a later leg would need a wider test.
    EXPECT_EQ(catalogue_asked > 0, no_pack);
    c.check(answer, c.waypoints);
  }
}

// A pack copied over the installed one (same inode) or renamed over it (a
// new inode) between two plans is the one the next plan uses; an unchanged
// pack is loaded once. The three packs have the same size, so only the
// file's identity and time tell them apart.
TEST_F(RouteCommands, PackReplacedInPlaceIsLoadedAnewForTheNextPlan) {
  // One set of graphs lives through the whole test; what changes is the file under it. The spare
  // folder keeps the replacement out of the installed packs until it is copied.
  const auto dir = rt::scratch("replaced");
  const auto spare = rt::scratch("replaced-spare");
  // The roads are the same each time and the names "first", "later" and "third" have five letters
  // each, which is what keeps the sizes equal.
  const auto pack = [](const fs::path& d, const std::string& file, const std::string& name) {
    return add_pack(d, file, name, {edge({{10.0, 45.0}, {10.002, 45.001}})});
  };
  const auto installed = pack(dir, "a.mgraph", "first");
  Graphs g(hooks_for(dir));
  // The number of loads does not show in an answer, so it is read from the log message.
  LogCapture log;
  // Plans the same pair each time and returns the credited pack's name, which tells which version
  // of the file was used.
  const auto plan = [&] {
    Json answer;
    run([&]() -> asio::awaitable<void> {
      auto r = co_await plan_route(g, kNearFootway, TravelMode::driving);
      EXPECT_TRUE(r.has_value());
      if (r) answer = Json::parse(r->to_json().dump());
    });
    EXPECT_EQ(answer["legs"].size(), 1u);
    return answer["pack"];
  };
  // File times tick coarsely; a user's copy lands well after the plan before it.
  const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  };

  EXPECT_EQ(plan(), "first");
  EXPECT_EQ(plan(), "first");
  EXPECT_EQ(log.count("road graph loaded"), 1u);

  later();
  const auto before = inode(installed);
  // Overwriting writes into the existing file, so its inode stays and the time is what changes.
  // The two checks that follow are fatal, because with a new inode or another size this step would
  // prove nothing about the time.
  fs::copy_file(pack(spare, "b.mgraph", "later"), installed, fs::copy_options::overwrite_existing);
  ASSERT_EQ(inode(installed), before) << "copied over: the same file";
  ASSERT_EQ(fs::file_size(installed), fs::file_size(spare / "b.mgraph"));
  EXPECT_EQ(plan(), "later");
  EXPECT_EQ(plan(), "later");
  EXPECT_EQ(log.count("road graph loaded"), 2u);

  later();
  pack(dir, "c.part", "third");
  // The new file exists beside the old one until the rename, so the two cannot share an inode.
  fs::rename(dir / "c.part", installed);
  EXPECT_NE(inode(installed), before);
  EXPECT_EQ(plan(), "third");
  EXPECT_EQ(log.count("road graph loaded"), 3u);
  // The replaced versions leave no extra entry: after three loads one path is resident.
  EXPECT_EQ(g.resident_paths(), std::vector<fs::path>{installed});
}

// The bad waypoint sits between two good ones that the pack covers, so a plan that checked each
// pair as it went would have loaded the pack for nothing.
TEST_F(RouteCommands, AnInvalidWaypointStopsBeforeAnyPackIsConsulted) {
  const auto dir = rt::scratch("invalid");
  footway_pack(dir, "a.mgraph", "a");
  Graphs g(hooks_for(dir));
  struct Case {
    LatLon bad;
    const char* message;
  } cases[] = {
      {{95, 10}, "Latitude 95 is out of range: it must be between -90 and 90."},
      {{45, 200}, "Longitude 200 is out of range: it must be between -180 and 180."},
      {{kNaN, 10}, "Latitude and longitude must be finite numbers."},
      {{95, kInf}, "Latitude and longitude must be finite numbers."},
  };
  // The last row has a latitude out of range and an infinite longitude. It must get the message
  // about finite numbers, so that check comes before the ranges.
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto r = co_await plan_route(g, {{45.0002, 10.0004}, c.bad, {45.0008, 10.0016}}, TravelMode::walking);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        // The plan's error is compared as full JSON. For the snap the message is enough to show
        // that it applies the same check.
        EXPECT_EQ(r.error().to_json_string(), std::string(R"({"kind":"invalid_coordinate","message":")") +
                                                   c.message + R"(","hint":"Pick a point on the map.","transient":false})");
      }
      auto s = co_await snap_waypoint(g, c.bad, TravelMode::walking, std::nullopt);
      EXPECT_FALSE(s.has_value());
      if (!s) EXPECT_EQ(s.error().message, c.message);
    });
  }
  // The graphs are shared by all rows, so this covers every call above: none of them loaded the
  // pack.
  EXPECT_TRUE(g.resident_paths().empty());
}

TEST(SnapRadius, DefaultsAndClamps) {
  struct Case {
    std::optional<double> within;
    double radius;
  } cases[] = {{std::nullopt, 25}, {kNaN, 25}, {kInf, 25}, {-kInf, 25}, {0, 1}, {-3, 1},
               {1, 1},             {30.5, 30.5}, {500, 500}, {10000, 500}};
  for (const auto& c : cases) EXPECT_EQ(snap_radius(c.within), c.radius) << (c.within ? *c.within : -1);
}

TEST_F(RouteCommands, SnapWaypointWithinTheRadiusOverTheCoveringPacks) {
  const auto dir = rt::scratch("snap");
  // Turns metres into degrees of latitude: 40 / k is 40 m. For longitude the divisor also needs
  // the cosine of the latitude, about 0.707 here, or the footway would be less than 5 m away.
  const double k = morvane_core::roads::kMetersPerDegree;
  // The small pack has its road 40 m south of the point, the large one a
  // road 10 m north of it and a footway 5 m east of it.
  const LatLon at{45.001, 10.001};
  // The second road carries the pack's bounds north to 45.0015. Without it they would end 40 m
  // south of the point and the pack would not cover it. It lies about 79 m to the east, beyond the
  // 50 m asked for below.
  add_pack(dir, "small.mgraph", "small",
           {edge({{10.0, 45.001 - 40 / k}, {10.002, 45.001 - 40 / k}}),
            edge({{10.002, 45.001 - 40 / k}, {10.002, 45.0015}})});
  // The last footway, more than 1 km away, stretches the bounds to the south-west and is never the
  // nearest road to the point.
  add_pack(dir, "large.mgraph", "large",
           {edge({{9.99, 45.001 + 10 / k}, {10.01, 45.001 + 10 / k}}),
            edge({{10.001 + 5 / (k * std::cos(45.001 * M_PI / 180)), 45.0},
                  {10.001 + 5 / (k * std::cos(45.001 * M_PI / 180)), 45.002}},
                 "footway"),
            edge({{9.99, 44.99}, {9.991, 44.99}}, "footway")});
  Graphs g(hooks_for(dir));
  // An error fails the test inside the helper, so an empty result means one thing to the callers:
  // no usable road within the radius.
  auto snap = [&](LatLon p, TravelMode m, std::optional<double> within) {
    std::optional<morvane_app::dto::SnapDto> out;
    run([&]() -> asio::awaitable<void> {
      auto r = co_await snap_waypoint(g, p, m, within);
      EXPECT_TRUE(r.has_value());
      if (r) out = *r;
    });
    return out;
  };
  // Within 50 m the smaller pack answers first, though the larger is closer.
  auto s = snap(at, TravelMode::driving, 50);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->offset_m, 40, 0.01);
  // Within the default 25 m the small pack's road is too far; the large one
  // answers with its road (driving may not use the nearer footway).
  s = snap(at, TravelMode::driving, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->offset_m, 10, 0.01);
  EXPECT_NEAR(s->coordinate.latitude, 45.001 + 10 / k, 1e-6);  // stored to 1e-7°
  // Walking takes the footway.
  s = snap(at, TravelMode::walking, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->offset_m, 5, 0.01);
  // Exactly the distance is accepted, a hair less is not (within 1 m
  // nothing else is near).
  const double exact = s->offset_m;
  EXPECT_TRUE(snap(at, TravelMode::walking, exact));
  // Uses the next smaller double. The radius is still above the lower limit of 1 m, so the clamp
  // does not alter it and the comparison itself is tested.
  EXPECT_FALSE(snap(at, TravelMode::walking, std::nextafter(exact, 0.0)));
  // Nothing within the radius in any pack, and a point no pack covers.
  EXPECT_FALSE(snap(at, TravelMode::driving, 5));
  // Even the largest radius does not help when the point is outside the bounds of both packs.
  EXPECT_FALSE(snap({47.0, 12.0}, TravelMode::walking, 500));
  // Both packs were needed by the calls above, and both stay loaded afterwards.
  EXPECT_TRUE(g.resident_paths().size() == 2u);
}

TEST_F(RouteCommands, RoadPacksListsHeadersInNameThenPathOrder) {
  const auto dir = rt::scratch("list");
  // Created while the folder is empty. The packs added afterwards must still be listed, so the
  // list cannot be fixed at this moment.
  Graphs g(hooks_for(dir));
  EXPECT_TRUE(road_packs(g).empty());
  // The files are written in an order that matches neither the names nor the paths, so the
  // expected order has to come from sorting.
  add_pack(dir, "1.mgraph", "b", {edge({{10.0, 45.0}, {10.5, 45.25}})});
  add_pack(dir, "3.mgraph", "a", {edge({{10.0, 45.0}, {10.5, 45.25}})});
  // The extra header value marks this file. Both packs are called "a", and the value shows that
  // 2.mgraph comes before 3.mgraph.
  add_pack(dir, "2.mgraph", "a", {edge({{10.0, 45.0}, {10.5, 45.25}})}, {{"osm_unix", 1690000000}});
  Json list = Json::array();
  for (const auto& p : road_packs(g)) list.push_back(Json::parse(p.to_json().dump()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(), R"({"name":"a","source":"synthetic","attribution":"generated for tests",)"
                            R"("bounds":[10.0,45.0,10.5,45.25],"edge_count":1,"node_count":2,)"
                            R"("osm_unix":1690000000,"built_unix":1700000000})");
  EXPECT_EQ(list[1]["name"], "a");
  EXPECT_TRUE(list[1]["osm_unix"].is_null());
  EXPECT_EQ(list[2]["name"], "b");
}

// Two plans of two pairs each need the same missing pack at once. They must share one download,
// and the pack must then serve all the pairs.
TEST_F(RouteCommands, ConcurrentPlansDownloadTheCoveringPackOnceAndUseItForEveryPair) {
  PackHost host;
  ASSERT_TRUE(host.ok());
  const auto served = add_pack(host.file("served"), "city.mgraph", "Vienna",
                               {edge({{10.0, 45.0}, {10.002, 45.0}, {10.004, 45.0}}),
                                edge({{10.004, 45.0}, {10.004, 45.002}})});
  const Json entry = {{"slug", "vienna"}, {"name", "Vienna"}, {"url", host.url("/vienna.mgraph")}, {"bytes", 99},
                      {"bounds", {10.0, 45.0, 10.004, 45.002}}};
  // The delay of 300 ms keeps the first download running while the second plan asks for the same
  // pack. Without it the second plan might find the pack already installed.
  host.routes({{"/index.json", {{"body", Json{{"packs", {entry}}}.dump()}}},
               {"/vienna.mgraph", {{"file", served.string()}, {"delay_ms", 300}}}});
  const auto dir = rt::scratch("download-plan") / "packs";
  auto hooks = hooks_for(dir);
  hooks.catalogue_url = [&] { return std::optional<std::string>(host.url("/index.json")); };
  std::vector<std::string> events;
  std::mutex events_mutex;
  // The events, their mutex and the host are declared before the graphs, so the callbacks'
  // references stay valid as long as the graphs can use them.
  hooks.emit = [&](const morvane_app::graphs::PackDownload& e) {
    std::lock_guard lock(events_mutex);
    events.push_back(e.to_json().dump());
  };
  Graphs g(hooks);
  const std::vector<LatLon> waypoints = {{45.0001, 10.0005}, {45.0001, 10.0035}, {45.0015, 10.0039}};
  Json a;
  Json b;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Starts both plans and resumes when both are done, with one result for each. Awaiting them
    // one after the other would never put two requests in flight together.
    auto [x, y] = co_await (plan_route(g, waypoints, TravelMode::driving) &&
                            plan_route(g, waypoints, TravelMode::driving));
    EXPECT_TRUE(x && y);
    if (x && y) {
      a = Json::parse(x->to_json().dump());
      b = Json::parse(y->to_json().dump());
    }
  });
  // The plan that waited must get the same answer as the one that started the download, not a
  // direct line.
  EXPECT_EQ(a, b);
  ASSERT_EQ(a["legs"].size(), 2u);
  for (const auto& l : a["legs"]) EXPECT_EQ(l["kind"], "routed");
  EXPECT_EQ(a["pack"], "Vienna");
  // Counts requests for the pack file itself.
  EXPECT_EQ(host.count("/vienna.mgraph"), 1u);
  // One pair of events for both plans: a plan that joins a running download does not announce it
  // again.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"state":"downloading","name":"Vienna","slug":"vienna","bytes":99,"reason":null})",
                        R"({"state":"ready","name":"Vienna","slug":"vienna","bytes":99,"reason":null})"}));
}

}  // namespace
