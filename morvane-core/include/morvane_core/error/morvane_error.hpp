#pragma once
// The one error of the core: every failure of the session engine, the
// connection pipeline, device listing and the disk-image lookup.
//
// Each kind has a fixed user message (`message()`); device errors, download
// reasons and mount failures ride along as causes that only `with_causes()`
// and `debug()` show, so the text a user sees never carries device jargon.
// The error module knows no domain: a lower layer's error (a device error, a
// coordinate error) arrives as a `Cause`, converted by the domain that owns
// it (`device::map_device_error`, the coordinate checks), and whoever knows
// its type reads it back with `cause()->as<E>()`.
// Plain value: copyable, comparable, safe to hand between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morvane_core/error/cause.hpp"

namespace morvane_core::error {

class [[nodiscard]] MorvaneError {
 public:
  // The kinds in the order the system lists them (the report table and the
  // names follow it).
  enum class Kind : std::uint8_t {
    MuxdUnavailable,        // device error
    NoDevice,               //
    DeviceGone,             // udid
    NotPaired,              //
    DeviceLocked,           //
    DeveloperModeDisabled,  //
    DeveloperModePending,   //
    DdiNotFound,            //
    DdiUnreadable,          // path, reason
    DdiDownloadFailed,      // reason
    DdiDownloadRejected,    // reason
    DdiMountFailed,         // ios_version, device error
    UnsupportedIos,         // found, minimum
    TunnelFailed,           // device error
    InvalidCoordinate,      // coordinate error
    SessionClosed,          //
    Device,                 // device error
  };
  static constexpr std::size_t kind_count = 17;

  [[nodiscard]] static MorvaneError muxd_unavailable(Cause e) {
    return {Kind::MuxdUnavailable, std::move(e)};
  }
  [[nodiscard]] static MorvaneError no_device() { return MorvaneError(Kind::NoDevice); }
  [[nodiscard]] static MorvaneError device_gone(std::string udid) {
    return {Kind::DeviceGone, Texts{std::move(udid), {}}};
  }
  [[nodiscard]] static MorvaneError not_paired() { return MorvaneError(Kind::NotPaired); }
  [[nodiscard]] static MorvaneError device_locked() { return MorvaneError(Kind::DeviceLocked); }
  [[nodiscard]] static MorvaneError developer_mode_disabled() { return MorvaneError(Kind::DeveloperModeDisabled); }
  [[nodiscard]] static MorvaneError developer_mode_pending() { return MorvaneError(Kind::DeveloperModePending); }
  [[nodiscard]] static MorvaneError ddi_not_found() { return MorvaneError(Kind::DdiNotFound); }
  [[nodiscard]] static MorvaneError ddi_unreadable(std::string path, std::string reason) {
    return {Kind::DdiUnreadable, Texts{std::move(path), std::move(reason)}};
  }
  [[nodiscard]] static MorvaneError ddi_download_failed(std::string reason) {
    return {Kind::DdiDownloadFailed, Texts{std::move(reason), {}}};
  }
  [[nodiscard]] static MorvaneError ddi_download_rejected(std::string reason) {
    return {Kind::DdiDownloadRejected, Texts{std::move(reason), {}}};
  }
  [[nodiscard]] static MorvaneError ddi_mount_failed(std::string ios_version, Cause source) {
    return {Kind::DdiMountFailed, MountFailure{std::move(ios_version), std::move(source)}};
  }
  [[nodiscard]] static MorvaneError unsupported_ios(std::string found, std::string minimum) {
    return {Kind::UnsupportedIos, Texts{std::move(found), std::move(minimum)}};
  }
  [[nodiscard]] static MorvaneError tunnel_failed(Cause e) { return {Kind::TunnelFailed, std::move(e)}; }
  [[nodiscard]] static MorvaneError invalid_coordinate(Cause e) { return {Kind::InvalidCoordinate, std::move(e)}; }
  [[nodiscard]] static MorvaneError session_closed() { return MorvaneError(Kind::SessionClosed); }
  [[nodiscard]] static MorvaneError device(Cause e) { return {Kind::Device, std::move(e)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The kind's position in the system's list of kinds (0 for MuxdUnavailable).
  [[nodiscard]] std::size_t index() const { return static_cast<std::size_t>(kind_); }
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] std::string_view name() const { return kind_name(kind_); }

  // Whether retrying the same action may help: DeviceGone, TunnelFailed and
  // Device only.
  [[nodiscard]] bool is_transient() const;

  // The fixed user message, placeholders filled with the payload as it is.
  [[nodiscard]] std::string message() const;

  // The messages of the underlying causes, nearest first: the wrapped device
  // error and its own cause (MuxdUnavailable, TunnelFailed, DdiMountFailed),
  // the coordinate error (InvalidCoordinate), the device error's own cause
  // (Device, whose message already is the device error's). Empty for the rest.
  [[nodiscard]] std::vector<std::string> causes() const;

  // The message followed by ": " and each cause's message, for logs and
  // diagnostics.
  [[nodiscard]] std::string with_causes() const;

  // The kind's name with every payload, e.g.
  // `DdiMountFailed("17.4", Socket(ConnectionRefused("...")))`.
  [[nodiscard]] std::string debug() const;

  // Payload access; null (or empty) when the kind carries none of that sort.
  // The wrapped lower error: the device error of MuxdUnavailable,
  // TunnelFailed, DdiMountFailed and Device, the coordinate error of
  // InvalidCoordinate.
  [[nodiscard]] const Cause* cause() const;
  // DeviceGone: the udid. DdiUnreadable: the path. DdiDownloadFailed,
  // DdiDownloadRejected: the reason. DdiMountFailed: the iOS version.
  // UnsupportedIos: the version found.
  [[nodiscard]] const std::string& first_text() const;
  // DdiUnreadable: the reason. UnsupportedIos: the minimum version.
  [[nodiscard]] const std::string& second_text() const;

  friend bool operator==(const MorvaneError&, const MorvaneError&) = default;

 private:
  struct Texts {
    std::string first;
    std::string second;
    friend bool operator==(const Texts&, const Texts&) = default;
  };
  struct MountFailure {
    std::string ios_version;
    Cause source;
    friend bool operator==(const MountFailure&, const MountFailure&) = default;
  };
  using Payload = std::variant<std::monostate, Cause, Texts, MountFailure>;

  explicit MorvaneError(Kind kind) : kind_(kind) {}
  MorvaneError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace morvane_core::error
