#pragma once
// Self-update as the application wires it: the managed `UpdateState`,
// "update://state" to the page, the installed program as the file an update
// replaces, the background schedule and the install when the program exits.
#include <expected>
#include <filesystem>
#include <string>

#include "morvane_app/updates/updates.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::updates {

// The program file an update replaces: where /proc/self/exe points.
[[nodiscard]] std::filesystem::path installed_program();

// The checks' host for `app` (its `UpdateState`, when registered).
[[nodiscard]] UpdatesHost app_host(const platform::shell::AppHandle& app);

// The setup step: starts the background schedule. Never fails.
std::expected<void, std::string> spawn_schedule(const platform::shell::AppHandle& app);

// The exit hook: installs a staged update, if any.
void install_on_exit(const platform::shell::AppHandle& app);

}  // namespace morvane_app::updates
