#include "morvane_app/commands/update.hpp"

#include "morvane_app/analytics/analytics.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/updates/app.hpp"
#include "morvane_core/session/command.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::commands::update {

namespace u = morvane_app::updates;

asio::awaitable<invoke::Answer> update_status(invoke::Call call) {
  auto st = call.state<u::UpdateState>("UpdateState");
  if (!st) co_return std::unexpected(st.error());
  co_return (*st)->status().to_json();
}

asio::awaitable<invoke::Answer> update_check_now(invoke::Call call) {
  auto st = call.state<u::UpdateState>("UpdateState");
  if (!st) co_return std::unexpected(st.error());
  auto status = co_await u::check(u::app_host(call.app), u::UpdateTrigger::manual);
  co_return status.to_json();
}

asio::awaitable<invoke::Answer> update_restart(invoke::Call call) {
  auto st = call.state<u::UpdateState>("UpdateState");
  if (!st) co_return std::unexpected(st.error());
  auto app_state = call.state<state::AppState>("AppState");
  if (!app_state) co_return std::unexpected(app_state.error());
  if (!(*st)->is_staged()) {
    co_return std::unexpected(invoke::Failure(invoke::ErrorReport{
        .kind = "update_not_staged", .message = "There's no update waiting to install.",
        .hint = "Check for an update first.", .transient = false}));
  }
  for (const auto& session : (*app_state)->sessions()) {
    // A session that fails or has closed does not stop the others.
    (void)co_await session.handle.send(morvane_core::session::Command::deactivate());
  }
  // The run ends here as far as usage goes: its length is recorded and
  // written before the new program replaces this one.
  co_await platform::runtime::spawn_blocking([&] { analytics::on_exit(call.app); });
  const auto host = u::app_host(call.app);
  const bool installed = co_await platform::runtime::spawn_blocking([&] { return u::install_staged(host); });
  if (!installed) {
    co_return std::unexpected(invoke::Failure(invoke::ErrorReport{
        .kind = "update_install_failed", .message = "The update couldn't be installed.",
        .hint = "Quit and reopen Tovrelanda. The update installs on the next launch.", .transient = true}));
  }
  // The shell runs the exit sequence and starts the new program; the page
  // goes with it, so this answer is never read.
  call.app.request_restart();
  co_return invoke::Json(nullptr);
}

}  // namespace morvane_app::commands::update
