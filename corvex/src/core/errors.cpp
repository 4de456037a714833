/*
 * Sorts failures from sockets, parsers and the device into typed errors and renders them in two
 * forms: message() as a sentence and debug() as the variant name with its payload. System codes
 * become an IoError kind, while error strings sent by a device go through from_device_error_type.
 * CorvexError pairs a kind with a payload variant, and the two must agree, because message() and
 * source() fetch payloads with std::get, which throws on a mismatch. Factories and asserts guard
 * that pairing. A new kind therefore has to be added to the name table, the payload predicates and
 * the message switch together.
 */
#include "corvex/core/errors.hpp"

#include <array>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>
#include <asio/error.hpp>
#include "platform/text/enum_names.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::core {

// ---- IoError ----------------------------------------------------------------

IoError IoError::from_code(std::error_code ec) {
  // Codes that match nothing below stay Other, but their text and original code are still kept in
  // the result.
  Kind kind = Kind::Other;
  // End of file is an asio code of its own category rather than an errno value, so it is tested
  // apart from the switch.
  if (ec == asio::error::eof) {
    kind = Kind::UnexpectedEof;
  } else if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
             ec.category() == asio::error::get_system_category()) {
    // The errno constants are meaningful only within the categories tested above; the same number
    // in another category, say 2, need not mean ENOENT.
    switch (ec.value()) {
      case ENOENT: kind = Kind::NotFound; break;
      case EACCES:
      case EPERM: kind = Kind::PermissionDenied; break;
      case ECONNREFUSED: kind = Kind::ConnectionRefused; break;
      case ECONNRESET: kind = Kind::ConnectionReset; break;
      case ECONNABORTED: kind = Kind::ConnectionAborted; break;
      case ENOTCONN: kind = Kind::NotConnected; break;
      case EPIPE: kind = Kind::BrokenPipe; break;
      case ENETUNREACH:
      case EHOSTUNREACH: kind = Kind::NetworkUnreachable; break;
      case ETIMEDOUT: kind = Kind::TimedOut; break;
      case EINVAL: kind = Kind::InvalidInput; break;
      case EOPNOTSUPP: kind = Kind::Unsupported; break;
      default: break;
    }
  }
  return IoError{kind, ec.message(), ec};
}

namespace {

// Entries follow the order of the enumeration, which the assertion below enforces.
constexpr std::array<platform::text::EnumName<IoError::Kind>, 15> kIoKindNames{{
    {IoError::Kind::Other, "Other"},
    {IoError::Kind::NotFound, "NotFound"},
    {IoError::Kind::PermissionDenied, "PermissionDenied"},
    {IoError::Kind::ConnectionRefused, "ConnectionRefused"},
    {IoError::Kind::ConnectionReset, "ConnectionReset"},
    {IoError::Kind::ConnectionAborted, "ConnectionAborted"},
    {IoError::Kind::NotConnected, "NotConnected"},
    {IoError::Kind::BrokenPipe, "BrokenPipe"},
    {IoError::Kind::NetworkUnreachable, "NetworkUnreachable"},
    {IoError::Kind::TimedOut, "TimedOut"},
    {IoError::Kind::UnexpectedEof, "UnexpectedEof"},
    {IoError::Kind::WriteZero, "WriteZero"},
    {IoError::Kind::InvalidData, "InvalidData"},
    {IoError::Kind::InvalidInput, "InvalidInput"},
    {IoError::Kind::Unsupported, "Unsupported"},
}};
static_assert(platform::text::covers_enum(kIoKindNames), "one name per I/O error kind, in order");

}  // namespace

std::string_view IoError::kind_name(Kind kind) { return platform::text::name_of(kIoKindNames, kind, "Other"); }

// Falls back to the kind's name, so an error built without text still says something: an empty
// TimedOut error reads "TimedOut".
std::string IoError::message() const {
  return text.empty() ? std::string(kind_name(kind)) : text;
}

// Goes through message() rather than the raw text, so an error without text shows its kind name
// inside the parentheses as well.
std::string IoError::debug() const {
  return fmt::format("{}({})", kind_name(kind), platform::text::quoted(message()));
}

// ---- small enumerations -----------------------------------------------------

std::string HeartbeatError::message() const {
  // Two outcomes only: whatever is not SleepyTime reads as a timeout, so a third kind would need
  // its own branch here and in debug().
  return kind_ == Kind::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}
std::string HeartbeatError::debug() const {
  return kind_ == Kind::SleepyTime ? "SleepyTime" : "Timeout";
}

std::string CdTunnelError::message() const {
  // The switch has no default, which lets the compiler warn when a new kind lacks a case. The
  // empty string after it covers values outside the enumeration. The other switches over kind_ in
  // this file that end in an empty return work the same way.
  switch (kind_) {
    case Kind::PacketTooShort: return "CDTunnel packet too short";
    case Kind::InvalidMagic: return "CDTunnel packet invalid magic";
    case Kind::SizeMismatch: return "proclaimed packet size does not match actual size";
  }
  return {};
}
std::string CdTunnelError::debug() const {
  switch (kind_) {
    case Kind::PacketTooShort: return "PacketTooShort";
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::SizeMismatch: return "SizeMismatch";
  }
  return {};
}


std::string UsbmuxdError::message() const {
  // Only the last three kinds use text_, which holds the field or message type concerned.
  switch (kind_) {
    case Kind::ConnectionRefused: return "device refused connection";
    case Kind::BadCommand: return "bad command";
    case Kind::BadDevice: return "bad device";
    case Kind::BadVersion: return "usb bad version";
    case Kind::MissingField: return fmt::format("request missing required field: {}", text_);
    case Kind::UnexpectedFieldType: return fmt::format("request field had an unexpected type: {}", text_);
    case Kind::UnknownMessageType: return fmt::format("unknown or unsupported MessageType: {}", text_);
  }
  return {};
}

std::string UsbmuxdError::debug() const {
  // Same payload rule as message(), but text_ is quoted so that its start and end are visible in a
  // log.
  switch (kind_) {
    case Kind::ConnectionRefused: return "ConnectionRefused";
    case Kind::BadCommand: return "BadCommand";
    case Kind::BadDevice: return "BadDevice";
    case Kind::BadVersion: return "BadVersion";
    case Kind::MissingField: return fmt::format("MissingField({})", platform::text::quoted(text_));
    case Kind::UnexpectedFieldType: return fmt::format("UnexpectedFieldType({})", platform::text::quoted(text_));
    case Kind::UnknownMessageType: return fmt::format("UnknownMessageType({})", platform::text::quoted(text_));
  }
  return {};
}



std::string XpcError::message() const {
  // The three unknown-type kinds carry number_, and HttpGoAway carries text_; the rest have fixed
  // wording.
  switch (kind_) {
    case Kind::UnknownFrame: return fmt::format("unknown http frame type: {}", number_);
    case Kind::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", number_);
    case Kind::UninitializedStreamId: return "uninitialized stream ID";
    case Kind::UnknownXpcType: return fmt::format("unknown XPC type: {}", number_);
    case Kind::MalformedXpc: return "malformed XPC message";
    case Kind::InvalidXpcMagic: return "invalid XPC magic";
    case Kind::UnexpectedXpcVersion: return "unexpected XPC version";
    case Kind::InvalidCString: return "invalid C string";
    case Kind::HttpStreamReset: return "stream reset";
    case Kind::HttpGoAway: return fmt::format("go away packet received: {}", text_);
  }
  return {};
}

std::string XpcError::debug() const {
  // Frame type 11, for example, gives "UnknownFrame(11)" here and "unknown http frame type: 11"
  // from message().
  switch (kind_) {
    case Kind::UnknownFrame: return fmt::format("UnknownFrame({})", number_);
    case Kind::UnknownHttpSetting: return fmt::format("UnknownHttpSetting({})", number_);
    case Kind::UninitializedStreamId: return "UninitializedStreamId";
    case Kind::UnknownXpcType: return fmt::format("UnknownXpcType({})", number_);
    case Kind::MalformedXpc: return "MalformedXpc";
    case Kind::InvalidXpcMagic: return "InvalidXpcMagic";
    case Kind::UnexpectedXpcVersion: return "UnexpectedXpcVersion";
    case Kind::InvalidCString: return "InvalidCString";
    case Kind::HttpStreamReset: return "HttpStreamReset";
    case Kind::HttpGoAway: return fmt::format("HttpGoAway({})", platform::text::quoted(text_));
  }
  return {};
}


std::string DvtError::message() const {
  switch (kind_) {
    // The nested archive error is left out of this sentence; it is reached through debug() or
    // CorvexError::source().
    case Kind::NsKeyedArchiveError: return "NSKeyedArchive error";
    case Kind::UnknownAuxValueType: return fmt::format("Unknown aux value type: {}", number_);
    case Kind::UnknownChannel: return fmt::format("unknown channel: {}", number_);
    case Kind::DisableMemoryLimitFailed: return "disable memory limit failed";
  }
  return {};
}

std::string DvtError::debug() const {
  switch (kind_) {
    // The archive pointer may be null, in which case the parentheses stay empty.
    case Kind::NsKeyedArchiveError: return fmt::format("NsKeyedArchiveError({})", archive_ ? archive_->debug() : "");
    case Kind::UnknownAuxValueType: return fmt::format("UnknownAuxValueType({})", number_);
    case Kind::UnknownChannel: return fmt::format("UnknownChannel({})", number_);
    case Kind::DisableMemoryLimitFailed: return "DisableMemoryLimitFailed";
  }
  return {};
}

// ---- CorvexError ------------------------------------------------------------

namespace {

using K = CorvexError::Kind;

// Indexed directly by the numeric value of the kind, so the names must stand in exactly the order
// of the enumeration.
constexpr std::array<std::string_view, CorvexError::kind_count> kNames = {
    "Socket",
    "PemParseFailed",
    "Tls",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "Http",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "PairingDialogResponsePending",
    "UserDeniedPairing",
    "PasswordProtected",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "Xpc",
    "Dvt",
};
// Ties kind_count to the last enumerator, so a kind appended after Dvt needs both updated. It does
// not compare names with kinds; their order has to be kept by hand.
static_assert(static_cast<std::size_t>(K::Dvt) + 1 == CorvexError::kind_count);

// Kinds whose string payload is the text of an underlying error. For these message() stays general
// and source() returns the text. Utf8Error is not one of them, although Utf8 is.
bool wraps_cause(K kind) {
  switch (kind) {
    case K::PemParseFailed:
    case K::Tls:
    case K::TlsBuilderFailed:
    case K::Plist:
    case K::Utf8:
    case K::Json:
    case K::AddrParseError:
    case K::Http: return true;
    default: return false;
  }
}

// Called only inside an assert, which disappears under NDEBUG; the attribute silences the
// unused-function warning in such builds.
[[maybe_unused]] bool has_no_payload(K kind) {
  switch (kind) {
    case K::Socket:
    case K::NotEnoughBytes:
    case K::UnexpectedResponse:
    case K::UnknownErrorType:
    case K::InternalError:
    case K::FfiBufferTooSmall:
    case K::Heartbeat:
    case K::CdTunnel:
    case K::Usbmuxd:
    case K::Xpc:
    case K::Dvt: return false;
    // Kinds not listed above and not wrapping a cause count as bare. A new kind with a payload
    // must be listed, or the constructor's assert would accept it without one.
    default: return !wraps_cause(kind);
  }
}

}  // namespace

CorvexError::CorvexError(Kind kind) : kind_(kind) {
  // A kind with a payload must be built by its factory; an empty cause is
  // still tolerated in release builds.
  assert(has_no_payload(kind));
}

// Only kinds accepted by wraps_cause may be passed, since source() uses the same test to decide
// whether the string is a cause.
CorvexError CorvexError::wrapping(Kind kind, std::string cause) {
  assert(wraps_cause(kind));
  return CorvexError(kind, std::move(cause));
}

// The text becomes part of message(), so it should read well after "unexpected response from
// device:".
CorvexError CorvexError::unexpected_response(std::string text) {
  return CorvexError(Kind::UnexpectedResponse, std::move(text));
}
CorvexError CorvexError::unknown_error_type(std::string text) {
  return CorvexError(Kind::UnknownErrorType, std::move(text));
}
// Unlike the two factories above, this text does not show up in message(), which says just
// "internal error"; read it with text() or debug().
CorvexError CorvexError::internal_error(std::string text) {
  return CorvexError(Kind::InternalError, std::move(text));
}
// The payload order is received, then expected. Both are size_t, so swapped arguments compile:
// not_enough_bytes(10, 16) must mean that 10 of 16 bytes arrived.
CorvexError CorvexError::not_enough_bytes(std::size_t received, std::size_t expected) {
  return CorvexError(Kind::NotEnoughBytes, Sizes{received, expected});
}
// Here the required size comes first, the reverse of not_enough_bytes: (64, 32) reads "needs 64,
// got 32".
CorvexError CorvexError::ffi_buffer_too_small(std::size_t needed, std::size_t given) {
  return CorvexError(Kind::FfiBufferTooSmall, Sizes{needed, given});
}

// Tries phrases inside the text first, then whole-string names, then InternalError with its
// detail. An empty result means the text was not recognised, which leaves the caller to report it
// with whatever context it has, as read_plist does with ErrorDescription.
std::optional<CorvexError> CorvexError::from_device_error_type(std::string_view error_text,
                                                               std::optional<std::string_view> detailed_error) {
  // The phone words these refusals inside longer NSError descriptions, so
  // they are found anywhere in the text; the first sentence wins when both
  // appear.
  if (error_text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    return CorvexError(Kind::CanceledByUser);
  }
  if (error_text.find("Developer mode is not enabled.") != std::string_view::npos) {
    return CorvexError(Kind::DeveloperModeNotEnabled);
  }
  struct Exact {
    std::string_view text;
    Kind kind;
  };
  // Compared as whole strings and with case, so "DeviceLocked" matches while "DeviceLocked: retry"
  // falls through. Kinds in this table must carry no payload, because they are built with the
  // plain constructor.
  static constexpr std::array<Exact, 9> kExact = {{
      {"DeviceLocked", Kind::DeviceLocked},
      {"GetProhibited", Kind::GetProhibited},
      {"InvalidHostID", Kind::InvalidHostID},
      {"SessionInactive", Kind::SessionInactive},
      {"MalformedCommand", Kind::MalformedCommand},
      {"UserDeniedPairing", Kind::UserDeniedPairing},
      {"PasswordProtected", Kind::PasswordProtected},
      {"UnsupportedWatchKey", Kind::UnsupportedWatchKey},
      {"PairingDialogResponsePending", Kind::PairingDialogResponsePending},
  }};
  for (const auto& e : kExact) {
    if (error_text == e.text) return CorvexError(e.kind);
  }
  // Kept out of the table because its result depends on the detail, not on the name alone.
  if (error_text == "InternalError") {
    // The placeholder keeps the payload readable when the device sent no detail.
    std::string detail = detailed_error ? std::string(*detailed_error) : std::string("No context");
    // The image mounter answers a lookup of an unmounted image this way.
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return CorvexError(Kind::ImageNotMounted);
    }
    return internal_error(std::move(detail));
  }
  return std::nullopt;
}

std::string_view CorvexError::kind_name(Kind kind) {
  // The index is not checked, so the kind has to be a real enumerator.
  return kNames[static_cast<std::size_t>(kind)];
}

// The view points into this error's own payload and is valid only while the error lives unchanged.
// Payloads other than a string give an empty view.
std::string_view CorvexError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

// Gives the outermost description only. For wrapped causes and socket errors the reason is left
// out, so a caller that wants it prints source() as well.
std::string CorvexError::message() const {
  switch (kind_) {
    case K::Socket: return "device socket io failed";
    case K::PemParseFailed: return "PEM parse failed";
    case K::Tls: return "TLS error";
    case K::TlsBuilderFailed: return "TLS verification build failed";
    case K::Timeout: return "Operation Timeout";
    case K::Plist: return "io on plist";
    case K::Utf8: return "can't convert bytes to utf8";
    case K::Utf8Error: return "failed to parse bytes as valid utf8";
    case K::Json: return "JSON serialization failed";
    case K::AddrParseError: return "cannot parse string as IpAddr";
    case K::NotEnoughBytes: {
      const auto& s = std::get<Sizes>(payload_);
      // Received first in the payload, but the message names the expected size first.
      return fmt::format("not enough bytes, expected {}, got {}", s.second, s.first);
    }
    case K::IntegerOverflow: return "integer overflow";
    case K::Http: return "http request failed";
    case K::UnexpectedResponse: return fmt::format("unexpected response from device: {}", text());
    case K::GetProhibited: return "this request was prohibited";
    case K::UnknownErrorType: return fmt::format("unknown error `{}` returned from device", text());
    case K::InternalError: return "internal error";
    case K::SessionInactive: return "no SSL session is active";
    case K::InvalidHostID: return "device does not have pairing file";
    case K::NoEstablishedConnection: return "no established connection";
    case K::NotFound: return "not found";
    case K::ServiceNotFound: return "service not found";
    case K::DeviceNotFound: return "device not found";
    case K::DeviceLocked: return "device locked";
    case K::DeveloperModeNotEnabled: return "Developer mode is not enabled";
    case K::UnsupportedWatchKey: return "unsupported watch key";
    case K::MalformedCommand: return "malformed command";
    case K::CanceledByUser: return "canceled by user";
    case K::BadBuildManifest: return "bad build manifest";
    case K::ImageNotMounted: return "image not mounted";
    case K::PairingDialogResponsePending: return "pairing trust dialog pending";
    case K::UserDeniedPairing: return "user denied pairing trust";
    case K::PasswordProtected: return "device is locked";
    case K::FfiInvalidArg: return "invalid arguments were passed";
    case K::FfiInvalidString: return "invalid string was passed";
    // The needed size is first in this payload, so the fields are used in their stored order.
    case K::FfiBufferTooSmall: {
      const auto& s = std::get<Sizes>(payload_);
      return fmt::format("buffer passed is too small - needs {}, got {}", s.first, s.second);
    }
    // From here on the nested error supplies the whole sentence, with no prefix to name its group.
    case K::Heartbeat: return std::get<HeartbeatError>(payload_).message();
    case K::CdTunnel: return std::get<CdTunnelError>(payload_).message();
    case K::Usbmuxd: return std::get<core::UsbmuxdError>(payload_).message();
    case K::Xpc: return std::get<core::XpcError>(payload_).message();
    case K::Dvt: return std::get<DvtError>(payload_).message();
  }
  return {};
}

// Returns the text of the error underneath, one level down, or nothing when message() already says
// it all or there is no cause. A Dvt error has a source only if it holds an archive error.
std::optional<std::string> CorvexError::source() const {
  if (kind_ == K::Socket) return std::get<IoError>(payload_).message();
  // Copied into a string because text() merely refers to the payload.
  if (wraps_cause(kind_)) return std::string(text());
  if (kind_ == K::Dvt) {
    if (const auto* archive = std::get<DvtError>(payload_).archive()) return archive->message();
  }
  return std::nullopt;
}

// Chooses the format by the payload's type instead of by kind, so a new kind that reuses an
// existing payload type needs no change here.
std::string CorvexError::debug() const {
  auto name = kind_name(kind_);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // Without a payload just the bare name is printed, such as Timeout.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fmt::format("{}({})", name, platform::text::quoted(p));
        } else if constexpr (std::is_same_v<P, Sizes>) {
          // Prints the stored order, so 10 of 16 bytes gives "NotEnoughBytes(10, 16)", while
          // message() names the 16 first.
          return fmt::format("{}({}, {})", name, p.first, p.second);
        } else {
          // Remaining payloads are nested errors, giving forms such as "Heartbeat(SleepyTime)". A
          // new payload type must offer debug() or this will not compile.
          return fmt::format("{}({})", name, p.debug());
        }
      },
      payload_);
}

}  // namespace corvex::core
