#include "morvane_core/error/morvane_error.hpp"

#include <fmt/format.h>

namespace morvane_core::error {

using K = MorvaneError::Kind;

std::string_view MorvaneError::kind_name(Kind kind) {
  switch (kind) {
    case K::MuxdUnavailable: return "MuxdUnavailable";
    case K::NoDevice: return "NoDevice";
    case K::DeviceGone: return "DeviceGone";
    case K::NotPaired: return "NotPaired";
    case K::DeviceLocked: return "DeviceLocked";
    case K::DeveloperModeDisabled: return "DeveloperModeDisabled";
    case K::DeveloperModePending: return "DeveloperModePending";
    case K::DdiNotFound: return "DdiNotFound";
    case K::DdiUnreadable: return "DdiUnreadable";
    case K::DdiDownloadFailed: return "DdiDownloadFailed";
    case K::DdiDownloadRejected: return "DdiDownloadRejected";
    case K::DdiMountFailed: return "DdiMountFailed";
    case K::UnsupportedIos: return "UnsupportedIos";
    case K::TunnelFailed: return "TunnelFailed";
    case K::InvalidCoordinate: return "InvalidCoordinate";
    case K::SessionClosed: return "SessionClosed";
    case K::Device: return "Device";
  }
  return "Device";
}

bool MorvaneError::is_transient() const {
  return kind_ == K::DeviceGone || kind_ == K::TunnelFailed || kind_ == K::Device;
}

const corvex::core::CorvexError* MorvaneError::device_error() const {
  if (const auto* e = std::get_if<corvex::core::CorvexError>(&payload_)) return e;
  if (const auto* m = std::get_if<MountFailure>(&payload_)) return &m->source;
  return nullptr;
}

const std::string& MorvaneError::first_text() const {
  static const std::string empty;
  if (const auto* t = std::get_if<Texts>(&payload_)) return t->first;
  if (const auto* m = std::get_if<MountFailure>(&payload_)) return m->ios_version;
  return empty;
}

const std::string& MorvaneError::second_text() const {
  static const std::string empty;
  if (const auto* t = std::get_if<Texts>(&payload_)) return t->second;
  return empty;
}

std::string MorvaneError::message() const {
  switch (kind_) {
    case K::MuxdUnavailable: return "The Apple device service isn't running.";
    case K::NoDevice: return "No iPhone is connected.";
    case K::DeviceGone: return "That iPhone is no longer connected.";
    case K::NotPaired: return "This iPhone hasn't been trusted on this computer.";
    case K::DeviceLocked: return "Your iPhone is locked.";
    case K::DeveloperModeDisabled: return "Your iPhone doesn't have Developer Mode enabled.";
    case K::DeveloperModePending: return "Developer Mode is waiting for a restart.";
    case K::DdiNotFound: return "No developer disk image was found on this computer.";
    case K::DdiUnreadable:
      return fmt::format("The developer disk image at {} couldn't be read: {}", first_text(), second_text());
    case K::DdiDownloadFailed: return "The developer disk image couldn't be downloaded.";
    case K::DdiDownloadRejected: return "The developer disk image download didn't verify.";
    case K::DdiMountFailed:
      return fmt::format("The developer disk image for iOS {} couldn't be mounted.", first_text());
    case K::UnsupportedIos:
      return fmt::format("iOS {} is below the iOS {} this app needs.", first_text(), second_text());
    case K::TunnelFailed: return "The connection to your iPhone dropped.";
    case K::InvalidCoordinate: return fmt::format("That coordinate is out of range: {}", coordinate_error()->message());
    case K::SessionClosed: return "The device session stopped.";
    case K::Device: return device_error()->message();
  }
  return {};
}

std::vector<std::string> MorvaneError::causes() const {
  std::vector<std::string> chain;
  // A device error is the first cause and its own cause (a lower library's
  // description) the second; nothing below that is kept.
  auto device_chain = [&chain](const corvex::core::CorvexError& e, bool include_self) {
    if (include_self) chain.push_back(e.message());
    if (auto source = e.source()) chain.push_back(std::move(*source));
  };
  switch (kind_) {
    case K::MuxdUnavailable:
    case K::TunnelFailed:
    case K::DdiMountFailed: device_chain(*device_error(), true); break;
    case K::Device: device_chain(*device_error(), false); break;
    case K::InvalidCoordinate: chain.push_back(coordinate_error()->message()); break;
    default: break;
  }
  return chain;
}

std::string MorvaneError::with_causes() const {
  std::string text = message();
  for (const auto& cause : causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string MorvaneError::debug() const {
  auto name = kind_name(kind_);
  switch (kind_) {
    case K::MuxdUnavailable:
    case K::TunnelFailed:
    case K::Device: return fmt::format("{}({})", name, device_error()->debug());
    case K::DeviceGone:
    case K::DdiDownloadFailed:
    case K::DdiDownloadRejected: return fmt::format("{}({:?})", name, first_text());
    case K::DdiUnreadable:
    case K::UnsupportedIos: return fmt::format("{}({:?}, {:?})", name, first_text(), second_text());
    case K::DdiMountFailed: return fmt::format("{}({:?}, {})", name, first_text(), device_error()->debug());
    case K::InvalidCoordinate: return fmt::format("{}({:?})", name, coordinate_error()->message());
    default: return std::string(name);
  }
}

}  // namespace morvane_core::error
