/*
 * Builds the description of what the map draws from: local PMTiles archives, a JSON document, a
 * streamed tile server or a placeholder. An archive goes through readable and then pack, and
 * from_archives merges the packs that pass into one source. from_path picks that route or
 * read_document by file extension. A streamed source starts in from_remote, and add_packs can then
 * lay region packs over it. Archives that fail are left out with a reason, which
 * map_packs_unreadable turns into a report for the user.
 */
#include "morvane_app/mapsource/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "morvane_app/overview/overview.hpp"
#include "morvane_app/pmtiles/header.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/pmtiles/pmtiles.hpp"

namespace morvane_app::mapsource {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "morvane_app::mapsource";
// 4 << 20 is 4,194,304 bytes; the same limit applies when from_path reads the file and when
// read_document parses it.
constexpr std::size_t kMaxDocumentBytes = 4 << 20;
constexpr std::string_view kSeparator = " \u00b7 ";

// JSON has no NaN or infinity, so such a value becomes null and an array holding it keeps its
// length.
ordered_json number(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

template <std::size_t N>
ordered_json numbers(const std::optional<std::array<double, N>>& a) {
  // An absent array is written as null, not as an empty array, so a reader can tell "not known"
  // from a value.
  if (!a) return nullptr;
  ordered_json j = ordered_json::array();
  for (double v : *a) j.push_back(number(v));
  return j;
}

template <typename T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// File names can hold bytes that are not UTF-8, while JSON and log text must be UTF-8.
std::string text_of(const fs::path& p) { return platform::lossy_utf8(platform::as_bytes(p.native())); }

// fmt prints a std::uint8_t as a number, not as a character, so 0 and 15 give "0-15".
std::string zooms(std::uint8_t lo, std::uint8_t hi) { return fmt::format("{}-{}", lo, hi); }

// Joins credit lines: trimmed, empty ones and exact repeats dropped.
std::string join_attributions(const std::vector<std::string_view>& parts) {
  // These are views into the callers' strings, so nothing is copied until the result is put
  // together below.
  std::vector<std::string_view> kept;
  for (auto p : parts) {
    const auto t = platform::trim_white_space(p);
    // The comparison is made after trimming and the first occurrence keeps its place: " A ", "B"
    // and "A" join as A, separator, B.
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.push_back(t);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += kept[i];
  }
  return out;
}

// Passes a read result through unchanged but remembers the first failure. Later failures do not
// overwrite it, so read_document can make all its reads in a row and still report the earliest
// error.
template <typename T>
std::expected<T, platform::json::Error> take(std::expected<T, platform::json::Error> v, bool& failed,
                                             platform::json::Error& first) {
  if (!v && !failed) {
    failed = true;
    first = v.error();
  }
  return v;
}

// Reads one entry of "packs" and stops at the first bad member. The values move into the result
// only after finish has succeeded, so a half-filled pack is never returned.
std::expected<PackDto, platform::json::Error> read_pack(const platform::json::Node& node) {
  auto rec = node.record("struct PackDto");
  if (!rec) return std::unexpected(rec.error());
  PackDto p;
  auto name = rec->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  // A pack entry may leave out its schema; the document around it may not, as read_document
  // requires one.
  auto schema = rec->or_default<std::string>("schema", "openmaptiles");
  if (!schema) return std::unexpected(schema.error());
  auto archive = rec->required<std::string>("archive");
  if (!archive) return std::unexpected(archive.error());
  auto min_zoom = rec->required<std::uint8_t>("min_zoom");
  if (!min_zoom) return std::unexpected(min_zoom.error());
  auto max_zoom = rec->required<std::uint8_t>("max_zoom");
  if (!max_zoom) return std::unexpected(max_zoom.error());
  auto bounds = rec->optional<std::array<double, 4>>("bounds");
  if (!bounds) return std::unexpected(bounds.error());
  auto center = rec->optional<std::array<double, 3>>("center");
  if (!center) return std::unexpected(center.error());
  auto attribution = rec->required<std::string>("attribution");
  if (!attribution) return std::unexpected(attribution.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  p.name = std::move(*name);
  p.schema = std::move(*schema);
  p.archive = std::move(*archive);
  p.min_zoom = *min_zoom;
  p.max_zoom = *max_zoom;
  p.bounds = *bounds;
  p.center = *center;
  p.attribution = std::move(*attribution);
  return p;
}

// A map source document: the keys of the written record but "degraded" and
// "overview" (ignored like unknown members), also as an array of 14 values.
std::expected<MapSourceDto, platform::json::Error> read_document(std::string_view text) {
  auto doc = platform::json::parse(text, {.max_bytes = kMaxDocumentBytes});
  if (!doc) return std::unexpected(doc.error());
  auto rec = platform::json::Node(*doc).record("struct MapSourceDto");
  if (!rec) return std::unexpected(rec.error());
  MapSourceDto m;
  bool failed = false;
  platform::json::Error first;
  // The reads follow the key order that MapSourceDto::to_json writes. The array form has no keys,
  // only positions, so a new or moved read must keep that order.
  auto kind = take(rec->required<std::string>("kind"), failed, first);
  auto schema = take(rec->required<std::string>("schema"), failed, first);
  auto name = take(rec->optional<std::string>("name"), failed, first);
  auto packs = take(rec->optional<std::vector<platform::json::Node>>("packs"), failed, first);
  auto archive = take(rec->optional<std::string>("archive"), failed, first);
  auto tiles = take(rec->optional<std::vector<std::string>>("tiles"), failed, first);
  auto glyphs = take(rec->optional<std::string>("glyphs"), failed, first);
  auto sprite = take(rec->optional<std::string>("sprite"), failed, first);
  auto min_zoom = take(rec->required<std::uint8_t>("min_zoom"), failed, first);
  auto max_zoom = take(rec->required<std::uint8_t>("max_zoom"), failed, first);
  auto tile_size = take(rec->required<std::uint32_t>("tile_size"), failed, first);
  auto attribution = take(rec->required<std::string>("attribution"), failed, first);
  auto bounds = take(rec->optional<std::array<double, 4>>("bounds"), failed, first);
  auto center = take(rec->optional<std::array<double, 3>>("center"), failed, first);
  // This check has to come before any of the results is dereferenced below, because a failed one
  // holds no value.
  if (failed) return std::unexpected(first);
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  m.kind = std::move(*kind);
  m.schema = std::move(*schema);
  m.name = std::move(*name);
  // Two layers here: the outer result is known to be good by now, the inner optional is empty when
  // the document has no packs.
  if (*packs) {
    for (const auto& node : **packs) {
      auto p = read_pack(node);
      // One bad pack entry rejects the whole document, unlike from_archives, which skips a bad
      // archive and goes on.
      if (!p) return std::unexpected(p.error());
      m.packs.push_back(std::move(*p));
    }
  }
  m.archive = std::move(*archive);
  if (*tiles) m.tiles = std::move(**tiles);
  m.glyphs = std::move(*glyphs);
  m.sprite = std::move(*sprite);
  m.min_zoom = *min_zoom;
  m.max_zoom = *max_zoom;
  m.tile_size = *tile_size;
  m.attribution = std::move(*attribution);
  m.bounds = *bounds;
  m.center = *center;
  return m;
}

// The archive's summary, once the archive also passes the checks the tile
// server makes when it opens one; otherwise why not, in the reader's words.
std::optional<pmtiles::Header> readable(const fs::path& archive, std::string* why) {
  auto summary = pmtiles::read(archive);  // logs why a header does not read
  // Only the header and the root directory are read: the sections must lie
  // inside the file (an archive cut short fails here) and the root must
  // decode, or not one tile of the archive could be served.
  auto opened = platform::pmtiles::Reader::open(archive);
  // Both checks must pass: the summary supplies the names, zooms and bounds, the opened reader
  // shows that tiles can be looked up.
  if (summary && opened) return summary;
  if (!opened) {
    // Logged only when the summary did read; otherwise pmtiles::read has already written its own
    // line for this file.
    if (summary) TOV_WARN(kTarget, "map pack damaged, left out", {"path", text_of(archive)}, {"error", opened.error().describe()});
    if (why) *why = opened.error().describe();
  } else if (why) {
    *why = "its header could not be read";
  }
  return std::nullopt;
}

}  // namespace

// Compares the text after the last dot of the file name, case included: "a.b.pmtiles" matches
// "pmtiles", "a.PMTILES" does not.
bool has_extension(const fs::path& path, std::string_view ext) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so a file named just ".pmtiles" has none.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == ext;
}

// Writes the same keys that read_pack reads, with null for absent bounds or center.
ordered_json PackDto::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["schema"] = schema;
  j["archive"] = archive;
  j["min_zoom"] = min_zoom;
  j["max_zoom"] = max_zoom;
  j["bounds"] = numbers(bounds);
  j["center"] = numbers(center);
  j["attribution"] = attribution;
  return j;
}

ordered_json MapSourceDto::to_json() const {
  ordered_json j;
  j["kind"] = kind;
  j["schema"] = schema;
  j["name"] = or_null(name);
  // Set to an array first, so that a source without packs writes [] and not null.
  j["packs"] = ordered_json::array();
  for (const auto& p : packs) j["packs"].push_back(p.to_json());
  j["archive"] = or_null(archive);
  j["tiles"] = tiles;
  j["glyphs"] = or_null(glyphs);
  j["sprite"] = or_null(sprite);
  j["min_zoom"] = min_zoom;
  j["max_zoom"] = max_zoom;
  j["tile_size"] = tile_size;
  j["attribution"] = attribution;
  j["bounds"] = numbers(bounds);
  j["center"] = numbers(center);
  j["degraded"] = degraded ? degraded->to_json() : ordered_json(nullptr);
  j["overview"] = overview ? overview->to_json() : ordered_json(nullptr);
  return j;
}

// Lists the files this source draws from: its single archive, then the packs, then the overview.
// Repeats stay in: after promote_archive the same file appears both as the archive and as a pack.
std::vector<fs::path> MapSourceDto::archive_paths() const {
  std::vector<fs::path> out;
  if (archive) out.emplace_back(*archive);
  for (const auto& p : packs) out.emplace_back(p.archive);
  if (overview) out.emplace_back(overview->archive);
  return out;
}

// Describes one region archive, or returns nothing and puts the reason into why when the caller
// passed one. The schema is not taken from the archive; it keeps the default of PackDto.
std::optional<PackDto> pack(const fs::path& archive, std::string* why) {
  auto h = readable(archive, why);
  if (!h) return std::nullopt;
  PackDto p;
  p.name = platform::lossy_utf8(platform::as_bytes(archive.stem().native()));
  // The file name comes first, so renaming a pack file renames it on the map; the name in the
  // header only fills in for an empty stem.
  if (p.name.empty()) p.name = h->name.value_or("");
  p.archive = text_of(archive);
  p.min_zoom = h->min_zoom;
  // A top zoom of 0 is taken as "not stated" and becomes 15; a stated 12 stays 12.
  p.max_zoom = h->max_zoom == 0 ? 15 : h->max_zoom;
  p.attribution = h->attribution ? *h->attribution : std::string(kRegionAttribution);
  p.bounds = h->bounds;
  p.center = h->center;
  TOV_INFO(kTarget, "map source: region pack", {"pack", p.name}, {"path", p.archive}, {"zooms", zooms(p.min_zoom, p.max_zoom)},
           {"bounds", p.bounds ? fmt::format("{},{},{},{}", (*p.bounds)[0], (*p.bounds)[1], (*p.bounds)[2], (*p.bounds)[3])
                               : std::string("none")});
  return p;
}

// Differs from pack in that name and schema are fixed, the top zoom is taken as the header gives
// it, and bounds and center are left unset.
std::optional<PackDto> overview_pack(const fs::path& archive, std::string* why) {
  auto h = readable(archive, why);
  if (!h) {
    TOV_WARN(kTarget, "world overview pack unreadable, not drawn", {"path", text_of(archive)});
    return std::nullopt;
  }
  PackDto p;
  p.name = "World overview";
  p.schema = "protomaps";
  p.archive = text_of(archive);
  p.min_zoom = h->min_zoom;
  p.max_zoom = h->max_zoom;
  p.attribution = h->attribution ? *h->attribution : std::string(kOverviewAttribution);
  std::error_code ec;
  // The size is only for the log, so a failure to get it is recorded as 0 bytes and does not
  // reject the pack.
  const auto bytes = fs::file_size(archive, ec);
  TOV_INFO(kTarget, "map source: world overview pack", {"path", p.archive}, {"zooms", zooms(p.min_zoom, p.max_zoom)},
           {"bytes", ec ? 0 : bytes});
  return p;
}

// Merges archives into one source in the order given. Unreadable ones go to left_out when the
// caller wants them, and the result is empty only if no archive could be read.
std::optional<MapSourceDto> MapSourceDto::from_archives(const std::vector<fs::path>& paths, std::vector<LeftOut>* left_out) {
  MapSourceDto m;
  for (const auto& path : paths) {
    // Declared inside the loop, so the reason for one archive cannot carry over to the next.
    std::string why;
    if (auto p = pack(path, &why)) {
      m.packs.push_back(std::move(*p));
    } else if (left_out) {
      left_out->push_back(LeftOut{path, std::move(why)});
    }
  }
  if (m.packs.empty()) return std::nullopt;
  m.kind = "pmtiles";
  m.schema = "openmaptiles";
  std::string name;
  // At most three names are spelled out and the rest counted: packs A, B, C, D and E give "A, B, C
  // +2".
  for (std::size_t i = 0; i < m.packs.size() && i < 3; ++i) name += (i > 0 ? ", " : "") + m.packs[i].name;
  if (m.packs.size() > 3) name += fmt::format(" +{}", m.packs.size() - 3);
  m.name = std::move(name);
  // Starting from the wrong ends lets the first pack set both limits: packs with zooms 0-10 and
  // 5-14 end up as 0-14.
  m.min_zoom = 255;
  m.max_zoom = 0;
  // Views into the strings of m.packs, so the packs must not change until the credits are joined.
  std::vector<std::string_view> credits;
  for (const auto& p : m.packs) {
    m.min_zoom = std::min(m.min_zoom, p.min_zoom);
    m.max_zoom = std::max(m.max_zoom, p.max_zoom);
    credits.push_back(p.attribution);
    if (p.bounds) {
      if (!m.bounds) {
        m.bounds = p.bounds;
      } else {
        auto& b = *m.bounds;
        // Smallest of the first two values, largest of the last two: {-5, 47, -1, 49} and {-2, 46,
        // 1, 48} give {-5, 46, 1, 49}. Packs without bounds do not affect the result.
        b = {std::min(b[0], (*p.bounds)[0]), std::min(b[1], (*p.bounds)[1]), std::max(b[2], (*p.bounds)[2]),
             std::max(b[3], (*p.bounds)[3])};
      }
    }
  }
  m.attribution = join_attributions(credits);
  // With several packs no single center fits them all, so it stays unset.
  if (m.packs.size() == 1) m.center = m.packs.front().center;
  m.glyphs = std::string(kGlyphs);
  m.tile_size = kArchiveTileSize;
  return m;
}

// Expects at least one entry. A single file gets a sentence of its own; several share a list
// naming the first three, so five entries end in "and 2 more".
morvane_core::error::ErrorReport map_packs_unreadable(const std::vector<LeftOut>& left_out) {
  constexpr std::size_t kNamed = 3;
  const auto file = [](const LeftOut& l) { return platform::lossy_utf8(platform::as_bytes(l.path.filename().native())); };
  const auto named = [&](const LeftOut& l) { return fmt::format("{} ({})", file(l), l.reason); };
  morvane_core::error::ErrorReport r{.kind = "map_pack_unreadable", .message = {}, .hint = {}, .transient = false};
  if (left_out.size() == 1) {
    const auto& l = left_out.front();
    r.message = fmt::format("The map pack {} couldn't be read, so it was left out ({}).", file(l), l.reason);
    r.hint = "Replace or remove the file in the packs folder, then reopen Tovrelanda.";
    return r;
  }
  std::string list;
  for (std::size_t i = 0; i < left_out.size() && i < kNamed; ++i) list += (i > 0 ? ", " : "") + named(left_out[i]);
  if (left_out.size() > kNamed) list += fmt::format(" and {} more", left_out.size() - kNamed);
  r.message = fmt::format("{} map packs couldn't be read, so they were left out: {}.", left_out.size(), list);
  r.hint = "Replace or remove the files in the packs folder, then reopen Tovrelanda.";
  return r;
}

// Describes a streamed source. settle_top_zoom may leave max_zoom empty when the server did not
// tell, and this is where the assumed 15 is filled in.
MapSourceDto MapSourceDto::from_remote(const RemoteTiles& remote) {
  MapSourceDto m;
  m.kind = "xyz";
  m.schema = remote.schema;
  m.tiles = remote.tiles;
  m.attribution = remote.attribution;
  m.tile_size = remote.tile_size;
  m.min_zoom = remote.min_zoom;
  m.max_zoom = remote.max_zoom.value_or(15);
  m.name = "Online map";
  m.glyphs = std::string(kGlyphs);
  return m;
}

// Turns a streamed source into a hybrid one. Tiles, schema, zoom range and tile size stay those of
// the stream; name, bounds and center come from the region. Without packs nothing changes.
void MapSourceDto::add_packs(MapSourceDto region) {
  if (region.packs.empty()) return;
  kind = "hybrid";
  name = std::move(region.name);
  bounds = region.bounds;
  center = region.center;
  packs = std::move(region.packs);
  // Both views point at strings that must live until join_attributions has built its result; the
  // assignment to attribution happens only after that.
  const auto mine = platform::trim_white_space(attribution);
  const auto theirs = platform::trim_white_space(region.attribution);
  std::vector<std::string_view> parts{mine};
  if (theirs != mine) parts.push_back(theirs);
  attribution = join_attributions(parts);
}

// A source with no tiles, packs or credit, which still has glyphs and a zoom range of 0 to 18.
MapSourceDto MapSourceDto::placeholder() {
  MapSourceDto m;
  m.kind = "placeholder";
  m.schema = "none";
  m.glyphs = std::string(kGlyphs);
  m.min_zoom = 0;
  m.max_zoom = 18;
  m.tile_size = kArchiveTileSize;
  return m;
}

// Lets a document that names a single archive be handled like one with packs. If the archive does
// not read, packs stays empty and archive is kept as it was.
void MapSourceDto::promote_archive() {
  if (!packs.empty() || !archive) return;
  if (auto p = pack(fs::path(*archive))) packs.push_back(std::move(*p));
}

std::optional<MapSourceDto> from_path(const fs::path& path) {
  std::error_code ec;
  // With the error code passed in, a missing or inaccessible path gives false here and does not
  // throw.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  if (has_extension(path, "pmtiles")) return MapSourceDto::from_archives({path});
  if (!has_extension(path, "json")) return std::nullopt;
  auto text = platform::fs::read_text(path, kMaxDocumentBytes);
  // The order matters: the text is looked at only once the read has succeeded, and bytes that are
  // not UTF-8 never reach the parser.
  if (!text || !platform::valid_utf8(platform::as_bytes(*text))) {
    TOV_WARN(kTarget, "map source unreadable", {"path", text_of(path)},
             {"error", text ? std::string("not UTF-8 text") : text.error().describe()});
    return std::nullopt;
  }
  auto doc = read_document(*text);
  if (!doc) {
    TOV_WARN(kTarget, "map source is not valid", {"path", text_of(path)}, {"error", doc.error().describe()});
    return std::nullopt;
  }
  doc->promote_archive();
  return std::move(*doc);
}

// Lists the region packs in a folder, newest first. World overview builds are skipped, as they are
// not region packs.
std::vector<fs::path> archives(const fs::path& dir) {
  struct Found {
    fs::path path;
    std::int64_t modified_ns;  // 0, the epoch, when unknown
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be opened counts as one without packs.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing but keeps the entries found so far.
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    if (!has_extension(p, "pmtiles") || overview::build_of(p)) continue;
    // The entry's own time: a link's, not its target's.
    struct stat st {};
    // Seconds and nanoseconds combined into one number: 2 s and 500 ns give 2,000,000,500. An
    // entry whose time cannot be read gets 0 and sorts after newer ones.
    const std::int64_t t =
        ::lstat(p.c_str(), &st) == 0 ? std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
    found.push_back({p, t});
  }
  // The path breaks ties between equal times, since the order in which a folder is listed is not
  // fixed.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

}  // namespace morvane_app::mapsource
