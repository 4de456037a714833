/*
 * Wires the download into the app. It turns the app handle into the callbacks that Download works
 * through, stores a Download as the session config's source, and starts a background listing that
 * fills the config's folder list from the cache. The callbacks and the listing hold the app state
 * weakly and do nothing once it is gone.
 */
#include "morvane_app/ddi_download/app.hpp"

#include <fmt/format.h>

#include "morvane_app/state/app_state.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::ddi_download {
namespace {

namespace fs = std::filesystem;

ddi_cache::DataDir data_dir_of(const std::optional<fs::path>& dir) {
  if (!dir) return std::unexpected(std::string("no application data folder (neither XDG_DATA_HOME nor HOME is set)"));
  return *dir;
}

// The parameters are taken by value because the detached coroutine outlives its caller. The state
// is locked only after the blocking listing, so a long scan does not keep it alive.
asio::awaitable<void> list_cache(std::weak_ptr<state::AppState> weak, std::optional<fs::path> data_dir) {
  auto listed = co_await platform::runtime::spawn_blocking([&] { return ddi_cache::paths(data_dir_of(data_dir)); });
  if (auto st = weak.lock()) {
    st->update_config([&](state::SessionConfig& c) { c.ddi_dirs = std::move(listed); });
  }
}

}  // namespace

DownloadHost app_host(const platform::shell::AppHandle& app) {
  DownloadHost host;
  host.data_dir = [dir = app.app_data_dir()] { return data_dir_of(dir); };
  host.emit_progress = [window = app.parts().host](std::optional<std::uint8_t> percent) {
    if (window) window->emit("ddi://progress", percent ? std::to_string(*percent) : std::string("null"));
  };
  // The state's config owns the Download that owns this callback, so a shared pointer here would
  // form a cycle.
  host.set_ddi_dirs = [weak = std::weak_ptr<state::AppState>(app.state<state::AppState>())](std::vector<fs::path> dirs) {
    if (auto st = weak.lock()) st->update_config([&](state::SessionConfig& c) { c.ddi_dirs = std::move(dirs); });
  };
  host.client = [ua = fmt::format("Tovrelanda/{}", app.package().version)] { return http_client(ua); };
  return host;
}

std::expected<void, std::string> install_source(const platform::shell::AppHandle& app) {
  auto st = app.state<state::AppState>();
  // Without a registered state nothing is installed, and that still counts as success.
  if (!st) return {};
  auto source = std::make_shared<Download>(app_host(app));
  st->update_config([&](state::SessionConfig& c) { c.ddi_source = source; });
  // Detached: listing ends on its own, and a session opened before it asks
  // the source, which looks in the cache first.
  (void)app.spawn(list_cache(st, app.app_data_dir()));
  return {};
}

}  // namespace morvane_app::ddi_download
