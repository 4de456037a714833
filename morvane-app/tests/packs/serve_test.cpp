// The "pack" request road as one table: every status and header of the byte
// range and tile answers, which paths are permitted, and the caches.
#include "morvane_app/packs/packs.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace morvane_app::packs {
namespace {

namespace fs = std::filesystem;

const std::string kWriter = tov_test::source_path("/tests/support/pmtiles_writer.py");

// Percent-encodes each byte other than a letter, digit, "-", "." or "_", so "/tmp/a" becomes
// "%2Ftmp%2Fa". The slash has to be encoded too: this is how a whole absolute path travels as a
// single segment, apart from the "/" separators that a tile address adds after it.
std::string encode(std::string_view s) {
  std::string out;
  // `unsigned char` matters twice: `std::isalnum` is undefined for negative values, and a byte
  // such as 0xC3 must print as "C3" rather than as a negative number.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A packs folder with archives and links, and files beside it.
class Packs : public ::testing::Test {
 protected:
  // The order counts: `archive` and the links need `root_` and `dir_` to be set and the folder to
  // exist. A fatal failure here keeps the test body from running.
  void SetUp() override {
    // `mkdtemp` needs a writable template ending in six X's and puts the real name into the same
    // buffer, so `root_` is taken from `t` only after the call.
    std::string t = (fs::temp_directory_path() / "tov-packs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    dir_ = root_ / "packs";
    fs::create_directories(dir_);
    std::string fifty;
    // The letters run A to Z and start again, so a served byte shows its offset: byte 0 is "A",
    // byte 3 is "D", byte 25 is "Z" and the last, byte 49, is "X". Wrong offsets in a range answer
    // therefore show up in its body.
    for (int i = 0; i < 50; ++i) fifty.push_back(static_cast<char>('A' + i % 26));
    write(dir_ / "fifty.pmtiles", fifty);
    write(dir_ / "empty.pmtiles", "");
    write(dir_ / "text.pmtiles", "not an archive at all, just text");
    write(dir_ / "CAPS.PMTILES", fifty);
    write(root_ / "outside.pmtiles", "outside");
    write(root_ / "override.pmtiles", "override");
    // Names that begin like the packs folder's own: beside it, not in it.
    fs::create_directories(root_ / "packs2");
    write(root_ / "packs2" / "sibling.pmtiles", fifty);
    write(root_ / "packs.pmtiles", fifty);
    // Both links sit inside the packs folder and differ only in where they lead. The table expects
    // 403 for this one and the target's bytes for "link-in", so the resolved target decides, not
    // the place of the link.
    fs::create_symlink(root_ / "outside.pmtiles", dir_ / "link-out.pmtiles");
    fs::create_symlink(dir_ / "fifty.pmtiles", dir_ / "link-in.pmtiles");
    // Tiles of a pyramid are expected to carry their own "z/x/y" as text. The extra tile 5/1/2 has
    // a body of its own, and the small leaf size is there so that tiles are looked up through leaf
    // directories as well as the root.
    archive("region", {{"pyramid", 2}, {"tiles", {{5, 1, 2, "hello"}}}, {"tile_compression", "gzip"}, {"leaf_size", 4}});
    archive("brotli", {{"pyramid", 1}, {"tile_compression", "brotli"}, {"internal", "brotli"}});
    archive("zstd", {{"pyramid", 1}, {"tile_compression", "zstd"}});
    // zlib streams where the header says gzip: damaged, though zlib could
    // inflate them on a guess of the wrapper.
    archive("zlib-tiles", {{"pyramid", 1}, {"tile_compression", "gzip"}, {"zlib_in", {"tiles"}}});
    archive("zlib-root", {{"pyramid", 1}, {"zlib_in", {"root"}}});
    archive("zlib-leaves", {{"pyramid", 2}, {"leaf_size", 4}, {"zlib_in", {"leaves"}}});
    sources_.packs_dir = dir_;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, so the file is flushed and closed when the statement ends and the
  // next line can read it. An existing file is cut to the new content, which lets `archive` reuse
  // one plan file and the tests rewrite an archive in place.
  static void write(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  // Writes the plan as JSON and has the Python writer turn it into `<name>.pmtiles` in the packs
  // folder. The plan lies in `root_`, outside the packs folder, and each call overwrites the one
  // before.
  void archive(const std::string& name, const nlohmann::json& plan) {
    write(root_ / "plan.json", plan.dump());
    auto r = tov_test::run_peer(kWriter, {(root_ / "plan.json").string(), (dir_ / (name + ".pmtiles")).string()},
                                tov_test::Stderr::collect);
    // A fatal assertion returns from this helper only, so `SetUp` goes on to its next line; the
    // failure is still recorded and the test body is skipped. The peer's own text is attached to
    // explain it.
    ASSERT_EQ(r.status, 0) << r.text();
  }
  // The request path for an archive: the whole path encoded as one segment.
  static std::string url_path(const fs::path& archive, std::string_view tile = "") {
    // The tile part, such as "/0/0/0.mvt", is added unencoded because its slashes must stay
    // separators.
    return "/" + encode(archive.string()) + std::string(tile);
  }

  // Sends one request through the fixture's caches and sources. The caches live as long as the
  // test, so a later call can meet an archive opened by an earlier one, while a change to
  // `sources_` applies from the next call. No `range` means a request without a Range header.
  Response get(const std::string& path, std::optional<std::string> range = std::nullopt, std::string method = "GET") {
    return serve(Request{std::move(method), path, std::move(range)}, archives_, readers_, sources_);
  }

  fs::path root_;
  fs::path dir_;
  Sources sources_;
  // These two caches are separate: the concurrency test finds the range file counted in
  // `archives_` and the tile archive in `readers_`.
  Archives archives_;
  tiles::Readers readers_;
};

// Gives the body as text whichever form it has: bytes held in the answer, or a file slice read
// piece by piece. The slice is copied first, so reading it leaves the answer unchanged and the
// same answer can be read again.
std::string body_text(const Response& r) {
  if (const auto* b = std::get_if<platform::Bytes>(&r.body)) return std::string(platform::as_chars(*b));
  FileSlice slice = std::get<FileSlice>(r.body);
  std::string out;
  for (;;) {
    auto piece = next_piece(slice);
    // An empty piece is the normal end and a missing one is a failed read. Both stop the loop, so
    // a failed read shows up as a body that is too short.
    if (!piece || piece->empty()) break;
    out += platform::as_chars(*piece);
  }
  return out;
}

TEST_F(Packs, ServeTable) {
  const std::string fifty = url_path(dir_ / "fifty.pmtiles");
  const std::string region = url_path(dir_ / "region.pmtiles");
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> range;
    std::uint16_t status;
    std::map<std::string, std::string> headers;  // must be present with these values
    // An empty string demands an empty body; only a missing value skips the comparison.
    std::optional<std::string> body;
    std::vector<std::string> absent = {};  // headers that must not be there
    const char* log = nullptr;             // a line the answer must log
    // Copied into the sources before each row, so a row that leaves it out also clears the
    // override of the row before.
    std::optional<std::string> map_source = {};
  };
  // Fetched through the same road, so the range rows can compare against parts of it. Rows with
  // literal bodies, such as "A" and "AB", tie it to the bytes really written.
  const std::string all50 = body_text(get(fifty));
  const std::string override_path = (root_ / "override.pmtiles").string();
  // Ranges are inclusive: on 50 bytes, "-20" starts at 50 - 20 = 30 and "0-99" ends at 49. An
  // empty file has no first byte to give, hence 416 even without a range. Zoom z has 2^z columns,
  // so x 9 fails at z 3 (8 columns), while 2147483647 = 2^31 - 1 is the last column at z 31 and
  // merely has no tile. An address that lacks the exact three-number tile form is taken as a file
  // name, which is why it gets 403 and not 400.
  const Row rows[] = {
      {"options", "OPTIONS", fifty, std::nullopt, 204, {}, ""},
      {"whole file", "GET", fifty, std::nullopt, 200,
       {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}, {"Content-Length", "50"}},
       all50, {"Content-Range"}},
      {"head answers like get", "HEAD", fifty, std::nullopt, 200, {{"Content-Length", "50"}}, all50},
      {"range past the end is cut", "GET", fifty, "bytes=0-99", 206,
       {{"Content-Range", "bytes 0-49/50"}, {"Content-Length", "50"}}, all50},
      {"open range", "GET", fifty, "bytes=10-", 206, {{"Content-Range", "bytes 10-49/50"}}, all50.substr(10)},
      {"start at the end", "GET", fifty, "bytes=50-", 416, {{"Content-Range", "bytes */50"}}, ""},
      {"reversed", "GET", fifty, "bytes=20-10", 416, {{"Content-Range", "bytes */50"}}, ""},
      {"suffix", "GET", fifty, "bytes=-20", 206, {{"Content-Range", "bytes 30-49/50"}}, all50.substr(30)},
      {"suffix longer than the file", "GET", fifty, "bytes=-500", 206, {{"Content-Range", "bytes 0-49/50"}}, all50},
      {"suffix of zero", "GET", fifty, "bytes=-0", 416, {{"Content-Range", "bytes */50"}}, ""},
      {"bare dash", "GET", fifty, "bytes=-", 416, {}, ""},
      {"two ranges", "GET", fifty, "bytes=0-1,3-4", 416, {}, ""},
      {"another unit", "GET", fifty, "items=0-1", 416, {}, ""},
      {"capital unit", "GET", fifty, "Bytes=0-1", 416, {}, ""},
      {"blanks inside", "GET", fifty, " bytes= 3 - 4 ", 206, {{"Content-Range", "bytes 3-4/50"}}, all50.substr(3, 2)},
      {"non-ascii range is ignored", "GET", fifty, "bytes=0-1\xc3\xa9", 200, {{"Content-Length", "50"}}, all50,
       {"Content-Range"}},
      {"empty file", "GET", url_path(dir_ / "empty.pmtiles"), std::nullopt, 416, {{"Content-Range", "bytes */0"}}, ""},
      {"empty file with range", "GET", url_path(dir_ / "empty.pmtiles"), "bytes=0-", 416,
       {{"Content-Range", "bytes */0"}}, ""},
      {"query ignored", "GET", fifty + "?v=1", "bytes=0-0", 206, {{"Content-Range", "bytes 0-0/50"}}, "A"},
      {"leading slashes all go", "GET", "///" + fifty.substr(1), "bytes=0-0", 206, {}, "A"},
      // Permission.
      {"missing inside", "GET", url_path(dir_ / "missing.pmtiles"), std::nullopt, 403, {}, "not a pack"},
      {"outside", "GET", url_path(root_ / "outside.pmtiles"), std::nullopt, 403, {}, "not a pack"},
      {"dot-dot out", "GET", url_path(dir_ / ".." / "outside.pmtiles"), std::nullopt, 403, {}, "not a pack"},
      {"dot-dot staying in", "GET", url_path(dir_ / ".." / "packs" / "fifty.pmtiles"), "bytes=0-0", 206, {}, "A"},
      {"link out", "GET", url_path(dir_ / "link-out.pmtiles"), std::nullopt, 403, {}, "not a pack"},
      {"link in", "GET", url_path(dir_ / "link-in.pmtiles"), "bytes=0-1", 206, {}, "AB"},
      {"capital extension", "GET", url_path(dir_ / "CAPS.PMTILES"), std::nullopt, 403, {}, "not a pack"},
      {"unencoded absolute path is relative", "GET", (dir_ / "fifty.pmtiles").string(), std::nullopt, 403, {},
       "not a pack"},
      {"encoded slashes", "GET", "/" + encode((dir_ / "fifty.pmtiles").string()), "bytes=0-0", 206, {}, "A"},
      {"nul byte", "GET", url_path(dir_ / "fifty.pmtiles") + "%00.pmtiles", std::nullopt, 403, {}, "not a pack"},
      {"relative name", "GET", "/fifty.pmtiles", std::nullopt, 403, {}, "not a pack"},
      // Inside the folder by components, never by the text's start.
      {"folder beside, longer name", "GET", url_path(root_ / "packs2" / "sibling.pmtiles"), std::nullopt, 403, {},
       "not a pack"},
      {"file beside, folder's name", "GET", url_path(root_ / "packs.pmtiles"), std::nullopt, 403, {}, "not a pack"},
      // A trailing "/" makes no difference to the name or to the override's
      // comparison; the file then does not open as a folder.
      {"trailing slash inside", "GET", url_path(dir_ / "fifty.pmtiles") + "%2F", std::nullopt, 403, {}, "not a pack"},
      {"override asked with a trailing slash", "GET", url_path(override_path + "/"), std::nullopt, 404, {},
       "no such pack", {}, "WARN morvane_app::packs: pack unreadable", override_path},
      {"override set with a trailing slash", "GET", url_path(override_path), std::nullopt, 200, {}, "override", {},
       nullptr, override_path + "/"},
      {"override set with a doubled slash", "GET", url_path(override_path), std::nullopt, 200, {}, "override", {},
       nullptr, root_.string() + "//override.pmtiles"},
      // Tiles.
      {"tile", "GET", region + "/0/0/0.mvt", std::nullopt, 200,
       {{"Content-Type", "application/vnd.mapbox-vector-tile"}, {"Content-Length", "5"}, {"Cache-Control", "no-store"}},
       "0/0/0"},
      {"tile through a leaf", "GET", region + "/5/1/2.pbf", std::nullopt, 200, {{"Content-Length", "5"}}, "hello"},
      {"tile with plus signs", "GET", region + "/+2/+3/1.mvt", std::nullopt, 200, {}, "2/3/1"},
      {"no tile there", "GET", region + "/5/1/3.mvt", std::nullopt, 204, {}, "", {"Content-Type"}},
      {"z 0 x 1", "GET", region + "/0/1/0.mvt", std::nullopt, 400, {}, "not a tile coordinate"},
      {"z 3 x 9", "GET", region + "/3/9/0.mvt", std::nullopt, 400, {}, "not a tile coordinate"},
      {"z 31 at the edge", "GET", region + "/31/2147483647/0.mvt", std::nullopt, 204, {}, ""},
      {"z 32", "GET", region + "/32/0/0.mvt", std::nullopt, 400, {}, "not a tile coordinate"},
      {"four numbers", "GET", region + "/1/2/3/4.mvt", std::nullopt, 403, {}, "not a pack"},
      {"two numbers", "GET", region + "/1/2.mvt", std::nullopt, 403, {}, "not a pack"},
      {"capital MVT", "GET", region + "/0/0/0.MVT", std::nullopt, 403, {}, "not a pack"},
      {"png", "GET", region + "/0/0/0.png", std::nullopt, 403, {}, "not a pack"},
      {"tile of a text file", "GET", url_path(dir_ / "text.pmtiles") + "/0/0/0.mvt", std::nullopt, 404, {},
       "no such pack"},
      {"brotli tiles and directories", "GET", url_path(dir_ / "brotli.pmtiles") + "/1/1/0.mvt", std::nullopt, 200, {},
       "1/1/0"},
      {"zstd tiles", "GET", url_path(dir_ / "zstd.pmtiles") + "/1/1/0.mvt", std::nullopt, 500, {}, "tile read failed"},
      {"zlib tile under gzip", "GET", url_path(dir_ / "zlib-tiles.pmtiles") + "/1/1/0.mvt", std::nullopt, 500, {},
       "tile read failed", {}, "WARN morvane_app::tiles: tile read failed"},
      {"no tile under zlib", "GET", url_path(dir_ / "zlib-tiles.pmtiles") + "/2/0/0.mvt", std::nullopt, 204, {}, ""},
      {"zlib root under gzip", "GET", url_path(dir_ / "zlib-root.pmtiles") + "/0/0/0.mvt", std::nullopt, 404, {},
       "no such pack", {}, "WARN morvane_app::tiles: pack will not open for tiles"},
      {"zlib leaf under gzip", "GET", url_path(dir_ / "zlib-leaves.pmtiles") + "/2/3/1.mvt", std::nullopt, 500, {},
       "tile read failed", {}, "WARN morvane_app::tiles: tile read failed"},
      {"tile outside", "GET", url_path(dir_ / "link-out.pmtiles") + "/0/0/0.mvt", std::nullopt, 403, {}, "not a pack"},
  };
  tov_test::LogCapture logs;
  for (const auto& row : rows) {
    sources_.map_source = row.map_source;
    // Clearing before each request makes the count below belong to this row alone.
    logs.clear();
    auto r = get(row.path, row.range, row.method);
    if (row.log != nullptr) EXPECT_EQ(logs.count(row.log), 1u) << row.name;
    EXPECT_EQ(r.status, row.status) << row.name << ": " << body_text(r);
    // The cross-origin headers open every answer, in this order.
    ASSERT_GE(r.headers.size(), 4u) << row.name;
    EXPECT_EQ(r.headers[0].name(), "Access-Control-Allow-Origin") << row.name;
    EXPECT_EQ(r.headers[0].value(), "*") << row.name;
    EXPECT_EQ(r.headers[1].value(), "GET, HEAD, OPTIONS") << row.name;
    EXPECT_EQ(r.headers[2].value(), "Range") << row.name;
    EXPECT_EQ(r.headers[3].value(), "Content-Range, Content-Length, Accept-Ranges") << row.name;
    // The lookup gives an optional, so a header that is absent counts as unequal and fails the row
    // instead of throwing.
    for (const auto& [k, v] : row.headers) EXPECT_EQ(r.header(k), v) << row.name << " " << k;
    for (const auto& k : row.absent) EXPECT_FALSE(r.header(k).has_value()) << row.name << " " << k;
    if (row.body) EXPECT_EQ(body_text(r), *row.body) << row.name;
    if (r.status >= 400) EXPECT_FALSE(r.header("Content-Type").has_value()) << row.name;
  }
}

// Asks for the same path before and after each change of the sources, so that each permission is
// seen both given and withheld.
TEST_F(Packs, OverrideAndNamedSourcesArePermittedOutside) {
  const auto path = root_ / "override.pmtiles";
  EXPECT_EQ(get(url_path(path)).status, 403);
  sources_.map_source = path.string();
  auto r = get(url_path(path));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_text(r), "override");
  // The same override, missing: 404 rather than 403.
  sources_.map_source = (root_ / "gone.pmtiles").string();
  EXPECT_EQ(get(url_path(root_ / "gone.pmtiles")).status, 404);

  // An archive the map source decision named (map.json pointing outside).
  EXPECT_EQ(get(url_path(root_ / "outside.pmtiles")).status, 403);
  archives_.name_sources({root_ / "outside.pmtiles"});
  EXPECT_EQ(body_text(get(url_path(root_ / "outside.pmtiles"))), "outside");
  // A new list replaces the old one, so an empty list withdraws the name. The archive was served a
  // moment ago, and the 403 shows that having been opened earlier does not keep it permitted.
  archives_.name_sources({});
  EXPECT_EQ(get(url_path(root_ / "outside.pmtiles")).status, 403);
  // Without a packs directory only those remain.
  sources_.packs_dir.reset();
  EXPECT_EQ(get(url_path(dir_ / "fifty.pmtiles")).status, 403);
}

// Covers both body forms: a long answer is a slice that the caller reads in pieces, a short range
// is held in memory.
TEST_F(Packs, LongAnswersAreStreamedInPieces) {
  // Three pieces and a bit: never one body of the whole file.
  const auto path = dir_ / "big.pmtiles";
  {
    std::ofstream f(path, std::ios::binary);
    // Writes 3 * 1024 + 7 = 3079 blocks of 1024 bytes, 3,152,896 in all. Each block repeats one
    // letter, so block 1, bytes 1024 to 2047, is all "b", as the small range below expects. The
    // inner scope closes the file before it is requested.
    for (int i = 0; i < 3 * 1024 + 7; ++i) f << std::string(1024, static_cast<char>('a' + i % 26));
  }
  auto r = get(url_path(path));
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(std::holds_alternative<FileSlice>(r.body));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(fs::file_size(path)));
  FileSlice slice = std::get<FileSlice>(r.body);
  std::size_t total = 0;
  int pieces = 0;
  for (;;) {
    auto piece = next_piece(slice);
    // Has to be fatal, because the lines below dereference the piece.
    ASSERT_TRUE(piece.has_value());
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), kPieceBytes);
    total += piece->size();
    ++pieces;
  }
  EXPECT_EQ(total, fs::file_size(path));
  EXPECT_EQ(pieces, 4);
  // A small range is read into the answer.
  auto small = get(url_path(path), "bytes=1024-2047");
  ASSERT_TRUE(std::holds_alternative<platform::Bytes>(small.body));
  EXPECT_EQ(body_text(small), std::string(1024, 'b'));
  // The file shrinks while it streams: the next piece fails, nothing crashes.
  FileSlice late = std::get<FileSlice>(get(url_path(path)).body);
  fs::resize_file(path, 100);
  // The slice was made for 3,152,896 bytes and the file now has 100. The result must be a failure,
  // not an empty piece, since an empty piece would tell the caller that the answer had ended
  // properly.
  EXPECT_FALSE(next_piece(late).has_value());
}

// Half of the 100 threads ask for one tile and half for one byte range, all as first requests
// against empty caches. However they interleave, each archive may be opened once only.
TEST_F(Packs, ConcurrentFirstRequestsOpenOnce) {
  const std::string tile = url_path(dir_ / "region.pmtiles") + "/1/1/1.mvt";
  const std::string range = url_path(dir_ / "fifty.pmtiles");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference, which holds because all threads are joined before the test
    // ends.
    threads.emplace_back([&, i] {
      auto r = i % 2 == 0 ? get(tile) : get(range, "bytes=0-9");
      if (r.status != (i % 2 == 0 ? 200 : 206)) ++bad;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(readers_.opens(), 1u);
  EXPECT_EQ(readers_.size(), 1u);
  // Also shows that the tile requests did not open their archive here: with the region archive as
  // well as the range file, the count would be 2.
  EXPECT_EQ(archives_.opens(), 1u);
  EXPECT_EQ(archives_.size(), 1u);
}

// Files are replaced and asked for again at once, without a wait, so the test uses its own caches
// built with a zero duration in place of the fixture's defaults.
TEST_F(Packs, ReplacedArchivesAreReopened) {
  Archives archives(std::chrono::milliseconds(0));
  tiles::Readers readers(std::chrono::milliseconds(0));
  auto ask = [&](const std::string& path, std::optional<std::string> range = std::nullopt) {
    return serve(Request{"GET", path, std::move(range)}, archives, readers, sources_);
  };
  const auto region = dir_ / "region.pmtiles";
  // These first two answers fill the caches. Without them the later requests would be first opens
  // and would prove nothing about replacement.
  EXPECT_EQ(body_text(ask(url_path(region) + "/0/0/0.mvt")), "0/0/0");
  EXPECT_EQ(body_text(ask(url_path(dir_ / "fifty.pmtiles"), "bytes=0-1")), "AB");
  // Copied over in place with another archive, and the range file rewritten.
  fs::copy_file(dir_ / "brotli.pmtiles", region, fs::copy_options::overwrite_existing);
  write(dir_ / "fifty.pmtiles", "xyz");
  EXPECT_EQ(body_text(ask(url_path(region) + "/1/1/0.mvt")), "1/1/0");
  auto r = ask(url_path(dir_ / "fifty.pmtiles"), "bytes=0-");
  // The old file would give "bytes 0-49/50", so both the end and the total must come from the
  // rewritten file.
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-2/3");
  EXPECT_EQ(body_text(r), "xyz");
  // A pyramid tile's text is just its coordinates, so "1/1/0" does not tell which archive
  // answered. The count does: one open for the first archive and one for its replacement.
  EXPECT_EQ(readers.opens(), 2u);
  // Truncated to nothing: an error answer, no crash.
  fs::resize_file(region, 0);
  EXPECT_EQ(ask(url_path(region) + "/0/0/0.mvt").status, 404);
}

TEST(PackPieces, PercentDecodeAndRoute) {
  EXPECT_EQ(percent_decode("%41"), "A");
  // An incomplete or non-hexadecimal escape stays as written, and decoding goes on after it, as
  // "%zz%41" shows.
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("a%2fb%2Fc"), "a/b/c");
  // 0xFF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, whose three bytes
  // are EF BF BD.
  EXPECT_EQ(percent_decode("%ff"), "\xef\xbf\xbd");
  EXPECT_EQ(percent_decode("%"), "%");
  // The last three segments are the coordinates and everything before them is the archive, even
  // when ".pmtiles" appears there twice.
  auto t = tiles::route("/a/b.pmtiles/x.pmtiles/3/4/5.mvt");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->archive, "/a/b.pmtiles/x.pmtiles");
  EXPECT_EQ(tiles::route("/a.pmtiles/256/0/0.mvt"), std::nullopt);  // z over u8
  // 4294967296 is 2^32, one more than 32 bits hold. Numbers that do not fit make no route at all,
  // unlike z 32 in the table, which is routed and then refused with 400.
  EXPECT_EQ(tiles::route("/a.pmtiles/1/4294967296/0.mvt"), std::nullopt);
  EXPECT_EQ(tiles::route("/a.pmtiles/1/-1/0.mvt"), std::nullopt);
  // A sign needs digits after it; the table's "+2" and "+3" are read as 2 and 3.
  EXPECT_EQ(tiles::route("/a.pmtiles/1/+/0.mvt"), std::nullopt);
  EXPECT_EQ(tiles::route("/a.pmtiles/.mvt"), std::nullopt);
  EXPECT_EQ(resolve_range("bytes=5-", 0), std::nullopt);
  // No range means the whole file, and the end is inclusive: 10 bytes are 0 to 9.
  EXPECT_EQ(resolve_range(std::nullopt, 10), (ByteRange{0, 9}));
  // Unlike tile numbers, range numbers take no plus sign.
  EXPECT_EQ(resolve_range("bytes=+1-2", 10), std::nullopt);
  // This is 2^64, one more than an unsigned 64-bit number holds. Wrapped round it would be 0 and
  // select the whole file, so it has to be refused.
  EXPECT_EQ(resolve_range("bytes=18446744073709551616-", 10), std::nullopt);
}

}  // namespace
}  // namespace morvane_app::packs
