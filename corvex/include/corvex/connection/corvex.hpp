// One connection to one service on one phone.
//
// Once the multiplexer has turned a socket into a byte pipe to a device port,
// every conversation with that service runs through a `Corvex`: length-framed
// property lists (4-byte big-endian length, then an XML property list; any
// format is accepted on reading), raw payloads, an in-place upgrade to TLS
// with the pairing record, and hand-over of the bare stream to protocols that
// frame their own bytes.
//
// A `Corvex` owns its stream; dropping it closes the stream. It is used by one
// task at a time: every operation takes it exclusively, runs on the calling
// task and has no time-out of its own (wrap it in one where a deadline is
// needed). Operations fail with `NoEstablishedConnection` before any I/O once
// the stream is gone (taken, or lost in a failed TLS upgrade).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/pairing_file/pairing_file.hpp"
#include "corvex/core/read_write.hpp"
#include "platform/plist/value.hpp"

namespace corvex::connection {

// The largest service frame we accept. Lockdown and the image mounter answer
// with small dictionaries (signatures and manifests reach a few hundred KiB);
// the cap keeps a corrupt or hostile length from allocating gigabytes.
inline constexpr std::size_t kMaxServiceFrame = std::size_t{16} << 20;

// Renders a property list for DEBUG logs: data values and the values of
// pairing identities ("HostID", "SystemBUID", "WiFiMACAddress") appear by
// their length only.
[[nodiscard]] std::string plist_for_log(const platform::plist::Value& value);

// Maps a reply's "Error" text with the reply it came in (its "DetailedError"
// when that is a string).
[[nodiscard]] std::optional<core::CorvexError> from_device_error_type(std::string_view error_text,
                                                                const platform::plist::Dictionary& reply);

class Corvex {
 public:
  // Awaited after each raw chunk with (chunk index from 0, index of the last chunk).
  using Progress = std::function<asio::awaitable<void>(std::size_t index, std::size_t last)>;

  Corvex(core::BoxedReadWrite socket, std::string label) : label_(std::move(label)), socket_(std::move(socket)) {}
  Corvex(Corvex&&) noexcept = default;
  Corvex& operator=(Corvex&&) noexcept = default;

  // The client label lockdown requests carry as "Label".
  [[nodiscard]] const std::string& label() const { return label_; }
  // The phone's UniqueDeviceID when the service connect sequence read it.
  [[nodiscard]] const std::optional<std::string>& udid() const { return udid_; }
  void set_udid(std::string udid) { udid_ = std::move(udid); }
  [[nodiscard]] bool has_socket() const { return socket_ != nullptr; }

  // Writes one framed XML property list. Fails with `Plist` (or `Utf8`) when
  // the value cannot be written, `IntegerOverflow` for a body above 4 GiB,
  // `Socket` for I/O failures.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_plist(platform::plist::Value value);

  // Reads one framed property list whose top level is a dictionary. A length
  // above `kMaxServiceFrame` fails as `Socket` (invalid data) before anything
  // is allocated; an unreadable body or another top level is `Plist`. A reply
  // carrying "Error" is never returned: it becomes the `CorvexError` the
  // phone's text maps to, else `UnknownErrorType`.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> read_plist();

  // Writes `bytes` unframed in 64 KiB chunks, awaiting `progress` after each,
  // then flushes. An empty payload only flushes.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send_raw_with_progress(platform::ByteSpan bytes,
                                                                                         Progress progress);

  // Upgrades the stream to TLS with the pairing record's credentials. A
  // configuration failure (`Tls`, `PemParseFailed`, `TlsBuilderFailed`) leaves
  // the plain stream usable; a failed handshake (`Socket`) leaves the
  // connection without a stream. `legacy` phones (iOS below 5) cannot be
  // served by the TLS library: a WARN is logged and the attempt made anyway.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> start_session(const pairing_file::PairingFile& pairing_file,
                                                                                bool legacy);

  // Ends the framed connection and hands out its stream.
  [[nodiscard]] std::expected<core::BoxedReadWrite, core::CorvexError> take_socket() &&;

 private:
  std::string label_;
  std::optional<std::string> udid_;
  core::BoxedReadWrite socket_;
};

}  // namespace corvex::connection
