// The archive summary: header fields, metadata and the credit line's
// cleaning, over archives written byte by byte here.
#include "morvane_app/pmtiles/header.hpp"

#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pmtiles/pmtiles.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace morvane_app::pmtiles {
namespace {

namespace fs = std::filesystem;

// One deflate call is enough because the buffer is sized up front: compressBound covers the worst
// case of a zlib stream and the 32 extra bytes cover the larger gzip header and trailer. The
// unused tail is cut off by total_out.
std::string gzip(const std::string& plain) {
  std::string out(compressBound(static_cast<uLong>(plain.size())) + 32, '\0');
  z_stream z{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip wrapper; without it the result would
  // be a zlib stream.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class Summary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tov-summary-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An archive of a header and metadata; `length` overrides the metadata
  // length the header announces.
  fs::path archive(platform::pmtiles::Header h, const std::string& metadata, std::optional<std::uint64_t> length = {}) {
    h.metadata_offset = 127;
    h.metadata_length = length.value_or(metadata.size());
    // The name is the same on each call, so an archive has to be read before the next one is
    // built. The stream closes on return, which flushes the bytes before the caller opens the
    // path.
    const auto p = dir_ / "a.pmtiles";
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    const auto bytes = platform::pmtiles::encode_header(h);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f << metadata;
    return p;
  }
  fs::path dir_;
};

// Leaves the bounds and the center at their defaults. Compression 1 means none, 2 gzip and 3
// brotli.
platform::pmtiles::Header plain(std::uint8_t compression = 1) {
  platform::pmtiles::Header h;
  h.internal_compression = compression;
  h.min_zoom = 2;
  h.max_zoom = 14;
  return h;
}

TEST_F(Summary, HeaderFields) {
  auto h = plain();
  // Positions are stored in units of 1e-7 degree, so -50000000 reads as -5 and 465000000 as 46.5;
  // the zoom is not scaled.
  h.min_lon_e7 = -50000000;
  h.min_lat_e7 = 450000000;
  h.max_lon_e7 = 100000000;
  h.max_lat_e7 = 480000000;
  h.center_lon_e7 = 25000000;
  h.center_lat_e7 = 465000000;
  h.center_zoom = 7;
  auto s = read(archive(h, "{}"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->min_zoom, 2);
  EXPECT_EQ(s->max_zoom, 14);
  EXPECT_EQ(s->bounds, (std::array<double, 4>{-5, 45, 10, 48}));
  EXPECT_EQ(s->center, (std::array<double, 3>{2.5, 46.5, 7}));

  // With the coordinates left at their defaults there is no box and no center, even though a
  // center zoom is given.
  auto zero = plain();
  zero.center_zoom = 5;
  s = read(archive(zero, "{}"));
  EXPECT_FALSE(s->bounds.has_value());
  EXPECT_FALSE(s->center.has_value());
  // West and east are both 10, so the box has height but no width and is dropped.
  auto flat = plain();
  flat.min_lon_e7 = flat.max_lon_e7 = 10;
  flat.max_lat_e7 = 100;
  EXPECT_FALSE(read(archive(flat, "{}"))->bounds.has_value());
}

TEST_F(Summary, UnreadableArchivesGiveNothing) {
  std::ofstream(dir_ / "short.pmtiles") << std::string(100, 'x');
  EXPECT_FALSE(read(dir_ / "short.pmtiles").has_value());
  EXPECT_FALSE(read(dir_ / "missing.pmtiles").has_value());
  // Only the version differs from a readable header, so it alone must cause the refusal.
  auto h = plain();
  h.version = 2;
  EXPECT_FALSE(read(archive(h, "")).has_value());
  std::ofstream(dir_ / "other.pmtiles") << std::string(200, 'x');
  EXPECT_FALSE(read(dir_ / "other.pmtiles").has_value());
}

TEST_F(Summary, MetadataAndCreditLine) {
  // An empty optional means the field must be absent, which is not the same as an empty string: a
  // blank name is absent, while a credit line of only markup is present and empty.
  struct Row {
    const char* name;
    std::uint8_t compression;
    std::string metadata;
    std::optional<std::uint64_t> length;
    std::optional<std::string> want_name;
    std::optional<std::string> want_attribution;
  };
  const std::string link = R"({"name":" Alps ","attribution":"<a href=\"https://x\">&copy; OSM</a>  contributors"})";
  // Markup is removed before entities are decoded, so escaped angle brackets survive as text, and
  // decoding runs once, so a doubly escaped entity keeps one level. In the nested row the first
  // closing bracket ends only the inner tag, so c is still dropped; the second ends the outer tag,
  // d is kept and the stray third bracket disappears, leaving ade. 4194305 is 4 MiB plus one byte.
  const Row rows[] = {
      {"plain", 1, link, {}, "Alps", "\u00a9 OSM contributors"},
      {"gzip", 2, gzip(link), {}, "Alps", "\u00a9 OSM contributors"},
      {"brotli is not read", 3, link, {}, std::nullopt, std::nullopt},
      {"length 0", 1, link, 0, std::nullopt, std::nullopt},
      {"length over 4 MiB", 1, link, 4194305, std::nullopt, std::nullopt},
      {"an array", 1, R"(["name","x"])", {}, std::nullopt, std::nullopt},
      {"not json", 1, "{name", {}, std::nullopt, std::nullopt},
      {"blank name", 1, R"({"name":"   "})", {}, std::nullopt, std::nullopt},
      {"only markup", 1, R"({"attribution":"<b></b>"})", {}, std::nullopt, ""},
      {"entity escaped twice", 1, R"({"attribution":"a &amp;lt; b"})", {}, std::nullopt, "a &lt; b"},
      {"entities after markup", 1, R"({"attribution":"&lt;b&gt;x"})", {}, std::nullopt, "<b>x"},
      {"nested markup", 1, R"({"attribution":"a<<b>c>d>e"})", {}, std::nullopt, "ade"},
  };
  // Each row still expects a summary: unusable metadata costs the name and the credit line, not
  // the header fields.
  for (const auto& row : rows) {
    auto s = read(archive(plain(row.compression), row.metadata, row.length));
    ASSERT_TRUE(s.has_value()) << row.name;
    EXPECT_EQ(s->name, row.want_name) << row.name;
    EXPECT_EQ(s->attribution, row.want_attribution) << row.name;
  }
  // A gzip bomb in the metadata stops at the cap: no metadata, no harm.
  std::string bomb = "{\"name\":\"" + std::string(5u << 20, 'a') + "\"}";
  // 5 MiB of one repeated letter packs into a few kilobytes, so the length in the header is within
  // the limit and only the size reached while inflating shows the excess.
  auto s = read(archive(plain(2), gzip(bomb)));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->name.has_value());
}

// Metadata that the header calls gzip but that is stored as a zlib stream,
// written by the independent Python writer: no name and no credit line,
// while the same archive with true gzip metadata has both.
TEST_F(Summary, ZlibMetadataUnderGzipIsNoMetadata) {
  ASSERT_TRUE(tov_test::python_available());
  const nlohmann::json metadata = {{"name", "Alps"}, {"attribution", "OSM"}};
  // The true gzip run comes first and proves the writer's archive readable, so the fields missing
  // in the second run are due to the zlib wrapper.
  for (const bool zlib : {false, true}) {
    nlohmann::json plan = {{"pyramid", 0}, {"metadata", metadata}};
    if (zlib) plan["zlib_in"] = {"metadata"};
    std::ofstream(dir_ / "plan.json") << plan.dump();
    const auto path = dir_ / "w.pmtiles";
    auto r = tov_test::run_peer(tov_test::source_path("/tests/support/pmtiles_writer.py"),
                                {(dir_ / "plan.json").string(), path.string()}, tov_test::Stderr::collect);
    ASSERT_EQ(r.status, 0) << r.text();
    auto s = read(path);
    ASSERT_TRUE(s.has_value()) << zlib;
    EXPECT_EQ(s->name, zlib ? std::nullopt : std::optional<std::string>("Alps")) << zlib;
    EXPECT_EQ(s->attribution, zlib ? std::nullopt : std::optional<std::string>("OSM")) << zlib;
  }
}

}  // namespace
}  // namespace morvane_app::pmtiles
