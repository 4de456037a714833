// Failure reports: a failure a phone or the application meets becomes one
// error count in today's ledger, a signature that recognises a repetition, a
// budget decision and, when the budget allows, a redacted report queued on
// disk for the sender.
//
// Every entry point does nothing while reports are off (`ENABLED`), before
// `init` (no `APP`) or without the managed `Diagnostics`; none fails or
// returns an error. They run on the caller's thread and take the
// diagnostics locks one at a time; the report itself is built and queued in
// a task of its own (`queue_report`), so the caller never waits for the
// disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/diagnostics/payload.hpp"
#include "morvane_app/diagnostics/tracker.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::diagnostics {

using morvane_core::observe::Shelf;
using morvane_core::observe::Step;
using tracker::PhoneContext;

// What started the work that failed.
enum class Trigger : std::uint8_t { plug_in, open, reconnect, rebuild, command, reask, none };
// "plug_in", "open", "reconnect", "rebuild", "command", "reask", "none".
[[nodiscard]] std::string_view label(Trigger trigger);

// One failure, as handed to `record`. Texts are un-redacted here.
struct Origin {
  PhoneContext context;
  std::string message;
  Shelf breadcrumbs;
  std::optional<std::string> detail;
  // Model and iOS version of a phone no longer in the device list.
  std::optional<std::pair<std::string, std::string>> identity;
  // "connect", "drive", "command", "closed", "service", "import", "trust", "list".
  std::string phase;
  std::string kind;
  std::optional<std::string> udid;
  std::optional<std::string> command;
  // The link after the failure: "retrying", "fault" or "blocked".
  std::optional<std::string> tier;
  std::uint32_t locked_waits = 0;
  Trigger trigger = Trigger::none;
  std::optional<Step> step;
};

// Counts a connect attempt in the phone's plug-in record (a trigger up to
// "reconnect" after the first attempt starts a new episode) and returns the
// phone's context.
PhoneContext begin(std::string_view udid, Trigger trigger);
// The phone's context without counting; empty without a udid or a record.
[[nodiscard]] PhoneContext context(std::optional<std::string_view> udid);

// The one recording path: count, sign, budget, describe, queue.
void record(Origin origin);

// Builds the report body in a new task on the runtime and queues it; wakes
// the sender. `source` is "phone" or "crash". Returns at once.
void queue_report(const platform::shell::AppHandle& app, std::string_view source, std::optional<facts::Phone> phone,
                  std::optional<payload::Failure> failure, std::optional<payload::Crash> crash);
// The same work on the calling task, for a caller that must know the report
// is queued before it goes on (the sender deletes a crash file only then).
// The surface is read when it starts. Nothing is queued while reports are
// off, and a report queued while they were being turned off is taken out.
[[nodiscard]] asio::awaitable<void> enqueue_report(platform::shell::AppHandle app, std::string source,
                                                   std::optional<facts::Phone> phone,
                                                   std::optional<payload::Failure> failure,
                                                   std::optional<payload::Crash> crash);

// Runs the survey of Apple's device service on the blocking pool (a failed
// survey is no result) and keeps its result in the state.
[[nodiscard]] asio::awaitable<std::optional<facts::AppleService>> take_survey(Diagnostics& diagnostics);

// A command's failure with a core error: kind and message from the error's
// report, detail from the error with its causes, the phone's context.
void phone_error(std::optional<std::string_view> udid, std::string_view phase, std::optional<Step> step,
                 std::optional<std::string_view> command, const morvane_core::error::MorvaneError& error,
                 const Shelf& breadcrumbs);
// A command's failure known by its report: no detail, empty breadcrumbs.
void phone_report(std::optional<std::string_view> udid, std::string_view phase, std::optional<Step> step,
                  std::optional<std::string_view> command, const morvane_core::error::ErrorReport& report);

// Keeps the phone's facts for crash records and the udid they belong to.
void remember_phone(Diagnostics& diagnostics, std::optional<std::string_view> udid, const facts::Phone& phone);
// The facts of a listed phone; none when neither the last listing nor the
// application's device list has it.
[[nodiscard]] std::optional<facts::Phone> phone_for(const Diagnostics& diagnostics, std::string_view udid,
                                                    const Shelf& breadcrumbs, std::string_view kind);
// Counts a failure kind that only the web UI saw, under the current surface
// (no report). Kinds the backend records itself, and kinds that are not 2 to
// 48 bytes of lower-case letters, digits and '_' starting with a letter, are
// ignored.
void diagnostics_note(Diagnostics& diagnostics, std::string_view kind);

// Remembers a disk-image folder the user imported (the disk-image source
// fact says "imported" only for a phone whose session searches one).
void note_import(const std::filesystem::path& folder);

// The "failure" object of an origin, its texts redacted and cut (message
// and raw to 500 characters, detail to 2,000, the first 16 steps passed).
[[nodiscard]] payload::Failure failure_of(const Diagnostics& diagnostics, const Origin& origin);
// The compact report body: {"schema":1,"report_id",…,"crash"}.
[[nodiscard]] std::string report_body(const Diagnostics& diagnostics, std::string_view report_id,
                                      std::string_view source, std::string_view surface,
                                      const std::optional<facts::AppleService>& apple_service,
                                      const std::optional<facts::Phone>& phone,
                                      const std::optional<payload::Failure>& failure,
                                      const std::optional<payload::Crash>& crash);

}  // namespace morvane_app::diagnostics
