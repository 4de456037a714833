// The "pack" scheme server: byte ranges of permitted map archives and single
// tiles, answered to the web view.
//
// `serve` is the whole request road as one function, request in, response
// out, with no shell in sight; `handle` (in scheme.hpp) adapts it to the
// shell. Every answer carries the four cross-origin headers.
//
// Which archives may be read: a file named "*.pmtiles" whose canonical path
// (symbolic links resolved) lies inside the canonical packs directory, the
// archive `MORVANE_MAP_SOURCE` names, or one named by the current map source
// decision (`Archives::name_sources`). The decoded request path must be
// absolute; a relative one is refused rather than resolved against the
// working directory. The file is then opened by its canonical path with no
// symbolic link followed, so a link swapped in after the check cannot lead
// elsewhere.
//
// Memory: an answer never holds a whole archive. A range of at most
// `kInlineBytes` is read into the answer; anything longer (a request
// without Range for a large file, an open range) is a `FileSlice` the shell
// streams in pieces of `kPieceBytes`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "morvane_app/tiles/tiles.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/pmtiles/pmtiles.hpp"

namespace morvane_app::packs {

inline constexpr std::uint64_t kInlineBytes = std::uint64_t{1} << 20;
inline constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// One header of an answer. The name is one of the fixed texts this module
// writes (it must outlive the answer); the value is held inline, so an
// answer's headers cost no allocation. The longest value we write, a
// Content-Range of three 20-digit numbers, fits.
class Header {
 public:
  static constexpr std::size_t kMaxValue = 70;

  Header() = default;
  // A value longer than `kMaxValue` is a fault of this module: it aborts.
  Header(std::string_view name, std::string_view value);

  [[nodiscard]] std::string_view name() const { return name_; }
  [[nodiscard]] std::string_view value() const { return {reinterpret_cast<const char*>(value_), size_}; }

 private:
  std::string_view name_;
  std::uint8_t size_ = 0;
  // Only the first `size_` bytes are ever written or read.
  unsigned char value_[kMaxValue];
};

// The headers of an answer, in order: at most the four cross-origin ones and
// four of the answer's own.
class Headers {
 public:
  static constexpr std::size_t kMaxHeaders = 8;

  // More than `kMaxHeaders` is a fault of this module: it aborts.
  void add(std::string_view name, std::string_view value);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const Header& operator[](std::size_t i) const { return items_[i]; }
  [[nodiscard]] const Header* begin() const { return items_.data(); }
  [[nodiscard]] const Header* end() const { return items_.data() + size_; }

 private:
  std::array<Header, kMaxHeaders> items_;
  std::size_t size_ = 0;
};

struct Request {
  std::string method;              // "GET", "HEAD", "OPTIONS", ...
  std::string path;                // still percent-encoded; a query is ignored
  std::optional<std::string> range;  // the Range header, as sent
};

// One open archive file, shared by the cache and the reads in flight; the
// descriptor closes with the last holder.
class File {
 public:
  File(int fd, std::uint64_t length, std::uint64_t dev, std::uint64_t ino, std::int64_t mtime_ns)
      : fd_(fd), length_(length), dev_(dev), ino_(ino), mtime_ns_(mtime_ns) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  // Whether `path` still names this file with the length it had.
  [[nodiscard]] bool same_file(const std::filesystem::path& path) const;

 private:
  int fd_;
  std::uint64_t length_, dev_, ino_;
  std::int64_t mtime_ns_;
};

// A part of an archive file still to be read: the body of a long answer.
struct FileSlice {
  std::shared_ptr<const File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;  // in order; Content-Type among them when there is one
  std::variant<platform::Bytes, FileSlice> body;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  [[nodiscard]] std::uint64_t body_length() const;
};

// Reads the next piece (at most `kPieceBytes`) of a slice and moves the
// slice past it; an empty result once the slice is done. A file that
// shrank under us fails ("unexpected end of file").
[[nodiscard]] std::expected<platform::Bytes, platform::pmtiles::Error> next_piece(FileSlice& slice);

// What `serve` reads from outside for each request.
struct Sources {
  std::optional<std::filesystem::path> packs_dir;
  // `MORVANE_MAP_SOURCE` when set and valid UTF-8.
  std::optional<std::string> map_source;
};

// The managed cache of open archives ("archives lock") and of permission
// checks. Thread-safe.
class Archives {
 public:
  explicit Archives(std::chrono::milliseconds recheck = std::chrono::seconds(1))
      : files_(recheck), recheck_(recheck) {}

  // The open file of `canonical`: one open for concurrent first requests,
  // reopened when the file on disk changed (checked at most once per
  // `recheck`). The error is the system's text.
  [[nodiscard]] std::expected<std::shared_ptr<const File>, std::string> open(const std::filesystem::path& canonical);

  // Replaces the archives the current map source decision names (map.json or
  // the override document may point outside the packs directory).
  void name_sources(const std::vector<std::filesystem::path>& archives);
  [[nodiscard]] bool named(const std::filesystem::path& canonical) const;

  // `permitted_pack` with its answers kept for `recheck` (resolving a path
  // costs a system call per component, more than the read it guards). A
  // kept answer is the canonical path checked then, still opened without
  // following links, so a link swapped in later cannot lead outside; a
  // change on disk shows after `recheck` at the latest. At most
  // `kPermitCacheEntries` answers are kept.
  // The answer is shared with the kept one (null: refused).
  [[nodiscard]] std::shared_ptr<const std::filesystem::path> permitted(std::string_view decoded,
                                                                       const Sources& sources);
  static constexpr std::size_t kPermitCacheEntries = 4096;

  [[nodiscard]] std::size_t opens() const { return files_.opens(); }
  [[nodiscard]] std::size_t size() const { return files_.size(); }

 private:
  struct Permit {
    std::shared_ptr<const std::filesystem::path> canonical;
    std::chrono::steady_clock::time_point checked;
  };
  // Looks up kept answers by the decoded path's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  tiles::OpenedFiles<File, std::string> files_;
  std::chrono::milliseconds recheck_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> named_;
  // The answers for these sources; cleared when they change.
  std::optional<std::filesystem::path> permit_packs_dir_;
  std::optional<std::string> permit_map_source_;
  std::unordered_map<std::string, Permit, TextHash, std::equal_to<>> permits_;
};

// The value of `MORVANE_MAP_SOURCE` when set and valid UTF-8.
[[nodiscard]] std::optional<std::string> map_source_override();

// "%" and two hex digits become that byte; any other byte stays; invalid
// UTF-8 in the result is replaced by U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// The range a Range header asks of a file of `length` bytes: "bytes=a-b",
// "bytes=a-", "bytes=-n" (one range only); none when unsatisfiable or
// malformed, and always for an empty file. No header: the whole file.
[[nodiscard]] std::optional<ByteRange> resolve_range(std::optional<std::string_view> header, std::uint64_t length);

// The canonical path of `decoded` when it may be served (see the top of this
// file), or none.
[[nodiscard]] std::optional<std::filesystem::path> permitted_pack(std::string_view decoded, const Sources& sources,
                                                                   const Archives& archives);

// Adds the four cross-origin headers.
void cors(Headers& headers);
// An answer with `status`, the cross-origin headers and `message` as body.
[[nodiscard]] Response error(std::uint16_t status, std::string_view message);

// The tile answer for a permitted archive.
[[nodiscard]] Response tile(tiles::Readers& readers, const std::filesystem::path& canonical, std::uint8_t z,
                            std::uint32_t x, std::uint32_t y);

// The whole request road. Blocking (file reads): run it on the blocking pool.
[[nodiscard]] Response serve(const Request& request, Archives& archives, tiles::Readers& readers,
                             const Sources& sources);

}  // namespace morvane_app::packs
