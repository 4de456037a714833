/*
 * Reads a PMTiles archive's fixed header and its optional JSON metadata into a Header with zoom
 * range, bounds, center, name and attribution. An archive that can't be opened, read or decoded
 * gives a warning and no result. Trouble in the metadata only leaves the name and attribution as
 * they were, because read has filled in the rest before it hands the open descriptor to
 * read_metadata. The attribution is reduced from HTML to plain text on the way.
 */
#include "morvane_app/pmtiles/header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/bytes/utf8.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/pmtiles/pmtiles.hpp"

namespace morvane_app::pmtiles {
namespace {

constexpr std::string_view kTarget = "morvane_app::pmtiles";
// Metadata is a small JSON document; anything larger is not read at all.
constexpr std::uint64_t kMaxMetadataBytes = 4 * 1024 * 1024;

// Closes the descriptor on every return path. A copy would close it a second time, so keep a
// single owner, made only once open has succeeded.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

// The scan resumes after the inserted text, so a replacement is never matched again. The from text
// must not be empty, as an empty match would keep the loop going forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

void read_metadata(int fd, const platform::pmtiles::Header& raw, Header& out) {
  // The length comes from the archive, so it is checked before a buffer of that size is allocated.
  if (raw.metadata_length < 1 || raw.metadata_length > kMaxMetadataBytes) return;
  platform::Bytes stored(static_cast<std::size_t>(raw.metadata_length));
  if (!platform::pmtiles::read_exact_at(fd, stored, raw.metadata_offset)) return;
  platform::Bytes plain;
  if (raw.internal_compression == 1) {
    plain = std::move(stored);
  } else if (raw.internal_compression == 2) {
    // The same cap is passed for the inflated data, since a small gzip stream can expand to far
    // more than its stored size.
    auto inflated = platform::pmtiles::decompress(platform::pmtiles::Compression::gzip, stored, kMaxMetadataBytes);
    if (!inflated) return;
    plain = std::move(*inflated);
  } else {
    TOV_DEBUG(kTarget, "pack metadata compression not supported", {"compression", int(raw.internal_compression)});
    return;
  }
  if (!platform::valid_utf8(plain)) return;
  // The strict reader bounds nesting depth as well as size.
  const auto parsed = platform::json::parse(platform::as_chars(plain), {.max_bytes = kMaxMetadataBytes});
  if (!parsed || !parsed->is_object()) return;
  const auto& doc = *parsed;
  if (auto it = doc.find("name"); it != doc.end() && it->is_string()) {
    const auto name = platform::trim_white_space(it->get_ref<const std::string&>());
    if (!name.empty()) out.name = std::string(name);
  }
  if (auto it = doc.find("attribution"); it != doc.end() && it->is_string()) {
    const auto text = platform::trim_white_space(it->get_ref<const std::string&>());
    if (!text.empty()) out.attribution = clean_attribution(text);
  }
}

}  // namespace

// Tags go first and entities are decoded afterwards, so a "<" written as "&lt;" survives as text.
// For example, "<b>&copy;&nbsp; Maps</b>" becomes "© Maps". A stray ">" is dropped without taking
// the depth below zero, and after an unclosed "<" the remaining text is left out.
std::string clean_attribution(std::string_view text) {
  std::string plain;
  int depth = 0;
  for (char c : text) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth == 0) {
      plain.push_back(c);
    }
  }
  plain = replace_all(std::move(plain), "&copy;", "\u00a9");
  plain = replace_all(std::move(plain), "&nbsp;", " ");
  plain = replace_all(std::move(plain), "&quot;", "\"");
  plain = replace_all(std::move(plain), "&#39;", "'");
  plain = replace_all(std::move(plain), "&lt;", "<");
  plain = replace_all(std::move(plain), "&gt;", ">");
  // Ampersands are decoded last, so "&amp;lt;" ends as the literal "&lt;" and is not decoded
  // twice.
  plain = replace_all(std::move(plain), "&amp;", "&");
  // Words joined by single spaces; every run of white space is one gap.
  std::string out;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < plain.size();) {
    const std::size_t at = i;
    auto cp = platform::next_code_point(plain, i);
    // A byte that does not decode is stepped over singly and counts as part of a word, so the loop
    // still advances.
    if (!cp) i = at + 1;
    const bool space = cp && platform::is_white_space(*cp);
    if (space && in_word) {
      if (!out.empty()) out.push_back(' ');
      // A word is copied when the space after it is found: in "ab  c" the space at 2 gives "ab",
      // and the second space changes nothing. The last word has no such space and is added after
      // the loop.
      out.append(plain, word_start, at - word_start);
      in_word = false;
    } else if (!space && !in_word) {
      word_start = at;
      in_word = true;
    }
  }
  if (in_word) {
    if (!out.empty()) out.push_back(' ');
    out.append(plain, word_start, std::string::npos);
  }
  return out;
}

std::optional<Header> read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    TOV_WARN(kTarget, "pack unreadable", {"path", path.string()}, {"error", std::strerror(errno)});
    return std::nullopt;
  }
  const Fd owned{fd};
  std::byte bytes[platform::pmtiles::kHeaderBytes];
  if (auto r = platform::pmtiles::read_exact_at(fd, bytes, 0); !r) {
    TOV_WARN(kTarget, "pack header short", {"path", path.string()}, {"error", r.error().detail()});
    return std::nullopt;
  }
  auto raw = platform::pmtiles::decode_header(platform::ByteSpan(bytes, sizeof bytes));
  if (!raw) {
    if (raw.error().kind() == platform::pmtiles::Error::Kind::version) {
      // Decoding failed, so there is no decoded header to ask; the version is the byte right after
      // the seven-byte "PMTiles" magic.
      TOV_WARN(kTarget, "unsupported pmtiles version", {"path", path.string()},
               {"version", int(std::to_integer<std::uint8_t>(bytes[7]))});
    } else {
      TOV_WARN(kTarget, "not a pmtiles archive", {"path", path.string()});
    }
    return std::nullopt;
  }
  Header h;
  h.min_zoom = raw->min_zoom;
  h.max_zoom = raw->max_zoom;
  const bool any = raw->min_lon_e7 != 0 || raw->min_lat_e7 != 0 || raw->max_lon_e7 != 0 || raw->max_lat_e7 != 0;
  // Bounds are set only when each minimum is strictly below its maximum. Coordinates are stored in
  // units of 1e-7 degree, so 85000000 becomes 8.5.
  if (any && raw->min_lon_e7 < raw->max_lon_e7 && raw->min_lat_e7 < raw->max_lat_e7) {
    h.bounds = std::array<double, 4>{raw->min_lon_e7 / 1e7, raw->min_lat_e7 / 1e7, raw->max_lon_e7 / 1e7,
                                     raw->max_lat_e7 / 1e7};
  }
  // A center at exactly 0, 0 counts as not given, and its zoom is then ignored too.
  if (raw->center_lon_e7 != 0 || raw->center_lat_e7 != 0) {
    h.center = std::array<double, 3>{raw->center_lon_e7 / 1e7, raw->center_lat_e7 / 1e7, double(raw->center_zoom)};
  }
  read_metadata(fd, *raw, h);
  return h;
}

}  // namespace morvane_app::pmtiles
