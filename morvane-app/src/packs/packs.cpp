/*
 * Answers the map's requests for pack archives, either as byte ranges of the file or as single
 * tiles. serve cleans and decodes the path, asks Archives::permitted whether that archive may be
 * read, then hands over to tile or range_road. Archives holds the open files, the archives named
 * as sources and a short-lived cache of permission answers, the last two guarded by one mutex.
 * Small ranges are read at once, while larger ones leave as a FileSlice that next_piece reads bit
 * by bit.
 */
#include "morvane_app/packs/packs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/bytes/utf8.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::packs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "morvane_app::packs";
constexpr std::string_view kTilesTarget = "morvane_app::tiles";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ascii(std::string_view s) {
  // The Range header is visible ASCII and tabs by the time it gets here.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Plain decimal digits only: an empty text, a sign or a number beyond 64 bits, such as
// 18446744073709551616, gives none.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The path's last component that is not empty: a trailing "/" names no
// further file.
std::string last_name(const fs::path& path) {
  std::string name;
  for (const auto& part : path) {
    if (!part.empty()) name = part.string();
  }
  return name;
}

// The match is case-sensitive, and a leading dot does not start an extension, so ".pmtiles" and
// "a.PMTILES" are both refused.
bool has_pmtiles_extension(const fs::path& path) {
  const std::string name = last_name(path);
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "pmtiles") == 0;
}

// The same path component by component, with no file-system access: a
// doubled or trailing "/" makes no difference.
bool same_path(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (;;) {
    while (i != a.end() && i->empty()) ++i;
    while (j != b.end() && j->empty()) ++j;
    // When either path runs out, they are equal only if the other has run out as well.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

// `inner` lies inside `dir`, component by component (both canonical).
bool inside(const fs::path& inner, const fs::path& dir) {
  auto d = dir.begin();
  auto i = inner.begin();
  for (; d != dir.end(); ++d, ++i) {
    if (d->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *d) return false;
  }
  // Something must remain after the directory's components, so a directory is not inside itself.
  return i != inner.end();
}

// Resolves symbolic links and needs the path to exist; any failure gives none.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Decimal numbers written into a small buffer on the stack, for header
// values without an allocation.
class Text {
 public:
  Text& operator<<(std::string_view s) {
    if (s.size() > sizeof buf_ - size_) std::abort();  // our own texts only; they fit
    std::memcpy(buf_ + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  Text& operator<<(std::uint64_t n) {
    size_ = static_cast<std::size_t>(std::to_chars(buf_ + size_, buf_ + sizeof buf_, n).ptr - buf_);
    return *this;
  }
  [[nodiscard]] std::string_view view() const { return {buf_, size_}; }

 private:
  // "bytes " and three 20-digit numbers with their separators.
  char buf_[Header::kMaxValue];
  std::size_t size_ = 0;
};

Response bytes_answer(std::uint16_t status, Headers headers, platform::Bytes body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Response range_road(const fs::path& path, const Request& request, Archives& archives) {
  auto file = archives.open(path);
  if (!file) {
    TOV_WARN(kTarget, "pack unreadable", {"path", path.string()}, {"error", file.error()});
    return error(404, "no such pack");
  }
  const std::uint64_t length = (*file)->length();
  std::optional<std::string_view> range;
  if (request.range) {
    const std::string_view text = *request.range;
    // A header with anything but tabs and visible ASCII counts as absent.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) {
      range = text;
    }
  }
  // resolve_range also gives none for an empty file, so that is answered with 416 even without a
  // Range header.
  auto wanted = resolve_range(range, length);
  if (!wanted) {
    Headers h;
    cors(h);
    // The star form tells the client the real length, so it can ask again with a range that fits.
    h.add("Content-Range", (Text() << "bytes */" << length).view());
    return bytes_answer(416, std::move(h), {});
  }
  // Both ends are inclusive: bytes 0 to 99 are 100 bytes.
  const std::uint64_t count = wanted->last - wanted->first + 1;
  Headers h;
  cors(h);
  h.add("Content-Type", "application/octet-stream");
  h.add("Accept-Ranges", "bytes");
  h.add("Content-Length", (Text() << count).view());
  if (range) {
    h.add("Content-Range", (Text() << "bytes " << wanted->first << "-" << wanted->last << "/" << length).view());
  }
  Response r;
  // The status follows from whether a range was asked for, not from how much it covers: "bytes=0-"
  // returns the whole file and is still a 206.
  r.status = range ? 206 : 200;
  r.headers = std::move(h);
  // A small body is read now, so a failed read can still become a 500. A larger one is passed on
  // as a slice that shares ownership of the File, which keeps the descriptor open until the slice
  // is done with.
  if (count <= kInlineBytes) {
    platform::Bytes body(static_cast<std::size_t>(count));
    if (auto read = platform::pmtiles::read_exact_at((*file)->fd(), body, wanted->first); !read) {
      TOV_WARN(kTarget, "pack read failed", {"path", path.string()}, {"error", read.error().detail()});
      return error(500, "short read");
    }
    r.body = std::move(body);
  } else {
    r.body = FileSlice{*file, wanted->first, count};
  }
  TOV_DEBUG(kTarget, "served", {"pack", path.string()}, {"range", range ? std::string(*range) : "whole file"},
            {"bytes", count});
  return r;
}

}  // namespace

// The File owns its descriptor, so it is closed when the last shared pointer to it goes, including
// those held by slices still being sent.
File::~File() { ::close(fd_); }

Header::Header(std::string_view name, std::string_view value) : name_(name) {
  // An oversized value ends the process instead of being cut, so callers may pass only texts whose
  // length they can bound.
  if (value.size() > kMaxValue) std::abort();
  size_ = static_cast<std::uint8_t>(value.size());
  std::memcpy(value_, value.data(), value.size());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Like an oversized value, one header too many is a programming error and aborts.
  if (size_ == kMaxHeaders) std::abort();
  items_[size_++] = Header(name, value);
}

// True while the path still leads to the file that was opened. A replacement brought in by rename
// shows a different inode, and a rewrite in place normally shows in the size or the modification
// time. A path that cannot be examined counts as changed.
bool File::same_file(const fs::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_ &&
         static_cast<std::uint64_t>(st.st_size) == length_ &&
         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec == mtime_ns_;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    const std::string_view k = h.name();
    // Header names match without regard to case, and the first match wins. The casts are needed
    // because tolower is undefined for negative char values.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.value();
    }
  }
  return std::nullopt;
}

std::uint64_t Response::body_length() const {
  if (const auto* b = std::get_if<platform::Bytes>(&body)) return b->size();
  return std::get<FileSlice>(body).length;
}

// The slice moves forward only after a successful read, so it always describes what is still to be
// sent. A slice of two and a half pieces yields two full pieces, a half one and then an empty one,
// which marks the end.
std::expected<platform::Bytes, platform::pmtiles::Error> next_piece(FileSlice& slice) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(slice.length, kPieceBytes));
  platform::Bytes piece(n);
  if (n == 0) return piece;
  if (auto r = platform::pmtiles::read_exact_at(slice.file->fd(), piece, slice.offset); !r) {
    return std::unexpected(r.error());
  }
  slice.offset += n;
  slice.length -= n;
  return piece;
}

std::expected<std::shared_ptr<const File>, std::string> Archives::open(const fs::path& canonical) {
  return files_.get(canonical, [](const fs::path& path) -> std::expected<std::shared_ptr<const File>, std::string> {
    auto fd = tiles::open_canonical(path);
    if (!fd) return std::unexpected(std::string(std::strerror(fd.error())));
    struct stat st {};
    // The details are taken from the open descriptor and not from the path, so they describe the
    // file that was opened even if the path has since been given to another.
    if (::fstat(*fd, &st) != 0) {
      const int code = errno;
      ::close(*fd);
      return std::unexpected(std::string(std::strerror(code)));
    }
    // From here the File closes the descriptor; the error branch above had to do so itself. The
    // time is put together just as in same_file, or the two would never match.
    auto file = std::make_shared<const File>(
        *fd, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
        static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    TOV_DEBUG(kTarget, "pack opened", {"pack", path.string()}, {"bytes", file->length()});
    return file;
  });
}

// Replaces the whole set of named archives. Paths are resolved before the lock is taken, which
// keeps file-system work out of it, and those that do not resolve are left out. Clearing the
// permits makes the new set count at once, for earlier refusals too.
void Archives::name_sources(const std::vector<fs::path>& archives) {
  std::set<fs::path> named;
  for (const auto& a : archives) {
    if (auto c = canonical_of(a)) named.insert(*c);
  }
  std::lock_guard lock(mutex_);
  named_ = std::move(named);
  permits_.clear();
}

bool Archives::named(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  return named_.contains(canonical);
}

namespace {

// The same setting, compared as written: a path spelt differently only
// costs a re-check.
bool same_setting(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  return a.has_value() == b.has_value() && (!a || a->native() == b->native());
}

}  // namespace

// Returns the canonical path, or null when the archive may not be read. Both answers are cached
// under the decoded text for the recheck_ period, so a repeated request usually needs no
// file-system access.
std::shared_ptr<const fs::path> Archives::permitted(std::string_view decoded, const Sources& sources) {
  const auto now = tiles::coarse_now();
  {
    std::lock_guard lock(mutex_);
    // The cached answers hold only for the settings they were made under; a change in either one
    // drops them all.
    if (!same_setting(permit_packs_dir_, sources.packs_dir) || permit_map_source_ != sources.map_source) {
      permits_.clear();
      permit_packs_dir_ = sources.packs_dir;
      permit_map_source_ = sources.map_source;
    }
    if (auto it = permits_.find(decoded); it != permits_.end() && now - it->second.checked < recheck_) {
      return it->second.canonical;
    }
  }
  // Runs without the lock: it touches the file system, and it calls named, which takes the same
  // mutex.
  auto checked = permitted_pack(decoded, sources, *this);
  auto answer = checked ? std::make_shared<const fs::path>(std::move(*checked)) : nullptr;
  std::lock_guard lock(mutex_);
  // Another thread may have brought in other settings during the check. The answer is then still
  // returned to this caller but not stored among permits made under those settings.
  if (same_setting(permit_packs_dir_, sources.packs_dir) && permit_map_source_ == sources.map_source) {
    // Clearing the full cache keeps its size bounded whatever paths are asked for, at the cost of
    // checking again.
    if (permits_.size() >= kPermitCacheEntries) permits_.clear();
    auto it = permits_.find(decoded);
    if (it == permits_.end()) it = permits_.emplace(std::string(decoded), Permit{}).first;
    it->second = Permit{answer, now};
  }
  return answer;
}

std::optional<std::string> map_source_override() {
  const char* v = std::getenv("MORVANE_MAP_SOURCE");
  if (v == nullptr || !platform::valid_utf8(platform::as_bytes(std::string_view(v)))) return std::nullopt;
  return std::string(v);
}

namespace {

// `percent_decode` into `bytes`, reusing its storage.
void percent_decode_into(std::string_view text, std::string& bytes) {
  bytes.clear();
  bytes.reserve(text.size());
  // Runs without "%" are copied whole; most paths have none but their
  // encoded slashes.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto pct = text.find('%', i);
    if (pct == std::string_view::npos) {
      bytes.append(text.substr(i));
      break;
    }
    bytes.append(text.substr(i, pct - i));
    // An escape needs two hex digits after the percent sign: "a%2Fb" becomes "a/b", while "%zz" or
    // a "%4" at the end stays as written.
    if (pct + 2 < text.size()) {
      const int hi = hex_value(text[pct + 1]);
      const int lo = hex_value(text[pct + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i = pct + 3;
        continue;
      }
    }
    bytes.push_back('%');
    i = pct + 1;
  }
  // Validity is judged only after all decoding, because one character may be spread over several
  // escapes: "%C3%A9" is two bytes of a single letter.
  if (!platform::valid_utf8(platform::as_bytes(bytes))) bytes = platform::lossy_utf8(platform::as_bytes(bytes));
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  percent_decode_into(text, bytes);
  return bytes;
}

// For a length of 1000, no header gives 0 to 999, "bytes=200-" gives 200 to 999, "bytes=-100"
// gives 900 to 999 and "bytes=0-5000" is cut to 0 to 999. The result is never empty, and both ends
// lie inside the file.
std::optional<ByteRange> resolve_range(std::optional<std::string_view> header, std::uint64_t length) {
  if (length == 0) return std::nullopt;
  if (!header) return ByteRange{0, length - 1};
  std::string_view h = trim_ascii(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return std::nullopt;
  h = trim_ascii(h.substr(kUnit.size()));
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = trim_ascii(h.substr(0, dash));
  // A list such as "bytes=0-1,5-6" leaves "1,5-6" as the end, which is not a number, so several
  // ranges in one header are refused.
  const std::string_view end_text = trim_ascii(h.substr(dash + 1));
  ByteRange r;
  if (!start_text.empty()) {
    auto start = digits(start_text);
    if (!start) return std::nullopt;
    r.first = *start;
    if (end_text.empty()) {
      r.last = length - 1;
    } else {
      auto end = digits(end_text);
      if (!end) return std::nullopt;
      r.last = std::min(*end, length - 1);
    }
  } else {
    auto n = digits(end_text);
    if (!n || *n == 0) return std::nullopt;
    // A suffix longer than the file means the whole file, and the test keeps the unsigned
    // subtraction from wrapping.
    r.first = *n > length ? 0 : length - *n;
    r.last = length - 1;
  }
  // Refuses a start at or past the end of the file, such as "bytes=1000-" for 1000 bytes, and
  // reversed ranges like "bytes=5-2".
  if (r.first >= length || r.first > r.last) return std::nullopt;
  return r;
}

// An archive is allowed if it is the map source override, one of the named sources, or a file
// inside the packs directory. The last two are judged on the canonical path, so a symbolic link in
// the packs directory that leads elsewhere is not admitted by its location.
std::optional<fs::path> permitted_pack(std::string_view decoded, const Sources& sources, const Archives& archives) {
  // A NUL ends a path for the system: what we check would not be what opens.
  if (decoded.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path(decoded);
  if (!has_pmtiles_extension(path)) return std::nullopt;
  // Only absolute paths: a relative one would be resolved against whatever
  // the working directory happens to be.
  if (!path.is_absolute()) return std::nullopt;
  const auto real = canonical_of(path);
  if (sources.map_source && same_path(fs::path(*sources.map_source), path)) {
    // The override names its archive directly; a missing file answers 404.
    return real ? *real : path.lexically_normal();
  }
  if (!real) return std::nullopt;
  if (archives.named(*real)) return real;
  if (!sources.packs_dir) return std::nullopt;
  const auto dir = canonical_of(*sources.packs_dir);
  if (!dir || !inside(*real, *dir)) return std::nullopt;
  return real;
}

void cors(Headers& headers) {
  headers.add("Access-Control-Allow-Origin", "*");
  headers.add("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
  headers.add("Access-Control-Allow-Headers", "Range");
  // Without this a script from another origin could not read Content-Range and so would not learn
  // the file's total length.
  headers.add("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
}

Response error(std::uint16_t status, std::string_view message) {
  Headers h;
  cors(h);
  return bytes_answer(status, std::move(h), platform::to_bytes(message));
}

Response tile(tiles::Readers& readers, const fs::path& path, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  // At zoom 3 both x and y run from 0 to 7. Testing z first keeps the shift within range, and the
  // 64-bit arithmetic keeps 1 << 31 and the comparison exact.
  if (z > 31 || std::uint64_t{x} >= (std::uint64_t{1} << z) || std::uint64_t{y} >= (std::uint64_t{1} << z)) {
    return error(400, "not a tile coordinate");
  }
  auto reader = readers.get(path);
  if (!reader) {
    TOV_WARN(kTilesTarget, "pack will not open for tiles", {"pack", path.string()}, {"error", reader.error().describe()});
    return error(404, "no such pack");
  }
  auto got = (*reader)->tile(z, x, y);
  if (!got) {
    TOV_WARN(kTilesTarget, "tile read failed", {"pack", path.string()}, {"z", int(z)}, {"x", x}, {"y", y},
             {"error", got.error().describe()});
    return error(500, "tile read failed");
  }
  Headers h;
  cors(h);
  // The outer result says whether the read worked, the inner one whether the archive has this
  // tile; a missing tile is an empty 204 and not an error.
  if (!got->has_value()) return bytes_answer(204, std::move(h), {});
  h.add("Content-Type", "application/vnd.mapbox-vector-tile");
  // The size has to be taken before the body is moved out below.
  h.add("Content-Length", (Text() << std::uint64_t{(*got)->size()}).view());
  h.add("Cache-Control", "no-store");
  return bytes_answer(200, std::move(h), std::move(**got));
}

Response serve(const Request& request, Archives& archives, tiles::Readers& readers, const Sources& sources) {
  if (request.method == "OPTIONS") {
    Headers h;
    cors(h);
    return bytes_answer(204, std::move(h), {});
  }
  std::string_view path = request.path;
  // The query is cut off before decoding, so an encoded "%3F" in a file name stays part of the
  // name.
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Decoded into this thread's own buffer: a request costs no allocation
  // for its path once the thread has seen one as long.
  thread_local std::string decoded;
  // Leading slashes were stripped while still encoded, so "/%2Fpacks%2Fa.pmtiles" decodes to
  // "/packs/a.pmtiles", the absolute path permitted_pack insists on. Written with plain slashes it
  // would end up relative and be refused.
  percent_decode_into(path, decoded);
  // Tile addresses are tried first; what does not parse as one is taken as the path of an archive.
  // Both go through the same permission check, and the canonical path it returns is the one
  // opened.
  if (auto address = tiles::route(decoded)) {
    auto permitted = archives.permitted(address->archive, sources);
    if (!permitted) return error(403, "not a pack");
    return tile(readers, *permitted, address->z, address->x, address->y);
  }
  auto permitted = archives.permitted(decoded, sources);
  if (!permitted) return error(403, "not a pack");
  return range_road(*permitted, request, archives);
}

}  // namespace morvane_app::packs
