/*
 * Turns an error's kind and payload into text: a message for the user, a chain of causes and a
 * debug form. Facts fixed per kind come from the kinds table, while cause(), first_text() and
 * second_text() read whichever alternative the payload holds. The payload must fit the kind,
 * because message() and debug() dereference cause() without a check for the kinds that carry one.
 */
#include "morvane_core/error/morvane_error.hpp"

#include <fmt/format.h>

#include "kinds.hpp"
#include "platform/text/quoted.hpp"

namespace morvane_core::error {

using K = MorvaneError::Kind;

std::string_view MorvaneError::kind_name(Kind kind) {
  return detail::row(kind).name;
}

bool MorvaneError::is_transient() const {
  return detail::row(kind_).transient;
}

// A mount failure keeps its cause beside the iOS version, so both payload forms are tried; others
// give null. The pointer refers into this error and must not outlive it.
const Cause* MorvaneError::cause() const {
  if (const auto* c = std::get_if<Cause>(&payload_)) return c;
  if (const auto* m = std::get_if<MountFailure>(&payload_)) return &m->source;
  return nullptr;
}

// For a mount failure this is the iOS version, which lets message() and debug() treat it like the
// kinds with plain texts. The static empty string gives the returned reference something lasting
// to refer to when there is no text.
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
    case K::MuxdUnavailable: return "The iPhone connection service (usbmuxd) isn't running or can't be reached.";
    case K::NoDevice: return "No iPhone is connected.";
    // The text held by this kind, such as the UDID passed by Muxd::provider_for, appears only in
    // debug(). The two download kinds below leave theirs out in the same way.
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
    // The texts are the phone's version, then the minimum: "15.1" and "17.0" give "iOS 15.1 is
    // below the iOS 17.0 this app needs."
    case K::UnsupportedIos:
      return fmt::format("iOS {} is below the iOS {} this app needs.", first_text(), second_text());
    case K::TunnelFailed: return "The connection to your iPhone dropped.";
    // The coordinate error says which number is wrong and what it must be.
    case K::InvalidCoordinate: return cause()->message();
    case K::SessionClosed: return "The device session stopped.";
    case K::Device: return cause()->message();
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks a message.
  return {};
}

// Holds at most two entries, and none when the error wraps no cause.
std::vector<std::string> MorvaneError::causes() const {
  std::vector<std::string> chain;
  const Cause* wrapped = cause();
  if (wrapped == nullptr) return chain;
  // The wrapped error is the first cause and its own cause (a lower
  // library's description) the second; nothing below that is kept. Device
  // shows the wrapped error's message already, so its chain starts below it.
  if (kind_ != K::Device) chain.push_back(wrapped->message());
  if (auto source = wrapped->source()) chain.push_back(std::move(*source));
  return chain;
}

// Joins the message and its causes from the outermost inwards: a cause "A" whose own source is "B"
// gives "message: A: B".
std::string MorvaneError::with_causes() const {
  std::string text = message();
  for (const auto& cause : causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

// Shows the kind's name with its payload in brackets, including texts that message() leaves out.
// Plain texts are quoted, while a cause usually brings its own debug form. Kinds that fall to the
// default print the bare name.
std::string MorvaneError::debug() const {
  auto name = kind_name(kind_);
  switch (kind_) {
    case K::MuxdUnavailable:
    case K::TunnelFailed:
    case K::Device: return fmt::format("{}({})", name, cause()->debug());
    case K::DeviceGone:
    case K::DdiDownloadFailed:
    case K::DdiDownloadRejected: return fmt::format("{}({})", name, platform::text::quoted(first_text()));
    case K::DdiUnreadable:
    case K::UnsupportedIos:
      return fmt::format("{}({}, {})", name, platform::text::quoted(first_text()),
                         platform::text::quoted(second_text()));
    case K::DdiMountFailed:
      return fmt::format("{}({}, {})", name, platform::text::quoted(first_text()), cause()->debug());
    case K::InvalidCoordinate: return fmt::format("{}({})", name, platform::text::quoted(cause()->message()));
    default: return std::string(name);
  }
}

}  // namespace morvane_core::error
