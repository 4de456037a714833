#pragma once
// The one place where a device error becomes a core error.
//
// Built into the error module (morvane_core_error), beside the core error
// it produces, so pipeline code can use it without the device listing.

#include "corvex/core/errors.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::device {

// Notes the device error's diagnostic text as the cause on the current
// task's shelf (nothing outside a scope), then maps it: refusals about trust
// become NotPaired, a missing device NoDevice, a locked phone DeviceLocked,
// Developer Mode refusals DeveloperModeDisabled or DeveloperModePending, and
// everything else Device with the device error kept whole. Never fails.
[[nodiscard]] error::MorvaneError map_device_error(corvex::core::CorvexError error);

}  // namespace morvane_core::device
