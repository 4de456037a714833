/*
 * Turns raw IPv4 and IPv6 packets carrying TCP into parsed form and back, and cuts a byte stream
 * into such packets. Decoding picks the IP version from the first byte, checks that header, then
 * passes the TCP segment and both addresses to a decoder shared by the two versions; the first
 * check that fails ends the decode with its error. Encoding appends one finished packet to a
 * buffer and uses the same checksum code. The framer keeps bytes between reads: its user calls
 * prepare, reads into that span, commits the count, then calls next until it yields nothing.
 */
#include "corvex/tcp/packet.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvex::tcp {
namespace {

using platform::ByteReader;
using platform::ByteSpan;
using platform::Bytes;
using platform::ByteWriter;

constexpr std::uint8_t kProtoTcp = 6;
// IPv6 extension headers we step over; anything else ends the chain.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;

// End and no-op are single bytes with no length byte after them, so read_options handles both
// before it reads a length.
constexpr std::uint8_t kOptEnd = 0;
constexpr std::uint8_t kOptNop = 1;
constexpr std::uint8_t kOptMss = 2;

constexpr std::uint8_t kHopLimit = 64;
// The fragment test in decode_v4 masks with 0x3fff, which leaves this bit out, so packets built
// here are not taken for fragments.
constexpr std::uint16_t kDontFragment = 0x4000;

// Ones' complement sum, folded lazily: a 64-bit accumulator cannot overflow
// for anything shorter than 2^48 bytes.
class Checksum {
 public:
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 adds 0x0102 +
  // 0x0300 = 0x0402. Each call starts on a fresh word, so only the last piece of a message may
  // have an odd length.
  void add(ByteSpan data) {
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) {
      sum_ += (static_cast<std::uint32_t>(data[i]) << 8) | static_cast<std::uint32_t>(data[i + 1]);
    }
    if (i < data.size()) sum_ += static_cast<std::uint32_t>(data[i]) << 8;
  }
  void add16(std::uint16_t v) { sum_ += v; }
  void add32(std::uint32_t v) { sum_ += (v >> 16) + (v & 0xffff); }
  // Folds the carries back into 16 bits, then inverts: 0x1fffe becomes 0xffff, which gives 0. Data
  // that includes its own correct checksum therefore finishes as 0, the test both decoders use.
  [[nodiscard]] std::uint16_t finish() const {
    auto s = sum_;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s & 0xffff);
  }

 private:
  std::uint64_t sum_ = 0;
};

// The addresses, protocol and segment length are summed but never sent as part of the segment.
// IPv6 uses a 32-bit length and IPv4 a 16-bit one; the order of the additions does not affect the
// sum.
void add_pseudo_header(Checksum& c, const IpAddress& src, const IpAddress& dst, std::size_t length) {
  c.add(src.bytes());
  c.add(dst.bytes());
  if (src.is_v6()) {
    c.add32(static_cast<std::uint32_t>(length));
    c.add16(kProtoTcp);
  } else {
    c.add16(kProtoTcp);
    c.add16(static_cast<std::uint16_t>(length));
  }
}

// An address of N octets (4 or 16) read from `r`.
template <std::size_t N>
std::optional<IpAddress> read_address(ByteReader& r) {
  auto raw = r.take(N);
  if (!raw) return std::nullopt;
  std::array<std::uint8_t, N> octets{};
  std::ranges::transform(*raw, octets.begin(), [](std::byte b) { return static_cast<std::uint8_t>(b); });
  if constexpr (N == 4) {
    return IpAddress::v4(octets);
  } else {
    return IpAddress::v6(octets);
  }
}

// The list may stop at an end marker or simply run out of bytes. Unknown kinds are skipped by
// their length, and a repeated MSS option overwrites the earlier value.
std::expected<void, DecodeError> read_options(ByteSpan options, TcpHeader& out) {
  ByteReader r(options);
  for (auto kind = r.u8(); kind; kind = r.u8()) {
    if (*kind == kOptEnd) break;
    if (*kind == kOptNop) continue;
    auto len = r.u8();
    // The length counts the kind and length bytes themselves, so anything below 2 would make the
    // subtraction below negative. For 02 04 05 b4 the length is 4, the body is 2 bytes and the MSS
    // is 1460.
    if (!len || *len < 2) return std::unexpected(DecodeError::BadTcpHeader);
    auto body = r.take(*len - 2);
    if (!body) return std::unexpected(DecodeError::BadTcpHeader);
    if (*kind == kOptMss) {
      ByteReader mss(*body);
      auto value = mss.u16be();
      if (!value || !mss.empty()) return std::unexpected(DecodeError::BadTcpHeader);
      out.mss = *value;
    }
  }
  return {};
}

std::expected<TcpPacket, DecodeError> decode_tcp(const IpAddress& src, const IpAddress& dst, ByteSpan segment) {
  ByteReader r(segment);
  TcpPacket p{src, dst, {}, {}};
  std::uint8_t offset_byte = 0;
  std::uint16_t checksum = 0;  // verified below over the whole segment
  if (!r.fields(platform::Endian::big, p.tcp.src_port, p.tcp.dst_port, p.tcp.seq, p.tcp.ack, offset_byte, p.tcp.flags,
                p.tcp.window, checksum, p.tcp.urgent)) {
    return std::unexpected(DecodeError::Truncated);
  }
  // The sum includes the stored checksum field, so an intact segment gives 0. This runs before the
  // header length and options are interpreted.
  if (tcp_checksum(src, dst, segment) != 0) return std::unexpected(DecodeError::BadTcpChecksum);
  // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, leaving 4 for options.
  // The minimum check must come before the unsigned subtraction, which would otherwise wrap.
  const std::size_t header_len = static_cast<std::size_t>(offset_byte >> 4) * 4;
  if (header_len < kTcpHeaderSize) return std::unexpected(DecodeError::BadTcpHeader);
  auto options = r.take(header_len - kTcpHeaderSize);
  if (!options) return std::unexpected(DecodeError::BadTcpHeader);
  if (auto ok = read_options(*options, p.tcp); !ok) return std::unexpected(ok.error());
  p.payload = r.rest();
  return p;
}

std::expected<TcpPacket, DecodeError> decode_v4(ByteSpan packet) {
  ByteReader r(packet);
  std::uint8_t vihl = 0;
  std::uint8_t type_of_service = 0;
  std::uint16_t total = 0;
  std::uint16_t identification = 0;
  std::uint16_t frag = 0;
  std::uint8_t time_to_live = 0;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;  // verified below over the whole header
  if (!r.fields(platform::Endian::big, vihl, type_of_service, total, identification, frag, time_to_live, protocol,
                checksum)) {
    return std::unexpected(DecodeError::Truncated);
  }
  const auto src = read_address<4>(r);
  const auto dst = read_address<4>(r);
  if (!src || !dst) return std::unexpected(DecodeError::Truncated);
  const std::size_t ihl = static_cast<std::size_t>(vihl & 0x0f) * 4;
  // These two checks keep the header slice and `total - ihl` below within bounds. A first byte of
  // 0x45 gives an ihl of 5 * 4 = 20.
  if (ihl < kIpv4HeaderSize || total < ihl) return std::unexpected(DecodeError::BadHeader);
  if (total > packet.size()) return std::unexpected(DecodeError::Truncated);
  Checksum c;
  c.add(packet.first(ihl));
  if (c.finish() != 0) return std::unexpected(DecodeError::BadIpChecksum);
  // More-fragments set, or a non-zero offset.
  if ((frag & 0x3fff) != 0) return std::unexpected(DecodeError::Fragment);
  if (protocol != kProtoTcp) return std::unexpected(DecodeError::NotTcp);
  // Starting at ihl steps over any IPv4 options, and stopping at total leaves out bytes that
  // follow the packet in the span.
  return decode_tcp(*src, *dst, packet.subspan(ihl, total - ihl));
}

std::expected<TcpPacket, DecodeError> decode_v6(ByteSpan packet) {
  ByteReader r(packet);
  std::uint32_t version_class_flow = 0;
  std::uint16_t payload_len = 0;
  std::uint8_t next = 0;
  std::uint8_t hop_limit = 0;
  if (!r.fields(platform::Endian::big, version_class_flow, payload_len, next, hop_limit)) {
    return std::unexpected(DecodeError::Truncated);
  }
  const auto src = read_address<16>(r);
  const auto dst = read_address<16>(r);
  if (!src || !dst) return std::unexpected(DecodeError::Truncated);
  // A payload length of 0 with a jumbo option is not something a tunnel
  // of at most 64 KiB packets carries; 0 simply means no payload.
  auto payload = r.take(payload_len);
  if (!payload) return std::unexpected(DecodeError::Truncated);
  ByteReader body(*payload);
  // Each extension header is at least 8 bytes, so the chain ends within the payload.
  while (next == kHopByHop || next == kRouting || next == kDestinationOptions || next == kFragment) {
    // A fragment header is refused even if it describes a whole packet, since its offset is not
    // looked at.
    if (next == kFragment) return std::unexpected(DecodeError::Fragment);
    auto following = body.u8();
    auto len = body.u8();
    if (!following || !len) return std::unexpected(DecodeError::Truncated);
    // The length byte counts 8-byte units beyond the first 8 bytes. Two bytes are already read, so
    // a length of 0 skips 6 more and a length of 1 skips 14.
    if (!body.skip(static_cast<std::size_t>(*len) * 8 + 6)) return std::unexpected(DecodeError::Truncated);
    next = *following;
  }
  if (next != kProtoTcp) return std::unexpected(DecodeError::NotTcp);
  return decode_tcp(*src, *dst, body.rest());
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = static_cast<std::byte>(octets[i]);
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
  IpAddress a;
  a.family_ = Family::V6;
  for (std::size_t i = 0; i < 16; ++i) a.bytes_[i] = static_cast<std::byte>(octets[i]);
  return a;
}

std::optional<IpAddress> IpAddress::from_bytes(ByteSpan bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IpAddress a;
  a.family_ = bytes.size() == 16 ? Family::V6 : Family::V4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short.
  if (text.empty() || text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
  // A string_view need not end in NUL, which inet_pton requires, hence the copy.
  std::string owned(text);
  std::array<std::uint8_t, 16> buf{};
  // glibc's inet_pton takes exactly four decimal parts for IPv4 and no zone
  // for IPv6, which is the whole-text rule we want.
  if (::inet_pton(AF_INET, owned.c_str(), buf.data()) == 1) {
    return v4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (::inet_pton(AF_INET6, owned.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6() ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return text;
}

std::string_view describe(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated: return "truncated packet";
    case DecodeError::BadVersion: return "not an IPv4 or IPv6 packet";
    case DecodeError::BadHeader: return "bad IPv4 header length";
    case DecodeError::BadIpChecksum: return "bad IPv4 header checksum";
    case DecodeError::Fragment: return "fragment";
    case DecodeError::NotTcp: return "not TCP";
    case DecodeError::BadTcpHeader: return "bad TCP header";
    case DecodeError::BadTcpChecksum: return "bad TCP checksum";
  }
  return "bad packet";
}

// Serves both directions: with the checksum field zero it returns the value to store, and with the
// field filled in it returns 0 for an intact segment.
std::uint16_t tcp_checksum(const IpAddress& src, const IpAddress& dst, ByteSpan segment) {
  Checksum c;
  add_pseudo_header(c, src, dst, segment.size());
  c.add(segment);
  return c.finish();
}

std::expected<TcpPacket, DecodeError> decode_packet(ByteSpan packet) {
  const auto first = ByteReader(packet).u8();
  if (!first) return std::unexpected(DecodeError::Truncated);
  switch (*first >> 4) {
    case 4: return decode_v4(packet);
    case 6: return decode_v6(packet);
    default: return std::unexpected(DecodeError::BadVersion);
  }
}

// Appends to whatever `out` already holds, so the stack's writer can batch packets; every patch
// offset is thus relative to where this packet or its segment starts. The lengths go into 16-bit
// fields, so the caller must keep the packet small enough to fit them.
void encode_packet(Bytes& out, const IpAddress& src, const IpAddress& dst, const TcpHeader& tcp, ByteSpan payload,
                   std::uint16_t ipv4_id) {
  const std::size_t tcp_header_len = kTcpHeaderSize + (tcp.mss ? 4 : 0);
  const std::size_t segment_len = tcp_header_len + payload.size();
  const std::size_t start = out.size();
  ByteWriter w(out);
  if (src.is_v6()) {
    w.u32be(0x60000000u);
    // IPv6 counts only what follows its fixed header, while the IPv4 total below includes the
    // header: a 24-byte segment is written as 24 here and as 44 there.
    w.u16be(static_cast<std::uint16_t>(segment_len));
    w.u8(kProtoTcp);
    w.u8(kHopLimit);
    w.bytes(src.bytes());
    w.bytes(dst.bytes());
  } else {
    w.u8(0x45);
    w.u8(0);
    w.u16be(static_cast<std::uint16_t>(kIpv4HeaderSize + segment_len));
    w.u16be(ipv4_id);
    w.u16be(kDontFragment);
    w.u8(kHopLimit);
    w.u8(kProtoTcp);
    w.u16be(0);  // header checksum, patched below
    w.bytes(src.bytes());
    w.bytes(dst.bytes());
    // Must run after both addresses are written and while the checksum field is still zero,
    // because the sum covers the whole header.
    Checksum c;
    c.add(ByteSpan(out).subspan(start, kIpv4HeaderSize));
    auto sum = c.finish();
    out[start + 10] = static_cast<std::byte>(sum >> 8);
    out[start + 11] = static_cast<std::byte>(sum & 0xff);
  }
  const std::size_t tcp_start = out.size();
  w.u16be(tcp.src_port);
  w.u16be(tcp.dst_port);
  w.u32be(tcp.seq);
  w.u32be(tcp.ack);
  // The header length in 32-bit words goes in the upper four bits: 20 bytes give 0x50, and 24 with
  // the MSS option give 0x60. That option is exactly 4 bytes, so no padding is needed.
  w.u8(static_cast<std::uint8_t>((tcp_header_len / 4) << 4));
  w.u8(tcp.flags);
  w.u16be(tcp.window);
  w.u16be(0);  // checksum, patched below
  w.u16be(tcp.urgent);
  if (tcp.mss) {
    w.u8(kOptMss);
    w.u8(4);
    w.u16be(*tcp.mss);
  }
  w.bytes(payload);
  // Covers the payload too, so it has to wait until everything is appended.
  auto sum = tcp_checksum(src, dst, ByteSpan(out).subspan(tcp_start));
  out[tcp_start + 16] = static_cast<std::byte>(sum >> 8);
  out[tcp_start + 17] = static_cast<std::byte>(sum & 0xff);
}

// Has three outcomes: a length, an empty optional when more bytes are needed, or an error when the
// prefix cannot start a packet. IPv4 needs 4 bytes to tell and IPv6 needs 6.
std::expected<std::optional<std::size_t>, PacketFramer::Error> packet_length(ByteSpan prefix) {
  // Too few bytes to know the length yet: nothing, and the caller reads on.
  ByteReader r(prefix);
  const auto first = r.u8();
  if (!first) return std::optional<std::size_t>{};
  const unsigned version = *first >> 4;
  if (version == 4) {
    std::uint8_t type_of_service = 0;
    std::uint16_t total = 0;
    if (!r.fields(platform::Endian::big, type_of_service, total)) return std::optional<std::size_t>{};
    const std::size_t ihl = static_cast<std::size_t>(*first & 0x0f) * 4;
    // Every length returned is at least a full IP header, so next() always moves forward and
    // cannot yield an empty packet.
    if (total < kIpv4HeaderSize || ihl < kIpv4HeaderSize || total < ihl) {
      return std::unexpected(PacketFramer::Error::BadLength);
    }
    return std::optional<std::size_t>(total);
  }
  if (version == 6) {
    std::uint8_t class_low = 0;
    std::uint16_t flow_low = 0;
    std::uint16_t payload = 0;
    if (!r.fields(platform::Endian::big, class_low, flow_low, payload)) return std::optional<std::size_t>{};
    return std::optional<std::size_t>(kIpv6HeaderSize + payload);
  }
  return std::unexpected(PacketFramer::Error::BadVersion);
}

// The buffer gets its full size here; prepare() treats that size as the limit and does not grow
// it.
PacketFramer::PacketFramer() : buffer_(kBufferSize) {}

// Returns the free tail to read into, or an empty span once framing has failed. It may move or
// reuse held bytes, so packets returned by next() must be finished with before this is called
// again.
std::span<std::byte> PacketFramer::prepare() {
  if (failed_) return {};
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == buffer_.size() || start_ > buffer_.size() / 2) {
    // The largest packet is well under half the buffer, so after moving the
    // partial packet to the front there is always room for the rest of it.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    // Shifts both ends by the same amount: a partial packet at 100 to 130 becomes 0 to 30. end_
    // must change first, while start_ still has its old value.
    end_ -= start_;
    start_ = 0;
  }
  return std::span(buffer_).subspan(end_);
}

void PacketFramer::commit(std::size_t n) { end_ = std::min(end_ + n, buffer_.size()); }

// Yields one packet per call, as a view into the buffer. An error is remembered and returned by
// every later call, because with a bad length there is no way to find the next packet's start.
std::expected<std::optional<ByteSpan>, PacketFramer::Error> PacketFramer::next() {
  if (failed_) return std::unexpected(*failed_);
  ByteSpan held(buffer_.data() + start_, end_ - start_);
  auto len = packet_length(held);
  if (!len) {
    failed_ = len.error();
    return std::unexpected(*failed_);
  }
  // Covers both an unknown length and a packet only partly received; start_ stays put, so the same
  // bytes are examined again after the next commit.
  if (!*len || **len > held.size()) return std::optional<ByteSpan>{};
  start_ += **len;
  return std::optional<ByteSpan>(held.first(**len));
}

}  // namespace corvex::tcp
