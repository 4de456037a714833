// The command table: one line per command, in the order of the command list.
// A line without a handler is a command whose work is not built yet; the
// shell rejects it as not found until its handler is named here.
#include "morvane_app/commands/app.hpp"
#include "morvane_app/commands/ddi.hpp"
#include "morvane_app/commands/route.hpp"
#include "morvane_app/commands/update.hpp"
#include "morvane_app/dispatch/dispatch.hpp"

namespace morvane_app::dispatch {

namespace {

constexpr Runs S = Runs::sync;
constexpr Runs A = Runs::async;

constexpr Entry kTable[] = {
    {"session_open", A},
    {"session_close", A},
    {"session_snapshot", A},
    {"reconnect", A},
    {"reset", A},
    {"developer_mode_reveal", A},
    {"set_location", A},
    {"start_route", A},
    {"suspend", A},
    {"resume", A},
    {"deactivate", A},
    {"config_get", A},
    {"config_set", A},
    {"here_locate", A},
    {"map_source", A},
    {"host_platform", S, &commands::app::host_platform},
    {"packs_dir", S, &commands::app::packs_dir},
    {"diagnostics_set_enabled", S},
    {"diagnostics_status", S},
    {"diagnostics_notice_seen", S},
    {"diagnostics_note", S},
    {"diagnostics_surface", S},
    {"devices_list", A},
    {"devices_watching", A},
    {"devices_watch_start", A},
    {"devices_watch_stop", A},
    {"device_known", A},
    {"road_packs", A, nullptr, &commands::route::road_packs},
    {"snap_waypoint", A, nullptr, &commands::route::snap_waypoint},
    {"plan_route", A, nullptr, &commands::route::plan_route},
    {"places_search", A},
    {"places_reverse", A},
    {"map_near", A},
    {"update_status", A, nullptr, &commands::update::update_status},
    {"update_check_now", A, nullptr, &commands::update::update_check_now},
    {"update_restart", A, nullptr, &commands::update::update_restart},
    {"ddi_import", A, nullptr, &commands::ddi::ddi_import},
    {"ddi_path", A, nullptr, &commands::ddi::ddi_path},
    {"feedback_send", A},
    {"copy_support_details", A},
    {"open_link", A},
    {"open_support", A},
    {"install_apple_devices", A},
    {"open_apple_devices", A},
    {"licenses_text", A, nullptr, &commands::app::licenses_text},
    {"app_version", A, nullptr, &commands::app::app_version},
};

static_assert(std::size(kTable) == 46);

}  // namespace

std::span<const Entry> table() { return kTable; }

}  // namespace morvane_app::dispatch
