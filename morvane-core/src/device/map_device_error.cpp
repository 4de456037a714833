#include "morvane_core/device/map_device_error.hpp"

#include <string_view>
#include <utility>

namespace morvane_core::device {

// The multiplexer answers a pair-record request for a phone it holds no
// record of without "PairRecordData"; the device link reports exactly this
// text, and only this text means "never trusted".
inline constexpr std::string_view kMissingPairRecord = "missing PairRecordData in pair record response";

error::MorvaneError map_device_error(corvex::core::CorvexError e) {
  using K = corvex::core::CorvexError::Kind;
  using error::MorvaneError;
  switch (e.kind()) {
    case K::UnexpectedResponse:
      if (e.text() == kMissingPairRecord) return MorvaneError::not_paired();
      break;
    case K::InvalidHostID:
    case K::UserDeniedPairing: return MorvaneError::not_paired();
    case K::DeviceNotFound: return MorvaneError::no_device();
    case K::DeviceLocked:
    case K::PasswordProtected: return MorvaneError::device_locked();
    case K::DeveloperModeNotEnabled: return MorvaneError::developer_mode_disabled();
    case K::PairingDialogResponsePending: return MorvaneError::developer_mode_pending();
    default: break;
  }
  return MorvaneError::device(std::move(e));
}

const corvex::core::CorvexError* device_error(const error::MorvaneError& error) {
  const error::Cause* cause = error.cause();
  return cause == nullptr ? nullptr : cause->as<corvex::core::CorvexError>();
}

}  // namespace morvane_core::device
