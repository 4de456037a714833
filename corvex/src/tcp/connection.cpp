#include "corvex/tcp/connection.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace corvex::tcp {
namespace {

using platform::ByteSpan;
using platform::Bytes;

// Out-of-order ranges we keep track of. Each costs nothing but its entry (the
// bytes sit in the receive ring already); the cap only bounds the bookkeeping
// against a peer that sprays one-byte segments. A range over the cap is
// forgotten and simply arrives again with the retransmission.
constexpr std::size_t kMaxOooRanges = 64;

// The window field is 16 bits and we never scale it.
constexpr std::size_t kMaxWindow = 65535;

// RFC 6298's clock granularity term.
constexpr Duration kGranularity = std::chrono::milliseconds(1);

core::IoError refused() { return core::IoError::with_kind(core::IoError::Kind::ConnectionRefused, "connection refused"); }
core::IoError reset() { return core::IoError::with_kind(core::IoError::Kind::ConnectionReset, "connection reset by peer"); }
core::IoError timed_out() { return core::IoError::with_kind(core::IoError::Kind::TimedOut, "connection timed out"); }
core::IoError aborted() { return core::IoError::with_kind(core::IoError::Kind::ConnectionAborted, "connection aborted"); }

}  // namespace

// --- ByteRing -------------------------------------------------------------

void ByteRing::ensure_storage() {
  if (storage_.empty() && capacity_ > 0) storage_.resize(capacity_);
}

std::size_t ByteRing::push(ByteSpan data) {
  auto n = std::min(data.size(), free());
  if (n == 0) return 0;
  write_at(size_, data.first(n));
  size_ += n;
  return n;
}

void ByteRing::peek(std::size_t offset, std::span<std::byte> out) const {
  assert(offset + out.size() <= capacity_);
  if (out.empty()) return;
  auto pos = (head_ + offset) % capacity_;
  auto first = std::min(out.size(), capacity_ - pos);
  std::memcpy(out.data(), storage_.data() + pos, first);
  if (first < out.size()) std::memcpy(out.data() + first, storage_.data(), out.size() - first);
}

void ByteRing::pop(std::size_t n) {
  assert(n <= size_);
  if (n == 0) return;
  // The head only ever moves forward: bytes written ahead of the end stay
  // where they are relative to it.
  head_ = (head_ + n) % capacity_;
  size_ -= n;
}

void ByteRing::write_at(std::size_t offset, ByteSpan data) {
  assert(offset + data.size() <= capacity_);
  if (data.empty()) return;
  ensure_storage();
  auto pos = (head_ + offset) % capacity_;
  auto first = std::min(data.size(), capacity_ - pos);
  std::memcpy(storage_.data() + pos, data.data(), first);
  if (first < data.size()) std::memcpy(storage_.data(), data.data() + first, data.size() - first);
}

void ByteRing::extend(std::size_t n) {
  assert(size_ + n <= capacity_);
  size_ += n;
}

// --- Connection -----------------------------------------------------------

Connection::Connection(const ConnectionConfig& config, TimePoint now)
    : config_(config),
      iss_(config.iss),
      snd_una_(config.iss),
      snd_nxt_(config.iss),
      snd_max_(config.iss),
      send_mss_(std::min(config.mss, config.default_peer_mss)),
      snd_buf_(config.send_capacity),
      rcv_buf_(std::min(config.recv_capacity, kMaxWindow)),
      rto_(config.timing.initial_rto) {
  (void)now;  // the SYN is due at once; its timer starts when it is sent
}

bool Connection::can_send() const {
  return !fin_queued_ && !error_ && (state_ == State::Established || state_ == State::CloseWait);
}

std::uint16_t Connection::window() const {
  return static_cast<std::uint16_t>(std::min(rcv_buf_.free(), kMaxWindow));
}

bool Connection::window_update_due() const {
  if (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2) return false;
  // Receiver-side silly window avoidance: only an opening of half the
  // buffer or one full segment is worth a segment of its own.
  auto edge = rcv_nxt_ + window();
  auto threshold = static_cast<std::uint32_t>(std::min<std::size_t>(rcv_buf_.capacity() / 2, config_.mss));
  return seq_gt(edge, rcv_adv_) && edge - rcv_adv_ >= threshold;
}

std::uint32_t Connection::data_end() const { return snd_una_ + static_cast<std::uint32_t>(snd_buf_.size()); }

std::size_t Connection::unsent() const {
  auto sent = std::min<std::size_t>(in_flight(), snd_buf_.size());
  return snd_buf_.size() - sent;
}

bool Connection::fin_pending() const { return fin_queued_ && !fin_acked_ && snd_nxt_ == data_end(); }

TcpHeader Connection::header(std::uint8_t flags, std::uint32_t seq) {
  TcpHeader h;
  h.src_port = config_.local_port;
  h.dst_port = config_.remote_port;
  h.seq = seq;
  h.flags = flags;
  h.window = window();
  if ((flags & flags::ACK) != 0) {
    h.ack = rcv_nxt_;
    auto edge = rcv_nxt_ + h.window;
    if (seq_gt(edge, rcv_adv_)) rcv_adv_ = edge;
    ack_due_ = false;
  }
  return h;
}

Duration Connection::backed_off(unsigned shifts) const {
  auto d = rto_;
  for (unsigned i = 0; i < shifts && d < config_.timing.max_rto; ++i) d *= 2;
  return std::min(d, config_.timing.max_rto);
}

void Connection::sample_rtt(Duration r) {
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    auto delta = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * *srtt_ + r) / 8;
  }
  rto_ = std::clamp(*srtt_ + std::max(kGranularity, 4 * rttvar_), config_.timing.min_rto, config_.timing.max_rto);
}

void Connection::fail(core::IoError error, bool send_rst) {
  error_ = std::move(error);
  state_ = State::Closed;
  rst_due_ = send_rst;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  time_wait_deadline_.reset();
}

void Connection::enter_time_wait(TimePoint now) {
  state_ = State::TimeWait;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  time_wait_deadline_ = now + config_.timing.time_wait;
}

void Connection::update_timers(TimePoint now) {
  if (state_ == State::Closed || state_ == State::TimeWait) {
    rtx_deadline_.reset();
    persist_deadline_.reset();
    return;
  }
  const bool outstanding = in_flight() > 0;
  // The peer's window is shut and bytes wait: only a probe can learn when
  // it opens, since the window update that opens it may be lost.
  const bool window_shut = synchronized_ && snd_wnd_ == 0 && unsent() > 0 && (!outstanding || probing_);
  if (window_shut) {
    if (!persist_deadline_) persist_deadline_ = now + backed_off(persist_backoff_);
  } else {
    persist_deadline_.reset();
    probing_ = false;
    persist_backoff_ = 0;
  }
  if (outstanding && !probing_) {
    if (!rtx_deadline_) rtx_deadline_ = now + backed_off(backoff_);
  } else {
    rtx_deadline_.reset();
  }
}

void Connection::handle_timers(TimePoint now) {
  if (time_wait_deadline_ && now >= *time_wait_deadline_) {
    time_wait_deadline_.reset();
    state_ = State::Closed;
    return;
  }
  if (rtx_deadline_ && now >= *rtx_deadline_) {
    rtx_deadline_.reset();
    ++backoff_;
    auto limit = synchronized_ ? config_.timing.data_retries : config_.timing.syn_retries;
    if (backoff_ > limit) {
      fail(timed_out(), synchronized_);
      return;
    }
    rtt_seq_.reset();  // Karn: a retransmitted segment gives no RTT sample
    dupacks_ = 0;
    in_recovery_ = false;
    fast_rtx_due_ = false;
    if (!synchronized_) {
      syn_due_ = true;
      snd_nxt_ = iss_;
    } else {
      // Go back and resend from the oldest unacknowledged byte.
      snd_nxt_ = snd_una_;
    }
  }
  if (persist_deadline_ && now >= *persist_deadline_) {
    persist_deadline_.reset();
    probe_due_ = true;
  }
}

std::optional<TimePoint> Connection::next_deadline() const {
  std::optional<TimePoint> d;
  for (const auto& t : {rtx_deadline_, persist_deadline_, time_wait_deadline_}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

std::size_t Connection::send(ByteSpan data) {
  if (!can_send()) return 0;
  return snd_buf_.push(data);
}

std::size_t Connection::recv(std::span<std::byte> out) {
  auto n = std::min(out.size(), rcv_buf_.size());
  rcv_buf_.peek(0, out.first(n));
  rcv_buf_.pop(n);
  return n;
}

void Connection::shutdown_write() {
  if (fin_queued_ || state_ == State::Closed) return;
  if (!synchronized_) {
    abort();
    return;
  }
  if (state_ == State::Established) {
    fin_queued_ = true;
    state_ = State::FinWait1;
  } else if (state_ == State::CloseWait) {
    fin_queued_ = true;
    state_ = State::LastAck;
  }
}

void Connection::abort() {
  if (state_ == State::Closed) return;
  // A SYN never sent left nothing at the peer to reset.
  const bool syn_sent = !(state_ == State::SynSent && snd_max_ == iss_);
  fail(aborted(), syn_sent && state_ != State::TimeWait);
}

void Connection::abandon() {
  abandoned_ = true;
  if (state_ == State::Closed) return;
  if (rcv_buf_.size() > 0 || !synchronized_) {
    abort();
  } else {
    shutdown_write();
  }
}

std::optional<TcpHeader> Connection::poll_transmit(TimePoint now, Bytes& payload) {
  payload.clear();
  handle_timers(now);
  if (reply_) {
    auto h = *reply_;
    reply_.reset();
    return h;
  }
  if (rst_due_) {
    rst_due_ = false;
    // Once the peer's SYN is known the RST acknowledges what we received,
    // which is what makes it acceptable to the peer in every state.
    return header(fin_received_ || synchronized_ ? flags::RST | flags::ACK : flags::RST, snd_nxt_);
  }
  if (state_ == State::Closed) return std::nullopt;

  if (state_ == State::SynSent || state_ == State::SynReceived) {
    if (!syn_due_) return std::nullopt;
    syn_due_ = false;
    auto h = header(state_ == State::SynReceived ? flags::SYN | flags::ACK : flags::SYN, iss_);
    h.mss = config_.mss;
    snd_nxt_ = iss_ + 1;
    if (seq_gt(snd_nxt_, snd_max_)) {
      snd_max_ = snd_nxt_;
      rtt_seq_ = snd_nxt_;
      rtt_start_ = now;
    }
    update_timers(now);
    return h;
  }

  if (fast_rtx_due_) {
    fast_rtx_due_ = false;
    rtt_seq_.reset();
    auto len = std::min<std::size_t>(send_mss_, snd_buf_.size());
    std::optional<TcpHeader> h;
    if (len > 0) {
      payload.resize(len);
      snd_buf_.peek(0, payload);
      h = header(flags::ACK | (len == snd_buf_.size() ? flags::PSH : 0), snd_una_);
    } else if (fin_queued_ && !fin_acked_ && seq_gt(snd_max_, data_end())) {
      h = header(flags::FIN | flags::ACK, data_end());
    }
    if (h) {
      rtx_deadline_ = now + backed_off(backoff_);
      return h;
    }
  }

  if (probe_due_) {
    probe_due_ = false;
    if (snd_wnd_ == 0 && snd_buf_.size() > 0) {
      // One byte past the shut window: accepted if it has opened meanwhile,
      // and answered with an ACK carrying the window either way.
      payload.resize(1);
      snd_buf_.peek(0, payload);
      auto h = header(flags::ACK, snd_una_);
      // The probe byte lies past the shut window, so it is not counted as
      // sent: SND.NXT stays at the window's edge. A receiver whose window is
      // shut drops any segment starting beyond its RCV.NXT unread, ACK field
      // and all (Linux and BSD do); were SND.NXT moved past the probe byte,
      // every ACK we send meanwhile would be dropped, and with both windows
      // shut the two sides would wait on each other's ACKs for good. Only
      // SND.MAX covers the byte, so the ACK that takes it is believed.
      if (seq_gt(snd_una_ + 1, snd_max_)) snd_max_ = snd_una_ + 1;
      probing_ = true;
      ++persist_backoff_;
      persist_deadline_ = now + backed_off(persist_backoff_);
      return h;
    }
  }

  if (auto waiting = unsent(); waiting > 0) {
    auto room = snd_wnd_ > in_flight() ? snd_wnd_ - in_flight() : 0u;
    auto len = std::min<std::size_t>({waiting, room, send_mss_});
    if (len > 0) {
      const auto seq = snd_nxt_;
      payload.resize(len);
      snd_buf_.peek(snd_nxt_ - snd_una_, payload);
      std::uint8_t f = flags::ACK;
      if (len == waiting) f |= flags::PSH;
      const bool with_fin = len == waiting && fin_queued_;
      if (with_fin) f |= flags::FIN;
      auto h = header(f, seq);
      snd_nxt_ += static_cast<std::uint32_t>(len) + (with_fin ? 1 : 0);
      if (seq_gt(snd_nxt_, snd_max_)) {
        // Time one new segment at a time; never a retransmitted one.
        if (!rtt_seq_ && seq == snd_max_ && backoff_ == 0) {
          rtt_seq_ = snd_nxt_;
          rtt_start_ = now;
        }
        snd_max_ = snd_nxt_;
      }
      update_timers(now);
      return h;
    }
  }

  if (fin_pending()) {
    auto h = header(flags::FIN | flags::ACK, snd_nxt_);
    snd_nxt_ += 1;
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    update_timers(now);
    return h;
  }

  if (ack_due_ || window_update_due()) return header(flags::ACK, snd_nxt_);
  update_timers(now);
  return std::nullopt;
}

// A bare reset at `seq`, sent with the next output: the answer to an
// acknowledgement of something this side never sent.
void Connection::queue_reset(std::uint32_t seq) {
  TcpHeader r;
  r.src_port = config_.local_port;
  r.dst_port = config_.remote_port;
  r.seq = seq;
  r.flags = flags::RST;
  reply_ = r;
}

void Connection::take_peer_syn(const TcpHeader& h) {
  irs_ = h.seq;
  rcv_nxt_ = h.seq + 1;
  rcv_adv_ = rcv_nxt_;
  send_mss_ = std::min(config_.mss, h.mss.value_or(config_.default_peer_mss));
  if (send_mss_ == 0) send_mss_ = 1;
}

void Connection::on_segment_syn_sent(const TcpHeader& h, TimePoint now) {
  const bool has_ack = h.has(flags::ACK);
  if (has_ack && (seq_le(h.ack, iss_) || seq_gt(h.ack, snd_max_))) {
    // An ACK for something we never sent: an old duplicate. Reset it unless
    // it is a reset itself.
    if (!h.has(flags::RST)) queue_reset(h.ack);
    return;
  }
  if (h.has(flags::RST)) {
    // Only a reset that acknowledges our SYN proves the peer refused us.
    if (has_ack) fail(refused(), false);
    return;
  }
  if (!h.has(flags::SYN)) return;
  take_peer_syn(h);
  if (has_ack) {
    snd_una_ = h.ack;
    if (rtt_seq_ && seq_ge(h.ack, *rtt_seq_) && backoff_ == 0) sample_rtt(now - rtt_start_);
    rtt_seq_.reset();
    backoff_ = 0;
    rtx_deadline_.reset();
    snd_wnd_ = h.window;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
    state_ = State::Established;
    synchronized_ = true;
    ack_due_ = true;
  } else {
    // Simultaneous open: answer with SYN-ACK from our same ISS.
    state_ = State::SynReceived;
    syn_due_ = true;
    snd_nxt_ = iss_;
    rtx_deadline_.reset();
  }
}

void Connection::process_ack(const TcpHeader& h, std::size_t payload_len, TimePoint now) {
  const bool window_unchanged = h.window == snd_wnd_;
  if (seq_gt(h.ack, snd_una_)) {
    auto acked = h.ack - snd_una_;
    if (snd_una_ == iss_) --acked;  // our SYN
    auto data = std::min<std::size_t>(acked, snd_buf_.size());
    snd_buf_.pop(data);
    if (acked > data) fin_acked_ = true;
    snd_una_ = h.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (rtt_seq_ && seq_ge(h.ack, *rtt_seq_)) {
      sample_rtt(now - rtt_start_);
      rtt_seq_.reset();
    }
    backoff_ = 0;
    rtx_deadline_.reset();
    dupacks_ = 0;
    if (in_recovery_) {
      // A partial ACK: the next hole was lost too; resend it now rather
      // than wait for three more duplicates or the timer.
      if (seq_ge(h.ack, recover_)) {
        in_recovery_ = false;
      } else {
        fast_rtx_due_ = true;
      }
    }
  } else if (h.ack == snd_una_ && payload_len == 0 && !h.has(flags::SYN | flags::FIN) && window_unchanged &&
             h.window != 0 && snd_max_ != snd_una_) {
    // (Answers to window probes repeat a shut window: they report no loss.)
    if (++dupacks_ == 3 && !in_recovery_) {
      in_recovery_ = true;
      recover_ = snd_max_;
      fast_rtx_due_ = true;
    }
  }
  if (seq_ge(h.ack, snd_una_) &&
      (seq_lt(snd_wl1_, h.seq) || (snd_wl1_ == h.seq && seq_le(snd_wl2_, h.ack)))) {
    snd_wnd_ = h.window;
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
  }
  if (fin_acked_) {
    switch (state_) {
      case State::FinWait1: state_ = State::FinWait2; break;
      case State::Closing: enter_time_wait(now); break;
      case State::LastAck: state_ = State::Closed; break;
      default: break;
    }
  }
}

void Connection::process_data(std::uint32_t seq, ByteSpan payload) {
  ack_due_ = true;
  if (seq_lt(seq, rcv_nxt_)) {
    auto dup = rcv_nxt_ - seq;
    if (dup >= payload.size()) return;
    payload = payload.subspan(dup);
    seq = rcv_nxt_;
  }
  const auto room = rcv_buf_.free();
  const std::size_t offset = seq - rcv_nxt_;
  if (offset >= room) return;
  if (offset + payload.size() > room) payload = payload.first(room - offset);
  rcv_buf_.write_at(rcv_buf_.size() + offset, payload);
  const auto end = seq + static_cast<std::uint32_t>(payload.size());
  if (offset == 0) {
    rcv_buf_.extend(payload.size());
    rcv_nxt_ = end;
    while (!ooo_.empty() && seq_le(ooo_.front().begin, rcv_nxt_)) {
      if (seq_gt(ooo_.front().end, rcv_nxt_)) {
        rcv_buf_.extend(ooo_.front().end - rcv_nxt_);
        rcv_nxt_ = ooo_.front().end;
      }
      ooo_.erase(ooo_.begin());
    }
    return;
  }
  // Insert [seq, end) into the sorted, disjoint list, merging neighbours.
  Range r{seq, end};
  auto it = ooo_.begin();
  while (it != ooo_.end() && seq_lt(it->end, r.begin)) ++it;
  while (it != ooo_.end() && seq_le(it->begin, r.end)) {
    if (seq_lt(it->begin, r.begin)) r.begin = it->begin;
    if (seq_gt(it->end, r.end)) r.end = it->end;
    it = ooo_.erase(it);
  }
  if (ooo_.size() < kMaxOooRanges) ooo_.insert(it, r);
}

void Connection::process_fin(TimePoint now) {
  rcv_nxt_ += 1;
  fin_received_ = true;
  peer_fin_seq_.reset();
  ooo_.clear();
  ack_due_ = true;
  switch (state_) {
    case State::Established: state_ = State::CloseWait; break;
    case State::FinWait1:
      if (fin_acked_) {
        enter_time_wait(now);
      } else {
        state_ = State::Closing;
      }
      break;
    case State::FinWait2: enter_time_wait(now); break;
    default: break;
  }
}

void Connection::on_segment(const TcpHeader& h, ByteSpan payload, TimePoint now) {
  if (state_ == State::Closed) return;
  if (state_ == State::SynSent) {
    on_segment_syn_sent(h, now);
    update_timers(now);
    return;
  }

  const std::uint32_t seg_len =
      static_cast<std::uint32_t>(payload.size()) + (h.has(flags::SYN) ? 1 : 0) + (h.has(flags::FIN) ? 1 : 0);
  const auto wnd = static_cast<std::uint32_t>(std::min(rcv_buf_.free(), kMaxWindow));
  auto in_window = [&](std::uint32_t s) { return seq_ge(s, rcv_nxt_) && seq_lt(s, rcv_nxt_ + wnd); };
  bool acceptable = false;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? h.seq == rcv_nxt_ : in_window(h.seq);
  } else {
    acceptable = wnd != 0 && (in_window(h.seq) || in_window(h.seq + seg_len - 1));
  }

  if (state_ == State::TimeWait && h.has(flags::FIN) && !h.has(flags::RST)) {
    // The peer did not get our last ACK: answer again and wait afresh.
    ack_due_ = true;
    time_wait_deadline_ = now + config_.timing.time_wait;
    return;
  }

  if (!acceptable) {
    if (h.has(flags::RST)) return;
    ack_due_ = true;
    // With our window shut the peer's segments cannot be acceptable, yet
    // their ACKs still acknowledge our data: take those.
    if (wnd == 0 && h.seq == rcv_nxt_ && h.has(flags::ACK) && synchronized_ && !h.has(flags::SYN)) {
      if (!seq_gt(h.ack, snd_max_)) process_ack(h, payload.size(), now);
    }
    update_timers(now);
    return;
  }

  if (h.has(flags::RST)) {
    // Only a reset at exactly the next expected byte is believed; one
    // elsewhere in the window gets a challenge ACK, which a genuine peer
    // answers with an exact reset (protection against blind resets).
    if (h.seq != rcv_nxt_) {
      ack_due_ = true;
      return;
    }
    if (state_ == State::SynReceived) {
      fail(refused(), false);
    } else if (state_ == State::Closing || state_ == State::LastAck || state_ == State::TimeWait) {
      state_ = State::Closed;
      update_timers(now);
    } else {
      fail(reset(), false);
    }
    return;
  }

  if (h.has(flags::SYN)) {
    // A SYN in a synchronized state: challenge ACK, never a reset.
    ack_due_ = true;
    return;
  }

  if (!h.has(flags::ACK)) return;

  if (state_ == State::SynReceived) {
    if (seq_gt(h.ack, snd_una_) && seq_le(h.ack, snd_max_)) {
      state_ = State::Established;
      synchronized_ = true;
      snd_wnd_ = h.window;
      snd_wl1_ = h.seq;
      snd_wl2_ = h.ack;
    } else {
      queue_reset(h.ack);
      return;
    }
  }

  if (seq_gt(h.ack, snd_max_)) {
    // Acknowledges bytes we never sent.
    ack_due_ = true;
    return;
  }
  process_ack(h, payload.size(), now);
  if (state_ == State::Closed) {
    update_timers(now);
    return;
  }

  const bool receiving = state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2;
  const auto right_edge = rcv_nxt_ + wnd;
  if (!payload.empty() && receiving) {
    if (abandoned_) {
      // Nobody will read these bytes: tell the peer instead of taking them.
      abort();
      return;
    }
    process_data(h.seq, payload);
  }
  if (h.has(flags::FIN) && receiving) {
    auto fin_seq = h.seq + static_cast<std::uint32_t>(payload.size());
    // A FIN past the window goes with the bytes trimmed before it; one right
    // at the edge needs no room and is kept.
    if (seq_ge(fin_seq, rcv_nxt_) && seq_le(fin_seq, right_edge)) peer_fin_seq_ = fin_seq;
    ack_due_ = true;
  }
  if (peer_fin_seq_ && *peer_fin_seq_ == rcv_nxt_ && !fin_received_) process_fin(now);
  update_timers(now);
}

std::optional<TcpHeader> reset_for(const TcpHeader& incoming, std::size_t payload_len) {
  if (incoming.has(flags::RST)) return std::nullopt;
  TcpHeader h;
  h.src_port = incoming.dst_port;
  h.dst_port = incoming.src_port;
  if (incoming.has(flags::ACK)) {
    h.seq = incoming.ack;
    h.flags = flags::RST;
  } else {
    h.seq = 0;
    h.ack = incoming.seq + static_cast<std::uint32_t>(payload_len) + (incoming.has(flags::SYN) ? 1 : 0) +
            (incoming.has(flags::FIN) ? 1 : 0);
    h.flags = flags::RST | flags::ACK;
  }
  return h;
}

}  // namespace corvex::tcp
