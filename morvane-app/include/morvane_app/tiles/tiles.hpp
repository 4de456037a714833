// Tile reading for the "pack" scheme: where a tile address sits in a path,
// how a permitted archive is opened, and the cache of one tile reader per
// archive.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/pmtiles/pmtiles.hpp"

namespace morvane_app::tiles {

// An archive path followed by "/z/x/y.mvt" (or ".pbf"), as the map asks.
struct TileAddress {
  std::string_view archive;  // up to and including ".pmtiles", within the path given to `route`
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const TileAddress&, const TileAddress&) = default;
};

// Splits a decoded request path at its last ".pmtiles/"; none when the rest
// is not exactly three decimal numbers (an optional leading "+", within
// u8/u32/u32) followed by ".mvt" or ".pbf".
[[nodiscard]] std::optional<TileAddress> route(std::string_view decoded);

// Opens `canonical` (an absolute path without symbolic links, as
// `weakly_canonical` resolves it) read-only, refusing to follow any symbolic
// link on the way: if a component was swapped for a link after the path was
// checked, the open fails instead of reaching another file. Fails also for
// anything but a regular file. The caller owns the descriptor. The error is
// an errno value.
[[nodiscard]] std::expected<int, int> open_canonical(const std::filesystem::path& canonical);

// The monotonic clock read coarsely (to a tick of a few milliseconds, without
// reading the hardware counter): enough for re-checks a second apart, and
// cheap enough to read on every request.
[[nodiscard]] inline std::chrono::steady_clock::time_point coarse_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// A cache of things opened from files (tile readers, open archives), keyed
// by canonical path. Safe for any number of threads: the map's lock is held
// only to find or insert a slot; each path's slot lock is held while that
// file is opened, so concurrent first requests open it once and wait for
// that one open. An entry whose file was replaced, rewritten or removed is
// opened again: `T::same_file(path)` is asked at most once per `recheck`;
// holders of the old value finish with it. A failed open leaves nothing
// behind, so the next request tries again. Entries are never removed.
template <typename T, typename E>
class OpenedFiles {
 public:
  using Opener = std::function<std::expected<std::shared_ptr<const T>, E>(const std::filesystem::path&)>;

  explicit OpenedFiles(std::chrono::milliseconds recheck) : recheck_(recheck) {}

  [[nodiscard]] std::expected<std::shared_ptr<const T>, E> get(const std::filesystem::path& canonical,
                                                                const Opener& open) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(canonical.native());
      if (it == slots_.end()) it = slots_.emplace(canonical.native(), std::make_shared<Slot>()).first;
      slot = it->second;
    }
    std::lock_guard lock(slot->mutex);
    const auto now = coarse_now();
    if (slot->value && (now - slot->checked < recheck_ || slot->value->same_file(canonical))) {
      slot->checked = now;
      return slot->value;
    }
    slot->value.reset();
    auto opened = open(canonical);
    // Counted without the map's lock: `size()` takes that lock and then each
    // slot's, so taking it here under the slot's would be the reverse order.
    opens_.fetch_add(1, std::memory_order_relaxed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    slot->value = std::move(*opened);
    slot->checked = now;
    return slot->value;
  }

  // Opens so far (reopenings count too), and entries now held; for tests.
  [[nodiscard]] std::size_t opens() const { return opens_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, slot] : slots_) {
      std::lock_guard inner(slot->mutex);
      n += slot->value ? 1 : 0;
    }
    return n;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const T> value;
    std::chrono::steady_clock::time_point checked{};
  };
  std::chrono::milliseconds recheck_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  std::atomic<std::size_t> opens_{0};
};

// The managed cache of tile readers ("readers lock"), one per archive.
class Readers {
 public:
  explicit Readers(std::chrono::milliseconds recheck = std::chrono::seconds(1)) : files_(recheck) {}

  // The reader of `canonical`, opened (with `open_canonical`) on first use.
  [[nodiscard]] std::expected<std::shared_ptr<const platform::pmtiles::Reader>, platform::pmtiles::Error> get(
      const std::filesystem::path& canonical);

  [[nodiscard]] std::size_t opens() const { return files_.opens(); }
  [[nodiscard]] std::size_t size() const { return files_.size(); }

 private:
  OpenedFiles<platform::pmtiles::Reader, platform::pmtiles::Error> files_;
};

}  // namespace morvane_app::tiles
