/*
 * Imports a developer disk image folder chosen by the user and reports which image is in use. An
 * import passes from path check to cache root to copying on the blocking pool, and its failures
 * meet in one expected that is reported and returned in one place. On success the cache is listed
 * again and the folders are stored in the session settings, which ddi_path later searches.
 */
#include "morvane_app/commands/ddi.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "morvane_app/ddi_cache/ddi_cache.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/dto/ddi.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::commands::ddi {

namespace {

namespace fs = std::filesystem;

// The error here is plain text; cache_root takes the whole result and turns a missing folder into
// the report the command returns.
ddi_cache::DataDir data_dir_of(const invoke::Call& call) {
  const auto& dir = call.app.app_data_dir();
  if (!dir) return std::unexpected(std::string("no application data folder (neither XDG_DATA_HOME nor HOME is set)"));
  return *dir;
}

std::string text_of(const fs::path& p) { return p.string(); }

invoke::Answer answer(dto::DdiDto dto) {
  invoke::Json j = dto;
  return j;
}

}  // namespace

asio::awaitable<invoke::Answer> ddi_import(invoke::Call call) {
  auto path = call.args.required<std::string>("path");
  if (!path) co_return std::unexpected(invoke::Failure(path.error()));
  // Fetched before any work, so no import is made that could not then be recorded in the settings.
  auto app_state = call.state<state::AppState>("AppState");
  if (!app_state) co_return std::unexpected(app_state.error());

  // The starting error is a placeholder: each branch below, and the catch, assigns the real
  // outcome.
  std::expected<fs::path, invoke::ErrorReport> imported = std::unexpected(invoke::ErrorReport{});
  // A relative path would depend on the process's working directory. The empty test must come
  // first, as front() on an empty string is undefined.
  if (path->empty() || path->front() != '/') {
    imported = std::unexpected(invoke::ErrorReport{.kind = "ddi_import_invalid",
                                                   .message = "The selected developer disk image path isn't absolute.",
                                                   .hint = "Choose the folder that contains the Restore folder.",
                                                   .transient = false});
  } else if (auto root = ddi_cache::cache_root(data_dir_of(call)); !root) {
    imported = std::unexpected(root.error());
  } else {
    try {
      const fs::path source(*path);
      // An exception thrown on the pool is rethrown at this await, so the catch turns it into a
      // report like the other failures.
      imported = co_await platform::runtime::spawn_blocking([&] { return ddi_cache::import_blocking(source, *root); });
    } catch (const std::exception& e) {
      imported = std::unexpected(invoke::ErrorReport{
          .kind = "ddi_import_failed", .message = fmt::format("The developer disk image import stopped: {}", e.what()),
          .hint = "Choose the DDI folder again. The previous imported build is still available.", .transient = false});
    }
  }
  if (!imported) {
    diagnostics::phone_report(std::nullopt, "import", std::nullopt, "ddi_import", imported.error());
    co_return std::unexpected(invoke::Failure(imported.error()));
  }
  diagnostics::note_import(*imported);
  // The cache listing checks every folder's files, so it runs on the
  // blocking pool; the settings change keeps everything else as it is.
  auto [listed, build] = co_await platform::runtime::spawn_blocking([dir = data_dir_of(call), just = *imported] {
    // Both values need the disk, so one trip to the pool returns them as a pair.
    return std::pair(ddi_cache::paths(dir, just), ddi_cache::build_of(just));
  });
  (*app_state)->update_config([&](state::SessionConfig& c) { c.ddi_dirs = std::move(listed); });
  co_return answer({text_of(*imported), std::nullopt, std::move(build)});
}

// Finding no image is still a successful answer: the path is null and the error sits inside the
// DTO. The call itself fails when AppState is missing.
asio::awaitable<invoke::Answer> ddi_path(invoke::Call call) {
  auto app_state = call.state<state::AppState>("AppState");
  if (!app_state) co_return std::unexpected(app_state.error());
  // A copy, so the search works on a fixed list even if an import replaces the setting meanwhile.
  const auto dirs = (*app_state)->config().ddi_dirs;
  auto found = morvane_core::ddi::locate_from(dirs);
  if (!found) co_return answer({std::nullopt, invoke::ErrorReport::from(found.error())});
  co_return answer({text_of(*found), std::nullopt});
}

}  // namespace morvane_app::commands::ddi
