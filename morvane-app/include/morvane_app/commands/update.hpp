// The update commands: the current status, a check now, and the restart
// into a staged update.
#pragma once

#include <asio/awaitable.hpp>

#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::update {

// "update_status": a copy of the current `UpdateStatus`. Never fails.
asio::awaitable<invoke::Answer> update_status(invoke::Call call);
// "update_check_now": one manual check (waiting behind a running one); the
// status it ended with. Failures of the check are inside that status.
asio::awaitable<invoke::Answer> update_check_now(invoke::Call call);
// "update_restart": "update_not_staged" when nothing is staged; otherwise
// deactivates every open session (in order, each reply awaited), installs
// the staged update and asks the shell to restart, or answers
// "update_install_failed".
asio::awaitable<invoke::Answer> update_restart(invoke::Call call);

}  // namespace morvane_app::commands::update
