// The IP and TCP wire formats of the tunnel: addresses, TCP segments inside
// IPv4 or IPv6 packets, checksums, and the splitting of a byte stream that
// carries IP packets back to back.
//
// Everything here is pure: bytes in, values out. No sockets, timers or
// logging; the stack (stack.hpp) owns the I/O and feeds these functions.
// Decoders read through `platform::ByteReader` and never trust a length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace corvex::tcp {

// An IPv4 or IPv6 address, in network byte order.
class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  IpAddress() = default;
  [[nodiscard]] static IpAddress v4(std::array<std::uint8_t, 4> octets);
  [[nodiscard]] static IpAddress v6(std::array<std::uint8_t, 16> octets);
  // The address from its wire bytes: 4 bytes for IPv4, 16 for IPv6.
  [[nodiscard]] static std::optional<IpAddress> from_bytes(platform::ByteSpan bytes);

  // A dotted quad (four decimal numbers), else an IPv6 text. The whole text
  // must be the address: no zone ("%eth0"), no port, no brackets, no blanks.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] bool is_v6() const { return family_ == Family::V6; }
  // 4 or 16 bytes.
  [[nodiscard]] platform::ByteSpan bytes() const {
    return platform::ByteSpan(bytes_.data(), is_v6() ? std::size_t{16} : std::size_t{4});
  }
  // The canonical text (RFC 5952 form for IPv6).
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::byte, 16> bytes_{};
};

// Bytes of the fixed headers: what a segment costs beyond its payload.
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kTcpHeaderSize = 20;
[[nodiscard]] constexpr std::size_t ip_header_size(IpAddress::Family f) {
  return f == IpAddress::Family::V6 ? kIpv6HeaderSize : kIpv4HeaderSize;
}

// The smallest MTU each IP version guarantees; below it a segment could not
// even hold the headers a peer is entitled to send.
inline constexpr std::uint16_t kIpv4MinimumMtu = 576;
inline constexpr std::uint16_t kIpv6MinimumMtu = 1280;
[[nodiscard]] constexpr std::uint16_t minimum_mtu(IpAddress::Family f) {
  return f == IpAddress::Family::V6 ? kIpv6MinimumMtu : kIpv4MinimumMtu;
}

// The MSS a peer is assumed to accept when its SYN carries no MSS option:
// the minimum MTU less the fixed headers.
[[nodiscard]] constexpr std::uint16_t default_mss(IpAddress::Family f) {
  return static_cast<std::uint16_t>(minimum_mtu(f) - ip_header_size(f) - kTcpHeaderSize);
}

namespace flags {
inline constexpr std::uint8_t FIN = 0x01;
inline constexpr std::uint8_t SYN = 0x02;
inline constexpr std::uint8_t RST = 0x04;
inline constexpr std::uint8_t PSH = 0x08;
inline constexpr std::uint8_t ACK = 0x10;
inline constexpr std::uint8_t URG = 0x20;
}  // namespace flags

// The TCP header fields the stack reads and writes. The MSS is the only
// option we send or honour (no window scaling, timestamps or SACK: windows
// stay within 64 KiB); other options are skipped on reading.
struct TcpHeader {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t urgent = 0;
  std::optional<std::uint16_t> mss;

  [[nodiscard]] bool has(std::uint8_t f) const { return (flags & f) != 0; }
  friend bool operator==(const TcpHeader&, const TcpHeader&) = default;
};

// One decoded TCP segment with the addresses of the packet that carried it.
// `payload` points into the decoded bytes.
struct TcpPacket {
  IpAddress src;
  IpAddress dst;
  TcpHeader tcp;
  platform::ByteSpan payload;
};

// Why a packet was not taken as a TCP segment.
enum class DecodeError : std::uint8_t {
  Truncated,        // shorter than its headers or its announced length
  BadVersion,       // neither IPv4 nor IPv6
  BadHeader,        // an IPv4 header length or total length that cannot be
  BadIpChecksum,    // IPv4 header checksum
  Fragment,         // a fragment: we never reassemble (our peers set DF / send whole segments)
  NotTcp,           // another protocol (ICMP, UDP, router solicitations...)
  BadTcpHeader,     // data offset out of range, or malformed options
  BadTcpChecksum,   // TCP checksum over the pseudo-header
};
[[nodiscard]] std::string_view describe(DecodeError e);

// Decodes one IP packet (exactly the bytes of one packet; bytes past the
// announced length are ignored). IPv6 hop-by-hop, routing and destination
// options headers are skipped; every checksum is verified.
[[nodiscard]] std::expected<TcpPacket, DecodeError> decode_packet(platform::ByteSpan packet);

// Appends one IP packet carrying `tcp` and `payload` from `src` to `dst` to
// `out`, checksums filled in. IPv4 packets carry `ipv4_id` and DF; both
// versions go out with a hop limit of 64. `src` and `dst` must be of one
// family, and the packet must fit 16-bit lengths (callers stay within the MTU).
void encode_packet(platform::Bytes& out, const IpAddress& src, const IpAddress& dst, const TcpHeader& tcp,
                   platform::ByteSpan payload, std::uint16_t ipv4_id = 0);

// The Internet checksum (ones' complement of the ones' complement sum) of a
// TCP segment (header and payload, checksum field included as it stands)
// under the pseudo-header of `src` and `dst`. A received segment is intact
// when this returns 0.
[[nodiscard]] std::uint16_t tcp_checksum(const IpAddress& src, const IpAddress& dst, platform::ByteSpan segment);

// Splits the tunnel's byte stream into IP packets. The stream has no framing
// of its own: each packet's length comes from its IP header (IPv4 total
// length, IPv6 40 + payload length). Push-style with one receive buffer:
//
//   auto room = framer.prepare();          // read into it
//   framer.commit(n);
//   while (auto p = framer.next()) { ... } // a complete packet, or need more
//
// A version nibble other than 4 or 6, or an IPv4 total length below its
// header, means the stream is not a packet stream (or lost its place): the
// framer then fails and stays failed.
class PacketFramer {
 public:
  // Room for the largest possible packet (65,535 + 40 bytes) plus what a
  // read may bring behind it.
  static constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

  enum class Error : std::uint8_t { BadVersion, BadLength };

  PacketFramer();

  // Free space to read into (it compacts first). Never empty once `next`
  // has been drained, unless the framer has failed.
  [[nodiscard]] std::span<std::byte> prepare();
  // Marks `n` bytes of the span from `prepare` as filled.
  void commit(std::size_t n);
  // The next complete packet (valid until the next `prepare`), nothing when
  // more bytes are needed, or the error that made the framer fail.
  [[nodiscard]] std::expected<std::optional<platform::ByteSpan>, Error> next();
  // Bytes held that do not yet form a whole packet.
  [[nodiscard]] std::size_t pending() const { return end_ - start_; }

 private:
  platform::Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<Error> failed_;
};

// The length of the IP packet that `prefix` starts: nothing while too few
// bytes are there to tell, or the framing error.
[[nodiscard]] std::expected<std::optional<std::size_t>, PacketFramer::Error> packet_length(platform::ByteSpan prefix);

}  // namespace corvex::tcp
