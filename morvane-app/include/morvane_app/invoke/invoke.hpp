// What a command handler is written against.
//
// A handler gets the call (the application handle and the argument object)
// and answers a JSON value, or fails with the `ErrorReport` of its body, or
// with the shell's own rejection text for an argument it could not decode
// or a managed state that is missing. The dispatcher sends the answer.
//
//   // synchronous: answered inside the dispatcher, on the main thread
//   invoke::Answer host_platform(const invoke::Call& call);
//
//   // asynchronous: a task on the runtime; owns its call
//   asio::awaitable<invoke::Answer> app_version(invoke::Call call);
//
//   asio::awaitable<invoke::Answer> session_open(invoke::Call call) {
//     auto udid = call.args.required<std::string>("udid");
//     if (!udid) co_return std::unexpected(udid.error());        // shell text
//     auto app_state = call.state<state::AppState>("AppState");
//     if (!app_state) co_return std::unexpected(app_state.error());
//     ...
//     co_return std::unexpected(ErrorReport::from(error));        // body failure
//     co_return envelope.to_json();                               // success
//   }
//
// A handler registers by one line in the dispatcher's table
// (src/dispatch/table.cpp), naming its function there.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "morvane_core/error/error_report.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"

namespace morvane_app::invoke {

using Json = nlohmann::ordered_json;
using morvane_core::error::ErrorReport;
using platform::shell::Rejection;

// A failed call: the body's report (sent as its JSON object) or the shell's
// text (an argument or a state the body never got).
using Failure = std::variant<ErrorReport, Rejection>;
using Answer = std::expected<Json, Failure>;

struct Call {
  platform::shell::AppHandle app;
  platform::shell::Args args;  // args.command() is the command name

  [[nodiscard]] std::string_view command() const { return args.command(); }

  // The managed state T, or the shell's rejection naming `type_name`.
  template <typename T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, Failure> state(std::string_view type_name) const {
    if (auto st = app.state<T>()) return st;
    return std::unexpected(Failure(platform::shell::state_not_managed(command(), type_name)));
  }
};

using SyncHandler = Answer (*)(const Call& call);
using AsyncHandler = asio::awaitable<Answer> (*)(Call call);

// Sends `answer` through `responder`: the value, the report's JSON object,
// or the shell's text.
void respond(platform::shell::Responder& responder, const Answer& answer);

}  // namespace morvane_app::invoke
