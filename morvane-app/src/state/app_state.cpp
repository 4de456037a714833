/*
 * Keeps the app's shared state in four separate parts: the session config, the device list, the
 * open sessions and the watch task, each behind its own mutex. No method here takes two of these
 * locks, so there is no lock order to keep. Readers get copies, while the take methods and
 * install_session move sessions out to the caller, who then owns what was removed.
 */
#include "morvane_app/state/app_state.hpp"

#include <algorithm>

namespace morvane_app::state {

SessionConfig AppState::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void AppState::set_config(SessionConfig config) {
  SessionConfig old;
  {
    std::lock_guard lock(config_mutex_);
    old = std::exchange(config_, std::move(config));
  }
  // The old one (and its last references to a source or observer) goes
  // outside the lock.
}

// Reading and writing happen under one lock, so two threads changing different fields can't
// overwrite each other, as they could with config() followed by set_config(). The callback runs
// with the lock held, so other config calls wait until it returns.
SessionConfig AppState::update_config(const std::function<void(SessionConfig&)>& change) {
  std::lock_guard lock(config_mutex_);
  change(config_);
  return config_;
}

std::vector<dto::DeviceDto> AppState::devices() const {
  std::lock_guard lock(devices_mutex_);
  return devices_;
}

void AppState::set_devices(std::vector<dto::DeviceDto> devices) {
  std::lock_guard lock(devices_mutex_);
  devices_ = std::move(devices);
}

std::vector<SessionRef> AppState::sessions() const {
  std::lock_guard lock(sessions_mutex_);
  std::vector<SessionRef> out;
  out.reserve(sessions_.size());
  for (const auto& s : sessions_) out.push_back(SessionRef{s.epoch, s.udid, s.handle});
  return out;
}

std::optional<std::pair<std::uint64_t, SessionHandle>> AppState::session_for(std::string_view udid) const {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& s : sessions_) {
    if (s.udid == udid) return std::pair{s.epoch, s.handle};
  }
  return std::nullopt;
}

namespace {
// Moves the first match out and closes the gap, keeping the order of the rest. The caller must
// already hold the lock that guards the list.
template <typename Pred>
std::optional<ActiveSession> take_first(std::vector<ActiveSession>& list, Pred pred) {
  auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return std::nullopt;
  ActiveSession out = std::move(*it);
  list.erase(it);
  return out;
}
}  // namespace

std::optional<ActiveSession> AppState::take_session(std::string_view udid) {
  std::lock_guard lock(sessions_mutex_);
  return take_first(sessions_, [udid](const ActiveSession& s) { return s.udid == udid; });
}

std::vector<ActiveSession> AppState::take_sessions() {
  std::lock_guard lock(sessions_mutex_);
  return std::exchange(sessions_, {});
}

// Matching by epoch leaves a newer session of the same device alone if it has another epoch.
std::optional<ActiveSession> AppState::take_session_if(std::uint64_t epoch) {
  std::lock_guard lock(sessions_mutex_);
  return take_first(sessions_, [epoch](const ActiveSession& s) { return s.epoch == epoch; });
}

// Removal and insertion share one lock, so no reader finds the udid twice or missing in between.
// The replaced session goes back to the caller and is not ended here.
std::optional<ActiveSession> AppState::install_session(ActiveSession session) {
  std::lock_guard lock(sessions_mutex_);
  const std::string udid = session.udid;
  auto old = take_first(sessions_, [&udid](const ActiveSession& s) { return s.udid == udid; });
  sessions_.push_back(std::move(session));
  return old;
}

bool AppState::is_watching() const {
  std::lock_guard lock(watch_mutex_);
  return watch_.has_value();
}

void AppState::set_watch(std::optional<platform::runtime::JoinHandle<void>> watch) {
  // Declared outside the block so that the old handle is destroyed after the unlock.
  std::optional<platform::runtime::JoinHandle<void>> old;
  {
    std::lock_guard lock(watch_mutex_);
    old = std::exchange(watch_, std::move(watch));
    // Asking for the cancellation only posts it to the task's strand.
    if (old) old->abort();
  }
}

}  // namespace morvane_app::state
