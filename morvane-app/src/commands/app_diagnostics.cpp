// The diagnostics commands: answered synchronously on the main thread, with
// the little file work they do (the settings file, emptying the queue,
// deleting crash files) done there too.
#include "morvane_app/commands/app.hpp"
#include "morvane_app/diagnostics/lifecycle.hpp"
#include "morvane_app/diagnostics/report.hpp"

namespace morvane_app::commands::app {

namespace {

using diagnostics::Diagnostics;

}  // namespace

invoke::Answer diagnostics_status(const invoke::Call& call) {
  auto d = call.state<Diagnostics>("Diagnostics");
  // The lookup gives an expected that holds a pointer, hence the two dereferences below: one for
  // the expected, one for the pointer. A missing state is returned as the command's failure.
  if (!d) return std::unexpected(d.error());
  return diagnostics::status(**d).to_json();
}

invoke::Answer diagnostics_set_enabled(const invoke::Call& call) {
  // Arguments are checked before the state is fetched, so a missing or mistyped flag is reported
  // first and changes nothing.
  auto enabled = call.args.required<bool>("enabled");
  if (!enabled) return std::unexpected(invoke::Failure(enabled.error()));
  auto d = call.state<Diagnostics>("Diagnostics");
  if (!d) return std::unexpected(d.error());
  // Answers with the resulting status, which saves the page a second call to diagnostics_status.
  return diagnostics::diagnostics_set_enabled(**d, *enabled).to_json();
}

invoke::Answer diagnostics_notice_seen(const invoke::Call& call) {
  auto d = call.state<Diagnostics>("Diagnostics");
  if (!d) return std::unexpected(d.error());
  return diagnostics::diagnostics_notice_seen(**d).to_json();
}

invoke::Answer diagnostics_note(const invoke::Call& call) {
  auto kind = call.args.required<std::string>("kind");
  if (!kind) return std::unexpected(invoke::Failure(kind.error()));
  auto d = call.state<Diagnostics>("Diagnostics");
  if (!d) return std::unexpected(d.error());
  diagnostics::diagnostics_note(**d, *kind);
  // There is no result to report, so success is a JSON null.
  return invoke::Json(nullptr);
}

invoke::Answer diagnostics_surface(const invoke::Call& call) {
  auto surface = call.args.required<std::string>("surface");
  if (!surface) return std::unexpected(invoke::Failure(surface.error()));
  // Goes through a free function and not the Diagnostics state, so this command also works when
  // that state is not registered. The string is first mapped by surface_value.
  diagnostics::set_surface(diagnostics::surface_value(*surface));
  return invoke::Json(nullptr);
}

}  // namespace morvane_app::commands::app
