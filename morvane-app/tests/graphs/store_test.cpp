// The installed packs, their order, the covering choice, the router cache
// and the download hold-off, over packs written by the Python writer.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <thread>

#include "graphs_support.hpp"

namespace {

using namespace graphs_test;
using morvane_app::graphs::choose_all;
using morvane_app::graphs::Graphs;
using morvane_app::graphs::Installed;
using morvane_app::graphs::installed;
using morvane_app::graphs::RouterRef;
using morvane_core::geo::Coordinate;
using morvane_core::roads::PackHeader;

// A small pack around (lon, lat), about 200 m a side.
fs::path small_pack(const fs::path& dir, const std::string& file, const std::string& name, double lon = 10.0,
                    double lat = 45.0) {
  return add_pack(dir, file, name, {road(lon, lat, lon + 0.002, lat), road(lon + 0.002, lat, lon + 0.002, lat + 0.002)});
}

std::vector<std::string> names(const std::vector<Installed>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.path.filename().string() + ":" + i.header.name);
  return out;
}

TEST(Installed, ListsOnlyReadablePacksWithTheExactExtensionInNameThenPathOrder) {
  const auto dir = rt::scratch("installed");
  ScopedEnv env(morvane_app::graphs::kRoadPackVariable, std::nullopt);
  small_pack(dir, "z.mgraph", "b");
  small_pack(dir, "y.mgraph", "a");
  small_pack(dir, "x.mgraph", "b");
  small_pack(dir, "upper.MGRAPH", "upper");
  small_pack(dir, ".mgraph", "dotfile");
  small_pack(dir, "two.dots.mgraph", "c");
  small_pack(dir, "other.pmtiles", "other");
  std::ofstream(dir / "junk.mgraph") << "not a pack at all";
  LogCapture log;
  EXPECT_EQ(names(installed(dir)),
            (std::vector<std::string>{"y.mgraph:a", "x.mgraph:b", "z.mgraph:b", "two.dots.mgraph:c"}));
  const auto warned = log.matching("road pack unreadable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("junk.mgraph"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("error=not a road graph pack"), std::string::npos) << warned[0];
  // No folder, or one that does not exist: nothing, and nothing logged.
  EXPECT_TRUE(installed(std::nullopt).empty());
  EXPECT_TRUE(installed(dir / "missing").empty());
  EXPECT_EQ(log.count("WARN"), 1u);
}

TEST(Installed, RoadPackVariableNamesTheOnlyPackOrIsWarnedAboutOncePerCall) {
  const auto dir = rt::scratch("installed-env");
  small_pack(dir, "a.mgraph", "in folder");
  const auto elsewhere = small_pack(rt::scratch("elsewhere"), "chosen.bin", "chosen");
  {
    ScopedEnv env(morvane_app::graphs::kRoadPackVariable, elsewhere.string());
    EXPECT_EQ(names(installed(dir)), (std::vector<std::string>{"chosen.bin:chosen"}));
  }
  {
    ScopedEnv env(morvane_app::graphs::kRoadPackVariable, dir.string());
    LogCapture log;
    EXPECT_EQ(names(installed(dir)), (std::vector<std::string>{"a.mgraph:in folder"}));
    EXPECT_EQ(names(installed(dir)), (std::vector<std::string>{"a.mgraph:in folder"}));
    EXPECT_EQ(log.count("WARN morvane_app::graphs: MORVANE_ROAD_PACK is not a file path="), 2u);
  }
}

Installed fake(const char* path, double west, double south, double east, double north) {
  PackHeader h;
  h.min_longitude = west;
  h.min_latitude = south;
  h.max_longitude = east;
  h.max_latitude = north;
  return Installed{path, h};
}

TEST(ChooseAll, MorePointsThenSmallerAreaThenPath) {
  const std::vector<Installed> packs = {
      fake("/p/large", 0, 0, 10, 10),      // area 100
      fake("/p/small", 20, 20, 22, 22),    // area 4
      fake("/p/b-tie", 5, 5, 7, 7),        // area 4
      fake("/p/a-tie", 5, 5, 7, 7),        // area 4, same bounds, earlier path
      fake("/p/far", 50, 50, 51, 51),
  };
  struct Case {
    const char* name;
    std::vector<Coordinate> points;
    std::vector<const char*> expected;
  } cases[] = {
      {"twice in the small one beats once in the large one", {{21, 21}, {22, 22}, {9, 9}},
       {"/p/small", "/p/large"}},
      {"one point each: smaller area first, path breaks the tie", {{6, 6}}, {"/p/a-tie", "/p/b-tie", "/p/large"}},
      {"edges count as inside", {{0, 10}}, {"/p/large"}},
      {"covered by nothing", {{-1, -1}}, {}},
      {"no points", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : choose_all(packs, c.points)) got.push_back(p.string());
    EXPECT_EQ(got, std::vector<std::string>(c.expected.begin(), c.expected.end())) << c.name;
  }
}

class StoreTest : public RuntimeTest {};

TEST_F(StoreTest, CacheKeepsThreeMostRecentlyUsedFirst) {
  const auto dir = rt::scratch("cache");
  Graphs g(hooks_for(dir));
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(small_pack(dir, "p" + std::to_string(i) + ".mgraph", "p" + std::to_string(i), 10 + i, 45));
  }
  RouterRef first;
  run([&]() -> asio::awaitable<void> {
    first = co_await g.load(paths[0]);
    (void)co_await g.load(paths[1]);
    (void)co_await g.load(paths[2]);
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(g.resident_paths(), (std::vector<fs::path>{paths[2], paths[1], paths[0]}));
  // Using the oldest moves it to the front; a fourth then pushes out p1.
  EXPECT_EQ(g.resident(paths[0]), first);
  EXPECT_EQ(g.resident_paths(), (std::vector<fs::path>{paths[0], paths[2], paths[1]}));
  run([&]() -> asio::awaitable<void> { (void)co_await g.load(paths[3]); });
  EXPECT_EQ(g.resident_paths(), (std::vector<fs::path>{paths[3], paths[0], paths[2]}));
  EXPECT_EQ(g.resident(paths[1]), nullptr);
  // Keeping a path already cached leaves one entry for it, at the front.
  g.keep(paths[2], first);
  EXPECT_EQ(g.resident_paths(), (std::vector<fs::path>{paths[2], paths[3], paths[0]}));
  // A router dropped by the cache stays usable by whoever holds it.
  g.keep(paths[1], first);
  g.keep(dir / "x", first);
  g.keep(dir / "y", first);
  EXPECT_EQ(first->graph().header().name, "p0");
}

TEST_F(StoreTest, CoveringInstalledTriesThreePacksAndNeverAFourth) {
  const auto dir = rt::scratch("covering");
  // Four packs hold the point; the smallest (tried first) fails its checksum.
  add_pack(dir, "a.mgraph", "smallest, broken", {road(10.0, 45.0, 10.001, 45.001)}, {{"crc", 1}});
  add_pack(dir, "b.mgraph", "second", {road(10.0, 45.0, 10.002, 45.002)});
  add_pack(dir, "c.mgraph", "third", {road(10.0, 45.0, 10.003, 45.003)});
  add_pack(dir, "d.mgraph", "fourth", {road(10.0, 45.0, 10.004, 45.004)});
  Graphs g(hooks_for(dir));
  LogCapture log;
  std::vector<RouterRef> got;
  run([&]() -> asio::awaitable<void> { got = co_await g.covering_installed({{45.0005, 10.0005}}); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->graph().header().name, "second");
  EXPECT_EQ(got[1]->graph().header().name, "third");
  EXPECT_EQ(g.resident_paths(), (std::vector<fs::path>{dir / "c.mgraph", dir / "b.mgraph"}));
  EXPECT_EQ(log.count("road pack unreadable"), 1u);
  EXPECT_EQ(log.count("INFO morvane_app::graphs: road graph loaded pack=second edges=1"), 1u);
  // Asked again, the cached routers are reused without a load.
  run([&]() -> asio::awaitable<void> { got = co_await g.covering_installed({{45.0005, 10.0005}}); });
  EXPECT_EQ(log.count("road graph loaded"), 2u);
}

TEST_F(StoreTest, ConcurrentRequestsForOnePackLoadItOnce) {
  const auto pack = rt::city(20000, 3);
  Graphs g(hooks_for(pack.parent_path()));
  LogCapture log;
  std::vector<RouterRef> got;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (g.load(pack) && g.load(pack));
    auto c = co_await g.covering_installed({{48.2082, 16.3738}});
    got = {a, b, c.empty() ? nullptr : c[0]};
  });
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  EXPECT_EQ(log.count("road graph loaded"), 1u);
  EXPECT_EQ(g.resident_paths().size(), 1u);
}

TEST_F(StoreTest, ConcurrentRequestsForABrokenPackShareTheFailure) {
  const auto dir = rt::scratch("broken");
  const auto pack = add_pack(dir, "a.mgraph", "broken", {road(10.0, 45.0, 10.001, 45.001)}, {{"crc", 1}});
  Graphs g(hooks_for(dir));
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (g.load(pack) && g.load(pack));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
  });
  EXPECT_EQ(log.count("road pack unreadable"), 1u);
  // A later request tries again (the file may have been replaced).
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await g.load(pack), nullptr); });
  EXPECT_EQ(log.count("road pack unreadable"), 2u);
}

// The folder's listing is kept between calls and must still follow every
// change on disk: packs added, rewritten in place, replaced by a rename,
// removed, links retargeted, and unreadable files warned about on every use.
TEST_F(StoreTest, KeptListingFollowsEveryChangeInTheFolder) {
  const auto dir = rt::scratch("kept-listing");
  const auto elsewhere = rt::scratch("kept-listing-targets");
  morvane_app::graphs::Limits limits;
  limits.listing_settle = std::chrono::milliseconds(0);
  Graphs g(hooks_for(dir), limits);
  // Names of the routers covering one point.
  const auto covering = [&](double lon) {
    std::vector<std::string> out;
    run([&]() -> asio::awaitable<void> {
      for (const auto& r : co_await g.covering_installed({{45.0005, lon + 0.0005}})) {
        out.push_back(r->graph().header().name);
      }
    });
    return out;
  };
  // File times tick coarsely: a change lands in a later tick than the
  // listing before it, as it would between a user's copy and a route plan.
  const auto later = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  using Names = std::vector<std::string>;

  small_pack(dir, "a.mgraph", "a", 10);
  later();
  EXPECT_EQ(covering(10), Names{"a"});
  EXPECT_EQ(covering(10), Names{"a"});
  EXPECT_EQ(g.folder_listings(), 1u) << "an unchanged folder is listed once";

  later();
  small_pack(dir, "b.mgraph", "b", 20);
  EXPECT_EQ(covering(20), Names{"b"});
  EXPECT_EQ(g.folder_listings(), 2u);

  // Rewritten in place (the folder itself does not change): c covers 30, then 40.
  small_pack(dir, "c.mgraph", "c", 30);
  later();
  EXPECT_EQ(covering(30), Names{"c"});
  later();
  small_pack(dir, "c.mgraph", "c moved", 40);
  EXPECT_EQ(covering(30), Names{});
  EXPECT_EQ(covering(40), Names{"c moved"});

  // Replaced by a rename.
  later();
  small_pack(dir, "d.part", "d", 50);
  fs::rename(dir / "d.part", dir / "b.mgraph");
  EXPECT_EQ(covering(20), Names{});
  EXPECT_EQ(covering(50), Names{"d"});

  // Removed.
  later();
  fs::remove(dir / "a.mgraph");
  EXPECT_EQ(covering(10), Names{});

  // A link whose target is rewritten, then retargeted.
  small_pack(elsewhere, "e.mgraph", "e", 60);
  small_pack(elsewhere, "f.mgraph", "f", 70);
  fs::create_symlink(elsewhere / "e.mgraph", dir / "link.mgraph");
  later();
  EXPECT_EQ(covering(60), Names{"e"});
  later();
  small_pack(elsewhere, "e.mgraph", "e moved", 80);
  EXPECT_EQ(covering(60), Names{});
  later();
  fs::remove(dir / "link.mgraph");
  fs::create_symlink(elsewhere / "f.mgraph", dir / "link.mgraph");
  EXPECT_EQ(covering(70), Names{"f"});

  // An unreadable file is warned about on every use of a kept listing.
  std::ofstream(dir / "junk.mgraph") << "not a pack at all";
  later();
  LogCapture log;
  const auto before = g.folder_listings();
  EXPECT_EQ(covering(50), Names{"d"});
  EXPECT_EQ(covering(50), Names{"d"});
  EXPECT_EQ(g.folder_listings(), before + 1);
  EXPECT_EQ(log.count("road pack unreadable"), 2u);
}

// With the normal settling time a folder changed a moment ago is listed
// afresh on every call, so a change in the same clock tick is never missed.
TEST_F(StoreTest, FreshlyChangedFolderIsListedEveryTime) {
  const auto dir = rt::scratch("fresh-listing");
  Graphs g(hooks_for(dir));
  small_pack(dir, "a.mgraph", "a", 10);
  std::size_t found = 0;
  run([&]() -> asio::awaitable<void> { found = (co_await g.covering_installed({{45.0005, 10.0005}})).size(); });
  EXPECT_EQ(found, 1u);
  small_pack(dir, "a.mgraph", "a moved", 20);
  run([&]() -> asio::awaitable<void> { found = (co_await g.covering_installed({{45.0005, 10.0005}})).size(); });
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(g.folder_listings(), 2u);
}

TEST(HeldDown, LastsThreeHundredSecondsAndIsThenForgotten) {
  ManualClock clock;
  morvane_app::graphs::Hooks h;
  h.now = clock.hook();
  Graphs g(h);
  EXPECT_FALSE(g.held_down("vienna"));
  g.hold("vienna");
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(g.held_down("vienna"));
  EXPECT_FALSE(g.held_down("graz"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(g.held_down("vienna"));
  // The expired entry is gone: a clock going back no longer finds it.
  clock.advance(std::chrono::seconds(-200));
  EXPECT_FALSE(g.held_down("vienna"));
  // A clock reading earlier than the failure counts as still held.
  g.hold("graz");
  clock.advance(std::chrono::seconds(-10));
  EXPECT_TRUE(g.held_down("graz"));
}

TEST(PackIoError, IsUnreadableAndNamesThePath) {
  const auto r = morvane_app::graphs::pack_io_error("/data/packs", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(r.to_json_string(),
            R"({"kind":"pack_unreadable","message":"the pack at /data/packs could not be read",)"
            R"("hint":"Check that the packs folder is readable, then try again.","transient":false})");
}

}  // namespace
