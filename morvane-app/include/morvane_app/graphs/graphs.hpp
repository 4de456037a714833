#pragma once
// The application's road packs made usable for routing: which packs are
// installed, which of them cover a set of waypoints, their loaded routers
// (the three most recently used stay in memory), and, through the catalogue
// of the tiles host, the download of a covering pack when none is installed.
//
// `Graphs` is the one managed routing state of the application. Its locks
// guard in-memory bookkeeping only and are never held across a wait, except
// the download lock, which serialises whole downloads. Every member function
// is safe to call from any number of tasks at once.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/graphs/catalogue.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/roads/pack.hpp"
#include "morvane_core/router/router.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/watch.hpp"

namespace morvane_app::graphs {

using morvane_core::error::ErrorReport;
using morvane_core::geo::Coordinate;
using morvane_core::roads::PackError;
using morvane_core::roads::PackHeader;

// A loaded pack, shared between the cache and the computations using it; a
// router stays usable while anyone holds it, even after the cache let it go.
using RouterRef = std::shared_ptr<const morvane_core::router::Router>;
using Clock = std::chrono::steady_clock;

// Routers kept in memory, most recently used first. A router holds a whole
// graph and its snap grid; three cover consecutive legs and replans over the
// same region without holding every pack ever used.
inline constexpr std::size_t kResidentRouters = 3;
// At most this many covering packs are tried for one set of points.
inline constexpr std::size_t kCoveringRouters = 3;
// A pack whose download failed is not asked for again for this long.
inline constexpr std::chrono::seconds kDownloadHoldOff{300};
// How long a catalogue read is reused: an answer read well, one answered
// "too many requests", and one that failed (unreachable, an error status,
// too large, unreadable). A failure keeps the last good list, if any, and is
// retried after a minute rather than leaving routing without downloads for
// an hour.
inline constexpr std::chrono::seconds kCatalogueLifetime{3600};
inline constexpr std::chrono::seconds kCatalogueRateLimited{61};
inline constexpr std::chrono::seconds kCatalogueRetry{60};

// The environment variable naming one pack file to use instead of the packs
// directory.
inline constexpr const char* kRoadPackVariable = "MORVANE_ROAD_PACK";

struct Installed {
  std::filesystem::path path;
  PackHeader header;
};

// The installed packs, sorted by header name (bytes) and then by path
// (component-wise): the file `MORVANE_ROAD_PACK` names when it names a file
// (a WARN when it is set to anything else), otherwise the "*.mgraph" files of
// `packs_dir`. A file whose header does not read is logged and left out.
// Reads only headers, on the calling thread; never fails.
[[nodiscard]] std::vector<Installed> installed(const std::optional<std::filesystem::path>& packs_dir);

// The paths of the packs whose bounds (edges included) hold at least one of
// the points: more points first, then the smaller area, then the path.
[[nodiscard]] std::vector<std::filesystem::path> choose_all(std::span<const Installed> packs,
                                                            std::span<const Coordinate> points);

// The report of an unreadable pack file or folder: "pack_unreadable".
[[nodiscard]] ErrorReport pack_io_error(const std::filesystem::path& path, std::error_code error);
// Logs a pack that could not be read (WARN "road pack unreadable").
void warn(const std::filesystem::path& path, const PackError& error);

// A pack file that could not be read when a request needed it: its path and
// the pack error that says why.
struct Damaged {
  std::filesystem::path path;
  PackError error;
};

// What `Graphs` needs of the application around it. Each is read again on
// every use, so a changed setting applies at once.
struct Hooks {
  // The packs directory, or none when no directory can be named.
  std::function<std::optional<std::filesystem::path>()> packs_dir;
  // The catalogue's address, or none when no catalogue is configured.
  std::function<std::optional<std::string>()> catalogue_url;
  // Delivers one "packs://download" event to the page; may do nothing.
  std::function<void(const PackDownload&)> emit;
  // The monotonic clock of the caches and hold-offs (tests move it by hand).
  std::function<Clock::time_point()> now;
  // Sent with the catalogue and pack requests: "Tovrelanda/<version>".
  std::string user_agent;
};

// Sizes and times of the catalogue and pack requests, and of the kept
// listing of the packs folder; tests shrink them.
struct Limits {
  std::uint64_t max_catalogue_bytes = kMaxCatalogueBytes;
  std::uint64_t max_pack_bytes = kMaxPackBytes;
  std::chrono::milliseconds catalogue_timeout{15'000};
  std::chrono::milliseconds pack_timeout{300'000};
  // A listing of the packs folder is reused only when the folder and every
  // listed file last changed at least this long before it was taken. File
  // times come from a coarse clock (and some file systems keep them to the
  // nearest two seconds), so a change made just after a listing can carry
  // the same time as the one before it; an older time cannot.
  std::chrono::milliseconds listing_settle{2'000};
};

class Graphs {
  struct Listing;

 public:
  // The installed packs as one request listed them, carried between that
  // request's calls to `covering_all`. Starts empty (nothing listed yet).
  class Listed {
   public:
    // The pack files the request met that could not be read, each once, in
    // the order met: covering packs that failed to load, and files of the
    // folder whose header does not read (where they lie is unknown, so any
    // of them may have been the one for these points).
    [[nodiscard]] const std::vector<Damaged>& damaged() const { return damaged_; }

   private:
    friend class Graphs;
    void note(const std::filesystem::path& path, const PackError& error);
    std::shared_ptr<const Listing> listing_;
    std::vector<Damaged> damaged_;
  };

  // Missing hooks get working defaults: no packs directory, no catalogue, no
  // events and the steady clock.
  explicit Graphs(Hooks hooks = {}, Limits limits = {});
  Graphs(const Graphs&) = delete;
  Graphs& operator=(const Graphs&) = delete;

  // --- installed packs and the router cache ---

  // Routers of at most three installed packs covering at least one point,
  // best first (`choose_all` order); a pack that fails to load is left out
  // and is not replaced by a fourth.
  [[nodiscard]] asio::awaitable<std::vector<RouterRef>> covering_installed(std::vector<Coordinate> points);

  // Decodes the pack at `path` into a router on the blocking pool and keeps
  // it; nothing (after a WARN) when the pack does not decode. Callers asking
  // for the same file while it loads share that one load. A router is kept
  // under the file it was read from (device, inode, size, modification
  // time), and not kept when the file changed while it was read.
  [[nodiscard]] asio::awaitable<RouterRef> load(std::filesystem::path path);

  // Why the last load of `path` failed, while the file there is still the
  // one that failed; nothing when it loaded, was never tried, or changed.
  [[nodiscard]] std::optional<PackError> load_failure(const std::filesystem::path& path);

  // The cached router of `path`, moved to the front; nothing when absent or
  // when the file at `path` is no longer the one it was read from (a pack
  // copied or renamed over the old one), whose entry is then dropped.
  [[nodiscard]] RouterRef resident(const std::filesystem::path& path);
  // Puts a router at the front of the cache under `path` as the file there
  // is now (replacing an entry for the same path) and drops what falls past
  // the third entry.
  void keep(std::filesystem::path path, RouterRef router);
  // The paths in the cache, most recently used first.
  [[nodiscard]] std::vector<std::filesystem::path> resident_paths() const;

  // True while a failed download of `slug` is less than 300 s old (or the
  // clock reads earlier than it); an expired entry is removed.
  [[nodiscard]] bool held_down(const std::string& slug);
  // Records a failed download of `slug` now, starting its hold-off.
  void hold(const std::string& slug);

  // --- the catalogue and downloads ---

  // The routers to try for `points`: `covering_installed`, or only when that
  // is empty the router `download_covering` obtains (or none).
  [[nodiscard]] asio::awaitable<std::vector<RouterRef>> covering_all(std::vector<Coordinate> points);
  // The same for one of several point sets asked about in a row by one
  // request: the installed packs are listed once and that listing serves the
  // sets after it while it finds a covering pack. A set it finds none for is
  // looked up with `covering_all` (listing afresh, downloading if need be),
  // and the next set lists again, so a pack installed meanwhile serves it.
  [[nodiscard]] asio::awaitable<std::vector<RouterRef>> covering_all(std::vector<Coordinate> points, Listed& listed);

  // The catalogue, from the cache while it is fresh. Never fails: a catalogue
  // that cannot be read is an empty list, or the last good list when there
  // was one.
  [[nodiscard]] asio::awaitable<std::vector<Published>> published();

  // The router of the published pack that covers most of `points`, installed
  // first when needed; nothing when no entry fits, the entry is held off or
  // its download failed (reported to the page through the download event).
  [[nodiscard]] asio::awaitable<RouterRef> download_covering(std::vector<Coordinate> points);

  // Downloads, verifies (a full decode, checksum included) and installs one
  // entry; the router of the installed pack, now also in the cache.
  [[nodiscard]] asio::awaitable<std::expected<RouterRef, ErrorReport>> fetch(Published entry);

  [[nodiscard]] const Hooks& hooks() const { return hooks_; }

  // Times the packs folder was read in full (file names and headers) rather
  // than its kept listing reused; for tests and benchmarks.
  [[nodiscard]] std::size_t folder_listings() const;

 private:
  // What tells one file at a path from another put there later, whether
  // copied over it (same inode, new size or time) or renamed over it (new
  // inode). Nothing when the path cannot be examined.
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
  };
  [[nodiscard]] static std::optional<FileId> identify(const std::filesystem::path& path);

  struct Loaded {
    std::filesystem::path path;
    std::optional<FileId> file;  // none: never served again
    RouterRef router;
  };
  struct Cached {
    std::vector<Published> packs;
    std::optional<std::string> etag;
    Clock::time_point fetched_at;
    Clock::duration valid_for;
  };
  // A load in progress: its outcome once known (a null router for a failure).
  using Pending = platform::runtime::WatchReceiver<std::optional<RouterRef>>;

  // The installed packs as `installed` lists them (with its warnings). The
  // folder's listing is kept and reused while the folder and each listed
  // file are unchanged on disk, so a route plan does not read every pack
  // header for every pair of waypoints.
  [[nodiscard]] std::shared_ptr<const Listing> listing();
  // Routers of at most three packs of `listed` covering a point, as
  // `covering_installed` picks them; the packs that fail to load are noted
  // in `record` when it is given.
  [[nodiscard]] asio::awaitable<std::vector<RouterRef>> covering_listed(std::shared_ptr<const Listing> listed,
                                                                        std::vector<Coordinate> points,
                                                                        Listed* record = nullptr);
  [[nodiscard]] asio::awaitable<RouterRef> load_once(std::filesystem::path path, std::optional<FileId> file);
  void keep_as(std::filesystem::path path, std::optional<FileId> file, RouterRef router);
  [[nodiscard]] asio::awaitable<std::vector<Published>> read_catalogue(const std::string& url,
                                                                      std::optional<Cached> stale);

  Hooks hooks_;
  Limits limits_;

  mutable std::mutex cache_mutex_;
  std::vector<Loaded> cache_;  // most recently used first

  // The last failed load of each path, with the file it was read from; a
  // load that succeeds drops its path. At most one entry per pack file.
  std::mutex failures_mutex_;
  std::map<std::filesystem::path, std::pair<std::optional<FileId>, PackError>> failures_;

  std::mutex pending_mutex_;
  std::map<std::pair<std::filesystem::path, std::optional<FileId>>, Pending> pending_;

  mutable std::mutex listing_mutex_;
  std::shared_ptr<const Listing> listing_;  // the last listing that may be reused
  std::size_t folder_listings_ = 0;

  std::mutex holds_mutex_;
  std::map<std::string, Clock::time_point, std::less<>> holds_;

  std::mutex catalogue_mutex_;
  std::optional<Cached> catalogue_;

  // Held across a whole download, so one pack is fetched at a time.
  platform::runtime::Mutex downloads_;
};

}  // namespace morvane_app::graphs
