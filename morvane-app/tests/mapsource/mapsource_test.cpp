// The map source decision and its records over temporary folders,
// environment variables and a TileJSON server on 127.0.0.1.
#include <unistd.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "folder_server.hpp"
#include "morvane_app/mapsource/decision.hpp"
#include "morvane_app/mapsource/records.hpp"
#include "morvane_app/mapsource/remote.hpp"
#include "platform/log/log.hpp"
#include "platform/pmtiles/pmtiles.hpp"
#include "platform/runtime/runtime.hpp"
#include "private_network.hpp"

namespace morvane_app::mapsource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kVariables[] = {"MORVANE_MAP_SOURCE", "MORVANE_TILE_ENDPOINT", "MORVANE_TILE_SCHEMA",
                                  "MORVANE_NEAR_URL", "MORVANE_PACK_CATALOGUE"};

// Log lines of the test, for the rows that check what is said.
struct Logs {
  Logs() {
    platform::log::reset_for_tests();
    (void)platform::log::install(platform::log::Filter::from_env_value("morvane_app=debug"),
                                 {.color = false, .sink = [this](std::string_view line) {
                                    std::lock_guard lock(mutex);
                                    lines.emplace_back(line);
                                  }});
  }
  ~Logs() { platform::log::reset_for_tests(); }
  int count(std::string_view message) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.find(message) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// An archive of header, an empty root directory and metadata: all the
// summary reads, and what a tile server opening the archive checks.
void summary_archive(const fs::path& p, std::uint8_t min_zoom, std::uint8_t max_zoom,
                     std::optional<std::array<std::int32_t, 4>> bounds, std::optional<std::array<std::int32_t, 2>> center,
                     const std::string& metadata = "{}") {
  platform::pmtiles::Header h;
  h.internal_compression = 1;
  h.min_zoom = min_zoom;
  h.max_zoom = max_zoom;
  if (bounds) {
    h.min_lon_e7 = (*bounds)[0];
    h.min_lat_e7 = (*bounds)[1];
    h.max_lon_e7 = (*bounds)[2];
    h.max_lat_e7 = (*bounds)[3];
  }
  if (center) {
    h.center_lon_e7 = (*center)[0];
    h.center_lat_e7 = (*center)[1];
    h.center_zoom = 6;
  }
  const auto root = platform::pmtiles::encode_directory({});
  h.root_offset = platform::pmtiles::kHeaderBytes;
  h.root_length = root.size();
  h.metadata_offset = h.root_offset + h.root_length;
  h.metadata_length = metadata.size();
  const auto bytes = platform::pmtiles::encode_header(h);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  f.write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
  f << metadata;
}

void set_mtime(const fs::path& p, int seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::lutimes(p.c_str(), times);
}

class MapSource : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
    std::string t = (fs::temp_directory_path() / "tov-mapsource-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    data_ = root_ / "data";
    packs_ = data_ / "packs";
    fs::create_directories(packs_);
    rt_.start();
  }
  void TearDown() override {
    for (const char* v : kVariables) ::unsetenv(v);
    rt_.stop();
    rt_.join();
    fs::remove_all(root_);
  }

  MapSourceDto decide(Places places, Timeouts timeouts = {}) {
    MapSourceDto out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await resolve(places, timeouts); });
    return out;
  }
  MapSourceDto decide() { return decide(Places{data_, packs_}); }
  static void remote_off() { ::setenv("MORVANE_TILE_ENDPOINT", "  ", 1); }
  void region(const std::string& name, std::string metadata = "{}") {
    summary_archive(packs_ / (name + ".pmtiles"), 0, 14, std::array<std::int32_t, 4>{50000000, 450000000, 100000000, 480000000},
                    std::array<std::int32_t, 2>{75000000, 465000000}, std::move(metadata));
  }
  void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::trunc) << text; }

  platform::runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  fs::path root_, data_, packs_;
};

std::optional<std::string> degraded_kind(const MapSourceDto& m) {
  if (!m.degraded) return std::nullopt;
  return std::string(m.degraded->kind);
}

TEST_F(MapSource, PlaceholderHasAllKeys) {
  remote_off();
  auto m = decide(Places{data_, std::nullopt});
  EXPECT_EQ(m.to_json().dump(),
            R"({"kind":"placeholder","schema":"none","name":null,"packs":[],"archive":null,"tiles":[],)"
            R"("glyphs":"/glyphs/{fontstack}/{range}.pbf","sprite":null,"min_zoom":0,"max_zoom":18,"tile_size":512,)"
            R"("attribution":"","bounds":null,"center":null,"degraded":null,"overview":null})");
}

TEST_F(MapSource, OverridesAndLocalFiles) {
  const std::string valid_doc = fmt::format(
      R"({{"kind":"custom","schema":"x","min_zoom":1,"max_zoom":9,"tile_size":256,"attribution":"A","archive":"{}","degraded":{{"kind":"k"}},"overview":1}})",
      (root_ / "mine.pmtiles").string());
  summary_archive(root_ / "mine.pmtiles", 2, 0, std::nullopt, std::nullopt, R"({"attribution":"<b>Mine</b>"})");
  struct Row {
    const char* name;
    std::optional<std::string> override_value;
    std::optional<std::string> map_json;
    bool with_region;
    std::string kind;
    std::optional<std::string> degraded;
  };
  const Row rows[] = {
      {"empty override ignored", "", std::nullopt, false, "placeholder", std::nullopt},
      {"blank override ignored", "  \t", std::nullopt, false, "placeholder", std::nullopt},
      {"missing override", (root_ / "missing.json").string(), std::nullopt, false, "placeholder", "map_config_invalid"},
      {"bad override and bad map.json: one report", (root_ / "missing.json").string(), "{", false, "placeholder",
       "map_config_invalid"},
      {"bad override, good map.json", (root_ / "missing.json").string(), valid_doc, true, "custom", std::nullopt},
      {"good override wins over region", (root_ / "mine.pmtiles").string(), std::nullopt, true, "pmtiles", std::nullopt},
      {"map.json without attribution", std::nullopt, R"({"kind":"k","schema":"s","min_zoom":1,"max_zoom":2,"tile_size":3})",
       true, "pmtiles", "map_config_invalid"},
      {"capital extension is no map file", (root_ / "MINE.PMTILES").string(), std::nullopt, false, "placeholder",
       "map_config_invalid"},
  };
  fs::copy_file(root_ / "mine.pmtiles", root_ / "MINE.PMTILES");
  for (const auto& row : rows) {
    remote_off();
    if (row.override_value) {
      ::setenv("MORVANE_MAP_SOURCE", row.override_value->c_str(), 1);
    } else {
      ::unsetenv("MORVANE_MAP_SOURCE");
    }
    fs::remove(data_ / "map.json");
    if (row.map_json) write(data_ / "map.json", *row.map_json);
    fs::remove(packs_ / "r.pmtiles");
    if (row.with_region) region("r");
    summary_archive(packs_ / "world-overview-1.pmtiles", 0, 6, std::nullopt, std::nullopt);
    auto m = decide();
    EXPECT_EQ(m.kind, row.kind) << row.name;
    EXPECT_EQ(degraded_kind(m), row.degraded) << row.name;
    if (row.kind == "custom") {
      // The document as read: its own degraded/overview ignored, its archive
      // promoted to its one pack, and the archive kept.
      EXPECT_FALSE(m.overview.has_value());
      ASSERT_EQ(m.packs.size(), 1u);
      EXPECT_EQ(m.packs[0].max_zoom, 15);
      EXPECT_EQ(m.packs[0].attribution, "Mine");
      EXPECT_TRUE(m.archive.has_value());
    }
    if (std::string(row.name) == "good override wins over region") {
      EXPECT_FALSE(m.overview.has_value());
      ASSERT_EQ(m.packs.size(), 1u);
      EXPECT_EQ(m.packs[0].name, "mine");
    }
  }
}

TEST_F(MapSource, RemoteAndRegion) {
  tov_test::FolderServer server(false);
  ASSERT_TRUE(server.ok());
  server.put("tiles.json", R"({"maxzoom": 14, "name": "x"})");
  region("Alps", R"({"attribution":"© OpenMapTiles © OpenStreetMap contributors"})");
  summary_archive(packs_ / "world-overview-2.pmtiles", 0, 0, std::nullopt, std::nullopt);
  const std::string tpl = server.url("{z}/{x}/{y}.pbf");
  ::setenv("MORVANE_TILE_ENDPOINT", tpl.c_str(), 1);
  ::setenv("MORVANE_TILE_SCHEMA", "openmaptiles", 1);
  auto m = decide();
  EXPECT_EQ(m.kind, "hybrid");
  EXPECT_EQ(m.max_zoom, 14);
  EXPECT_EQ(m.name, "Alps");
  EXPECT_EQ(m.tiles, std::vector<std::string>{tpl});
  ASSERT_EQ(m.packs.size(), 1u);
  EXPECT_TRUE(m.bounds.has_value());
  // The same credit line from both is written once.
  EXPECT_EQ(m.attribution, "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors");
  ASSERT_TRUE(m.overview.has_value());
  EXPECT_EQ(m.overview->max_zoom, 0);  // an overview keeps its 0
  EXPECT_EQ(m.overview->schema, "protomaps");
  EXPECT_FALSE(m.overview->bounds.has_value());
  EXPECT_FALSE(degraded_kind(m).has_value());

  // Not TileJSON, slow after connecting: usable with the fallback zoom.
  Timeouts quick{.tilejson_connect = 1000ms, .tilejson_total = 1000ms, .near_total = 1000ms};
  server.put("tiles.json", R"({"maxzoom": "14"})");
  EXPECT_EQ(decide(Places{data_, packs_}, quick).max_zoom, 15);
  server.put("tiles.json", R"({"maxzoom": 14})", R"({"delay_ms": 3000})");
  auto slow = decide(Places{data_, packs_}, quick);
  EXPECT_EQ(slow.kind, "hybrid");
  EXPECT_EQ(slow.max_zoom, 15);

  // Unreachable: the region alone, with a transient report that says so.
  ::setenv("MORVANE_TILE_ENDPOINT", "http://127.0.0.1:1/{z}/{x}/{y}.pbf", 1);
  auto down = decide(Places{data_, packs_}, quick);
  EXPECT_EQ(down.kind, "pmtiles");
  ASSERT_TRUE(down.degraded.has_value());
  EXPECT_EQ(down.degraded->kind, "map_tiles_unreachable");
  EXPECT_TRUE(down.degraded->transient);
  EXPECT_TRUE(down.overview.has_value());

  // A configured top zoom: nothing is asked.
  ::unsetenv("MORVANE_TILE_ENDPOINT");
  const std::string before = server.requests();
  write(data_ / "tiles.json", fmt::format(R"({{"tiles":["{}"],"max_zoom":12,"min_zoom":12}})", tpl));
  auto configured = decide();
  EXPECT_EQ(configured.kind, "hybrid");
  EXPECT_EQ(configured.max_zoom, 12);
  EXPECT_EQ(configured.schema, "protomaps");
  EXPECT_EQ(server.requests(), before);

  // No remote, no region: an overview alone draws nothing.
  remote_off();
  fs::remove(packs_ / "Alps.pmtiles");
  auto nothing = decide();
  EXPECT_EQ(nothing.kind, "placeholder");
  EXPECT_FALSE(nothing.overview.has_value());
}

// A service that does not answer is reported as unreachable (naming where
// it was asked), an address that cannot be asked as invalid; the region
// draws either way.
TEST_F(MapSource, RemoteFailuresSayWhatHappened) {
  struct Row {
    const char* name;
    std::string endpoint;
    std::string kind;
    bool transient;
    std::string said;     // in the message
    std::string unsaid;   // never in the message
  };
  const Row rows[] = {
      {"nothing listens", "http://127.0.0.1:1/{z}/{x}/{y}.pbf", "map_tiles_unreachable", true,
       "The online map at 127.0.0.1:1 couldn't be reached.", "configured"},
      {"a name that does not resolve", "https://tiles.nowhere.invalid/{z}/{x}/{y}.mvt", "map_tiles_unreachable", true,
       "The online map at tiles.nowhere.invalid couldn't be reached.", "configured"},
      {"credentials stay out of the words", "https://someone:s3cret@127.0.0.1:1/t/{z}/{x}/{y}.pbf", "map_tiles_unreachable",
       true, "at 127.0.0.1:1 couldn't", "s3cret"},
      {"not an address at all", "https://bad host/{z}/{x}/{y}.pbf", "map_endpoint_invalid", false,
       "The configured map endpoint isn't a usable tile address.", "reached"},
      {"a template without {y}", "https://t.example/{z}/{x}.pbf", "map_endpoint_invalid", false,
       "isn't a usable tile address", "reached"},
  };
  region("Alps");
  const Timeouts quick{.tilejson_connect = 1000ms, .tilejson_total = 1000ms, .near_total = 1000ms};
  for (const auto& row : rows) {
    ::setenv("MORVANE_TILE_ENDPOINT", row.endpoint.c_str(), 1);
    auto m = decide(Places{data_, packs_}, quick);
    EXPECT_EQ(m.kind, "pmtiles") << row.name;
    ASSERT_TRUE(m.degraded.has_value()) << row.name;
    EXPECT_EQ(m.degraded->kind, row.kind) << row.name;
    EXPECT_EQ(m.degraded->transient, row.transient) << row.name;
    EXPECT_NE(m.degraded->message.find(row.said), std::string::npos) << row.name << ": " << m.degraded->message;
    EXPECT_EQ(m.degraded->message.find(row.unsaid), std::string::npos) << row.name << ": " << m.degraded->message;
  }
}

TEST_F(MapSource, ConfiguredRemoteTable) {
  struct Row {
    const char* name;
    std::optional<std::string> endpoint;
    std::optional<std::string> schema;
    std::optional<std::string> tiles_json;
    std::string outcome;  // "none", "remote", or the report's kind
    std::string attribution = {};
  };
  const std::string ok = "https://t.example/{z}/{x}/{y}.mvt";
  const Row rows[] = {
      {"built in", std::nullopt, std::nullopt, std::nullopt, "remote", "\u00a9 Protomaps \u00a9 OpenStreetMap contributors"},
      {"blank endpoint turns it off", "  ", std::nullopt, R"({"tiles":["x"]})", "none"},
      {"leading blank is refused", " " + ok, std::nullopt, std::nullopt, "map_endpoint_invalid"},
      {"schema case matters", ok, "OpenMapTiles", std::nullopt, "map_endpoint_invalid"},
      {"openmaptiles credit", ok, "openmaptiles", std::nullopt, "remote",
       "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors"},
      {"only tiles", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"]}})", ok), "remote",
       "\u00a9 Protomaps \u00a9 OpenStreetMap contributors"},
      {"max below min", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"max_zoom":10,"min_zoom":12}})", ok),
       "map_endpoint_invalid"},
      {"tile size 384", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"tile_size":384}})", ok),
       "map_endpoint_invalid"},
      {"no {y}", std::nullopt, std::nullopt, R"({"tiles":["https://t/{z}/{x}.mvt"]})", "map_endpoint_invalid"},
      {"ftp", std::nullopt, std::nullopt, R"({"tiles":["ftp://t/{z}/{x}/{y}"]})", "map_endpoint_invalid"},
      {"no tiles", std::nullopt, std::nullopt, R"({"schema":"protomaps"})", "map_config_invalid"},
      {"key twice", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"tiles":["{}"]}})", ok, ok),
       "map_config_invalid"},
      {"zoom 300", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"min_zoom":300}})", ok),
       "map_config_invalid"},
      {"blank attribution", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"attribution":" "}})", ok),
       "remote", "\u00a9 Protomaps \u00a9 OpenStreetMap contributors"},
      {"own attribution", std::nullopt, std::nullopt, fmt::format(R"({{"tiles":["{}"],"attribution":"Custom"}})", ok),
       "remote", "Custom"},
      {"array form", std::nullopt, std::nullopt, fmt::format(R"([["{}"],"openmaptiles",2])", ok), "remote",
       "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors"},
  };
  for (const auto& row : rows) {
    for (const char* v : kVariables) ::unsetenv(v);
    if (row.endpoint) ::setenv("MORVANE_TILE_ENDPOINT", row.endpoint->c_str(), 1);
    if (row.schema) ::setenv("MORVANE_TILE_SCHEMA", row.schema->c_str(), 1);
    fs::remove(data_ / "tiles.json");
    if (row.tiles_json) write(data_ / "tiles.json", *row.tiles_json);
    auto choice = configured_remote(data_);
    std::string outcome = "none";
    if (auto* r = std::get_if<RemoteTiles>(&choice)) {
      outcome = "remote";
      EXPECT_EQ(r->attribution, row.attribution) << row.name;
    }
    if (auto* e = std::get_if<morvane_core::error::ErrorReport>(&choice)) outcome = e->kind;
    EXPECT_EQ(outcome, row.outcome) << row.name;
  }
  EXPECT_EQ(tilejson_url("https://a.example/tiles/{z}/{x}/{y}.pbf"), "https://a.example/tiles/tiles.json");
  EXPECT_EQ(tilejson_url("{z}/{x}/{y}"), std::nullopt);
  EXPECT_EQ(tilejson_url("https://a.example///{z}"), "https://a.example/tiles.json");
  ::setenv("MORVANE_PACK_CATALOGUE", "  https://c.example/index.json \n", 1);
  EXPECT_EQ(catalogue_url(), "https://c.example/index.json");
  ::setenv("MORVANE_PACK_CATALOGUE", "   ", 1);
  EXPECT_EQ(catalogue_url(), std::nullopt);
  ::unsetenv("MORVANE_PACK_CATALOGUE");
  EXPECT_EQ(catalogue_url(), "https://tiles.tovrelanda.app/packs/index.json");
  EXPECT_EQ(near_url(), "https://tiles.tovrelanda.app/near.json");
}

TEST_F(MapSource, RegionRecords) {
  remote_off();
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) {
    region(names[i], R"({"attribution":" Same "})");
    set_mtime(packs_ / (std::string(names[i]) + ".pmtiles"), 1'000'000 + i);
  }
  summary_archive(packs_ / "world-overview-9.pmtiles", 0, 5, std::nullopt, std::nullopt);
  summary_archive(packs_ / "upper.PMTILES", 0, 5, std::nullopt, std::nullopt);
  auto m = decide();
  EXPECT_EQ(m.kind, "pmtiles");
  EXPECT_EQ(m.name, "e, d, c +2");
  EXPECT_EQ(m.packs.size(), 5u);
  EXPECT_EQ(m.attribution, "Same");
  EXPECT_FALSE(m.center.has_value());  // several packs
  EXPECT_EQ(m.max_zoom, 14);
  // One pack keeps its center; a pack without bounds gives none.
  for (const char* n : {"a", "b", "c", "d"}) fs::remove(packs_ / (std::string(n) + ".pmtiles"));
  EXPECT_TRUE(decide().center.has_value());
  summary_archive(packs_ / "e.pmtiles", 0, 0, std::nullopt, std::nullopt);
  // Back to a time of the past: written just now, it could share the file
  // system clock's tick with the link made below and sort before it by name.
  set_mtime(packs_ / "e.pmtiles", 1'000'004);
  auto flat = decide();
  EXPECT_FALSE(flat.bounds.has_value());
  EXPECT_EQ(flat.max_zoom, 15);
  EXPECT_EQ(flat.attribution, "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors");
  // A dangling link counts by its own time (now), not its target's.
  fs::create_symlink(root_ / "nowhere", packs_ / "z.pmtiles");
  auto listed = archives(packs_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].filename(), "z.pmtiles");  // its own (link) time is now
  EXPECT_EQ(archives(root_ / "missing").size(), 0u);
}

// Archives that a tile server could not serve are left out of the packs and
// named, with the reader's reason, in the one report of the decision.
TEST_F(MapSource, DamagedArchivesAreNamedAndLeftOut) {
  remote_off();
  // A whole archive: one 4 KiB tile at the end, as writers lay them out.
  const auto whole = [] {
    platform::pmtiles::Header h;
    h.internal_compression = 1;
    h.max_zoom = 14;
    const auto root = platform::pmtiles::encode_directory({{.tile_id = 0, .offset = 0, .length = 4096, .run_length = 1}});
    h.root_offset = platform::pmtiles::kHeaderBytes;
    h.root_length = root.size();
    h.tile_data_offset = h.root_offset + h.root_length;
    h.tile_data_length = 4096;
    auto bytes = platform::pmtiles::encode_header(h);
    bytes.insert(bytes.end(), root.begin(), root.end());
    bytes.resize(bytes.size() + 4096, std::byte{0x1a});
    return bytes;
  }();
  const auto put = [&](const fs::path& p, std::span<const std::byte> bytes, int mtime) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    set_mtime(p, mtime);
  };
  std::vector<std::byte> noise(4096);
  std::uint32_t x = 12345;
  for (auto& b : noise) b = std::byte((x = x * 1103515245 + 12345) >> 24);
  auto rootless = whole;
  rootless[platform::pmtiles::kHeaderBytes] = std::byte{0x7f};  // 127 entries announced in 5 bytes

  struct Row {
    const char* file;
    std::vector<std::byte> bytes;
    std::string reason;
  };
  const Row rows[] = {
      {"half.pmtiles", {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)},
       "the archive's header is damaged: tile data outside the file"},
      {"noise.pmtiles", noise, "not a pmtiles archive"},
      {"short.pmtiles", {whole.begin(), whole.begin() + 60}, "the archive could not be read: unexpected end of file"},
      {"rootless.pmtiles", rootless, "a directory of the archive is damaged"},
  };
  put(packs_ / "town.pmtiles", whole, 1'000'000);
  for (const auto& row : rows) {
    put(packs_ / row.file, row.bytes, 1'000'100);
    auto m = decide();
    EXPECT_EQ(m.kind, "pmtiles") << row.file;
    ASSERT_EQ(m.packs.size(), 1u) << row.file;
    EXPECT_EQ(m.packs[0].name, "town");
    ASSERT_TRUE(m.degraded.has_value()) << row.file;
    EXPECT_EQ(m.degraded->kind, "map_pack_unreadable");
    EXPECT_FALSE(m.degraded->transient);
    EXPECT_EQ(m.degraded->hint, "Replace or remove the file in the packs folder, then reopen Tovrelanda.");
    EXPECT_TRUE(m.degraded->message.starts_with(
        fmt::format("The map pack {} couldn't be read, so it was left out ({}", row.file, row.reason)))
        << m.degraded->message;
    fs::remove(packs_ / row.file);
  }

  // All of them at once, and a damaged world overview: named newest first,
  // three and a count; only damaged files left, the map has nothing to draw.
  int t = 1'000'200;
  for (const auto& row : rows) put(packs_ / row.file, row.bytes, t--);
  put(packs_ / "world-overview-7.pmtiles", noise, 1'000'000);
  fs::remove(packs_ / "town.pmtiles");
  auto m = decide();
  EXPECT_EQ(m.kind, "placeholder");
  EXPECT_FALSE(m.overview.has_value());
  ASSERT_TRUE(m.degraded.has_value());
  EXPECT_EQ(m.degraded->message,
            "5 map packs couldn't be read, so they were left out: half.pmtiles (the archive's header is damaged: tile "
            "data outside the file), noise.pmtiles (not a pmtiles archive), short.pmtiles (the archive could not be "
            "read: unexpected end of file) and 2 more.");
  EXPECT_EQ(m.degraded->hint, "Replace or remove the files in the packs folder, then reopen Tovrelanda.");
  // The folder still lists them: only the map leaves them out.
  EXPECT_EQ(archives(packs_).size(), std::size(rows));
}

// A start reads the tile configuration twice: for the window's policy
// (which hosts the page may reach) and for the decision. The log says once
// which source was chosen, and says nothing of streamed tiles that were not.
TEST_F(MapSource, StreamedTilesAreLoggedOncePerStart) {
  Logs logs;
  tov_test::FolderServer server(false);
  ASSERT_TRUE(server.ok());
  server.put("tiles.json", R"({"maxzoom": 14})");
  struct Row {
    const char* name;
    std::string endpoint;
    int said;
  };
  const Row rows[] = {
      {"a service that answers", server.url("{z}/{x}/{y}.pbf"), 1},
      {"a service that does not", "http://127.0.0.1:1/{z}/{x}/{y}.pbf", 0},
      {"turned off", " ", 0},
  };
  const Timeouts quick{.tilejson_connect = 1000ms, .tilejson_total = 1000ms, .near_total = 1000ms};
  for (const auto& row : rows) {
    ::setenv("MORVANE_TILE_ENDPOINT", row.endpoint.c_str(), 1);
    const int before = logs.count("map source: streamed tiles");
    (void)configured_remote(data_);
    (void)decide(Places{data_, packs_}, quick);
    EXPECT_EQ(logs.count("map source: streamed tiles") - before, row.said) << row.name;
  }
}

TEST_F(MapSource, NearTable) {
  Logs logs;
  tov_test::FolderServer server(false);
  ASSERT_TRUE(server.ok());
  struct Row {
    const char* name;
    std::string body;
    std::string how;
    std::optional<std::string> want;  // compact JSON of the answer
    int unreachable_logs = 0;
  };
  const Row rows[] = {
      {"object with an extra key", R"({"latitude": 48.85, "longitude": 2.35, "precision": "city", "source": "ip"})", "",
       R"({"latitude":48.85,"longitude":2.35,"precision":"city"})"},
      {"array", R"([48.85, 2.35, "country"])", "", R"({"latitude":48.85,"longitude":2.35,"precision":"country"})"},
      {"array of two", R"([48.85, 2.35])", "", std::nullopt},
      {"array of four", R"([48.85, 2.35, "city", 1])", "", std::nullopt},
      {"region", R"({"latitude": 1, "longitude": 2, "precision": "region"})", "", std::nullopt},
      {"missing precision", R"({"latitude": 1, "longitude": 2})", "", std::nullopt},
      {"repeated latitude", R"({"latitude": 1, "latitude": 1, "longitude": 2, "precision": "city"})", "", std::nullopt},
      {"text after", R"({"latitude": 1, "longitude": 2, "precision": "city"} x)", "", std::nullopt},
      {"latitude 95", R"({"latitude": 95, "longitude": 2, "precision": "city"})", "", std::nullopt},
      {"longitude -181", R"({"latitude": 5, "longitude": -181, "precision": "city"})", "", std::nullopt},
      {"status 204", R"({"latitude": 1, "longitude": 2, "precision": "city"})", R"({"status": 204})", std::nullopt},
      {"html", "<html></html>", "", std::nullopt},
      {"no head in time", R"({"latitude": 1, "longitude": 2, "precision": "city"})", R"({"delay_ms": 3000})",
       std::nullopt, 1},
      {"body too late", R"({"latitude": 1, "longitude": 2, "precision": "city"})", R"({"stall_ms": 3000})",
       std::nullopt},
  };
  const std::string url = "  " + server.url("near.json") + " ";
  for (const auto& row : rows) {
    ::setenv("MORVANE_NEAR_URL", url.c_str(), 1);
    server.put("near.json", row.body, row.how);
    const int before = logs.count("near.json unreachable");
    std::optional<NearDto> got;
    const auto start = std::chrono::steady_clock::now();
    // The real 1.5 s bound: loaded test machines answer slowly.
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await near(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << row.name;
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << row.name;
      EXPECT_EQ(got->to_json().dump(), *row.want) << row.name;
    } else {
      EXPECT_FALSE(got.has_value()) << row.name;
    }
    EXPECT_EQ(logs.count("near.json unreachable") - before, row.unreachable_logs) << row.name;
  }
  // Blank: nothing asked.
  ::setenv("MORVANE_NEAR_URL", "   ", 1);
  const std::string before = server.requests();
  std::optional<NearDto> got;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await near(); });
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(server.requests(), before);
}

// The decision started with the program answers the first request alone,
// while it is at most 30 s old, and is waited for while it is under way.
TEST_F(MapSource, EarlyDecisionServesTheFirstRequestOnce) {
  region("Alps");
  struct Row {
    const char* name;
    std::chrono::seconds age_at_take;
    bool taken;
  };
  const Row rows[] = {
      {"fresh", 0s, true},
      {"30 s old", 30s, true},
      {"31 s old", 31s, false},
  };
  remote_off();
  for (const auto& row : rows) {
    // The first reading of the clock stamps the decision, every later one is
    // the time of the request.
    const auto base = EarlyDecision::Clock::now();
    auto readings = std::make_shared<std::atomic<int>>(0);
    auto clock = [base, readings, age = row.age_at_take] { return (*readings)++ == 0 ? base : base + age; };
    auto early = EarlyDecision::start(rt_.executor(), Places{data_, packs_}, {}, clock);
    std::optional<MapSourceDto> first;
    std::optional<MapSourceDto> second;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
      first = co_await early->take();
      second = co_await early->take();
    });
    EXPECT_EQ(first.has_value(), row.taken) << row.name;
    if (first) EXPECT_EQ(first->name, "Alps") << row.name;
    EXPECT_FALSE(second.has_value()) << row.name;
  }

  // Still asking the tile service when the request comes: the request waits
  // for that answer, and nothing is asked twice.
  tov_test::FolderServer server(false);
  ASSERT_TRUE(server.ok());
  server.put("tiles.json", R"({"maxzoom": 14})", R"({"delay_ms": 600})");
  ::setenv("MORVANE_TILE_ENDPOINT", server.url("{z}/{x}/{y}.pbf").c_str(), 1);
  auto early = EarlyDecision::start(rt_.executor(), Places{data_, packs_});
  std::optional<MapSourceDto> got;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await early->take(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, "hybrid");
  EXPECT_EQ(got->max_zoom, 14);
  const std::string asked = server.requests();
  std::size_t times = 0;
  for (auto at = asked.find("tiles.json"); at != std::string::npos; at = asked.find("tiles.json", at + 1)) ++times;
  EXPECT_EQ(times, 1u) << asked;
}

// Behind a name server that never answers, the built-in tiles host is given
// up within the lookups' own bounds (2 s for the description, 1.5 s for the
// approximate location), not after the resolver's seconds of waiting.
TEST(MapSourceSilentResolver, LookupsKeepTheirBounds) {
  const auto run = tovtest::in_private_network(tovtest::Network::silent_resolver, [] {
    for (const char* v : kVariables) ::unsetenv(v);
    platform::runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    rt.start();
    MapSourceDto decided;
    std::optional<NearDto> near_answer;
    std::chrono::steady_clock::duration decision{}, near_lookup{};
    tovtest::block_on(rt, [&]() -> asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      decided = co_await resolve(Places{std::nullopt, std::nullopt});
      decision = std::chrono::steady_clock::now() - start;
      start = std::chrono::steady_clock::now();
      near_answer = co_await near();
      near_lookup = std::chrono::steady_clock::now() - start;
    });
    rt.stop();
    rt.join();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    return fmt::format("{} {} {} {} {}", ms(decision), ms(near_lookup), decided.kind,
                       decided.degraded ? decided.degraded->kind : "none", near_answer ? "near" : "null");
  });
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  ASSERT_TRUE(run.answered) << run.answer;
  long long decision_ms = 0;
  long long near_ms = 0;
  char kind[64] = {};
  char degraded[64] = {};
  char near_answer[16] = {};
  ASSERT_EQ(
      std::sscanf(run.answer.c_str(), "%lld %lld %63s %63s %15s", &decision_ms, &near_ms, kind, degraded, near_answer),
      5)
      << run.answer;
  EXPECT_EQ(std::string(kind), "placeholder");
  EXPECT_EQ(std::string(degraded), "map_tiles_unreachable");
  EXPECT_EQ(std::string(near_answer), "null");
  // The resolver alone waits 5 s a try; a second over each bound leaves
  // room for a busy machine.
  EXPECT_LT(decision_ms, 3000) << run.answer;
  EXPECT_LT(near_ms, 2500) << run.answer;
}

}  // namespace
}  // namespace morvane_app::mapsource
