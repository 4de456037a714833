#include "morvane_app/setup/setup.hpp"

#include <system_error>
#include <vector>

#include "morvane_app/analytics/analytics.hpp"
#include "morvane_app/bridge/bridge.hpp"
#include "morvane_app/ddi_download/app.hpp"
#include "morvane_app/diagnostics/lifecycle.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/overview/overview.hpp"
#include "morvane_app/updates/app.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::setup {

namespace {

// In this order; one line per step. Steps of subsystems not built yet are
// named in comments at their place.
const std::vector<Step>& steps() {
  static const std::vector<Step> list = {
      &diagnostics::load_and_init,
      &rewrite_about_item,
      &analytics::load_and_spawn,
      &load_known_devices,
      &diagnostics::start_sender,
      &ddi_download::install_source,
      &create_packs_dir,
      &updates::spawn_schedule,
      &spawn_overview_refresh,
  };
  return list;
}

// In this order; one line per hook.
const std::vector<ExitHook>& exit_hooks() {
  static const std::vector<ExitHook> list = {
      // First: ending the sessions releases the phones (clear on quit) and
      // lets the usage records see them end.
      &bridge::end_sessions_on_exit,
      &analytics::on_exit,
      &diagnostics::on_exit,
      &updates::install_on_exit,
  };
  return list;
}

}  // namespace

std::expected<void, std::string> run_setup(const platform::shell::AppHandle& app) {
  for (Step step : steps()) {
    if (auto done = step(app); !done) return done;
  }
  return {};
}

void run_exit_hooks(const platform::shell::AppHandle& app) {
  for (ExitHook hook : exit_hooks()) hook(app);
}

std::expected<void, std::string> rewrite_about_item(const platform::shell::AppHandle& /*app*/) {
  return {};
}

std::expected<void, std::string> load_known_devices(const platform::shell::AppHandle& app) {
  // Never fails: an unreadable list starts empty.
  (void)app.manage(known_devices::KnownDevices::load(app.app_data_dir()));
  return {};
}

std::expected<void, std::string> create_packs_dir(const platform::shell::AppHandle& app) {
  auto dir = mapsource::packs_dir(app);
  if (!dir) return {};
  std::error_code error;
  // create_directories uses 0777 before the umask, and an existing folder
  // is no error.
  std::filesystem::create_directories(*dir, error);
  if (error) {
    TOV_WARN("morvane_app", "could not create packs dir", {"path", dir->string()}, {"error", error.message()});
  }
  return {};
}

std::expected<void, std::string> spawn_overview_refresh(const platform::shell::AppHandle& app) {
  overview::spawn(app.executor(), [app] { return mapsource::packs_dir(app); });
  return {};
}

}  // namespace morvane_app::setup
