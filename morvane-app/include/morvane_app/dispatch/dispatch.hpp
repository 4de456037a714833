// The command dispatcher: the shell's invoke handler. It matches the command
// name exactly against the table of 46 commands and either answers at once
// (the seven synchronous ones, on the main thread) or starts the handler as
// a detached task on the runtime, which answers when it ends. A name not in
// the table, or one whose handler is not built in yet, is left to the shell,
// which rejects it as not found. The dispatcher keeps no state.
//
// Adding a handler: give its line in src/dispatch/table.cpp the function
// (`&commands::area::name`), and add the module to this module's DEPS.
#pragma once

#include <span>
#include <string_view>

#include "morvane_app/invoke/invoke.hpp"
#include "platform/shell/invoke.hpp"

namespace morvane_app::dispatch {

enum class Runs : bool { sync, async };

struct Entry {
  std::string_view name;
  Runs runs;
  invoke::SyncHandler sync = nullptr;    // set for Runs::sync once built
  invoke::AsyncHandler async = nullptr;  // set for Runs::async once built
};

// The whole table, in the order of the command list.
[[nodiscard]] std::span<const Entry> table();

// The entry named exactly `name`, or null.
[[nodiscard]] const Entry* find(std::string_view name);

// The invoke handler: true when it took the call (it then owns the
// responder); false for a name it does not handle.
bool dispatch(platform::shell::Invocation& call);

}  // namespace morvane_app::dispatch
