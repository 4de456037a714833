#include "morvane_app/run/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane_app/assets/assets.hpp"
#include "morvane_app/context/context.hpp"
#include "morvane_app/dispatch/dispatch.hpp"
#include "morvane_app/graphs/app.hpp"
#include "morvane_app/logs/logs.hpp"
#include "morvane_app/mapsource/decision.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/mapsource/records.hpp"
#include "morvane_app/mapsource/remote.hpp"
#include "morvane_app/packs/packs.hpp"
#include "morvane_app/packs/scheme.hpp"
#include "morvane_app/setup/setup.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/tiles/tiles.hpp"
#include "morvane_app/updates/status.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace morvane_app::run {

namespace {

// The context is built on a thread of its own with a large stack, as the
// generated tables it is made from may be deep; a failure there is a build
// defect, reported on standard error with status 101 before any window.
context::Context build_context_on_own_thread() {
  struct Job {
    std::optional<context::Context> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        pthread_setname_np(pthread_self(), "context");
        try {
          static_cast<Job*>(p)->result = context::build_context();
        } catch (...) {
          std::fputs("the generated application context failed during creation\n", stderr);
          std::fflush(stderr);
          std::_Exit(101);
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// The remote tile templates that the map source can name: those of an
// override or "map.json" file, and the configured remote tile service. The
// page may reach their hosts and no others.
std::vector<std::string> remote_tile_templates(const std::optional<std::filesystem::path>& data_dir) {
  std::vector<std::string> out;
  const auto add_file = [&out](const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return;
    if (auto record = mapsource::from_path(file)) out.insert(out.end(), record->tiles.begin(), record->tiles.end());
  };
  if (const char* v = std::getenv("MORVANE_MAP_SOURCE"); v != nullptr && *v != '\0') add_file(v);
  if (data_dir) add_file(*data_dir / "map.json");
  auto remote = mapsource::configured_remote(data_dir);
  if (const auto* tiles = std::get_if<mapsource::RemoteTiles>(&remote)) out.insert(out.end(), tiles->tiles.begin(), tiles->tiles.end());
  return out;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

int run(int argc, char** argv) {
  logs::init();
  TOV_INFO("morvane_app", "Tovrelanda starting", {"version", kVersion});

  context::Context ctx = build_context_on_own_thread();

  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }

  platform::runtime::Runtime runtime;
  runtime.start();

  platform::shell::ShellConfig config;
  config.package = ctx.package;
  config.window = ctx.window;
  config.app_scheme = std::string(context::kAppScheme);
  config.data_dir = platform::shell::data_dir_from_env(ctx.package.identifier);
  // What the map draws is decided now, beside the window's start, so that the
  // page's first "map_source" finds it made (or under way).
  auto early_map_source = mapsource::EarlyDecision::start(
      runtime.executor(), mapsource::Places{config.data_dir, mapsource::packs_dir(config.data_dir)});
  ctx.policy = context::content_security_policy(context::remote_origins(remote_tile_templates(config.data_dir)));
  config.assets = [policy = ctx.policy](std::string_view path) { return assets::serve(path, policy); };
  config.permissions = std::move(ctx.permissions);
  config.automation = automation;
  if (automation) {
    // Tests only: what the folder chooser answers, as no driver reaches it.
    if (const char* chosen = std::getenv("MORVANE_AUTOMATION_CHOOSER")) config.automation_chooser_answer = chosen;
    // ...and how long it takes to answer, in milliseconds.
    if (const char* delay = std::getenv("MORVANE_AUTOMATION_CHOOSER_DELAY_MS")) {
      config.automation_chooser_delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
    }
  }
  // The same picture the installed desktop entry names.
  if (auto icon = assets::asset_bytes("/logo.svg")) config.icon = std::move(*icon);
  if (config.data_dir) config.web_data_dir = *config.data_dir / "webview";
  config.resource_dir = executable_dir();
  // The map's first complete frame, marked by the page: start-up is timed to it.
  config.timing_mark = "map-rendered";

  auto shell = platform::shell::Shell::create(std::move(config), runtime.executor());
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    runtime.stop();
    runtime.join();
    return 1;
  }
  auto app = (*shell)->app();

  // Managed state, in this order; each later found by its type.
  app.manage(std::make_shared<state::AppState>());
  app.manage(std::make_shared<updates::UpdateState>());
  app.manage(std::make_shared<packs::Archives>());
  app.manage(std::make_shared<tiles::Readers>());
  app.manage(graphs::make(app));
  app.manage(std::move(early_map_source));

  (*shell)->register_scheme("pack", &packs::handle);
  (*shell)->set_invoke_handler(&dispatch::dispatch);
  (*shell)->set_setup(&setup::run_setup);
  (*shell)->set_exit_hook(&setup::run_exit_hooks);

  const platform::shell::RunOutcome outcome = (*shell)->run();
  shell->reset();
  runtime.stop();
  runtime.join();
  if (outcome.restart) {
    const std::string error = platform::shell::restart_process();
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return outcome.exit_code;
}

}  // namespace morvane_app::run
