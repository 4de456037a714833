// The IP/TCP codec: address texts, hostile and well-formed packets, and the
// stream framer. The seed packets are built by hand here (an independent
// reading of the formats); checksums of real kernel traffic are exercised by
// the kernel tests, where the kernel drops any segment we checksum wrongly.
#include "corvex/tcp/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvex::tcp {
namespace {

using platform::Bytes;
using platform::ByteSpan;

// An empty `family` marks a text that must be refused; its `canonical` is then unused. Accepted
// texts are also printed back, which checks the normal form: "FD00:0:0::0001" becomes "fd00::1",
// in lower case with the zeros collapsed.
TEST(IpAddressTest, ParsesWholeAddressTextsOnly) {
  struct Case {
    const char* text;
    std::optional<IpAddress::Family> family;
    const char* canonical;
  };
  const Case cases[] = {
      {"fd00::1", IpAddress::Family::V6, "fd00::1"},
      {"FD00:0:0::0001", IpAddress::Family::V6, "fd00::1"},
      {"::ffff:10.0.0.1", IpAddress::Family::V6, "::ffff:10.0.0.1"},
      {"10.7.0.2", IpAddress::Family::V4, "10.7.0.2"},
      {"255.255.255.255", IpAddress::Family::V4, "255.255.255.255"},
      {"fe80::1%eth0", std::nullopt, ""},  // zone suffix
      {"localhost", std::nullopt, ""},     // host name
      {"10.0.0", std::nullopt, ""},
      {"10.0.0.256", std::nullopt, ""},
      {" 10.0.0.1", std::nullopt, ""},
      {"10.0.0.1 ", std::nullopt, ""},
      {"10.0.0.1:80", std::nullopt, ""},
      {"[fd00::1]", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    if (!c.family) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->family(), *c.family) << c.text;
    EXPECT_EQ(a->to_string(), c.canonical);
  }
  EXPECT_FALSE(IpAddress::parse(std::string_view("10.0.0.1\0x", 10)));
}

// --- hand-built packets ------------------------------------------------------

void put16(Bytes& b, std::size_t at, unsigned v) {
  // Network byte order, high byte first: 58783 is 0xe59f and is stored as e5, 9f. The buffer must
  // already reach past `at + 1`.
  b[at] = std::byte(v >> 8);
  b[at + 1] = std::byte(v & 0xff);
}

// Adds up big-endian 16-bit words without folding the carries, so sums over separate pieces can be
// chained through `acc`. Only the last piece may have an odd length, because the padding would
// shift whatever follows it.
unsigned sum16(const Bytes& b, std::size_t from, std::size_t len, unsigned acc = 0) {
  for (std::size_t i = 0; i < len; i += 2) {
    unsigned hi = static_cast<unsigned>(b[from + i]);
    // An odd last byte counts as the high half of a word padded with zero: 68 69 78 sums as 0x6869
    // + 0x7800.
    unsigned lo = i + 1 < len ? static_cast<unsigned>(b[from + i + 1]) : 0;
    acc += (hi << 8) | lo;
  }
  return acc;
}

unsigned fold(unsigned s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // The Internet checksum: carries are added back in until 16 bits remain, then the bits are
  // inverted. 0x2ddf0 folds to 0xddf2 and gives 0x220d. The mask drops the upper bits that the
  // inversion sets.
  return ~s & 0xffff;
}

// A TCP header (20 bytes plus `options`) with `payload`.
Bytes tcp_segment(unsigned flags, const Bytes& options = {}, const std::string& payload = "") {
  // Zero-filled, so the checksum (bytes 16 and 17) and the urgent pointer stay 0. The checksum
  // also covers the IP addresses, so `ipv6` and `ipv4` fill it in later.
  Bytes s(20);
  put16(s, 0, 58783);
  put16(s, 2, 49152);
  // Four different bytes, so a decoder that mixes up the byte order cannot get 0x11223344 back.
  s[4] = std::byte{0x11}, s[5] = std::byte{0x22}, s[6] = std::byte{0x33}, s[7] = std::byte{0x44};
  s[8] = std::byte{0}, s[9] = std::byte{0}, s[10] = std::byte{0x10}, s[11] = std::byte{0x01};
  // The header length in 32-bit words sits in the upper four bits: with 4 option bytes, 24 / 4 = 6
  // gives 0x60. `options` must therefore be padded to a multiple of 4 and be at most 40 bytes
  // long.
  s[12] = std::byte(((20 + options.size()) / 4) << 4);
  s[13] = std::byte(flags);
  put16(s, 14, 4096);
  s.insert(s.end(), options.begin(), options.end());
  for (char c : payload) s.push_back(std::byte(c));
  return s;
}

const Bytes kSrc6 = [] {
  Bytes a(16);
  a[0] = std::byte{0xfd};
  a[15] = std::byte{1};
  return a;
}();
const Bytes kDst6 = [] {
  Bytes a(16);
  a[0] = std::byte{0xfd};
  a[15] = std::byte{2};
  return a;
}();

// An IPv6 packet; `ext` goes between the fixed header and the segment,
// `first_next` names what follows the fixed header.
Bytes ipv6(Bytes seg, const Bytes& ext = {}, unsigned first_next = 6) {
  // The checksum field ends at byte 18, so a shorter segment has no place for it and goes in as it
  // is.
  if (seg.size() >= 18) {
    // The pseudo-header: both addresses, the TCP length and protocol 6. Extension headers count
    // neither in the length nor in the protocol, so this stays the same whatever `first_next`
    // says.
    unsigned acc = sum16(kSrc6, 0, 16) + sum16(kDst6, 0, 16) + static_cast<unsigned>(seg.size()) + 6;
    // The field must be zero while it is summed. `seg` is a copy, so the caller's segment is not
    // changed.
    put16(seg, 16, 0);
    put16(seg, 16, fold(sum16(seg, 0, seg.size(), acc)));
  }
  Bytes p(8);
  p[0] = std::byte{0x60};
  // Counts the extension headers and the segment but not the fixed 40 bytes: a 24-byte TCP header
  // with "hi" gives 26.
  put16(p, 4, static_cast<unsigned>(ext.size() + seg.size()));
  p[6] = std::byte(first_next);
  p[7] = std::byte{64};
  p.insert(p.end(), kSrc6.begin(), kSrc6.end());
  p.insert(p.end(), kDst6.begin(), kDst6.end());
  p.insert(p.end(), ext.begin(), ext.end());
  p.insert(p.end(), seg.begin(), seg.end());
  return p;
}

// Builds an IPv4 packet around `seg`, which must be at least 18 bytes long to hold the checksum.
// The default `frag` sets only the don't-fragment bit. Both checksums are computed after `frag`
// and `proto` are in place, so a test that changes them gets a packet that is otherwise valid.
Bytes ipv4(Bytes seg, unsigned frag = 0x4000, unsigned proto = 6) {
  Bytes h(20);
  h[0] = std::byte{0x45};
  put16(h, 2, static_cast<unsigned>(20 + seg.size()));
  put16(h, 6, frag);
  h[8] = std::byte{64};
  h[9] = std::byte(proto);
  h[12] = std::byte{10}, h[13] = std::byte{77}, h[14] = std::byte{0}, h[15] = std::byte{1};
  h[16] = std::byte{10}, h[17] = std::byte{77}, h[18] = std::byte{0}, h[19] = std::byte{2};
  // Has to come after all other header fields are set; the checksum bytes themselves are still
  // zero at this point.
  put16(h, 10, fold(sum16(h, 0, 20)));
  unsigned acc = sum16(h, 12, 8) + 6 + static_cast<unsigned>(seg.size());
  put16(seg, 16, fold(sum16(seg, 0, seg.size(), acc)));
  h.insert(h.end(), seg.begin(), seg.end());
  return h;
}

// Kind 2, length 4, then the value: 15940 gives 02 04 3e 44. Four bytes, so it needs no padding.
Bytes mss_option(unsigned mss) { return {std::byte{2}, std::byte{4}, std::byte(mss >> 8), std::byte(mss & 0xff)}; }

TEST(DecodePacketTest, ReadsHandBuiltSegments) {
  const auto syn_ack = ipv6(tcp_segment(flags::SYN | flags::ACK, mss_option(15940), "hi"));
  auto p = decode_packet(syn_ack);
  ASSERT_TRUE(p) << describe(p.error());
  EXPECT_EQ(p->src.to_string(), "fd00::1");
  EXPECT_EQ(p->dst.to_string(), "fd00::2");
  EXPECT_EQ(p->tcp.src_port, 58783);
  EXPECT_EQ(p->tcp.dst_port, 49152);
  EXPECT_EQ(p->tcp.seq, 0x11223344u);
  EXPECT_EQ(p->tcp.ack, 0x1001u);
  EXPECT_EQ(p->tcp.flags, flags::SYN | flags::ACK);
  EXPECT_EQ(p->tcp.window, 4096);
  EXPECT_EQ(p->tcp.mss, 15940);
  EXPECT_EQ(platform::as_chars(p->payload), "hi");

  // NOPs, window scale and SACK-permitted are stepped over.
  Bytes opts = {std::byte{1}, std::byte{3}, std::byte{3}, std::byte{7}, std::byte{4}, std::byte{2},
                std::byte{1}, std::byte{1}};
  // The decoder has to step by each option's own length, 1 + 3 + 2 + 1 + 1 = 8 bytes. None of them
  // is an MSS option, so `mss` must stay empty instead of taking some default.
  const auto with_options = ipv4(tcp_segment(flags::ACK, opts, "x"));
  auto q = decode_packet(with_options);
  ASSERT_TRUE(q) << describe(q.error());
  EXPECT_EQ(q->src.to_string(), "10.77.0.1");
  EXPECT_FALSE(q->tcp.mss);
  EXPECT_EQ(platform::as_chars(q->payload), "x");

  // Extension headers before TCP: hop-by-hop, then destination options.
  Bytes ext = {std::byte{60}, std::byte{0}, std::byte{1}, std::byte{4}, std::byte{0}, std::byte{0},
               std::byte{0},  std::byte{0}, std::byte{6}, std::byte{0}, std::byte{1}, std::byte{4},
               std::byte{0},  std::byte{0}, std::byte{0}, std::byte{0}};
  // The chain starts with `first_next` 0 (hop-by-hop). That header's first byte, 60, announces
  // destination options, whose first byte, 6, announces TCP. A length byte of 0 means 8 bytes, and
  // each header is filled up with a padding option.
  const auto with_ext = ipv6(tcp_segment(flags::ACK, {}, "ext"), ext, 0);
  auto r = decode_packet(with_ext);
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(platform::as_chars(r->payload), "ext");

  // Bytes past the announced length (padding on some links) are ignored.
  auto padded = ipv4(tcp_segment(flags::ACK, {}, "pad"));
  // The header still announces 43 bytes (20 + 20 + 3) while the buffer now holds 49, so the
  // payload must end where the header says, not where the buffer does.
  padded.resize(padded.size() + 6);
  auto s = decode_packet(padded);
  ASSERT_TRUE(s);
  EXPECT_EQ(platform::as_chars(s->payload), "pad");
}

// Each case departs from a good packet in one respect and names the exact error, which also fixes
// the order of the checks. Shrinking the IPv4 total length to 12, for instance, spoils the header
// checksum too, yet BadHeader must be the answer.
TEST(DecodePacketTest, RefusesHostilePackets) {
  const auto good6 = ipv6(tcp_segment(flags::ACK, mss_option(1220), "data"));
  const auto good4 = ipv4(tcp_segment(flags::ACK, {}, "data"));
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeError error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, DecodeError::Truncated});
  cases.push_back({"version 5", [&] { auto b = good4; b[0] = std::byte{0x55}; return b; }(), DecodeError::BadVersion});
  // One byte short of the fixed 40-byte header.
  cases.push_back({"v6 header cut", Bytes(good6.begin(), good6.begin() + 39), DecodeError::Truncated});
  cases.push_back({"v6 payload cut", Bytes(good6.begin(), good6.end() - 1), DecodeError::Truncated});
  cases.push_back({"v4 header cut", Bytes(good4.begin(), good4.begin() + 19), DecodeError::Truncated});
  cases.push_back({"v4 total past end", Bytes(good4.begin(), good4.end() - 1), DecodeError::Truncated});
  // Four words are 16 bytes, less than the smallest IPv4 header of 20.
  cases.push_back({"v4 ihl 4", [&] { auto b = good4; b[0] = std::byte{0x44}; return b; }(), DecodeError::BadHeader});
  cases.push_back({"v4 total below ihl", [&] { auto b = good4; put16(b, 2, 12); return b; }(), DecodeError::BadHeader});
  cases.push_back({"v4 header checksum", [&] { auto b = good4; b[8] = std::byte{63}; return b; }(),
                   DecodeError::BadIpChecksum});
  // A first fragment has the more-fragments bit and offset 0; a last one has only an offset. The
  // next two cases need both parts of the field to be looked at.
  cases.push_back({"v4 more fragments", ipv4(tcp_segment(flags::ACK), 0x2000), DecodeError::Fragment});
  cases.push_back({"v4 fragment offset", ipv4(tcp_segment(flags::ACK), 0x0001), DecodeError::Fragment});
  cases.push_back({"v4 udp", ipv4(tcp_segment(flags::ACK), 0x4000, 17), DecodeError::NotTcp});
  cases.push_back({"v6 icmp", ipv6(tcp_segment(flags::ACK), {}, 58), DecodeError::NotTcp});
  cases.push_back({"v6 fragment header",
                   ipv6(tcp_segment(flags::ACK), Bytes{std::byte{6}, std::byte{0}, std::byte{0}, std::byte{1},
                                                       std::byte{0}, std::byte{0}, std::byte{0}, std::byte{9}},
                        44),
                   DecodeError::Fragment});
  // The length byte 200 announces (200 + 1) * 8 = 1608 bytes where only 2 are present.
  cases.push_back({"v6 extension past end",
                   ipv6(Bytes{}, Bytes{std::byte{6}, std::byte{200}}, 0), DecodeError::Truncated});
  cases.push_back({"tcp payload flipped", [&] { auto b = good6; b.back() ^= std::byte{1}; return b; }(),
                   DecodeError::BadTcpChecksum});
  // Byte 23 is the last byte of the source address. TCP itself is untouched, so only a checksum
  // that includes the pseudo-header notices the change.
  cases.push_back({"tcp address flipped", [&] { auto b = good6; b[23] ^= std::byte{1}; return b; }(),
                   DecodeError::BadTcpChecksum});
  // One byte less than a TCP header but long enough for `ipv6` to write a checksum, so the length
  // is what must be refused.
  cases.push_back({"tcp header cut", ipv6(Bytes(19)), DecodeError::Truncated});
  {
    auto seg = tcp_segment(flags::ACK);
    // Changed before `ipv6` computes the checksum, so the segment sums up correctly and only the
    // offset is wrong.
    seg[12] = std::byte{0x40};  // data offset 4 words
    cases.push_back({"data offset 4", ipv6(seg), DecodeError::BadTcpHeader});
    seg[12] = std::byte{0xf0};  // 60 bytes, past the segment
    cases.push_back({"data offset past end", ipv6(seg), DecodeError::BadTcpHeader});
  }
  // A decoder that moves on by the stated length would stay at this option forever; a length below
  // 2 cannot even cover the kind and length bytes.
  cases.push_back({"option length 0", ipv6(tcp_segment(flags::ACK, {std::byte{8}, std::byte{0}, std::byte{0}, std::byte{0}})),
                   DecodeError::BadTcpHeader});
  // After two NOPs the option claims 10 bytes with 2 left in the header.
  cases.push_back({"option past header", ipv6(tcp_segment(flags::ACK, {std::byte{1}, std::byte{1}, std::byte{8}, std::byte{10}})),
                   DecodeError::BadTcpHeader});
  // Length 3 fits in the header and would do for an unknown option, but an MSS option is always 4
  // bytes long.
  cases.push_back({"mss length 3", ipv6(tcp_segment(flags::SYN, {std::byte{2}, std::byte{3}, std::byte{5}, std::byte{0}})),
                   DecodeError::BadTcpHeader});
  for (const auto& c : cases) {
    auto p = decode_packet(c.bytes);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name << ": " << describe(p.error());
  }
}

TEST(EncodePacketTest, MatchesHandBuiltBytesAndDecodesBack) {
  // Our encoder and the hand-built packet must agree byte for byte.
  TcpHeader h;
  h.src_port = 58783;
  h.dst_port = 49152;
  h.seq = 0x11223344;
  h.ack = 0x1001;
  h.flags = flags::SYN | flags::ACK;
  h.window = 4096;
  h.mss = 15940;
  Bytes ours;
  encode_packet(ours, *IpAddress::from_bytes(kSrc6), *IpAddress::from_bytes(kDst6), h, platform::as_bytes("hi"));
  // Full equality also ties the encoder to what the builders choose for fields that `TcpHeader`
  // does not show here, such as the hop limit of 64.
  EXPECT_EQ(ours, ipv6(tcp_segment(flags::SYN | flags::ACK, mss_option(15940), "hi")));

  h.mss.reset();
  h.flags = flags::ACK;
  Bytes v4;
  encode_packet(v4, *IpAddress::parse("10.77.0.1"), *IpAddress::parse("10.77.0.2"), h, platform::as_bytes("x"), 0);
  EXPECT_EQ(v4, ipv4(tcp_segment(flags::ACK, {}, "x")));

  // Odd payload lengths and every port/sequence value survive.
  for (std::size_t len : {0u, 1u, 2u, 1219u, 1220u}) {
    std::string payload(len, 'z');
    // Runs from 0xffffffff for an empty payload down to 0xfffffb3b for 1220 bytes, so the top bit
    // is set each time.
    h.seq = 0xffffffffu - static_cast<std::uint32_t>(len);
    Bytes b;
    encode_packet(b, *IpAddress::parse("fd00::2"), *IpAddress::parse("fd00::1"), h, platform::as_bytes(payload));
    auto p = decode_packet(b);
    ASSERT_TRUE(p) << len;
    EXPECT_EQ(p->tcp, h);
    EXPECT_EQ(platform::as_chars(p->payload), payload);
  }
}

TEST(PacketFramerTest, SplitsBackToBackPacketsFedInAnyPieces) {
  Bytes stream;
  // IPv4 and IPv6 are mixed because they state their length in different places, so the framer has
  // to choose by version for each packet anew. The stream is 63 + 43 + 3060 + 60 = 3226 bytes
  // long.
  std::vector<Bytes> packets = {ipv6(tcp_segment(flags::ACK, {}, "one")), ipv4(tcp_segment(flags::ACK, {}, "two")),
                                ipv6(tcp_segment(flags::ACK, {}, std::string(3000, 'x'))),
                                ipv6(tcp_segment(flags::FIN | flags::ACK))};
  for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
  // Single bytes split even the length fields, 100 lets a piece span several packets, and 100000
  // is more than the whole stream.
  for (std::size_t piece : {1u, 2u, 7u, 100u, 100000u}) {
    PacketFramer framer;
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < stream.size();) {
      auto room = framer.prepare();
      // The framer decides how much it takes at once, so a piece may be cut to the room it offers;
      // `commit` must then be told the number of bytes really copied.
      auto n = std::min({piece, room.size(), stream.size() - at});
      std::memcpy(room.data(), stream.data() + at, n);
      framer.commit(n);
      at += n;
      // One commit can complete several packets, so `next` is called until it returns an empty
      // optional, meaning that more bytes are needed. A bad stream shows as an error on the outer
      // result instead.
      while (true) {
        auto next = framer.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        out.emplace_back((*next)->begin(), (*next)->end());
      }
    }
    EXPECT_EQ(out, packets) << "piece " << piece;
    // The last packet ends exactly at the end of the stream, so no bytes may be left over.
    EXPECT_EQ(framer.pending(), 0u);
  }
}

TEST(PacketFramerTest, FailsForGoodOnAStreamThatIsNoPacketStream) {
  struct Case {
    const char* name;
    Bytes bytes;
    PacketFramer::Error error;
  };
  // Four bytes are enough to judge an IPv4 start. "C" is 0x43, version 4 with a header of 3 words,
  // below the minimum of 5. 0x4f announces a 60-byte header inside a total of 40, and a total of
  // 19 is less than any IPv4 header.
  const Case cases[] = {
      {"CDTunnel frame", platform::to_bytes("CDTunnel"), PacketFramer::Error::BadLength},  // "C" reads as IPv4
      {"version 0", Bytes(8), PacketFramer::Error::BadVersion},
      {"v4 total 19", Bytes{std::byte{0x45}, std::byte{0}, std::byte{0}, std::byte{19}}, PacketFramer::Error::BadLength},
      {"v4 ihl above total", Bytes{std::byte{0x4f}, std::byte{0}, std::byte{0}, std::byte{40}},
       PacketFramer::Error::BadLength},
  };
  for (const auto& c : cases) {
    PacketFramer framer;
    auto room = framer.prepare();
    std::memcpy(room.data(), c.bytes.data(), c.bytes.size());
    framer.commit(c.bytes.size());
    auto next = framer.next();
    ASSERT_FALSE(next) << c.name;
    EXPECT_EQ(next.error(), c.error) << c.name;
    // Once a length is wrong, the next packet boundary is lost, so the error must stick: `next`
    // keeps failing and `prepare` offers no more room to feed.
    EXPECT_FALSE(framer.next()) << c.name;
    EXPECT_TRUE(framer.prepare().empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvex::tcp
