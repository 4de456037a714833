// The CDTunnel handshake of the CoreDevice proxy connection.
//
// Both directions frame the handshake the same way: the ASCII magic
// "CDTunnel", a big-endian 16-bit body length, and a JSON body. We ask for an
// MTU of 16000; the phone answers with our address inside its private IP
// network, its own address, the MTU and the port of its remote service
// discovery. After the handshake the same stream carries raw IP packets back
// to back, with no framing at all (see corvex/tcp/stack.hpp).
//
// The handshake runs on the calling task and has no deadline of its own.
// Log target: `corvex::tunnel`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::tunnel {

inline constexpr std::string_view kMagic = "CDTunnel";
// The MTU we ask for: the phone's tunnel takes packets this large.
inline constexpr std::uint16_t kRequestedMtu = 16000;
// Used when the phone's answer names no MTU.
inline constexpr std::uint16_t kDefaultMtu = 1500;

// The tunnel parameters of one handshake.
struct TunnelInfo {
  std::string client_address;  // our address inside the tunnel
  std::string netmask;         // of the client address; empty when the phone sends none; for logs only
  std::string server_address;  // the phone's address inside the tunnel
  std::uint16_t mtu = kDefaultMtu;
  std::uint16_t server_rsd_port = 0;

  // `TunnelInfo { client_address: "…", netmask: "…", server_address: "…", mtu: …, server_rsd_port: … }`
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// The request body: {"mtu":16000,"type":"clientHandshakeRequest"}, 45 bytes.
[[nodiscard]] std::string_view handshake_request_body();
// The whole request frame: magic, length, body (55 bytes).
[[nodiscard]] platform::Bytes handshake_request_frame();

// Reads the phone's answer body: one JSON value (white space may follow,
// nothing else: `Json`), then its members in order. A missing or mistyped
// "clientParameters" (top level), "address" (inside it) or "serverAddress"
// (top level) fails with `UnexpectedResponse` and its fixed text; "mtu" and
// "serverRSDPort" take the low 16 bits of a non-negative integer and default
// to 1500 and 0; "netmask" defaults to empty. Pure: no I/O, no logging.
[[nodiscard]] std::expected<TunnelInfo, core::CorvexError> parse_handshake_response(std::string_view body);

// The proxy connection after a completed handshake: the tunnel parameters
// and the stream that now carries IP packets.
class CdTunnel {
 public:
  // Sends the request (magic, length and body as three writes, then a
  // flush) and reads the answer. Transport failures are `Socket` (an end of
  // stream inside the answer: unexpected end, "early eof"); a wrong magic is
  // `UnexpectedResponse` "invalid CDTunnel magic in handshake response".
  // On failure the stream is dropped, which closes it.
  [[nodiscard]] static asio::awaitable<std::expected<CdTunnel, core::CorvexError>> handshake(core::BoxedReadWrite stream);

  [[nodiscard]] const TunnelInfo& info() const { return info_; }
  // Hands over the stream; the tunnel is empty afterwards.
  [[nodiscard]] core::BoxedReadWrite take_stream() && { return std::move(stream_); }

 private:
  CdTunnel(TunnelInfo info, core::BoxedReadWrite stream) : info_(std::move(info)), stream_(std::move(stream)) {}
  TunnelInfo info_;
  core::BoxedReadWrite stream_;
};

}  // namespace corvex::tunnel
