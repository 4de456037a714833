// The command table: one line per command, in the order of the command list.
// A line without a handler is a command whose work is not built yet; the
// shell rejects it as not found until its handler is named here.
#include "morvane_app/commands/app.hpp"
#include "morvane_app/commands/ddi.hpp"
#include "morvane_app/commands/devices.hpp"
#include "morvane_app/commands/feedback.hpp"
#include "morvane_app/commands/map.hpp"
#include "morvane_app/commands/places.hpp"
#include "morvane_app/commands/route.hpp"
#include "morvane_app/commands/session.hpp"
#include "morvane_app/commands/update.hpp"
#include "morvane_app/dispatch/dispatch.hpp"
#include "morvane_app/here/here.hpp"

namespace morvane_app::dispatch {

namespace {

// Short names keep each row on one line. For S, dispatch() runs the handler directly and responds
// before it returns.
constexpr Runs S = Runs::sync;
// For A, dispatch() moves the arguments and the responder into a detached task, and may return
// true before the handler has answered.
constexpr Runs A = Runs::async;

// A row holds the command name, the run mode, the sync handler and the async handler, in that
// order. An A row writes nullptr in the sync place; an S row stops early and leaves the last
// member at its default. Mode and filled place must agree, because dispatch() looks only at the
// handler its mode selects: set_location marked S would meet the nullptr and count as not found.
// find() returns the first equal name, so a second row with the same name would not be reached.
constexpr Entry kTable[] = {
    {"session_open", A, nullptr, &commands::session::session_open},
    {"session_close", A, nullptr, &commands::session::session_close},
    {"session_snapshot", A, nullptr, &commands::session::session_snapshot},
    {"reconnect", A, nullptr, &commands::session::reconnect},
    {"reset", A, nullptr, &commands::session::reset},
    {"developer_mode_reveal", A, nullptr, &commands::session::developer_mode_reveal},
    {"set_location", A, nullptr, &commands::session::set_location},
    {"start_route", A, nullptr, &commands::session::start_route},
    {"suspend", A, nullptr, &commands::session::suspend},
    {"resume", A, nullptr, &commands::session::resume},
    {"deactivate", A, nullptr, &commands::session::deactivate},
    {"config_get", A, nullptr, &commands::session::config_get},
    {"config_set", A, nullptr, &commands::session::config_set},
    {"here_locate", A, nullptr, &here::here_locate},
    {"map_source", A, nullptr, &commands::map::map_source},
    {"host_platform", S, &commands::app::host_platform},
    {"packs_dir", S, &commands::app::packs_dir},
    {"diagnostics_set_enabled", S, &commands::app::diagnostics_set_enabled},
    {"diagnostics_status", S, &commands::app::diagnostics_status},
    {"diagnostics_notice_seen", S, &commands::app::diagnostics_notice_seen},
    {"diagnostics_note", S, &commands::app::diagnostics_note},
    {"diagnostics_surface", S, &commands::app::diagnostics_surface},
    {"devices_list", A, nullptr, &commands::devices::devices_list},
    {"devices_watching", A, nullptr, &commands::devices::devices_watching},
    {"devices_watch_start", A, nullptr, &commands::devices::devices_watch_start},
    {"devices_watch_stop", A, nullptr, &commands::devices::devices_watch_stop},
    {"device_known", A, nullptr, &commands::devices::device_known},
    {"road_packs", A, nullptr, &commands::route::road_packs},
    {"snap_waypoint", A, nullptr, &commands::route::snap_waypoint},
    {"plan_route", A, nullptr, &commands::route::plan_route},
    {"places_search", A, nullptr, &commands::places::places_search},
    {"places_reverse", A, nullptr, &commands::places::places_reverse},
    {"map_near", A, nullptr, &commands::map::map_near},
    {"update_status", A, nullptr, &commands::update::update_status},
    {"update_check_now", A, nullptr, &commands::update::update_check_now},
    {"update_restart", A, nullptr, &commands::update::update_restart},
    {"ddi_import", A, nullptr, &commands::ddi::ddi_import},
    {"ddi_path", A, nullptr, &commands::ddi::ddi_path},
    {"feedback_send", A, nullptr, &commands::feedback::feedback_send},
    {"copy_support_details", A, nullptr, &commands::app::copy_support_details},
    {"open_link", A, nullptr, &commands::app::open_link},
    {"open_support", A, nullptr, &commands::app::open_support},
    {"install_apple_devices", A, nullptr, &commands::app::install_apple_devices},
    {"open_apple_devices", A, nullptr, &commands::app::open_apple_devices},
    {"licenses_text", A, nullptr, &commands::app::licenses_text},
    {"app_version", A, nullptr, &commands::app::app_version},
};

// Adding or removing a row stops the build until this number is changed with it: a 47th row fails
// here. It checks the count alone, not whether names repeat or handlers match their mode.
static_assert(std::size(kTable) == 46);

}  // namespace

// The span refers to the static array and copies nothing, so the entry pointers that find() takes
// from it stay valid while the program runs.
std::span<const Entry> table() {
  return kTable;
}

}  // namespace morvane_app::dispatch
