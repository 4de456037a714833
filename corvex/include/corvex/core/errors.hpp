// The error vocabulary of the device side.
//
// `CorvexError` is the one error type of the device link and the developer
// services: every fallible device operation returns its value or a
// `CorvexError`. The order of its kinds is fixed (the core maps on it), and
// each kind has a fixed one-line `message()`. Errors of lower libraries (the
// property-list reader, OpenSSL, JSON, HTTP) are carried as their description
// text, so no lower layer's error type shows in this header; that text is the
// error's `source()`.
//
// The smaller enumerations wrapped by `CorvexError` live here too, so the whole
// vocabulary stands in one place: `IoError`, `HeartbeatError`,
// `CdTunnelError`, `UsbmuxdError`, `XpcError` and `DvtError`. The one
// exception is the keyed-archive codec's `ConverterError`, which `DvtError`
// carries as the codec raised it (one type, defined beside its codec).
//
// All types are plain values: copyable, movable, safe to pass between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "keyed_archive/keyed_archive.hpp"

namespace corvex::core {

// An I/O failure of a byte stream: a kind (what callers branch on) and a
// description. Our own failures carry fixed texts ("early eof",
// "adapter closed"); operating-system failures carry the system's message and
// keep their error code.
struct IoError {
  enum class Kind : std::uint8_t {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    NetworkUnreachable,
    TimedOut,
    UnexpectedEof,
    WriteZero,
    InvalidData,
    InvalidInput,
    Unsupported,
  };

  Kind kind = Kind::Other;
  std::string text;
  std::error_code code;  // the system's code when the failure came from one

  // Maps a system or Asio error code onto a kind and keeps its message.
  [[nodiscard]] static IoError from_code(std::error_code ec);
  [[nodiscard]] static IoError with_kind(Kind kind, std::string text) { return IoError{kind, std::move(text), {}}; }
  // The stream ended before an exact read was complete.
  [[nodiscard]] static IoError early_eof() { return with_kind(Kind::UnexpectedEof, "early eof"); }
  // A write accepted no bytes.
  [[nodiscard]] static IoError write_zero() { return with_kind(Kind::WriteZero, "failed to write whole buffer"); }

  // The description (the text, or the kind's name when the text is empty).
  [[nodiscard]] std::string message() const;
  // "Kind(text)" for logs and debugging.
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] static std::string_view kind_name(Kind kind);

  friend bool operator==(const IoError& a, const IoError& b) { return a.kind == b.kind && a.text == b.text; }
};

class HeartbeatError {
 public:
  enum class Kind : std::uint8_t { SleepyTime, Timeout };
  constexpr explicit HeartbeatError(Kind kind) : kind_(kind) {}
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const HeartbeatError&, const HeartbeatError&) = default;

 private:
  Kind kind_;
};

class CdTunnelError {
 public:
  enum class Kind : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };
  constexpr explicit CdTunnelError(Kind kind) : kind_(kind) {}
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const CdTunnelError&, const CdTunnelError&) = default;

 private:
  Kind kind_;
};

// Failures at the multiplexer level. Only the first four are produced (from
// Connect replies); the others complete the enumeration.
class UsbmuxdError {
 public:
  enum class Kind : std::uint8_t {
    ConnectionRefused,
    BadCommand,
    BadDevice,
    BadVersion,
    MissingField,         // field name
    UnexpectedFieldType,  // field name
    UnknownMessageType,   // message type
  };
  // For the kinds without a payload; `text` is the payload of the others.
  explicit UsbmuxdError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const UsbmuxdError&, const UsbmuxdError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// Failures of remote XPC and its HTTP/2 transport.
class XpcError {
 public:
  enum class Kind : std::uint8_t {
    UnknownFrame,           // unsigned 8-bit frame type
    UnknownHttpSetting,     // unsigned 16-bit setting identifier
    UninitializedStreamId,  //
    UnknownXpcType,         // unsigned 32-bit wire tag
    MalformedXpc,
    InvalidXpcMagic,
    UnexpectedXpcVersion,
    InvalidCString,
    HttpStreamReset,
    HttpGoAway,  // text
  };
  // Kinds without payload.
  explicit XpcError(Kind kind) : kind_(kind) {}
  [[nodiscard]] static XpcError unknown_frame(std::uint8_t type) { return XpcError(Kind::UnknownFrame, type); }
  [[nodiscard]] static XpcError unknown_http_setting(std::uint16_t id) {
    return XpcError(Kind::UnknownHttpSetting, id);
  }
  [[nodiscard]] static XpcError unknown_xpc_type(std::uint32_t tag) { return XpcError(Kind::UnknownXpcType, tag); }
  [[nodiscard]] static XpcError http_go_away(std::string text) {
    XpcError e(Kind::HttpGoAway);
    e.text_ = std::move(text);
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The numeric payload (frame type, setting id or wire tag); 0 for other kinds.
  [[nodiscard]] std::uint32_t number() const { return number_; }
  // The text payload of `HttpGoAway`; empty for other kinds.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const XpcError&, const XpcError&) = default;

 private:
  XpcError(Kind kind, std::uint32_t number) : kind_(kind), number_(number) {}
  Kind kind_;
  std::uint32_t number_ = 0;
  std::string text_;
};

// The error of the instruments protocol.
class DvtError {
 public:
  enum class Kind : std::uint8_t {
    NsKeyedArchiveError,  // wraps a ConverterError
    UnknownAuxValueType,  // unsigned 32-bit type word
    UnknownChannel,       // unsigned 32-bit
    DisableMemoryLimitFailed,
  };
  explicit DvtError(keyed_archive::ConverterError archive) : kind_(Kind::NsKeyedArchiveError), archive_(std::move(archive)) {}
  [[nodiscard]] static DvtError unknown_aux_value_type(std::uint32_t type) {
    return DvtError(Kind::UnknownAuxValueType, type);
  }
  [[nodiscard]] static DvtError unknown_channel(std::uint32_t code) { return DvtError(Kind::UnknownChannel, code); }
  [[nodiscard]] static DvtError disable_memory_limit_failed() { return DvtError(Kind::DisableMemoryLimitFailed, 0); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint32_t number() const { return number_; }
  // The wrapped archive error of `NsKeyedArchiveError`, else null.
  [[nodiscard]] const keyed_archive::ConverterError* archive() const { return archive_ ? &*archive_ : nullptr; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const DvtError&, const DvtError&) = default;

 private:
  DvtError(Kind kind, std::uint32_t number) : kind_(kind), number_(number) {}
  Kind kind_;
  std::uint32_t number_ = 0;
  std::optional<keyed_archive::ConverterError> archive_;
};

// The one error type of the device link and the developer services.
class [[nodiscard]] CorvexError {
 public:
  // The position of a kind is its variant index; never reorder.
  enum class Kind : std::uint8_t {
    Socket,                        // IoError
    PemParseFailed,                // cause text
    Tls,                           // cause text
    TlsBuilderFailed,              // cause text
    Timeout,                       //
    Plist,                         // cause text
    Utf8,                          // cause text
    Utf8Error,                     //
    Json,                          // cause text
    AddrParseError,                // cause text
    NotEnoughBytes,                // received, expected
    IntegerOverflow,               //
    Http,                          // cause text
    UnexpectedResponse,            // text
    GetProhibited,                 //
    UnknownErrorType,              // text
    InternalError,                 // text (never shown)
    SessionInactive,               //
    InvalidHostID,                 //
    NoEstablishedConnection,       //
    NotFound,                      //
    ServiceNotFound,               //
    DeviceNotFound,                //
    DeviceLocked,                  //
    DeveloperModeNotEnabled,       //
    UnsupportedWatchKey,           //
    MalformedCommand,              //
    CanceledByUser,                //
    BadBuildManifest,              //
    ImageNotMounted,               //
    PairingDialogResponsePending,  //
    UserDeniedPairing,             //
    PasswordProtected,             //
    FfiInvalidArg,                 //
    FfiInvalidString,              //
    FfiBufferTooSmall,             // needed, given
    Heartbeat,                     // HeartbeatError
    CdTunnel,                      // CdTunnelError
    Usbmuxd,                       // UsbmuxdError
    Xpc,                           // XpcError
    Dvt,                           // DvtError
  };
  static constexpr std::size_t kind_count = 41;

  // Two sizes of NotEnoughBytes (received, expected) or FfiBufferTooSmall
  // (needed, given).
  struct Sizes {
    std::size_t first = 0;
    std::size_t second = 0;
    friend bool operator==(const Sizes&, const Sizes&) = default;
  };

  // A kind without payload. Asserts (debug) that `kind` has none.
  explicit CorvexError(Kind kind);

  // Wrapped errors convert implicitly, as wherever a device operation meets them.
  CorvexError(IoError io) : kind_(Kind::Socket), payload_(std::move(io)) {}               // NOLINT
  CorvexError(HeartbeatError e) : kind_(Kind::Heartbeat), payload_(e) {}                  // NOLINT
  CorvexError(CdTunnelError e) : kind_(Kind::CdTunnel), payload_(e) {}                    // NOLINT
  CorvexError(core::UsbmuxdError e) : kind_(Kind::Usbmuxd), payload_(std::move(e)) {}  // NOLINT
  CorvexError(core::XpcError e) : kind_(Kind::Xpc), payload_(std::move(e)) {}              // NOLINT
  CorvexError(DvtError e) : kind_(Kind::Dvt), payload_(std::move(e)) {}                   // NOLINT

  [[nodiscard]] static CorvexError socket(IoError io) { return CorvexError(std::move(io)); }
  // Kinds that wrap a lower library's error, given as its description:
  // PemParseFailed, Tls, TlsBuilderFailed, Plist, Utf8, Json, AddrParseError, Http.
  [[nodiscard]] static CorvexError wrapping(Kind kind, std::string cause);
  [[nodiscard]] static CorvexError pem_parse_failed(std::string c) {
    return wrapping(Kind::PemParseFailed, std::move(c));
  }
  [[nodiscard]] static CorvexError tls(std::string c) { return wrapping(Kind::Tls, std::move(c)); }
  [[nodiscard]] static CorvexError tls_builder_failed(std::string c) {
    return wrapping(Kind::TlsBuilderFailed, std::move(c));
  }
  [[nodiscard]] static CorvexError plist(std::string c) { return wrapping(Kind::Plist, std::move(c)); }
  [[nodiscard]] static CorvexError utf8(std::string c) { return wrapping(Kind::Utf8, std::move(c)); }
  [[nodiscard]] static CorvexError json(std::string c) { return wrapping(Kind::Json, std::move(c)); }
  [[nodiscard]] static CorvexError addr_parse(std::string c) { return wrapping(Kind::AddrParseError, std::move(c)); }
  [[nodiscard]] static CorvexError http(std::string c) { return wrapping(Kind::Http, std::move(c)); }
  [[nodiscard]] static CorvexError unexpected_response(std::string text);
  [[nodiscard]] static CorvexError unknown_error_type(std::string text);
  [[nodiscard]] static CorvexError internal_error(std::string text);
  [[nodiscard]] static CorvexError not_enough_bytes(std::size_t received, std::size_t expected);
  [[nodiscard]] static CorvexError ffi_buffer_too_small(std::size_t needed, std::size_t given);

  // Maps an error text the phone reported in a reply's "Error" to a kind, or
  // to nothing when no rule knows it. `detailed_error` is the reply's
  // "DetailedError" when that holds a string (consulted for "InternalError").
  // The overload taking the reply dictionary is in corvex/corvex.hpp.
  [[nodiscard]] static std::optional<CorvexError> from_device_error_type(
      std::string_view error_text, std::optional<std::string_view> detailed_error);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t index() const { return static_cast<std::size_t>(kind_); }
  [[nodiscard]] static std::string_view kind_name(Kind kind);
  [[nodiscard]] std::string_view name() const { return kind_name(kind_); }

  // The fixed one-line message (Display).
  [[nodiscard]] std::string message() const;
  // The underlying cause's description, when the kind has one.
  [[nodiscard]] std::optional<std::string> source() const;
  // The kind's name with its payload, e.g. `UnexpectedResponse("...")`.
  [[nodiscard]] std::string debug() const;

  // Payload access; null when the kind carries another payload.
  [[nodiscard]] const IoError* io() const { return std::get_if<IoError>(&payload_); }
  // The text of UnexpectedResponse, UnknownErrorType and InternalError, or the
  // cause description of the wrapping kinds; empty otherwise.
  [[nodiscard]] std::string_view text() const;
  [[nodiscard]] const Sizes* sizes() const { return std::get_if<Sizes>(&payload_); }
  [[nodiscard]] const HeartbeatError* heartbeat() const { return std::get_if<HeartbeatError>(&payload_); }
  [[nodiscard]] const CdTunnelError* cd_tunnel() const { return std::get_if<CdTunnelError>(&payload_); }
  [[nodiscard]] const core::UsbmuxdError* usbmuxd() const { return std::get_if<core::UsbmuxdError>(&payload_); }
  [[nodiscard]] const core::XpcError* xpc() const { return std::get_if<core::XpcError>(&payload_); }
  [[nodiscard]] const DvtError* dvt() const { return std::get_if<DvtError>(&payload_); }

  friend bool operator==(const CorvexError&, const CorvexError&) = default;

 private:
  CorvexError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  CorvexError(Kind kind, Sizes sizes) : kind_(kind), payload_(sizes) {}

  Kind kind_;
  std::variant<std::monostate, IoError, std::string, Sizes, HeartbeatError, CdTunnelError, core::UsbmuxdError,
               core::XpcError, DvtError>
      payload_;
};

}  // namespace corvex::core
