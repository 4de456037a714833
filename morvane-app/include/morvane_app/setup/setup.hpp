// The one-time setup that runs when the window exists, and the exit hooks
// that run when the event loop ends. Both run on the main thread.
//
// Each is an ordered list of plain functions in src/setup/setup.cpp, one
// line per step. A subsystem adds its step by naming its function on its
// line (the comments there keep the order) and adding its module to this
// module's DEPS. A setup step that returns an error ends the setup: the
// later steps do not run and the shell stops the program with
// "Failed to setup app: " and the text.
#pragma once

#include <expected>
#include <string>

#include "platform/shell/app.hpp"

namespace morvane_app::setup {

using Step = std::expected<void, std::string> (*)(const platform::shell::AppHandle& app);
using ExitHook = void (*)(const platform::shell::AppHandle& app);

// The setup hook: every step in order; the first error ends it.
std::expected<void, std::string> run_setup(const platform::shell::AppHandle& app);
// The exit hooks, in order. Each does nothing when its state is missing.
void run_exit_hooks(const platform::shell::AppHandle& app);

// Steps of this module.

// The About item of the application menu. GTK windows have no application
// menu (no menu bar is installed), so there is nothing to rewrite; the step
// keeps its place in the order.
std::expected<void, std::string> rewrite_about_item(const platform::shell::AppHandle& app);

// Loads the remembered phones from the application data directory and
// registers them as `KnownDevices`.
std::expected<void, std::string> load_known_devices(const platform::shell::AppHandle& app);

// Creates the packs directory with its parents (0777 less the umask). A
// failure is logged at WARN ("could not create packs dir", `path`, `error`)
// and setup goes on; no packs directory: nothing happens.
std::expected<void, std::string> create_packs_dir(const platform::shell::AppHandle& app);
// Starts the world overview refresh (detached; it waits 20 s first).
std::expected<void, std::string> spawn_overview_refresh(const platform::shell::AppHandle& app);

}  // namespace morvane_app::setup
