// The map source decision: what the web map draws, tried in a fixed order
// (an override file, "map.json", the region archives, the remote tile
// service, the placeholder), with the first unusable configuration carried
// to the UI as the record's "degraded" report.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "morvane_app/mapsource/records.hpp"
#include "morvane_app/mapsource/remote.hpp"
#include "platform/runtime/watch.hpp"

namespace morvane_app::mapsource {

// Where the decision looks; read afresh by the caller for every decision.
struct Places {
  std::optional<std::filesystem::path> data_dir;   // none when it cannot be resolved
  std::optional<std::filesystem::path> packs_dir;  // `packs_dir` of the application
};

// Runs the decision. Its only wait is the remote's top-zoom request (bounded
// by `timeouts`); the file work runs on the calling task. Never fails.
// Resumes on the caller's executor; holds no state and takes no lock.
[[nodiscard]] asio::awaitable<MapSourceDto> resolve(Places places, Timeouts timeouts = {});

// A decision made as the program starts, in the background, for the page's
// first "map_source". The page asks as soon as its map view mounts; deciding
// only then would hold its first map behind the whole top-zoom lookup (up to
// 2 s with a slow tiles host) after everything else the start costs. The
// first caller of `take` gets this answer, waiting for it while it is still
// being made, unless it was made more than `kFreshFor` ago; every later
// caller, and a first one after that, decides anew, so a change to the map
// files still shows on the next request.
//
// Thread-safe. The decision runs as a task of its own on the executor given
// to `start`; it ends by itself, with the process at the latest.
class EarlyDecision {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFreshFor{30};

  // Starts the decision at once. `now` is the clock the age is read from
  // (tests give their own).
  [[nodiscard]] static std::shared_ptr<EarlyDecision> start(const asio::any_io_executor& executor, Places places,
                                                            Timeouts timeouts = {},
                                                            std::function<Clock::time_point()> now = &Clock::now);

  // The early answer, for the first caller only; nothing for a later one,
  // for one that comes when it is stale, or when the decision never ended
  // (its task was stopped). Resumes on the caller's executor.
  [[nodiscard]] asio::awaitable<std::optional<MapSourceDto>> take();

  struct Decided {
    MapSourceDto record;
    Clock::time_point at;
  };

 private:
  EarlyDecision() = default;

  std::function<Clock::time_point()> now_;
  platform::runtime::WatchReceiver<std::optional<Decided>> decided_;
  std::mutex mutex_;
  bool taken_ = false;  // guarded by mutex_
};

}  // namespace morvane_app::mapsource
