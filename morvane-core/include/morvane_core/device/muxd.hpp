#pragma once
// The engine's view of the attached phones, through the multiplexer service.
//
// `Muxd` holds only where the multiplexer listens (and how long one phone may
// take to describe); every operation opens its own connections and drops
// them when it ends, except the provider that `provider_for` hands out. All
// operations run on the calling task and await each device call in turn;
// phones are described one after another. Not shared state: build one where
// it is needed. Log target `morvane_core::device`.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvex/provider/provider.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "morvane_core/device/identity.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::device {

// What one listing found: one entry per listed phone, in the multiplexer's
// order, and a failure record for each phone whose details could not be
// read (that phone still has its placeholder entry in `devices`).
struct Listing {
  std::vector<DeviceInfo> devices;
  std::vector<ReadFailure> failures;
};

class Muxd {
 public:
  // How long describing one phone may take. A phone's lockdown answers its
  // value reads within milliseconds; one that says nothing for this long is
  // listed as unreadable, so a hung phone cannot stall the listing of every
  // other phone (the device watch lists every two seconds).
  static constexpr std::chrono::milliseconds kDescribeTimeout{5'000};

  explicit Muxd(corvex::usbmuxd::UsbmuxdAddr addr, std::chrono::milliseconds describe_timeout = kDescribeTimeout)
      : addr_(std::move(addr)), describe_timeout_(describe_timeout) {}

  // From USBMUXD_SOCKET_ADDRESS; an unusable value falls back to the
  // multiplexer's Unix socket "/var/run/usbmuxd".
  [[nodiscard]] static Muxd from_env();

  [[nodiscard]] const corvex::usbmuxd::UsbmuxdAddr& addr() const { return addr_; }
  [[nodiscard]] std::chrono::milliseconds describe_timeout() const { return describe_timeout_; }

  // A multiplexer connection with tag 0, or MuxdUnavailable holding the
  // socket error.
  [[nodiscard]] asio::awaitable<std::expected<corvex::usbmuxd::UsbmuxdConnection, error::MorvaneError>> connect() const;

  // Lists every attached phone with its details. Only an unreachable
  // multiplexer or a failed ListDevices fails the listing
  // (MuxdUnavailable); one phone's failure (a time-out among them) gives a
  // ReadFailure and a placeholder entry.
  [[nodiscard]] asio::awaitable<std::expected<Listing, error::MorvaneError>> list_detailed() const;

  // The provider of the first listed phone whose udid matches byte for byte,
  // whatever its connection type. DeviceGone when the multiplexer lists no
  // such phone; MuxdUnavailable when it cannot be reached; other ListDevices
  // failures as map_device_error makes them.
  [[nodiscard]] asio::awaitable<std::expected<corvex::provider::UsbmuxdProvider, error::MorvaneError>> provider_for(
      std::string udid) const;

  // One phone's details, read from lockdown without a session. Records its
  // steps on the current shelf. No time-out of its own.
  [[nodiscard]] asio::awaitable<std::expected<DeviceInfo, error::MorvaneError>> describe(
      corvex::usbmuxd::UsbmuxdDevice device) const;

  // Whether the multiplexer holds the phone's pairing record (asked on a
  // connection of its own).
  [[nodiscard]] asio::awaitable<std::expected<bool, error::MorvaneError>> has_pair_record(std::string udid) const;

 private:
  corvex::usbmuxd::UsbmuxdAddr addr_;
  std::chrono::milliseconds describe_timeout_;
};

// The reason a phone is listed as unusable when describing it failed with
// `error`.
[[nodiscard]] Unavailable unavailable_for(const error::MorvaneError& error);

}  // namespace morvane_core::device
