// How diagnostics start, stop and are switched: `init` right after the
// state is loaded and registered, `spawn` at the end of the setup hook,
// `on_exit` when the application exits, and `diagnostics_set_enabled` behind
// the command that turns reports and counts on or off.
//
// The empty marker "running" in the diagnostics folder exists while the
// application runs; a run that ends without `on_exit` (killed, a crash, a
// power cut) leaves it, and the next `spawn` counts one unclean exit unless
// a crash file speaks for that run. Every file error here is ignored.
#pragma once

#include <expected>
#include <string>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::diagnostics {

// The setup step: loads `Diagnostics`, registers it and runs `init`. Never
// fails.
std::expected<void, std::string> load_and_init(const platform::shell::AppHandle& app);
// The later setup step: `spawn`. Never fails.
std::expected<void, std::string> start_sender(const platform::shell::AppHandle& app);

// Keeps the handle in `APP` (the first call wins) and installs the crash
// hook over "<dir>/crashes" (none without a diagnostics folder). Main thread.
void init(const platform::shell::AppHandle& app);

// Counts an unclean exit of the previous run (marker left, no crash file
// waiting, reports on), writes the marker and starts the report sender,
// whose handle is returned (dropping it leaves the task running). Does
// nothing without the managed state. Main thread; small file work.
platform::runtime::JoinHandle<void> spawn(const platform::shell::AppHandle& app);

// Writes the counts ledger if it changed and removes the marker. Nothing
// without the managed state.
void on_exit(const platform::shell::AppHandle& app);

// Saves the switch (keeping v and notice_seen; the file is rewritten even
// when nothing changes); on: wakes the sender; off: empties the counts
// ledger and the report queue and deletes the waiting crash files (one that
// cannot be deleted stays). Returns the status afterwards. Blocking.
StatusDto diagnostics_set_enabled(Diagnostics& diagnostics, bool enabled);

// Marks the reports notice seen when it was not (saving the settings and
// waking the sender); a second call changes nothing. Returns the status.
StatusDto diagnostics_notice_seen(Diagnostics& diagnostics);

}  // namespace morvane_app::diagnostics
