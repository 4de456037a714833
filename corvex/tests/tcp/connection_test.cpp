// The connection state machine, driven by hand: segments in, segments out,
// the clock moved explicitly. Cases the kernel tests cannot force on demand
// (timer back-off, give-up, window probes, blind resets, simultaneous
// events) are checked here.
#include "corvex/tcp/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex::tcp {
namespace {

using namespace std::chrono_literals;

struct Sent {
  TcpHeader h;
  std::string data;
};

constexpr std::uint32_t kIss = 1000;
constexpr std::uint32_t kPeerIss = 5000;

class Harness {
 public:
  explicit Harness(ConnectionConfig cfg = base()) : now(TimePoint{} + 1h), c(cfg, now) {}

  static ConnectionConfig base() {
    ConnectionConfig cfg;
    cfg.local_port = 49152;
    cfg.remote_port = 58783;
    cfg.iss = kIss;
    cfg.mss = 1220;
    cfg.default_peer_mss = 536;
    cfg.send_capacity = 64 * 1024;
    cfg.timing.initial_rto = 1s;
    cfg.timing.min_rto = 200ms;
    cfg.timing.max_rto = 8s;
    cfg.timing.syn_retries = 2;
    cfg.timing.data_retries = 3;
    cfg.timing.time_wait = 5s;
    return cfg;
  }

  std::vector<Sent> drain() {
    std::vector<Sent> out;
    platform::Bytes payload;
    while (auto h = c.poll_transmit(now, payload)) {
      out.push_back({*h, std::string(platform::as_chars(payload))});
      if (out.size() > 1000) break;
    }
    return out;
  }

  void deliver(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::string data = "",
               std::uint16_t window = 65535, std::optional<std::uint16_t> mss = std::nullopt) {
    TcpHeader h;
    h.src_port = 58783;
    h.dst_port = 49152;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = window;
    h.mss = mss;
    c.on_segment(h, platform::as_bytes(data), now);
  }

  // Completes the handshake at once (a round trip of zero, so the RTO sits
  // at its 200 ms floor); the peer announces `mss` (none when 0).
  void establish(std::uint16_t mss = 1220, std::uint16_t window = 65535) {
    syn = drain();
    ASSERT_EQ(syn.size(), 1u);
    deliver(flags::SYN | flags::ACK, kPeerIss, kIss + 1, "", window,
            mss ? std::optional<std::uint16_t>(mss) : std::nullopt);
    ASSERT_EQ(c.state(), Connection::State::Established);
    auto ack = drain();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].h.flags, flags::ACK);
  }

  std::string read_all() {
    std::string out(c.readable(), '\0');
    c.recv(std::as_writable_bytes(std::span(out)));
    return out;
  }

  void advance_to_deadline() {
    auto d = c.next_deadline();
    ASSERT_TRUE(d);
    now = *d;
  }

  TimePoint now;
  Connection c;
  std::vector<Sent> syn;
};

TEST(ConnectionTest, HandshakeAnnouncesOurMssAndTakesThePeers) {
  struct Case {
    std::uint16_t peer_mss;  // 0: no option
    std::uint16_t expected;
  };
  for (auto [peer_mss, expected] : {Case{536, 536}, Case{15940, 1220}, Case{0, 536}}) {
    Harness t;
    t.establish(peer_mss);
    EXPECT_EQ(t.syn[0].h.flags, flags::SYN);
    EXPECT_EQ(t.syn[0].h.seq, kIss);
    EXPECT_EQ(t.syn[0].h.mss, 1220);
    EXPECT_EQ(t.syn[0].h.window, 65535);
    EXPECT_EQ(t.c.send_mss(), expected);
    std::string data(3000, 'd');
    EXPECT_EQ(t.c.send(platform::as_bytes(data)), 3000u);
    std::size_t sent = 0;
    for (const auto& s : t.drain()) {
      EXPECT_LE(s.data.size(), expected);
      EXPECT_EQ(s.h.seq, kIss + 1 + sent);
      EXPECT_EQ(s.h.ack, kPeerIss + 1);
      sent += s.data.size();
    }
    EXPECT_EQ(sent, 3000u);
  }
}

TEST(ConnectionTest, SmallWritesLeaveAtOnceAndDataIsAcknowledgedAtOnce) {
  Harness t;
  t.establish();
  // A second small write goes out while the first is unacknowledged: no Nagle.
  for (const char* msg : {"loc 1", "loc 2", "loc 3"}) {
    t.c.send(platform::as_bytes(msg));
    auto out = t.drain();
    ASSERT_EQ(out.size(), 1u) << msg;
    EXPECT_EQ(out[0].data, msg);
    EXPECT_TRUE(out[0].h.has(flags::PSH));
  }
  // One data segment in: its ACK is due now, not after a delay.
  t.deliver(flags::ACK | flags::PSH, kPeerIss + 1, kIss + 1, "reply");
  auto out = t.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h.ack, kPeerIss + 1 + 5);
  EXPECT_EQ(out[0].h.window, 65535 - 5);
  EXPECT_EQ(t.read_all(), "reply");
}

TEST(ConnectionTest, OutOfOrderSegmentsAreHeldThenDeliveredInOrder) {
  Harness t;
  t.establish();
  const auto base = kPeerIss + 1;
  t.deliver(flags::ACK, base + 10, kIss + 1, "klmnopqrst");
  t.deliver(flags::ACK | flags::FIN, base + 20, kIss + 1, "uvwxyz");
  EXPECT_EQ(t.c.readable(), 0u);
  auto dup = t.drain();
  ASSERT_FALSE(dup.empty());
  EXPECT_EQ(dup.back().h.ack, base);  // duplicate ACKs point at the hole
  // A retransmission overlapping the held bytes fills the hole.
  t.deliver(flags::ACK, base, kIss + 1, "abcdefghijkl");
  EXPECT_EQ(t.read_all(), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(t.c.at_eof());
  EXPECT_EQ(t.c.state(), Connection::State::CloseWait);
  auto ack = t.drain();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, base + 26 + 1);  // the FIN counts
}

// Out-of-order bytes sit behind the unread ones in the receive ring; reading
// everything before the hole is filled must not move them.
TEST(ConnectionTest, HeldBytesSurviveReadingUpToTheHole) {
  Harness t;
  t.establish();
  const auto base = kPeerIss + 1;
  t.deliver(flags::ACK, base, kIss + 1, "abc");
  t.deliver(flags::ACK, base + 6, kIss + 1, "ghi");
  EXPECT_EQ(t.read_all(), "abc");
  t.deliver(flags::ACK, base + 3, kIss + 1, "def");
  EXPECT_EQ(t.read_all(), "defghi");
  // The same across the ring's wrap-around.
  std::string big(65000, 'w');
  t.deliver(flags::ACK, base + 9, kIss + 1, big);
  EXPECT_EQ(t.read_all(), big);
  t.deliver(flags::ACK, base + 9 + 65000 + 3, kIss + 1, "456");
  t.deliver(flags::ACK, base + 9 + 65000, kIss + 1, "123");
  EXPECT_EQ(t.read_all(), "123456");
}

TEST(ConnectionTest, RetransmissionTimerBacksOffThenGivesUp) {
  Harness t;
  t.establish();
  t.c.send(platform::as_bytes("lost"));
  auto first = t.drain();
  ASSERT_EQ(first.size(), 1u);
  auto sent_at = t.now;
  std::vector<Duration> gaps;
  for (int i = 0; i < 3; ++i) {
    t.advance_to_deadline();
    auto again = t.drain();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].h.seq, first[0].h.seq);
    EXPECT_EQ(again[0].data, "lost");
    gaps.push_back(t.now - sent_at);
    sent_at = t.now;
  }
  // The RTO (at its floor after the handshake's sample) doubles each time.
  EXPECT_EQ(gaps, (std::vector<Duration>{200ms, 400ms, 800ms}));
  t.advance_to_deadline();
  auto last = t.drain();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].h.has(flags::RST));
  ASSERT_TRUE(t.c.error());
  EXPECT_EQ(t.c.error()->kind, core::IoError::Kind::TimedOut);
  EXPECT_TRUE(t.c.is_closed());
}

TEST(ConnectionTest, UnansweredSynGivesUpAfterItsRetries) {
  Harness t;
  ASSERT_EQ(t.drain().size(), 1u);
  for (int i = 0; i < 2; ++i) {
    t.advance_to_deadline();
    auto syn = t.drain();
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].h.flags, flags::SYN);
    EXPECT_EQ(syn[0].h.seq, kIss);
  }
  t.advance_to_deadline();
  EXPECT_TRUE(t.drain().empty());  // no RST: the peer never answered
  ASSERT_TRUE(t.c.error());
  EXPECT_EQ(t.c.error()->kind, core::IoError::Kind::TimedOut);
}

TEST(ConnectionTest, RoundTripSamplesSetTheTimer) {
  Harness t;
  t.drain();
  t.now += 10ms;
  t.deliver(flags::SYN | flags::ACK, kPeerIss, kIss + 1, "", 65535, 1220);
  // srtt 10 ms, rttvar 5 ms: 30 ms, raised to the 200 ms floor.
  EXPECT_EQ(t.c.rto(), 200ms);
}

TEST(ConnectionTest, ThreeDuplicateAcksRetransmitAtOnce) {
  Harness t;
  t.establish(1000);
  std::string data(5000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i / 1000);
  t.c.send(platform::as_bytes(data));
  auto out = t.drain();
  ASSERT_EQ(out.size(), 5u);
  // Segment 2 ("b...") is lost; the peer acknowledges segment 1, then
  // answers segments 3, 4 and 5 with duplicates.
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 1 + 1000);
  EXPECT_TRUE(t.drain().empty());
  for (int i = 0; i < 2; ++i) {
    t.deliver(flags::ACK, kPeerIss + 1, kIss + 1 + 1000);
    EXPECT_TRUE(t.drain().empty());
  }
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 1 + 1000);
  auto rtx = t.drain();
  ASSERT_EQ(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].h.seq, kIss + 1 + 1000);
  EXPECT_EQ(rtx[0].data, std::string(1000, 'b'));
  // A partial ACK (segment 3 was lost as well) resends the next hole at once.
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 1 + 2000);
  auto next = t.drain();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].data, std::string(1000, 'c'));
}

// Both sequence spaces cross 2^32 within the exchange: comparisons, held
// out-of-order bytes and acknowledgements must work modulo 2^32.
TEST(ConnectionTest, SequenceNumbersWrapAround) {
  auto cfg = Harness::base();
  cfg.iss = 0xffffffc0u;
  const std::uint32_t peer_iss = 0xfffffff8u;
  Harness t(cfg);
  ASSERT_EQ(t.drain().size(), 1u);
  t.deliver(flags::SYN | flags::ACK, peer_iss, cfg.iss + 1, "", 65535, 1000);
  ASSERT_EQ(t.c.state(), Connection::State::Established);
  t.drain();

  std::string data(3000, 's');
  t.c.send(platform::as_bytes(data));
  auto out = t.drain();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].h.seq, 0xffffffc1u);
  EXPECT_EQ(out[1].h.seq, 0xffffffc1u + 1000);  // past the wrap
  // Only the first segment is acknowledged: the rest stays in flight.
  t.deliver(flags::ACK, peer_iss + 1, 0xffffffc1u + 1000);
  EXPECT_EQ(t.c.send_room(), cfg.send_capacity - 2000);
  t.deliver(flags::ACK, peer_iss + 1, 0xffffffc1u + 3000);
  EXPECT_EQ(t.c.send_room(), cfg.send_capacity);
  // An ACK from before the wrap is old, not far ahead.
  t.deliver(flags::ACK, peer_iss + 1, 0xffffffc1u + 500);
  EXPECT_EQ(t.c.send_room(), cfg.send_capacity);
  EXPECT_TRUE(t.drain().empty());

  // The peer's bytes cross the wrap; the part past it arrives first.
  t.deliver(flags::ACK, peer_iss + 1 + 10, 0xffffffc1u + 3000, "klmnopqrst");
  EXPECT_EQ(t.c.readable(), 0u);
  auto dup = t.drain();
  ASSERT_FALSE(dup.empty());
  EXPECT_EQ(dup.back().h.ack, peer_iss + 1);
  t.deliver(flags::ACK, peer_iss + 1, 0xffffffc1u + 3000, "abcdefghij");
  EXPECT_EQ(t.read_all(), "abcdefghijklmnopqrst");
  auto ack = t.drain();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, peer_iss + 1 + 20);
  EXPECT_LT(ack[0].h.ack, 100u);
}

TEST(ConnectionTest, ShutWindowIsProbedUntilItOpens) {
  Harness t;
  t.establish(1220, 0);
  t.c.send(platform::as_bytes("waiting"));
  EXPECT_TRUE(t.drain().empty());
  t.advance_to_deadline();
  auto probe = t.drain();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].data, "w");
  EXPECT_EQ(probe[0].h.seq, kIss + 1);
  // Still shut: the probe is refused and the next comes later (backed off).
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 1, "", 0);
  auto before = t.now;
  t.advance_to_deadline();
  EXPECT_EQ(t.now - before, 400ms);
  probe = t.drain();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].data, "w");
  // Answers to probes repeat the shut window: they are no duplicate ACKs
  // that would resend a segment into it.
  for (int i = 0; i < 3; ++i) t.deliver(flags::ACK, kPeerIss + 1, kIss + 1, "", 0);
  EXPECT_TRUE(t.drain().empty());
  // The peer's data is acknowledged from the window's edge: a peer whose
  // window is shut drops a segment starting past its next expected byte,
  // ACK field and all, so an ACK from past the probe byte would be lost.
  t.deliver(flags::ACK | flags::PSH, kPeerIss + 1, kIss + 1, "data", 0);
  auto ack = t.drain();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.seq, kIss + 1);
  EXPECT_EQ(ack[0].h.ack, kPeerIss + 1 + 4);
  EXPECT_TRUE(ack[0].data.empty());
  // The window opens and the probe byte was taken: the rest follows.
  t.deliver(flags::ACK, kPeerIss + 5, kIss + 2, "", 1000);
  auto rest = t.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].data, "aiting");
  EXPECT_EQ(rest[0].h.seq, kIss + 2);
}

TEST(ConnectionTest, ResetsAreBelievedOnlyAtTheExpectedSequence) {
  {
    Harness t;
    t.drain();
    t.deliver(flags::RST, 0, 0);  // no ACK: could be anyone's
    EXPECT_EQ(t.c.state(), Connection::State::SynSent);
    t.deliver(flags::RST | flags::ACK, 0, kIss + 7);  // acknowledges nothing we sent
    EXPECT_EQ(t.c.state(), Connection::State::SynSent);
    t.deliver(flags::RST | flags::ACK, 0, kIss + 1);
    ASSERT_TRUE(t.c.error());
    EXPECT_EQ(t.c.error()->kind, core::IoError::Kind::ConnectionRefused);
  }
  {
    Harness t;
    t.establish();
    t.deliver(flags::RST, kPeerIss + 100, 0);  // in the window, not exact
    EXPECT_EQ(t.c.state(), Connection::State::Established);
    auto challenge = t.drain();
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].h.flags, flags::ACK);
    EXPECT_EQ(challenge[0].h.ack, kPeerIss + 1);
    t.deliver(flags::RST, kPeerIss + 100000, 0);  // outside the window: ignored
    EXPECT_TRUE(t.drain().empty());
    t.deliver(flags::SYN, kPeerIss + 1, 0);  // a SYN now gets a challenge ACK too
    EXPECT_EQ(t.c.state(), Connection::State::Established);
    EXPECT_EQ(t.drain().size(), 1u);
    t.deliver(flags::RST, kPeerIss + 1, 0);
    ASSERT_TRUE(t.c.error());
    EXPECT_EQ(t.c.error()->kind, core::IoError::Kind::ConnectionReset);
    EXPECT_EQ(t.c.error()->text, "connection reset by peer");
  }
}

TEST(ConnectionTest, ActiveCloseGoesThroughTimeWait) {
  Harness t;
  t.establish();
  t.c.send(platform::as_bytes("bye"));
  t.c.shutdown_write();
  EXPECT_FALSE(t.c.can_send());
  auto out = t.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "bye");
  EXPECT_TRUE(out[0].h.has(flags::FIN));  // the FIN rides on the last bytes
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 1 + 3 + 1);
  EXPECT_EQ(t.c.state(), Connection::State::FinWait2);
  t.deliver(flags::ACK, kPeerIss + 1, kIss + 5, "late");  // still readable in FIN-WAIT-2
  t.deliver(flags::FIN | flags::ACK, kPeerIss + 5, kIss + 5);
  EXPECT_EQ(t.c.state(), Connection::State::TimeWait);
  EXPECT_EQ(t.read_all(), "late");
  EXPECT_TRUE(t.c.at_eof());
  auto ack = t.drain();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].h.ack, kPeerIss + 6);
  // A repeated FIN is answered again.
  t.deliver(flags::FIN | flags::ACK, kPeerIss + 5, kIss + 5);
  EXPECT_EQ(t.drain().size(), 1u);
  t.advance_to_deadline();
  EXPECT_TRUE(t.drain().empty());
  EXPECT_TRUE(t.c.is_closed());
  EXPECT_FALSE(t.c.error());
}

TEST(ConnectionTest, PassiveCloseEndsAfterOurFinIsAcknowledged) {
  Harness t;
  t.establish();
  t.deliver(flags::FIN | flags::ACK, kPeerIss + 1, kIss + 1, "last");
  EXPECT_EQ(t.c.state(), Connection::State::CloseWait);
  EXPECT_FALSE(t.c.at_eof());  // "last" is still unread
  EXPECT_EQ(t.read_all(), "last");
  EXPECT_TRUE(t.c.at_eof());
  EXPECT_TRUE(t.c.can_send());  // half-closed: we may still send
  t.c.send(platform::as_bytes("answer"));
  t.c.shutdown_write();
  auto out = t.drain();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().h.has(flags::FIN));
  EXPECT_EQ(t.c.state(), Connection::State::LastAck);
  t.deliver(flags::ACK, kPeerIss + 6, kIss + 1 + 6 + 1);
  EXPECT_TRUE(t.c.is_closed());
  EXPECT_FALSE(t.c.error());
}

TEST(ConnectionTest, AbandonedConnectionResetsUnreadOrLateData) {
  {
    Harness t;
    t.establish();
    t.deliver(flags::ACK, kPeerIss + 1, kIss + 1, "unread");
    t.drain();
    t.c.abandon();
    auto out = t.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].h.has(flags::RST));
    EXPECT_EQ(out[0].h.seq, kIss + 1);
  }
  {
    Harness t;
    t.establish();
    t.c.abandon();
    auto fin = t.drain();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_TRUE(fin[0].h.has(flags::FIN));
    t.deliver(flags::ACK, kPeerIss + 1, kIss + 2, "nobody reads this");
    auto out = t.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].h.has(flags::RST));
    EXPECT_TRUE(t.c.is_closed());
  }
}

TEST(ConnectionTest, ReadingOpensAShutWindowWithAnUpdate) {
  Harness t;
  t.establish();
  std::string chunk(1220, 'r');
  std::uint32_t seq = kPeerIss + 1;
  while (t.c.readable() + chunk.size() <= 65535) {
    t.deliver(flags::ACK, seq, kIss + 1, chunk);
    seq += static_cast<std::uint32_t>(chunk.size());
  }
  auto last = t.drain();
  ASSERT_FALSE(last.empty());
  EXPECT_LT(last.back().h.window, 1220);
  std::vector<std::byte> some(100);
  t.c.recv(some);
  EXPECT_FALSE(t.c.window_update_due());  // 100 bytes are not worth a segment
  EXPECT_TRUE(t.drain().empty());
  std::vector<std::byte> more(30000);
  t.c.recv(more);
  EXPECT_TRUE(t.c.window_update_due());
  auto update = t.drain();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].h.window, 65535 - t.c.readable());
  EXPECT_FALSE(t.c.window_update_due());
}

TEST(ConnectionTest, SegmentsForNoConnectionAreAnsweredWithReset) {
  TcpHeader syn;
  syn.src_port = 58783;
  syn.dst_port = 40000;
  syn.seq = 77;
  syn.flags = flags::SYN;
  auto r = reset_for(syn, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, flags::RST | flags::ACK);
  EXPECT_EQ(r->seq, 0u);
  EXPECT_EQ(r->ack, 78u);
  EXPECT_EQ(r->src_port, 40000);
  EXPECT_EQ(r->dst_port, 58783);

  TcpHeader data = syn;
  data.flags = flags::ACK;
  data.ack = 999;
  r = reset_for(data, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, flags::RST);
  EXPECT_EQ(r->seq, 999u);

  TcpHeader rst = syn;
  rst.flags = flags::RST;
  EXPECT_FALSE(reset_for(rst, 0));
}

}  // namespace
}  // namespace corvex::tcp
