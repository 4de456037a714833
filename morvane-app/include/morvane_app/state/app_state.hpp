// `AppState`: the one shared, mutable state of the application that commands
// and background tasks work on. Registered once at start-up as managed state
// and found by type (`app.state<state::AppState>()`).
//
// Four independent mutexes guard the device list, the open sessions, the
// session configuration and the device-watch slot; every operation takes one
// of them for an in-memory step only (copy, replace, search a short list),
// never two at once and never across a wait, so there is no lock order and
// no deadlock. Callers get copies or removed entries and work on them
// outside the lock. All operations are safe from any thread or task.
//
// The place-search client lives here too, built once with the state from
// the environment's settings and lent by reference to the place commands.
//
// A std::mutex has no poisoning: a holder cannot fail part-way (nothing
// under the locks throws), so every lock stays usable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane_app/dto/device.hpp"
#include "morvane_app/places/geocoder.hpp"
#include "morvane_core/session/command.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::state {

using morvane_core::session::SessionConfig;
using morvane_core::session::SessionHandle;

// One open session.
struct ActiveSession {
  std::string udid;  // compared byte for byte: case matters
  SessionHandle handle;
  // The session's pump task. Dropping the entry detaches it (it runs on);
  // ending a session is the teardown's business: abort, then join.
  platform::runtime::JoinHandle<void> pump;
  std::uint64_t epoch = 0;
};

// A session as `sessions()` lists it: a copy of its handle (same command
// channel, same published state), without the pump.
struct SessionRef {
  std::uint64_t epoch = 0;
  std::string udid;
  SessionHandle handle;
};

class AppState {
 public:
  // The default contents: nothing listed, no sessions, no watch, epoch 0,
  // the session configuration's defaults (tick 1 s, 3 attempts before
  // Fault, clear on quit, no disk-image folders or source, no observer), and
  // the geocoder of `MORVANE_GEOCODER_URL` and `MORVANE_OVERPASS_URL`.
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- session configuration (used by sessions opened from now on) -----
  // A copy: its own folder list, shared references to the same disk-image
  // source and observer.
  [[nodiscard]] SessionConfig config() const;
  // Replaces the stored configuration. Open sessions keep theirs.
  void set_config(SessionConfig config);
  // Read-modify-write under one hold of the lock: `change` gets the stored
  // configuration and edits it in place; returns a copy of the result. Use
  // it whenever a change keeps part of what is stored (the setup hook adding
  // the disk-image folders while "config_set" changes the tick must not
  // lose either). `change` must be short and must not touch this state.
  SessionConfig update_config(const std::function<void(SessionConfig&)>& change);

  // --- attached phones as last listed -----------------------------------
  [[nodiscard]] std::vector<dto::DeviceDto> devices() const;
  void set_devices(std::vector<dto::DeviceDto> devices);

  // --- open sessions -----------------------------------------------------
  // In installed order.
  [[nodiscard]] std::vector<SessionRef> sessions() const;
  // The first session of `udid`: its epoch and a copy of its handle.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, SessionHandle>> session_for(std::string_view udid) const;
  // Removes and returns the first session of `udid`.
  std::optional<ActiveSession> take_session(std::string_view udid);
  // Removes and returns every session, in installed order.
  std::vector<ActiveSession> take_sessions();
  // Removes and returns the session with that epoch, none when it is gone
  // (or was replaced by a newer session of the same phone).
  std::optional<ActiveSession> take_session_if(std::uint64_t epoch);
  // Removes the first session of the same udid, appends `session`, and
  // returns the removed one, which the caller must tear down.
  std::optional<ActiveSession> install_session(ActiveSession session);

  // Draws the next session epoch: one atomic increment, the value after it
  // (the first is 1); grows over the whole run.
  std::uint64_t next_epoch() { return epoch_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // --- the device-watch task ---------------------------------------------
  // Whether a handle is stored (not whether the task still runs).
  [[nodiscard]] bool is_watching() const;
  // Takes the stored handle out, aborts its task if there was one, and
  // stores `watch` (or nothing).
  void set_watch(std::optional<platform::runtime::JoinHandle<void>> watch);

  // --- place search --------------------------------------------------------
  // The one geocoder, for the state's whole life; safe to share between
  // concurrent searches.
  [[nodiscard]] places::Geocoder& geocoder() { return geocoder_; }

 private:
  mutable std::mutex devices_mutex_;
  std::vector<dto::DeviceDto> devices_;

  mutable std::mutex sessions_mutex_;
  std::vector<ActiveSession> sessions_;

  mutable std::mutex config_mutex_;
  SessionConfig config_;

  std::atomic<std::uint64_t> epoch_{0};

  mutable std::mutex watch_mutex_;
  std::optional<platform::runtime::JoinHandle<void>> watch_;

  places::Geocoder geocoder_;
};

}  // namespace morvane_app::state
