// Connection attempts and device listings. Every finished connect attempt
// and every ended trust wait is one row of coarse facts (attempt, outcome,
// step, kind, iOS major.minor, model, service, surface) counted per day in
// the ledger. `listed` sees every device listing: it keeps the diagnostics'
// copy of the device list and of the phone names to redact, reports a
// failing listing once per change of its error, turns ended trust waits
// into rows (and a report when the phone was unplugged while waiting) and
// reports each unreadable phone once per failure signature. Link failures
// of a phone wait for the next listing: one that no longer shows the phone
// means it was unplugged, and such a failure is not reported.
//
// Like every recorder these do nothing while reports are off, before
// `init` or without the managed state.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_core/device/muxd.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_app::diagnostics {

// The report of a phone unplugged before it trusted this computer.
inline constexpr std::string_view kUnpluggedMessage = "The iPhone was unplugged before it trusted this computer.";

// One connect-attempt row for the phone ("ok", "failed" or "abandoned").
void attempt_ended(std::string_view udid, std::string_view outcome, std::optional<morvane_core::observe::Step> step,
                   std::string_view kind);
// Builds one row and adds it to today's ledger (no `ENABLED` test of its
// own). The step is "provider" when none is given; the iOS version keeps
// its first two parts.
void ended_with(Diagnostics& diagnostics, std::string_view attempt, std::string_view outcome,
                std::optional<morvane_core::observe::Step> step, std::string_view kind, std::string_view model,
                std::string_view ios);
// The phone's connection could not even be opened: counts the attempt,
// writes its row and records the error (phase "connect", step "provider").
void provider_failed(std::string_view udid, std::string_view command, const morvane_core::error::MorvaneError& error);
// A failure of a phone's link that its phone's unplugging may have caused:
// recorded once the next device listing still shows the phone over USB.
// A listing without it means the user unplugged the phone, which is no
// failure: nothing is counted or reported. A failed listing decides
// nothing, and with no deciding listing within `timing.unplug_wait` (no
// device watch running, say) the failure is recorded. An origin without a
// udid, or while reports are off or before `init`, goes to `record` at once.
void record_unless_unplugged(Origin origin);
// One device listing, and the report the caller made of its error. A
// listing that succeeded also decides the link failures held by
// `record_unless_unplugged`.
void listed(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& result,
            const morvane_core::error::ErrorReport* report);

}  // namespace morvane_app::diagnostics
