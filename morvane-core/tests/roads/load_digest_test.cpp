// Everything a load produces, pinned: the decoded graph and the snap grid of
// generated packs, and the verdicts on damaged ones, each folded into a
// digest (load_digest.hpp). The digests were taken from the straightforward decoder and grid
// builder (hash-map node numbering, one great-circle interpolation per grid
// sample); any faster load must reproduce them exactly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "load_digest.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "roadpack_support.hpp"

namespace {

using load_digest::Digest;
using load_digest::graph_digest;
using load_digest::grid_digest;
using morvane_core::roads::RawHeader;
using morvane_core::roads::RoadGraph;
using morvane_core::roads::SnapIndex;
namespace rt = roadpack_test;

struct Case {
  const char* name;
  const char* args;  // gen_network.py arguments
  const char* graph;
  const char* grid;
};

// Cities of several sizes, latitudes, scales and block sizes: the default
// city, an island network, the far north up to near the pole, the south at a
// coarse scale, one next to the antimeridian, and one of 12 km blocks so
// wide that the grid is coarsened and every segment is sampled many times.
// The digests were taken before the grid learnt to list straight runs of
// cells without sampling them.
constexpr Case kCases[] = {
    {"city", "--edges 3000 --seed 5", "dd6eb5d4ee8ae210", "384afcadc3137d61"},
    {"island", "--edges 20000 --seed 7 --spacing 90 --island", "bbf014a98a8cda9e", "ac1ba47651b59f98"},
    {"arctic", "--edges 4000 --seed 3 --lat 78.2 --lon 15.6 --scale 1000000", "1399b314af432b6e", "faf51c0a35342e5b"},
    {"near the pole", "--edges 4000 --seed 4 --spacing 60 --lat 89.2 --lon -40", "a4460b240f784a48",
     "b12c3682ca811d17"},
    {"south, coarse", "--edges 6000 --seed 8 --lat -54.8 --lon -68.3 --scale 100000", "2f2c3ab5139d129a",
     "09c66531d872460f"},
    {"antimeridian", "--edges 2000 --seed 6 --lat -17.8 --lon 179.9", "b3a64418845df1da", "8ad69cca857d8cd8"},
    {"wide", "--edges 3000 --seed 2 --spacing 12000", "92c9c1817ef8e148", "b66287d4b928d775"},
    // Blocks of 1.5 to 2.5 km: streets crossing tens of cells along one row
    // or column, the far north's narrow columns among them.
    {"long blocks", "--edges 3000 --seed 9 --spacing 2500", "1449b9a4b04512d1", "b52d7ec845123205"},
    {"long blocks, north", "--edges 4000 --seed 10 --spacing 1500 --lat 70.5 --lon 25.1", "9c3fa137e2e9af3f",
     "4ac06199f74424f2"},
};

TEST(LoadDigest, GeneratedPacksLoadExactlyAsBefore) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto path = rt::scratch("digest") / "pack.mgraph";
    rt::python("gen_network.py", std::string(c.args) + " " + rt::quote(path));
    auto g = RoadGraph::open(path);
    ASSERT_TRUE(g) << g.error().message();
    auto s = SnapIndex::build(*g);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(graph_digest(*g), c.graph);
    EXPECT_EQ(grid_digest(*s), c.grid);
  }
}

// A batch of small cities anywhere between 60° south and north, at every
// scale the generator uses, folded into one digest per part.
TEST(LoadDigest, GeneratedBatchLoadsExactlyAsBefore) {
  const auto dir = rt::scratch("digest-batch");
  rt::python("gen_network.py", "--batch 24 --seed 13 --min-edges 20 --max-edges 2500 " + rt::quote(dir));
  Digest graphs;
  Digest grids;
  for (int k = 0; k < 24; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "graph_%03d.mgraph", k);
    SCOPED_TRACE(name);
    auto g = RoadGraph::open(dir / name);
    ASSERT_TRUE(g) << g.error().message();
    auto s = SnapIndex::build(*g);
    ASSERT_TRUE(s) << s.error().message();
    graphs.add(std::string_view(graph_digest(*g)));
    grids.add(std::string_view(grid_digest(*s)));
  }
  EXPECT_EQ(graphs.hex(), "a582c23b8997a852");
  EXPECT_EQ(grids.hex(), "8195fa79cb951b2b");
}

// Damaged packs: thousands of deterministic mutations of one small city
// (bytes changed anywhere in the body, varints made to run on, bytes cut out
// of a section, header counts and section lengths moved), each with its
// checksum repaired so that it reaches the body decoder. Every verdict is
// folded in, the error text of a refused pack and both digests of a loaded
// one, so any change in which fault is found first shows.
void put_u32(platform::Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
void put_u64(platform::Bytes& b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}
std::uint32_t get_u32(const platform::Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// A deterministic stream of numbers below a bound.
class Draws {
 public:
  std::uint64_t operator()(std::uint64_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state_ >> 33) % bound;
  }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Damage of kind k % 6 to a copy of `original` (bytes changed anywhere in the
// body, varints made to run on, bytes cut out of a section, the section
// boundary moved, a header count or bound moved), with its section lengths
// written to match and its checksum repaired unless `keep_crc`.
platform::Bytes damaged(const platform::Bytes& original, const RawHeader& raw, int k, Draws& next,
                        bool keep_crc = false) {
  platform::Bytes b = original;
  const std::size_t body_at = raw.header_len;
  std::size_t meta = raw.meta_len;
  std::size_t body = raw.body_len;
  switch (k % 6) {
    case 0:  // any body byte changed
      b[body_at + next(body)] ^= static_cast<std::byte>(1 + next(255));
      break;
    case 1:  // a byte made to continue its varint, or to end it
      b[body_at + next(body)] |= static_cast<std::byte>(0x80);
      b[body_at + next(body)] &= static_cast<std::byte>(0x7F);
      break;
    case 2: {  // a run of bytes cut out of one section
      const bool in_meta = next(2) == 0;
      const std::size_t from = in_meta ? 0 : meta;
      const std::size_t len = in_meta ? meta : body - meta;
      const std::size_t at = from + next(len);
      const std::size_t cut = std::min<std::size_t>(1 + next(3), from + len - at);
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(body_at + at),
              b.begin() + static_cast<std::ptrdiff_t>(body_at + at + cut));
      if (in_meta) meta -= cut;
      body -= cut;
      break;
    }
    case 3: {  // the section boundary moved
      const auto shift = static_cast<std::int64_t>(next(9)) - 4;
      meta = static_cast<std::size_t>(static_cast<std::int64_t>(meta) + shift);
      break;
    }
    case 4: {  // a header count (edges, nodes or points) off by a little
      const std::size_t field = 20 + 4 * next(3);
      const auto shift = static_cast<std::int64_t>(next(7)) - 3;
      put_u32(b, field, static_cast<std::uint64_t>(static_cast<std::int64_t>(get_u32(b, field)) + shift));
      break;
    }
    default: {  // a point pushed out of the bounds, or the bounds moved in
      const std::size_t field = 32 + 4 * next(4);
      const auto shift = static_cast<std::int64_t>(next(2001)) - 1000;
      put_u32(b, field, static_cast<std::uint64_t>(static_cast<std::int32_t>(get_u32(b, field)) + shift));
      break;
    }
  }
  put_u64(b, 64, meta);
  put_u64(b, 72, body - meta);
  put_u64(b, 80, body);
  if (!keep_crc) {
    const auto crc = ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data() + body_at), body);
    put_u32(b, 88, crc);
  }
  return b;
}

TEST(LoadDigest, DamagedPacksFailExactlyAsBefore) {
  const auto path = rt::scratch("digest-damage") / "pack.mgraph";
  rt::python("gen_network.py", "--edges 300 --seed 11 " + rt::quote(path));
  const platform::Bytes original = rt::read_file(path);
  const auto raw = RawHeader::parse(original);
  ASSERT_TRUE(raw);

  Draws next;
  Digest verdicts;
  std::size_t loaded = 0;
  std::map<std::string, int> faults;
  for (int k = 0; k < 3000; ++k) {
    const platform::Bytes b = damaged(original, *raw, k, next);
    auto g = RoadGraph::from_bytes(b);
    if (!g) {
      verdicts.add(std::string_view(g.error().message()));
      ++faults[g.error().message()];
      continue;
    }
    ++loaded;
    verdicts.add(std::string_view(graph_digest(*g)));
    // A small entry budget as well, so the grid's own refusal is pinned too.
    for (std::uint64_t budget : {std::uint64_t{2000}, morvane_core::roads::kMaxSnapEntries}) {
      auto s = SnapIndex::build(*g, budget);
      verdicts.add(s ? std::string_view(grid_digest(*s)) : std::string_view(s.error().message()));
    }
  }
  // Both kinds of verdict are well represented.
  EXPECT_GT(loaded, 300u);
  EXPECT_LT(loaded, 2700u);
  EXPECT_GE(faults.size(), 12u);
  EXPECT_EQ(verdicts.hex(), "d6acdd3a40eb5fae");
}

// A file is read a window at a time, and read whole only when something is
// amiss; either way it must load, or fail, exactly as its bytes do from
// memory. A city many windows long, damaged anywhere (with its checksum
// repaired, and left wrong), cut short at any length, and with bytes after
// its body.
TEST(LoadDigest, FilesLoadAsTheirBytesDo) {
  const auto dir = rt::scratch("digest-files");
  const auto source = dir / "city.mgraph";
  rt::python("gen_network.py", "--edges 30000 --seed 12 " + rt::quote(source));
  const platform::Bytes original = rt::read_file(source);
  ASSERT_GT(original.size(), std::size_t{256} << 10);
  const auto raw = RawHeader::parse(original);
  ASSERT_TRUE(raw);

  const auto verdict = [](const std::expected<RoadGraph, morvane_core::roads::PackError>& g) {
    return g ? graph_digest(*g) : g.error().message();
  };
  std::vector<platform::Bytes> cases{original};
  Draws next;
  for (int k = 0; k < 96; ++k) cases.push_back(damaged(original, *raw, k, next, /*keep_crc=*/k % 12 < 6));
  for (std::size_t cut : {std::size_t{50}, raw->header_len - 1, raw->header_len + raw->meta_len / 2,
                          raw->header_len + raw->meta_len + raw->geometry_len / 3, original.size() - 1}) {
    cases.emplace_back(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  cases.push_back(original);
  cases.back().resize(original.size() + 100000, std::byte{0x5A});

  std::map<std::string, int> seen;
  const auto path = dir / "case.mgraph";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(cases[i].data()), static_cast<std::streamsize>(cases[i].size()));
    const std::string from_memory = verdict(RoadGraph::from_bytes(cases[i]));
    EXPECT_EQ(verdict(RoadGraph::open(path)), from_memory);
    ++seen[from_memory.size() == 16 ? "loaded" : from_memory];
  }
  // Loads, checksum failures, truncations and body faults all among them.
  EXPECT_GE(seen["loaded"], 10);
  EXPECT_GE(seen["pack body failed its checksum"], 10);
  EXPECT_GE(seen["pack is truncated"], 3);
  EXPECT_GE(seen.size(), 10u);
}

}  // namespace
