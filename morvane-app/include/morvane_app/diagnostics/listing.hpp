// Connection attempts and device listings. Every finished connect attempt
// and every ended trust wait is one row of coarse facts (attempt, outcome,
// step, kind, iOS major.minor, model, service, surface) counted per day in
// the ledger. `listed` sees every device listing: it keeps the diagnostics'
// copy of the device list and of the phone names to redact, reports a
// failing listing once per change of its error, turns ended trust waits
// into rows (and a report when the phone was unplugged while waiting) and
// reports each unreadable phone once per failure signature.
//
// Like every recorder these do nothing while reports are off, before
// `init` or without the managed state.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "morvane_app/diagnostics/diagnostics.hpp"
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
// One device listing, and the report the caller made of its error.
void listed(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& result,
            const morvane_core::error::ErrorReport* report);

}  // namespace morvane_app::diagnostics
