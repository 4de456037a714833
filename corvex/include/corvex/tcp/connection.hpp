// One TCP connection as a pure state machine: the transmission control block
// of an actively opened connection, its send and receive buffers and its
// timers, driven by calls and a clock value the caller passes in.
//
//   Connection c(config, now);                 // SYN-SENT, SYN due
//   while (auto h = c.poll_transmit(now, payload)) send(*h, payload);
//   c.on_segment(header, payload, now);        // for each arriving segment
//   c.send(bytes); c.recv(buffer);             // the application's side
//   next wake-up: c.next_deadline()
//
// No I/O, no clock reads, no logging: the stack (stack.hpp) owns those. Not
// thread-safe; the stack guards each connection with its lock.
//
// What it does: three-way handshake with the MSS option; sequence and
// acknowledgement numbers in modulo-2^32 arithmetic; the peer's receive window
// and our own (at most 64 KiB, so no window scaling); retransmission on a
// timer with smoothed round-trip estimates, Karn's rule and exponential
// back-off, plus fast retransmit after three duplicate ACKs with partial-ACK
// recovery; zero-window probing; in-order delivery with out-of-order segments
// held inside the window; FIN and RST in both directions with the RST and SYN
// checks against blind injection; TIME-WAIT. Small writes leave at once: no
// Nagle delay, and every segment that carries data is acknowledged at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvex/core/errors.hpp"
#include "corvex/tcp/packet.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::tcp {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Sequence-number comparisons modulo 2^32.
[[nodiscard]] constexpr bool seq_lt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
[[nodiscard]] constexpr bool seq_le(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
[[nodiscard]] constexpr bool seq_gt(std::uint32_t a, std::uint32_t b) { return seq_lt(b, a); }
[[nodiscard]] constexpr bool seq_ge(std::uint32_t a, std::uint32_t b) { return seq_le(b, a); }

// Retransmission timing: an initial RTO of 1 s, a ceiling of 60 s, and a
// floor of 50 ms. A tunnel over USB has sub-millisecond round trips, so the
// floor, not the measured estimate, decides how long a segment whose loss
// no duplicate ACKs reveal stalls its stream (with a 64 KiB window of a few
// large segments, and duplicate ACKs that ride on the peer's own data, that
// is most losses). 50 ms stays above a Linux peer's shortest delayed ACK
// (40 ms); a lone segment that a slower peer acknowledges late is resent
// once, which costs one duplicate segment the peer acknowledges at once.
struct Timing {
  Duration initial_rto = std::chrono::seconds(1);
  Duration min_rto = std::chrono::milliseconds(50);
  Duration max_rto = std::chrono::seconds(60);
  // Retransmissions of the SYN, then of data or FIN, before the connection
  // is given up with "connection timed out".
  unsigned syn_retries = 6;
  unsigned data_retries = 12;
  // How long a connection we closed first lingers to answer a repeated FIN
  // and to keep its port from being reused. Shorter than the classic 2 MSL:
  // our peer is one phone, ports are ours alone and start at a random point.
  Duration time_wait = std::chrono::seconds(30);
};

// A ring of bytes with a fixed capacity, allocated on first use. Bytes can
// also be written ahead of its end (out-of-order data) and taken in later.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] std::size_t free() const { return capacity_ - size_; }

  // Appends as much of `data` as fits; returns how much.
  std::size_t push(platform::ByteSpan data);
  // Copies bytes from `offset` (counted from the front) into `out`, which
  // must lie within the ring's capacity.
  void peek(std::size_t offset, std::span<std::byte> out) const;
  // Drops `n` (at most `size()`) bytes from the front.
  void pop(std::size_t n);
  // Writes `data` at `offset` from the front, possibly past `size()`; the
  // end must stay within the capacity. The size does not change.
  void write_at(std::size_t offset, platform::ByteSpan data);
  // Takes `n` bytes written past the end by `write_at` into the ring.
  void extend(std::size_t n);

 private:
  void ensure_storage();
  std::vector<std::byte> storage_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct ConnectionConfig {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // Initial send sequence number: random per connection (the stack draws it).
  std::uint32_t iss = 0;
  // The largest payload our MTU allows per segment, both ways: we announce
  // it in our SYN and never send more even if the peer announces more.
  std::uint16_t mss = 1220;
  // Assumed when the peer's SYN carries no MSS option.
  std::uint16_t default_peer_mss = 536;
  // Send buffer: what the application may write ahead of the peer's window.
  std::size_t send_capacity = std::size_t{128} * 1024;
  // Receive buffer, which is also the largest window we offer: without
  // window scaling the window field holds at most 65,535.
  std::size_t recv_capacity = 65535;
  Timing timing;
};

class Connection {
 public:
  enum class State : std::uint8_t {
    SynSent,
    SynReceived,  // only after a simultaneous open
    Established,
    FinWait1,
    FinWait2,
    CloseWait,
    Closing,
    LastAck,
    TimeWait,
    Closed,
  };

  // An active open: the connection starts in SYN-SENT with its SYN due.
  Connection(const ConnectionConfig& config, TimePoint now);

  // Processes one arriving segment addressed to this connection.
  void on_segment(const TcpHeader& header, platform::ByteSpan payload, TimePoint now);

  // The next segment to send at `now`, its payload copied into `payload`
  // (cleared first); nothing when nothing is due. Call until it returns
  // nothing. Handles expired timers first.
  [[nodiscard]] std::optional<TcpHeader> poll_transmit(TimePoint now, platform::Bytes& payload);

  // When `poll_transmit` must next be called even if nothing arrives.
  [[nodiscard]] std::optional<TimePoint> next_deadline() const;

  // Queues application bytes; returns how many fit (0 when the buffer is
  // full or sending is over: check `can_send`).
  std::size_t send(platform::ByteSpan data);
  // Takes received in-order bytes; returns how many (0 when none are there).
  std::size_t recv(std::span<std::byte> out);

  // Ends our sending direction: a FIN follows the queued bytes.
  void shutdown_write();
  // Drops the connection at once with a RST (unless it never got anywhere).
  void abort();
  // The application is gone: FIN when all it was sent has been read, RST
  // when unread bytes are left; bytes arriving later are answered with RST.
  void abandon();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool is_closed() const { return state_ == State::Closed; }
  // The handshake completed (the connection may have moved on since).
  [[nodiscard]] bool synchronized() const { return synchronized_; }
  // In-order bytes waiting for `recv`.
  [[nodiscard]] std::size_t readable() const { return rcv_buf_.size(); }
  // The peer's FIN has arrived and every byte before it has been read.
  [[nodiscard]] bool at_eof() const { return fin_received_ && rcv_buf_.size() == 0; }
  // Room in the send buffer.
  [[nodiscard]] std::size_t send_room() const { return snd_buf_.free(); }
  // Whether `send` may still take bytes (not shut down, not failed).
  [[nodiscard]] bool can_send() const;
  // Reading has opened our window far enough that the peer should hear of
  // it (a window update is due from `poll_transmit`).
  [[nodiscard]] bool window_update_due() const;
  // Why the connection failed: refused, reset, or timed out.
  [[nodiscard]] const std::optional<core::IoError>& error() const { return error_; }
  // The smoothed RTO now in force (before back-off).
  [[nodiscard]] Duration rto() const { return rto_; }
  // The payload size used for sending (our MSS capped by the peer's).
  [[nodiscard]] std::uint16_t send_mss() const { return send_mss_; }
  [[nodiscard]] std::uint16_t local_port() const { return config_.local_port; }
  [[nodiscard]] std::uint16_t remote_port() const { return config_.remote_port; }

 private:
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
  };

  void on_segment_syn_sent(const TcpHeader& h, TimePoint now);
  void process_ack(const TcpHeader& h, std::size_t payload_len, TimePoint now);
  void process_data(std::uint32_t seq, platform::ByteSpan payload);
  void process_fin(TimePoint now);
  void take_peer_syn(const TcpHeader& h);
  void queue_reset(std::uint32_t seq);
  void fail(core::IoError error, bool send_rst);
  void enter_time_wait(TimePoint now);
  void handle_timers(TimePoint now);
  void update_timers(TimePoint now);
  void sample_rtt(Duration rtt);
  [[nodiscard]] Duration backed_off(unsigned shifts) const;
  [[nodiscard]] TcpHeader header(std::uint8_t flags, std::uint32_t seq);
  [[nodiscard]] std::uint16_t window() const;
  [[nodiscard]] std::uint32_t data_end() const;
  [[nodiscard]] std::size_t unsent() const;
  [[nodiscard]] bool fin_pending() const;
  [[nodiscard]] std::uint32_t in_flight() const { return snd_nxt_ - snd_una_; }

  ConnectionConfig config_;
  State state_ = State::SynSent;
  bool synchronized_ = false;
  std::optional<core::IoError> error_;

  // Send side. `snd_buf_` holds the bytes from `snd_una_` on (once the SYN
  // is acknowledged); `snd_max_` is the highest sequence number sent, which
  // `snd_nxt_` falls back below after a retransmission timeout.
  std::uint32_t iss_;
  std::uint32_t snd_una_;
  std::uint32_t snd_nxt_;
  std::uint32_t snd_max_;
  std::uint32_t snd_wnd_ = 0;
  std::uint32_t snd_wl1_ = 0;
  std::uint32_t snd_wl2_ = 0;
  std::uint16_t send_mss_;
  ByteRing snd_buf_;
  bool fin_queued_ = false;  // the application shut down its side
  bool fin_acked_ = false;

  // Receive side. `rcv_buf_` holds in-order bytes not yet read; out-of-order
  // bytes are written behind them and listed in `ooo_` (sequence ranges).
  std::uint32_t irs_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  std::uint32_t rcv_adv_ = 0;  // right edge of the window last advertised
  ByteRing rcv_buf_;
  std::vector<Range> ooo_;
  std::optional<std::uint32_t> peer_fin_seq_;
  bool fin_received_ = false;

  // Pending control output.
  bool syn_due_ = true;
  bool ack_due_ = false;
  bool rst_due_ = false;
  bool fast_rtx_due_ = false;
  bool probe_due_ = false;
  std::optional<TcpHeader> reply_;  // a RST answering an unacceptable ACK
  bool abandoned_ = false;

  // Retransmission.
  Duration rto_;
  std::optional<Duration> srtt_;
  Duration rttvar_{};
  unsigned backoff_ = 0;    // RTO expiries since the last new ACK
  std::optional<TimePoint> rtx_deadline_;
  std::optional<std::uint32_t> rtt_seq_;  // the segment being timed ends here
  TimePoint rtt_start_{};
  unsigned dupacks_ = 0;
  bool in_recovery_ = false;
  std::uint32_t recover_ = 0;

  // Zero-window probing.
  std::optional<TimePoint> persist_deadline_;
  unsigned persist_backoff_ = 0;
  bool probing_ = false;

  std::optional<TimePoint> time_wait_deadline_;
};

// The RST that answers a segment for which no connection exists (none for
// an arriving RST). Ports are swapped; the caller swaps the addresses.
[[nodiscard]] std::optional<TcpHeader> reset_for(const TcpHeader& incoming, std::size_t payload_len);

}  // namespace corvex::tcp
