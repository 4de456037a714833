/*
 * Connects the updater to the running app: it builds an UpdatesHost from the app handle and uses
 * it to start the background schedule or to install a staged update at exit.
 */
#include "morvane_app/updates/app.hpp"

#include <system_error>

#include <fmt/format.h>

namespace morvane_app::updates {

std::filesystem::path installed_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : exe;  // empty: the updater refuses to build
}

UpdatesHost app_host(const platform::shell::AppHandle& app) {
  UpdatesHost host;
  host.state = app.state<UpdateState>();
  // The window is captured by value, so the callback doesn't depend on the app handle that was
  // passed in. Without a window, status changes are stored but not emitted.
  host.emit = [window = app.parts().host](const UpdateStatus& status) {
    if (window) window->emit("update://state", status.to_json().dump());
  };
  host.updater.pubkey = std::string(kUpdateKey);
  host.updater.user_agent = fmt::format("Tovrelanda/{}", app.package().version);
  host.updater.program = installed_program();
  host.running_version = app.package().version;
  return host;
}

// Starting the schedule has no failure path here, so the result always holds success.
std::expected<void, std::string> spawn_schedule(const platform::shell::AppHandle& app) {
  spawn(app.executor(), app_host(app));
  return {};
}

void install_on_exit(const platform::shell::AppHandle& app) {
  // The result only matters to the restart command.
  (void)install_staged(app_host(app));
}

}  // namespace morvane_app::updates
