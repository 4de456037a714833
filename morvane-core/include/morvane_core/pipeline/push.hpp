#pragma once
// Setting and clearing the phone's simulated location over a live link.
//
// Each operation makes exactly one call on the session's location-simulation
// client, notes its device error as the cause on the session's diagnostic
// shelf and turns it into the core error (`map_device_error`). Neither
// retries nor has a time limit of its own: a call ends when the phone answers
// it, when the phone cancels the channel, or when the instruments connection
// ends, whichever comes first.
//
// Executor: runs on the calling task (the session task), which owns the
// client and lends it for the whole call. No locks of its own.

#include <expected>

#include <asio/awaitable.hpp>

#include "corvex/dvt/location_simulation.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/geo/coordinate.hpp"

namespace morvane_core::pipeline {

// Asks the phone to report `at` as its location: latitude and longitude are
// sent unchanged, latitude first. Returns once the phone's answer to this
// call has arrived; an answer that reports a failure, a write failure, a
// cancelled channel or an ended connection fails it with the mapped error
// (`Device` for the connection failures, which the session treats as
// transient).
[[nodiscard]] asio::awaitable<std::expected<void, error::MorvaneError>> push_location(
    corvex::dvt::LocationSimulationClient& client, geo::Coordinate at);

// Asks the phone to stop simulating, so it reports its real position again.
// Failures as for `push_location`.
[[nodiscard]] asio::awaitable<std::expected<void, error::MorvaneError>> release_location(
    corvex::dvt::LocationSimulationClient& client);

}  // namespace morvane_core::pipeline
