#pragma once
// The one place where a device error becomes a core error.
//
// The device module owns the conversion: the error module knows no device
// errors, it only keeps the one it is handed as the error's cause.

#include "corvex/core/errors.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::device {

// Maps a device error onto the core error: refusals about trust
// become NotPaired, a missing device NoDevice, a locked phone DeviceLocked,
// Developer Mode refusals DeveloperModeDisabled or DeveloperModePending, and
// everything else Device with the device error kept whole. Never fails and
// records nothing: the caller that meets the device error notes it as the
// session's cause (`observe::noted`).
[[nodiscard]] error::MorvaneError map_device_error(corvex::core::CorvexError error);

// The device error a core error wraps (MuxdUnavailable, DdiMountFailed,
// TunnelFailed, Device); null for the other kinds.
[[nodiscard]] const corvex::core::CorvexError* device_error(const error::MorvaneError& error);

}  // namespace morvane_core::device
