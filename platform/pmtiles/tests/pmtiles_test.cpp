// The PMTiles codec and reader, against archives made by the independent
// Python writer in tests/support and read a second time by the npm
// `pmtiles` package.
#include "platform/pmtiles/pmtiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <limits>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "python_peer.hpp"
#include "test_paths.hpp"

namespace platform::pmtiles {
namespace {

namespace fs = std::filesystem;

const std::string kWriter = tov_test::source_path("/tests/support/pmtiles_writer.py");
const std::string kNpmFolder = tov_test::source_path("/platform/pmtiles/tests/npm");

// Owns one scratch folder per test. If it can't be created, `path_` stays empty and the destructor
// removes nothing. Copying is deleted because the first copy to go would remove the folder under
// the other.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the six X's in place, so it needs a writable buffer; `t` holds the real
    // name only after it succeeds.
    std::string t = (fs::temp_directory_path() / "tov-pmtiles-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~TempDir() {
    // The error-code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes an archive with the Python writer from `plan`; its path.
fs::path write_archive(const fs::path& dir, const std::string& name, const nlohmann::json& plan) {
  const fs::path plan_path = dir / (name + ".json");
  // The unnamed stream closes at the end of this statement, so the plan is fully on disk before
  // the writer process reads it.
  std::ofstream(plan_path) << plan.dump();
  const fs::path out = dir / (name + ".pmtiles");
  auto r = tov_test::run_peer(kWriter, {plan_path.string(), out.string()}, tov_test::Stderr::collect);
  // An ASSERT can't be used in a function that returns a value. After a failure here the caller
  // still gets the path, and its own check on `Reader::open` has to stop the test.
  EXPECT_EQ(r.status, 0) << r.text();
  return out;
}

// Copies the characters, so the result stays valid when `b` is a temporary, as in the
// decompression checks.
std::string text(const Bytes& b) { return std::string(as_chars(b)); }

// Ids count all tiles of the lower zooms first, so zoom z starts at (4^z - 1) / 3: zoom 2 at 5,
// zoom 3 at 21, zoom 5 at 341. Tile 5/1/2 is then step 13 along its level's curve, 341 + 13 = 354.
TEST(PmtilesTileId, KnownValuesAndRoundTrip) {
  struct Row {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t id;
  };
  // The first levels of the curve as the format defines them.
  const Row rows[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4}, {2, 0, 0, 5},
                      {3, 7, 7, 63}, {5, 1, 2, 354}, {2, 1, 1, 7}};
  for (const auto& r : rows) {
    auto id = zxy_to_tile_id(r.z, r.x, r.y);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, r.id) << int(r.z) << "/" << r.x << "/" << r.y;
    EXPECT_EQ(tile_id_to_zxy(r.id), (TileAddress{r.z, r.x, r.y}));
  }
  // The fixed seed makes a failing address come up again on the next run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const auto z = static_cast<std::uint8_t>(rng() % 32);
    // A 64-bit shift, as zoom 31 gives 2^31 tiles a side; x and y are then drawn from 0 to n - 1.
    const std::uint64_t n = std::uint64_t{1} << z;
    const auto x = static_cast<std::uint32_t>(rng() % n);
    const auto y = static_cast<std::uint32_t>(rng() % n);
    auto id = zxy_to_tile_id(z, x, y);
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(tile_id_to_zxy(*id), (TileAddress{z, x, y}));
  }
  // The edges of the pyramid.
  EXPECT_TRUE(zxy_to_tile_id(31, 0x7fffffff, 0x7fffffff).has_value());
  // One step past each limit: zoom 31 is the last, zoom 0 has the single tile 0/0/0, and at zoom 3
  // the largest x is 7.
  EXPECT_FALSE(zxy_to_tile_id(32, 0, 0).has_value());
  EXPECT_FALSE(zxy_to_tile_id(0, 1, 0).has_value());
  EXPECT_FALSE(zxy_to_tile_id(3, 8, 0).has_value());
  // Every id through zoom 31 is below (4^32 - 1) / 3.
  const std::uint64_t past_31 = std::numeric_limits<std::uint64_t>::max() / 3;
  // The division is exact, so this is the id zoom 32 would begin with, the smallest one that must
  // be refused.
  EXPECT_FALSE(tile_id_to_zxy(past_31).has_value());
}

TEST(PmtilesDirectory, DecodesAndRefusesDamage) {
  // Fields are tile id, offset, length and run length. The second and fourth entries start where
  // the one before ends (0 + 10, 100 + 7) while the third leaves a gap, so both ways of storing an
  // offset are used. Run length 0 makes entry 9 a leaf pointer.
  const std::vector<Entry> entries = {{1, 0, 10, 1}, {2, 10, 5, 3}, {9, 100, 7, 0}, {20, 107, 1, 1}};
  const Bytes good = encode_directory(entries);
  auto back = decode_directory(good);
  ASSERT_TRUE(back.has_value()) << back.error().describe();
  EXPECT_EQ(*back, entries);

  // Builds a directory by hand: the entry count, then whole columns of id steps, run lengths,
  // lengths and offsets, all varints. In {2, 1, 0, 1, 1, 1, 1, 1, 0} the second id step is 0,
  // which repeats tile id 1.
  auto raw = [](std::vector<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::byte>(x));
    return b;
  };
  struct Row {
    const char* name;
    Bytes bytes;
  };
  Bytes trailing = good;
  trailing.push_back(std::byte{0});
  // Limits behind the less obvious rows: 0x80 0x80 0x01 is a count of 16384 with four bytes left;
  // nine 0xff bytes fill 63 bits, so a tenth byte of 2 sets bit 64; and 0x10 after four 0x80 bytes
  // is 2^32, one more than a 32-bit run length holds.
  const Row rows[] = {
      {"empty", {}},
      {"count larger than the bytes", raw({0x80, 0x80, 0x01, 1, 1, 1, 1})},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"bytes after the entries", trailing},
      {"tile ids not increasing", raw({2, 1, 0, 1, 1, 1, 1, 1, 0})},
      {"zero length", raw({1, 1, 1, 0, 1})},
      {"first offset refers back", raw({1, 1, 1, 1, 0})},
      {"varint of eleven bytes", raw({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1, 1, 1})},
      {"varint over 64 bits", raw({1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 1, 1, 1})},
      {"run length over 32 bits", raw({1, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 1})},
  };
  for (const auto& row : rows) {
    auto got = decode_directory(row.bytes);
    EXPECT_FALSE(got.has_value()) << row.name;
    // Reading `error()` from a result that holds a value is undefined, hence the guard after a
    // non-fatal check.
    if (!got) EXPECT_EQ(got.error().kind(), Error::Kind::directory) << row.name;
  }

  // find_tile: exact ids, runs, leaf pointers covering up to the next entry.
  EXPECT_EQ(find_tile(entries, 0), std::nullopt);
  EXPECT_EQ(find_tile(entries, 1)->tile_id, 1u);
  EXPECT_EQ(find_tile(entries, 4)->tile_id, 2u);  // inside the run of 3
  // The run at 2 covers ids 2, 3 and 4; 5 - 2 = 3 is not below its length of 3.
  EXPECT_EQ(find_tile(entries, 5), std::nullopt);
  // A run length of 0 has no end of its own: the pointer at 9 answers for every id up to 19, and
  // the leaf decides whether the tile exists.
  EXPECT_EQ(find_tile(entries, 15)->tile_id, 9u);  // a leaf pointer
  EXPECT_EQ(find_tile(entries, 21), std::nullopt);
}

// Compresses in one `deflate` call, which works only because the output buffer is sized for the
// worst case beforehand.
Bytes gzip_of(const Bytes& plain) {
  // `compressBound` allows for the zlib wrapper; the extra 32 bytes make room for the larger gzip
  // header and trailer.
  uLongf size = compressBound(static_cast<uLong>(plain.size())) + 32;
  Bytes out(size);
  z_stream z{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip wrapper in place of its own.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(PmtilesDecompress, CapsAndDamage) {
  // 64 MiB of zeros packs into about 64 KiB: decompression stops at the cap.
  const Bytes bomb = gzip_of(Bytes(64u << 20, std::byte{0}));
  // Shows that the input itself is small, so the refusal below must come from the output's size.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto capped = decompress(Compression::gzip, bomb, kMaxTileBytes);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind(), Error::Kind::too_large);

  const Bytes small = gzip_of(to_bytes("hello"));
  // The cap is inclusive: five bytes pass with a cap of 5 and are too large with a cap of 4.
  EXPECT_EQ(text(*decompress(Compression::gzip, small, 5)), "hello");
  EXPECT_EQ(decompress(Compression::gzip, small, 4).error().kind(), Error::Kind::too_large);
  // The last four bytes belong to the gzip trailer, so the whole text is still there; a stream
  // that doesn't reach its end must fail all the same.
  EXPECT_EQ(decompress(Compression::gzip, Bytes(small.begin(), small.end() - 4), 100).error().kind(),
            Error::Kind::compression);
  // gzip means the gzip wrapper: the same text as a zlib stream is refused,
  // though zlib itself would read it on a guess of the wrapper.
  Bytes zlib_stream(compressBound(5));
  uLongf zlib_size = zlib_stream.size();
  // `zlib_size` goes in as the buffer's capacity and comes back as the bytes written, which the
  // resize below relies on.
  ASSERT_EQ(
      compress(reinterpret_cast<Bytef*>(zlib_stream.data()), &zlib_size, reinterpret_cast<const Bytef*>("hello"), 5),
      Z_OK);
  zlib_stream.resize(zlib_size);
  EXPECT_EQ(decompress(Compression::gzip, zlib_stream, 100).error().kind(), Error::Kind::compression);
  EXPECT_EQ(decompress(Compression::brotli, to_bytes("not brotli"), 100).error().kind(), Error::Kind::compression);
  // `small` is valid gzip, so this and the next check also show that the format is taken from the
  // argument and not detected from the bytes.
  EXPECT_EQ(decompress(Compression::zstd, small, 100).error().kind(), Error::Kind::compression);
  EXPECT_EQ(decompress(static_cast<Compression>(9), small, 100).error().kind(), Error::Kind::compression);
  // The cap holds for uncompressed data too, where nothing is expanded: three bytes against a cap
  // of 2.
  EXPECT_EQ(decompress(Compression::none, to_bytes("abc"), 2).error().kind(), Error::Kind::too_large);
}

TEST(PmtilesHeader, FieldsAtTheirOffsets) {
  Header h;
  h.root_offset = 127;
  // Every byte differs, so finding 0x08 at byte 16 proves both where the field starts and that the
  // lowest byte comes first.
  h.root_length = 0x0102030405060708;
  // A negative value near the end of the signed 32-bit range, to catch a lost sign on the way
  // back.
  h.min_lon_e7 = -1800000000;
  h.center_lat_e7 = 123456789;
  h.tile_compression = 2;
  h.max_zoom = 14;
  const Bytes b = encode_header(h);
  ASSERT_EQ(b.size(), kHeaderBytes);
  EXPECT_EQ(b[16], std::byte{0x08});
  EXPECT_EQ(b[98], std::byte{2});
  EXPECT_EQ(b[101], std::byte{14});
  auto back = decode_header(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->root_length, h.root_length);
  EXPECT_EQ(back->min_lon_e7, h.min_lon_e7);
  EXPECT_EQ(back->center_lat_e7, h.center_lat_e7);
  Bytes v2 = b;
  // Byte 7 is the version, right after the seven characters of the format's name. Damage to the
  // name is reported as a different kind, so callers can tell an unsupported archive from a
  // foreign file.
  v2[7] = std::byte{2};
  EXPECT_EQ(decode_header(v2).error().kind(), Error::Kind::version);
  Bytes wrong = b;
  wrong[0] = std::byte{'X'};
  EXPECT_EQ(decode_header(wrong).error().kind(), Error::Kind::not_pmtiles);
  EXPECT_EQ(decode_header(ByteSpan(b).first(100)).error().kind(), Error::Kind::io);
}

struct Variant {
  const char* name;
  const char* tile_compression;
  const char* internal;
  int leaf_size;
};
// The truncation test picks entries 0 and 2 by index, so keep the order. Several rows use
// different compressions for tiles and directories, which would expose a reader that mixes up the
// two header fields.
const Variant kVariants[] = {
    {"plain", "none", "none", 0},
    {"gzip tiles and directories", "gzip", "gzip", 0},
    {"brotli directories with leaves", "gzip", "brotli", 7},
    {"brotli tiles, gzip leaves", "brotli", "gzip", 3},
    {"uncompressed leaves", "none", "none", 5},
};

// Tiles every variant holds: a pyramid to zoom 3 ("z/x/y"), one deep tile,
// and a run of equal tiles stored once.
nlohmann::json plan_of(const Variant& v) {
  nlohmann::json tiles = nlohmann::json::array();
  tiles.push_back({12, 2100, 1400, "deep"});
  // Fills zoom 4 across its full width at y = 0 only, which leaves 4/5/1 as a near miss to ask
  // for.
  for (std::uint32_t x = 0; x < 16; ++x) tiles.push_back({4, x, 0, "same"});
  // nlohmann::json turns a list of pairs that start with a string into an object; the double
  // braces around "name" are what keep the metadata from becoming an array.
  return {{"pyramid", 3},
          {"tiles", tiles},
          {"tile_compression", v.tile_compression},
          {"internal", v.internal},
          {"leaf_size", v.leaf_size},
          {"metadata", {{"name", "test"}}}};
}

// Matched by index with `kExpected`, so change both together. The last two addresses lie next to
// stored tiles and have none themselves.
const std::vector<std::array<std::uint32_t, 3>> kAsked = {
    {0, 0, 0}, {1, 1, 0}, {2, 3, 1}, {3, 7, 7}, {3, 0, 5}, {12, 2100, 1400}, {4, 5, 0}, {4, 15, 0}, {4, 5, 1}, {12, 2100, 1401}};
const std::vector<std::optional<std::string>> kExpected = {
    "0/0/0", "1/1/0", "2/3/1", "3/7/7", "3/0/5", "deep", "same", "same", std::nullopt, std::nullopt};

TEST(PmtilesReader, ReadsWhatTheIndependentWriterWrote) {
  ASSERT_TRUE(tov_test::python_available());
  TempDir dir;
  for (const auto& v : kVariants) {
    const auto path = write_archive(dir.path(), "a", plan_of(v));
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader.has_value()) << v.name << ": " << reader.error().describe();
    for (std::size_t i = 0; i < kAsked.size(); ++i) {
      const auto& [z, x, y] = kAsked[i];
      auto tile = (*reader)->tile(static_cast<std::uint8_t>(z), x, y);
      // Two layers: the outer result says whether the look-up worked, the inner optional whether
      // the archive has such a tile. A missing tile is a success with an empty optional.
      ASSERT_TRUE(tile.has_value()) << v.name << " " << z << "/" << x << "/" << y << ": " << tile.error().describe();
      if (kExpected[i]) {
        ASSERT_TRUE(tile->has_value()) << v.name << " " << z << "/" << x << "/" << y;
        EXPECT_EQ(text(**tile), *kExpected[i]) << v.name;
      } else {
        EXPECT_FALSE(tile->has_value()) << v.name << " " << z << "/" << x << "/" << y;
      }
    }
    // An address outside the pyramid is an error, unlike a valid address without a tile.
    EXPECT_EQ((*reader)->tile(32, 0, 0).error().kind(), Error::Kind::coordinate);
  }
}

TEST(PmtilesReader, TheNpmReaderReadsTheSameArchives) {
  ASSERT_TRUE(tov_test::python_available());
  TempDir dir;
  // The package goes into this test's own folder, from the committed lock.
  for (const char* f : {"package.json", "package-lock.json", "second_reader.mjs"}) {
    // Working on copies keeps the installed modules out of the source tree; they go away with the
    // folder.
    fs::copy_file(fs::path(kNpmFolder) / f, dir.path() / f);
  }
  const std::string install =
      fmt::format("cd '{}' && npm ci --ignore-scripts --no-audit --no-fund >npm.log 2>&1", dir.path().string());
  ASSERT_EQ(std::system(install.c_str()), 0) << "npm ci failed; see npm.log";
  nlohmann::json asked = nlohmann::json::array();
  for (const auto& a : kAsked) asked.push_back({a[0], a[1], a[2]});
  for (const auto& v : kVariants) {
    const auto path = write_archive(dir.path(), "b", plan_of(v));
    // The list holds only numbers, so its JSON has no quotes that could end the shell's
    // single-quoted argument.
    const std::string cmd = fmt::format("cd '{}' && node second_reader.mjs '{}' '{}' > out.json", dir.path().string(),
                                        path.string(), asked.dump());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << v.name;
    std::ifstream in(dir.path() / "out.json");
    auto out = nlohmann::json::parse(in);
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader.has_value());
    for (std::size_t i = 0; i < kAsked.size(); ++i) {
      const auto& [z, x, y] = kAsked[i];
      auto ours = (*reader)->tile(static_cast<std::uint8_t>(z), x, y);
      ASSERT_TRUE(ours.has_value());
      const nlohmann::json theirs = out["tiles"][i];
      if (ours->has_value()) {
        EXPECT_EQ(theirs, text(**ours)) << v.name << " " << z << "/" << x << "/" << y;
      } else {
        EXPECT_TRUE(theirs.is_null()) << v.name << " " << z << "/" << x << "/" << y;
      }
      // Compared for missing tiles as well, so both sides must agree on the curve even where no
      // data confirms it.
      EXPECT_EQ(out["ids"][i].get<std::uint64_t>(), *zxy_to_tile_id(static_cast<std::uint8_t>(z), x, y));
    }
    EXPECT_EQ(out["internal"], (*reader)->header().internal_compression);
  }
}

TEST(PmtilesReader, RefusesFilesThatAreNotArchives) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string content;
    Error::Kind kind;
  };
  Header root_outside;
  root_outside.root_offset = 127;
  root_outside.root_length = 1000;
  root_outside.internal_compression = 1;
  // The rows fail at successive steps of opening. The text is shorter than a header, so the read
  // hits the end of the file; 200 bytes are enough for a header but have the wrong name; the last
  // file ends 3 bytes after offset 127, where a root of 1000 is claimed.
  const Row rows[] = {
      {"text", "hello, this is not an archive", Error::Kind::io},
      {"not pmtiles", std::string(200, 'x'), Error::Kind::not_pmtiles},
      {"root outside the file", std::string(as_chars(encode_header(root_outside))) + "abc", Error::Kind::header},
  };
  for (const auto& row : rows) {
    const auto path = dir.path() / "x.pmtiles";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.content;
    auto r = Reader::open(path);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().kind(), row.kind) << row.name << ": " << r.error().describe();
  }
  EXPECT_EQ(Reader::open(dir.path() / "missing.pmtiles").error().kind(), Error::Kind::io);
  // A folder can be opened for reading, so it's the regular-file check that refuses it.
  EXPECT_EQ(Reader::open(dir.path()).error().kind(), Error::Kind::io);
}

// An archive cut short or rewritten in place while a reader holds it: reads
// fail or give the new bytes' answer; the process never dies.
TEST(PmtilesReader, TruncatedOrReplacedInPlaceNeverCrashes) {
  ASSERT_TRUE(tov_test::python_available());
  TempDir dir;
  // This variant has leaf directories, so look-ups after the cut need further directory reads and
  // not just the root kept in memory.
  const auto path = write_archive(dir.path(), "a", plan_of(kVariants[2]));
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE((*reader)->same_file(path));
  const auto size = fs::file_size(path);
  ::truncate(path.c_str(), static_cast<off_t>(size / 2));
  // The size is part of the identity, so a cut shows even though device and inode stay the same.
  EXPECT_FALSE((*reader)->same_file(path));
  int failures = 0;
  for (const auto& [z, x, y] : kAsked) {
    auto t = (*reader)->tile(static_cast<std::uint8_t>(z), x, y);
    if (!t) ++failures;
  }
  // The reader still checks bounds against the size it saw at open, so the shortfall surfaces as
  // an unexpected end of file in `read_exact_at`. Only some failures are required, as tiles in the
  // remaining half may still be readable.
  EXPECT_GT(failures, 0);
  ::truncate(path.c_str(), 0);
  for (const auto& [z, x, y] : kAsked) (void)(*reader)->tile(static_cast<std::uint8_t>(z), x, y);
  // Rewritten in place with another archive: whatever comes back, no crash.
  const auto other = write_archive(dir.path(), "b", plan_of(kVariants[0]));
  // The open reader keeps its old header and root, so the look-ups below apply old positions to
  // new bytes.
  fs::copy_file(other, path, fs::copy_options::overwrite_existing);
  for (const auto& [z, x, y] : kAsked) (void)(*reader)->tile(static_cast<std::uint8_t>(z), x, y);
  fs::remove(path);
  EXPECT_FALSE((*reader)->same_file(path));
}

TEST(PmtilesReader, CacheStaysWithinItsBudgetUnderConcurrentReads) {
  ASSERT_TRUE(tov_test::python_available());
  TempDir dir;
  // Zoom 6 in full, 5461 tiles in leaves of 16: hundreds of leaf directories.
  const auto path = write_archive(dir.path(), "big", {{"pyramid", 6}, {"internal", "gzip"}, {"leaf_size", 16}});
  constexpr std::size_t kBudget = 16 * 1024;
  auto reader = Reader::open(path, ReaderOptions{.cache_bytes = kBudget});
  ASSERT_TRUE(reader.has_value());
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 3000; ++i) {
        const auto z = static_cast<std::uint8_t>(rng() % 7);
        const std::uint32_t x = rng() % (1u << z);
        const std::uint32_t y = rng() % (1u << z);
        auto tile = (*reader)->tile(z, x, y);
        // Each tile's content is its own address, so a directory or tile mixed up between threads
        // shows as a wrong text.
        if (!tile || !tile->has_value() || text(**tile) != fmt::format("{}/{}/{}", z, x, y)) ++wrong;
        std::size_t now = (*reader)->cached_bytes();
        std::size_t seen = most.load();
        // Raises the shared maximum without a lock. A failed exchange reloads `seen`, so the loop
        // ends once `now` is stored or another thread has stored at least as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Pinning the root takes its bytes out of the cache's budget, and `cached_bytes` adds them back,
  // so the sum stays within the budget given at open.
  EXPECT_LE(most.load(), kBudget);
  EXPECT_GT((*reader)->cached_directories(), 1u);
}

TEST(PmtilesReadExactAt, FillsOrFailsAtTheEnd) {
  TempDir dir;
  const auto path = dir.path() / "f";
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::byte buf[4];
  // Offset 6 plus 4 bytes ends exactly at the file's size of 10, the last position that can fill
  // the buffer.
  ASSERT_TRUE(read_exact_at(fd, buf, 6).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "6789");
  // From 7 the first read yields three bytes and the next none: a partly filled buffer is reported
  // as a failure, not as a short read.
  auto past = read_exact_at(fd, buf, 7);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().detail(), "unexpected end of file");
  // An empty buffer needs no read at all, so even an offset past the end succeeds.
  EXPECT_TRUE(read_exact_at(fd, std::span<std::byte>(), 100).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace platform::pmtiles
