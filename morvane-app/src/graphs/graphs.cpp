#include "morvane_app/graphs/graphs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::graphs {

namespace {

constexpr const char* kTarget = "morvane_app::graphs";

using morvane_core::router::Router;
namespace fs = std::filesystem;

bool is_pack_name(const fs::path& p) { return p.extension() == ".mgraph"; }

// The file `MORVANE_ROAD_PACK` names, when it names one; warned about when
// it is set to anything else.
std::optional<fs::path> named_pack() {
  const char* env = std::getenv(kRoadPackVariable);
  if (env == nullptr) return std::nullopt;
  const fs::path named(env);
  std::error_code ec;
  if (fs::is_regular_file(named, ec)) return named;
  TOV_WARN(kTarget, "MORVANE_ROAD_PACK is not a file", {"path", named.string()});
  return std::nullopt;
}

std::vector<fs::path> folder_candidates(const fs::path& packs_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(packs_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename();
    if (is_pack_name(name)) out.push_back(packs_dir / name);
  }
  return out;
}

// What the system says of a file (links followed): enough to tell that it
// was replaced, rewritten, truncated, removed or made (un)readable.
struct Stamp {
  int error = 0;  // the errno of a failed stat; the rest is then zero
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Stamp{.error = errno};
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return Stamp{0,
               static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::int64_t>(st.st_size),
               static_cast<std::uint32_t>(st.st_mode),
               ns(st.st_mtim),
               ns(st.st_ctim)};
}

struct Unreadable {
  fs::path path;
  PackError error;
};

}  // namespace

// The packs of one listing in `installed` order, the files left out with
// their errors (warned about again whenever the listing is used, as a fresh
// listing would), and, for a listing of the packs folder, what the folder
// and each candidate looked like when it was taken.
struct Graphs::Listing {
  std::vector<Installed> packs;
  std::vector<Unreadable> unreadable;
  fs::path dir;
  Stamp dir_stamp;
  std::vector<std::pair<fs::path, Stamp>> stamps;

  // Nothing listed has changed since: the folder's entries (any entry added,
  // removed or renamed changes the folder) and each candidate file.
  [[nodiscard]] bool current() const {
    if (stamp_of(dir) != dir_stamp) return false;
    return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; });
  }

  void warn_unreadable() const {
    for (const auto& u : unreadable) warn(u.path, u.error);
  }
};

void Graphs::Listed::note(const fs::path& path, const PackError& error) {
  if (std::any_of(damaged_.begin(), damaged_.end(), [&](const Damaged& d) { return d.path == path; })) return;
  damaged_.push_back(Damaged{path, error});
}

namespace {

// Reads the candidates' headers (logging nothing) into a listing.
void read_headers(std::vector<fs::path> candidates, std::vector<Installed>& packs, std::vector<Unreadable>& unreadable) {
  for (auto& path : candidates) {
    auto header = morvane_core::roads::read_header(path);
    if (!header) {
      unreadable.push_back(Unreadable{std::move(path), std::move(header.error())});
      continue;
    }
    packs.push_back(Installed{std::move(path), std::move(*header)});
  }
  // Name then path is a total order over distinct files, so a plain sort is
  // as stable as needed (std::stable_sort trips a deprecation in this libstdc++).
  std::sort(packs.begin(), packs.end(), [](const Installed& a, const Installed& b) {
    // std::string compares as unsigned bytes, which is the order wanted.
    if (const int c = a.header.name.compare(b.header.name); c != 0) return c < 0;
    return a.path < b.path;
  });
}

bool covers(const PackHeader& h, const Coordinate& c) {
  return h.min_longitude <= c.longitude && c.longitude <= h.max_longitude && h.min_latitude <= c.latitude &&
         c.latitude <= h.max_latitude;
}

double area(const PackHeader& h) {
  return std::abs((h.max_latitude - h.min_latitude) * (h.max_longitude - h.min_longitude));
}

}  // namespace

std::vector<Installed> installed(const std::optional<fs::path>& packs_dir) {
  std::vector<fs::path> candidates;
  if (auto named = named_pack()) {
    candidates.push_back(std::move(*named));
  } else if (packs_dir) {
    candidates = folder_candidates(*packs_dir);
  }
  std::vector<Installed> packs;
  std::vector<Unreadable> unreadable;
  read_headers(std::move(candidates), packs, unreadable);
  for (const auto& u : unreadable) warn(u.path, u.error);
  return packs;
}

std::vector<fs::path> choose_all(std::span<const Installed> packs, std::span<const Coordinate> points) {
  struct Candidate {
    const Installed* pack;
    std::size_t count;
    double area;
    std::size_t position;  // keeps the sort stable among equal keys
  };
  std::vector<Candidate> kept;
  for (const auto& p : packs) {
    const auto n = static_cast<std::size_t>(
        std::count_if(points.begin(), points.end(), [&](const Coordinate& c) { return covers(p.header, c); }));
    if (n > 0) kept.push_back({&p, n, area(p.header), kept.size()});
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.area != b.area) return a.area < b.area;
    if (const int c = a.pack->path.compare(b.pack->path); c != 0) return c < 0;
    return a.position < b.position;
  });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (const auto& c : kept) out.push_back(c.pack->path);
  return out;
}

ErrorReport pack_io_error(const fs::path& path, std::error_code error) {
  return ErrorReport::from(PackError::io(path.string(), error));
}

void warn(const fs::path& path, const PackError& error) {
  TOV_WARN(kTarget, "road pack unreadable", {"path", path.string()}, {"error", error.message()});
}

Graphs::Graphs(Hooks hooks, Limits limits) : hooks_(std::move(hooks)), limits_(limits) {
  if (!hooks_.packs_dir) hooks_.packs_dir = [] { return std::optional<fs::path>{}; };
  if (!hooks_.catalogue_url) hooks_.catalogue_url = [] { return std::optional<std::string>{}; };
  if (!hooks_.emit) hooks_.emit = [](const PackDownload&) {};
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
}

std::shared_ptr<const Graphs::Listing> Graphs::listing() {
  // The named file is read afresh each time, as `installed` does: one
  // header, no folder to list.
  if (auto named = named_pack()) {
    auto one = std::make_shared<Listing>();
    read_headers({std::move(*named)}, one->packs, one->unreadable);
    one->warn_unreadable();
    return one;
  }
  const auto dir = hooks_.packs_dir();
  if (!dir) return std::make_shared<const Listing>();
  std::shared_ptr<const Listing> kept;
  {
    std::lock_guard lock(listing_mutex_);
    kept = listing_;
  }
  if (kept && kept->dir.native() == dir->native() && kept->current()) {
    kept->warn_unreadable();
    return kept;
  }
  // Timestamps from before this instant, less the settling time, cannot be
  // repeated by a later change; anything newer may be.
  const auto settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - limits_.listing_settle).time_since_epoch())
          .count();
  auto fresh = std::make_shared<Listing>();
  fresh->dir = *dir;
  fresh->dir_stamp = stamp_of(*dir);
  auto candidates = folder_candidates(*dir);
  for (const auto& c : candidates) fresh->stamps.emplace_back(c, stamp_of(c));
  read_headers(std::move(candidates), fresh->packs, fresh->unreadable);
  const auto settled = [&](const Stamp& st) {
    return st.mtime_ns < settled_before && st.ctime_ns < settled_before;
  };
  // A folder that cannot be examined is listed afresh every time.
  const bool reusable = fresh->dir_stamp.error == 0 && settled(fresh->dir_stamp) &&
                        std::all_of(fresh->stamps.begin(), fresh->stamps.end(),
                                    [&](const auto& st) { return settled(st.second); });
  {
    std::lock_guard lock(listing_mutex_);
    ++folder_listings_;
    listing_ = reusable ? fresh : nullptr;
  }
  fresh->warn_unreadable();
  return fresh;
}

std::size_t Graphs::folder_listings() const {
  std::lock_guard lock(listing_mutex_);
  return folder_listings_;
}

asio::awaitable<std::vector<RouterRef>> Graphs::covering_installed(std::vector<Coordinate> points) {
  co_return co_await covering_listed(listing(), std::move(points));
}

asio::awaitable<std::vector<RouterRef>> Graphs::covering_listed(std::shared_ptr<const Listing> listed,
                                                                std::vector<Coordinate> points, Listed* record) {
  if (record) {
    for (const auto& u : listed->unreadable) record->note(u.path, u.error);
  }
  auto paths = choose_all(listed->packs, points);
  if (paths.size() > kCoveringRouters) paths.resize(kCoveringRouters);
  std::vector<RouterRef> out;
  for (auto& path : paths) {
    RouterRef r = resident(path);
    if (!r) r = co_await load(path);
    if (r) {
      out.push_back(std::move(r));
    } else if (record) {
      if (auto why = load_failure(path)) record->note(path, *why);
    }
  }
  co_return out;
}

asio::awaitable<std::vector<RouterRef>> Graphs::covering_all(std::vector<Coordinate> points, Listed& listed) {
  std::shared_ptr<const Listing> tried;
  if (listed.listing_) {
    auto routers = co_await covering_listed(listed.listing_, points, &listed);
    if (!routers.empty()) {
      // Warned about on every use, as a fresh listing would be.
      listed.listing_->warn_unreadable();
      co_return routers;
    }
    tried = std::move(listed.listing_);
  }
  // Nothing listed yet, or nothing of the earlier listing serves these
  // points: list now, as `covering_all` does (unless the folder is as it
  // was, which would only try the same packs again), and download when that
  // finds nothing either.
  listed.listing_ = listing();
  std::vector<RouterRef> routers;
  if (listed.listing_ != tried) routers = co_await covering_listed(listed.listing_, points, &listed);
  if (!routers.empty()) co_return routers;
  listed.listing_ = nullptr;
  if (auto r = co_await download_covering(std::move(points))) routers.push_back(std::move(r));
  co_return routers;
}

std::optional<Graphs::FileId> Graphs::identify(const fs::path& path) {
  const Stamp st = stamp_of(path);
  if (st.error != 0) return std::nullopt;
  return FileId{st.dev, st.ino, st.size, st.mtime_ns};
}

asio::awaitable<RouterRef> Graphs::load(fs::path path) {
  // Joins a load of the same file already running instead of decoding the
  // pack a second time: two route plans started together would otherwise
  // hold two copies of a large graph for the length of the load. A file put
  // at the path since that load began is a different pack and loads anew.
  auto file = identify(path);
  auto key = std::make_pair(path, file);
  std::optional<Pending> joined;
  std::optional<platform::runtime::WatchSender<std::optional<RouterRef>>> ours;
  {
    std::lock_guard lock(pending_mutex_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      joined = it->second;
    } else {
      auto [tx, rx] = platform::runtime::make_watch<std::optional<RouterRef>>(std::nullopt);
      pending_.emplace(key, std::move(rx));
      ours.emplace(std::move(tx));
    }
  }
  if (joined) {
    for (;;) {
      if (auto outcome = joined->borrow()) co_return *outcome;
      // The loader went away without an outcome (its task was aborted).
      if (!co_await joined->changed()) co_return joined->borrow().value_or(nullptr);
    }
  }
  struct Finish {
    Graphs* self;
    const std::pair<fs::path, std::optional<FileId>>* key;
    platform::runtime::WatchSender<std::optional<RouterRef>>* tx;
    RouterRef result;
    ~Finish() {
      {
        std::lock_guard lock(self->pending_mutex_);
        self->pending_.erase(*key);
      }
      tx->send(result);
    }
  } finish{this, &key, &*ours, nullptr};
  finish.result = co_await load_once(std::move(path), file);
  co_return finish.result;
}

asio::awaitable<RouterRef> Graphs::load_once(fs::path path, std::optional<FileId> file) {
  std::expected<std::shared_ptr<Router>, PackError> built = std::unexpected(PackError::truncated());
  try {
    built = co_await platform::runtime::spawn_blocking(
        [&path]() -> std::expected<std::shared_ptr<Router>, PackError> {
          auto graph = morvane_core::roads::RoadGraph::open(path);
          if (!graph) return std::unexpected(graph.error());
          auto index = morvane_core::roads::SnapIndex::build(*graph);
          if (!index) return std::unexpected(index.error());
          return std::make_shared<Router>(std::move(*graph), std::move(*index));
        });
  } catch (const std::exception&) {
    // The job ended without a result (out of memory, most likely): the pack
    // is simply not available, as when the file is missing.
    co_return nullptr;
  }
  if (!built) {
    warn(path, built.error());
    std::lock_guard lock(failures_mutex_);
    failures_.insert_or_assign(path, std::make_pair(file, built.error()));
    co_return nullptr;
  }
  {
    std::lock_guard lock(failures_mutex_);
    failures_.erase(path);
  }
  RouterRef router = std::move(*built);
  TOV_INFO(kTarget, "road graph loaded", {"pack", router->graph().header().name},
           {"edges", router->graph().header().edge_count});
  // A file replaced while it was read may have given either pack (or a mix
  // that happened to decode): this caller uses what it got, but it is not
  // kept as the pack now at the path.
  if (file && identify(path) == file) {
    keep_as(std::move(path), file, router);
  } else {
    TOV_DEBUG(kTarget, "road pack changed while loading", {"path", path.string()});
  }
  co_return router;
}

std::optional<PackError> Graphs::load_failure(const fs::path& path) {
  const auto file = identify(path);
  std::lock_guard lock(failures_mutex_);
  auto it = failures_.find(path);
  if (it == failures_.end() || !file || it->second.first != file) return std::nullopt;
  return it->second.second;
}

RouterRef Graphs::resident(const fs::path& path) {
  const auto file = identify(path);
  Loaded stale;  // released after the lock
  std::lock_guard lock(cache_mutex_);
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Loaded& l) { return l.path == path; });
  if (it == cache_.end()) return nullptr;
  if (!file || it->file != file) {
    stale = std::move(*it);
    cache_.erase(it);
    return nullptr;
  }
  std::rotate(cache_.begin(), it, it + 1);
  return cache_.front().router;
}

void Graphs::keep(fs::path path, RouterRef router) {
  auto file = identify(path);
  keep_as(std::move(path), file, std::move(router));
}

void Graphs::keep_as(fs::path path, std::optional<FileId> file, RouterRef router) {
  std::vector<Loaded> dropped;  // released after the lock
  std::lock_guard lock(cache_mutex_);
  std::erase_if(cache_, [&](const Loaded& l) { return l.path == path; });
  cache_.insert(cache_.begin(), Loaded{std::move(path), file, std::move(router)});
  while (cache_.size() > kResidentRouters) {
    dropped.push_back(std::move(cache_.back()));
    cache_.pop_back();
  }
}

std::vector<fs::path> Graphs::resident_paths() const {
  std::lock_guard lock(cache_mutex_);
  std::vector<fs::path> out;
  for (const auto& l : cache_) out.push_back(l.path);
  return out;
}

bool Graphs::held_down(const std::string& slug) {
  const auto now = hooks_.now();
  std::lock_guard lock(holds_mutex_);
  auto it = holds_.find(slug);
  if (it == holds_.end()) return false;
  if (now >= it->second && now - it->second >= kDownloadHoldOff) {
    holds_.erase(it);
    return false;
  }
  return true;
}

void Graphs::hold(const std::string& slug) {
  const auto now = hooks_.now();
  std::lock_guard lock(holds_mutex_);
  holds_[slug] = now;
}

}  // namespace morvane_app::graphs
