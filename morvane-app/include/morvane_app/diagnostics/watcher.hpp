// The session watcher: the diagnostics' side of a phone session. Each
// session gets its own `Watcher` through `observer` in its configuration; it
// counts connect attempts per plug-in, writes one attempt row per finished
// walk, remembers the phone's facts once the walk is ready and records every
// failure of the session with the context of the walk that made the
// connection. A failure that may come from the phone being unplugged (one
// that retrying may cure) waits for the next device listing, and is not
// reported when the phone is no longer listed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "morvane_app/diagnostics/report.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_app::diagnostics {

// The engine's walk trigger as a report trigger: the first walk "open", a
// reconnect command "reconnect", another command after a failed walk
// "command", a reconnect after a failure "rebuild".
[[nodiscard]] Trigger trigger_of(morvane_core::observe::Trigger trigger);

class Watcher final : public morvane_core::observe::SessionObserver {
 public:
  explicit Watcher(std::string udid) : udid_(std::move(udid)) {}

  void walk_started(morvane_core::observe::Trigger trigger) override;
  void walk_ready(const morvane_core::observe::Shelf& snapshot) override;
  void walk_abandoned(const morvane_core::observe::Shelf& snapshot) override;
  void failed(const morvane_core::observe::Failure& failure) override;

 private:
  const std::string udid_;
  // The trigger and context of the walk started last; a later failure
  // (while driving, say) is reported with them.
  std::mutex mutex_;
  Trigger trigger_ = Trigger::open;
  PhoneContext context_;
};

// A new watcher for one session of the phone `udid`.
[[nodiscard]] std::shared_ptr<morvane_core::observe::SessionObserver> observer(std::string_view udid);

}  // namespace morvane_app::diagnostics
