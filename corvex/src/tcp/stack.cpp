#include "corvex/tcp/stack.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <asio/defer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/notify.hpp"

namespace corvex::tcp {
namespace detail {
namespace {

constexpr std::string_view kTarget = "corvex::tcp";

// Local ports come from the dynamic range, starting at a random point.
constexpr std::uint16_t kFirstEphemeralPort = 49152;
constexpr std::size_t kEphemeralPorts = 65536 - kFirstEphemeralPort;

// The writer hands the tunnel at most this much per write, so one busy
// connection cannot hold back the others' ACKs for long.
constexpr std::size_t kWriteBatch = std::size_t{256} * 1024;
// Resets answering segments for unknown connections wait here until the
// writer runs; beyond this a flood of stray segments is answered no more.
constexpr std::size_t kMaxControlBytes = std::size_t{16} * 1024;
// Closing the tunnel must not hang on a peer that stopped reading.
constexpr Duration kTunnelShutdownTimeout = std::chrono::seconds(1);

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

core::IoError adapter_closed(core::IoError::Kind kind) {
  return core::IoError::with_kind(kind, "adapter closed");
}

}  // namespace

// One connection with what its users wait on.
struct Entry {
  explicit Entry(Connection c) : tcb(std::move(c)) {}
  Connection tcb;
  platform::runtime::Notify readable;  // bytes, end of stream, failure, or (while connecting) the handshake
  platform::runtime::Notify writable;  // room in the send buffer, or failure
  bool has_stream = false;
  bool connecting = true;
  // Set by the reader when it woke this connection's stream task instead of
  // the writer: that task wakes the writer as its read or write returns, so
  // an answer it writes at once leaves with the ACK in one segment.
  std::atomic<bool> writer_owed{false};

  void notify() {
    readable.notify();
    writable.notify();
  }
};

// What a connection's users wait for, taken before the stack works on it;
// `wake_changed` then wakes only the side whose wait may now be over. A
// wake-up that finds nothing new costs a stream's task a trip through its
// lock, on every segment of a busy connection.
struct Seen {
  explicit Seen(const Entry& e)
      : state(e.tcb.state()),
        failed(e.tcb.error().has_value()),
        synchronized(e.tcb.synchronized()),
        eof(e.tcb.at_eof()),
        readable(e.tcb.readable()),
        room(e.tcb.send_room()) {}

  // True when it woke a task parked on the connection.
  bool wake_changed(Entry& e) const {
    const bool status =
        e.tcb.state() != state || e.tcb.error().has_value() != failed || e.tcb.synchronized() != synchronized;
    bool woke = false;
    if (status || e.tcb.at_eof() != eof || e.tcb.readable() > readable) woke |= e.readable.notify();
    if (status || e.tcb.send_room() > room) woke |= e.writable.notify();
    return woke;
  }

  Connection::State state;
  bool failed;
  bool synchronized;
  bool eof;
  std::size_t readable;
  std::size_t room;
};

struct StackShared {
  StackShared(IpAddress own_address, IpAddress peer_address, std::uint16_t mss_value, StackOptions opts)
      : own(own_address), peer(peer_address), mss(mss_value), options(opts), rng(std::random_device{}()) {
    next_port = static_cast<std::uint16_t>(kFirstEphemeralPort + rng() % kEphemeralPorts);
  }

  const IpAddress own;
  const IpAddress peer;
  const std::uint16_t mss;
  const StackOptions options;
  platform::runtime::Notify wake;  // the stack's writer: something to send, or a user left

  std::mutex mutex;                                         // guards everything below
  std::map<std::uint16_t, std::shared_ptr<Entry>> entries;  // by local port
  std::size_t handles = 0;
  std::size_t streams = 0;
  std::size_t connects = 0;
  bool ended = false;
  core::IoError end_error = adapter_closed(core::IoError::Kind::BrokenPipe);
  platform::Bytes control;  // encoded packets not tied to a connection
  std::mt19937 rng;
  std::uint16_t next_port;
  std::uint16_t ipv4_id = 0;

  std::optional<std::uint16_t> allocate_port_locked() {
    for (std::size_t i = 0; i < kEphemeralPorts; ++i) {
      auto port = next_port;
      next_port = next_port == 65535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(next_port + 1);
      if (!entries.contains(port)) return port;
    }
    return std::nullopt;
  }

  void encode_locked(platform::Bytes& out, const TcpHeader& h, platform::ByteSpan payload) {
    encode_packet(out, own, peer, h, payload, ipv4_id++);
  }

  // Marks the stack ended and wakes everybody waiting on it.
  void end(std::optional<core::IoError> why) {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    if (why) end_error = std::move(*why);
    for (auto& [port, entry] : entries) entry->notify();
  }
};

namespace {

class TcpStream final : public core::ReadWrite {
 public:
  TcpStream(std::shared_ptr<StackShared> shared, std::shared_ptr<Entry> entry, std::uint16_t local,
            std::uint16_t remote)
      : shared_(std::move(shared)), entry_(std::move(entry)), local_(local), remote_(remote) {}

  ~TcpStream() override {
    {
      std::lock_guard lock(shared_->mutex);
      entry_->has_stream = false;
      entry_->tcb.abandon();
      --shared_->streams;
    }
    shared_->wake.notify();
  }

  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    const WriterDue due{*this};
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        auto& tcb = entry_->tcb;
        if (auto n = tcb.recv(buffer); n > 0) {
          if (tcb.window_update_due()) shared_->wake.notify();
          co_return n;
        }
        if (tcb.error()) co_return std::unexpected(*tcb.error());
        if (tcb.at_eof()) co_return std::size_t{0};
        if (shared_->ended) co_return std::unexpected(shared_->end_error);
        if (tcb.is_closed()) co_return std::size_t{0};
      }
      co_await entry_->readable.wait();
    }
  }

  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    const WriterDue due{*this};
    for (;;) {
      {
        std::lock_guard lock(shared_->mutex);
        auto& tcb = entry_->tcb;
        if (tcb.error()) co_return std::unexpected(*tcb.error());
        if (shared_->ended) co_return std::unexpected(shared_->end_error);
        if (!tcb.can_send()) co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::BrokenPipe, "broken pipe"));
        if (auto n = tcb.send(buffer); n > 0) {
          shared_->wake.notify();
          co_return n;
        }
      }
      co_await entry_->writable.wait();
    }
  }

  // Bytes leave as soon as they are written (no Nagle), so there is nothing
  // to push; only a failure is worth reporting.
  asio::awaitable<core::IoResult<void>> flush() override {
    std::lock_guard lock(shared_->mutex);
    if (entry_->tcb.error()) co_return std::unexpected(*entry_->tcb.error());
    co_return core::IoResult<void>{};
  }

  asio::awaitable<core::IoResult<void>> shutdown() override {
    {
      std::lock_guard lock(shared_->mutex);
      entry_->tcb.shutdown_write();
    }
    shared_->wake.notify();
    co_return core::IoResult<void>{};
  }

  std::string describe() const override {
    return fmt::format("tunnel tcp stream from port {} to [{}]:{}", local_, shared_->peer.to_string(), remote_);
  }

 private:
  // However a read or write ends (a value, an error, cancelled), a writer
  // wake the reader left to this stream goes on; it runs after whatever the
  // stream's task does next in the same turn (a write, typically).
  struct WriterDue {
    explicit WriterDue(const TcpStream& s) : stream(s) {}
    const TcpStream& stream;
    WriterDue(const WriterDue&) = delete;
    WriterDue& operator=(const WriterDue&) = delete;
    ~WriterDue() {
      if (stream.entry_->writer_owed.exchange(false, std::memory_order_acq_rel)) stream.shared_->wake.notify();
    }
  };

  std::shared_ptr<StackShared> shared_;
  std::shared_ptr<Entry> entry_;
  std::uint16_t local_;
  std::uint16_t remote_;
};

// Undoes a connect that does not end with a stream (timed out, failed, or
// its waiting task was cancelled): the half-open connection is reset.
struct PendingConnect {
  PendingConnect(std::shared_ptr<StackShared> s, std::shared_ptr<Entry> e, std::uint16_t port)
      : shared(std::move(s)), entry(std::move(e)), local(port) {}
  PendingConnect(const PendingConnect&) = delete;
  PendingConnect& operator=(const PendingConnect&) = delete;

  std::shared_ptr<StackShared> shared;
  std::shared_ptr<Entry> entry;
  std::uint16_t local;
  bool settled = false;

  void settle_locked(bool abort) {
    settled = true;
    --shared->connects;
    entry->connecting = false;
    if (abort) entry->tcb.abort();
  }

  ~PendingConnect() {
    if (settled) return;
    {
      std::lock_guard lock(shared->mutex);
      settle_locked(true);
    }
    shared->wake.notify();
  }
};

// Feeds one packet to its connection. Sets `wake_writer` when the writer
// must run for it: unless the packet woke the connection's stream task,
// which then wakes the writer itself.
void handle_packet_locked(StackShared& s, platform::ByteSpan bytes, TimePoint now, bool& wake_writer) {
  auto packet = decode_packet(bytes);
  if (!packet) {
    TOV_TRACE(kTarget, "dropped packet", {"reason", describe(packet.error())}, {"bytes", bytes.size()});
    return;
  }
  if (packet->dst != s.own || packet->src != s.peer) {
    TOV_TRACE(kTarget, "dropped packet for another address", {"src", packet->src.to_string()},
              {"dst", packet->dst.to_string()});
    return;
  }
  const auto& h = packet->tcp;
  auto it = s.entries.find(h.dst_port);
  // A closed connection kept only for its stream's sake is no connection to
  // the peer: it gets the reset any unknown port gets.
  if (it != s.entries.end() && it->second->tcb.remote_port() == h.src_port && !it->second->tcb.is_closed()) {
    auto& entry = *it->second;
    const Seen seen(entry);
    entry.tcb.on_segment(h, packet->payload, now);
    if (seen.wake_changed(entry) && entry.has_stream) {
      entry.writer_owed.store(true, std::memory_order_release);
    } else {
      wake_writer = true;
    }
    return;
  }
  if (auto rst = reset_for(h, packet->payload.size()); rst && s.control.size() < kMaxControlBytes) {
    s.encode_locked(s.control, *rst, {});
    wake_writer = true;
  }
}

asio::awaitable<void> reader(std::shared_ptr<StackShared> s, core::ReadWrite& tunnel) {
  const auto io = platform::runtime::unwrap_strand(co_await asio::this_coro::executor);
  PacketFramer framer;
  for (;;) {
    auto room = framer.prepare();
    auto n = co_await tunnel.read(room);
    if (!n) {
      TOV_DEBUG(kTarget, "tunnel read failed", {"error", n.error().debug()});
      s->end(n.error());
      co_return;
    }
    if (*n == 0) {
      TOV_DEBUG(kTarget, "tunnel closed by peer");
      s->end(core::IoError::with_kind(core::IoError::Kind::ConnectionAborted, "tunnel closed"));
      co_return;
    }
    framer.commit(*n);
    bool broken = false;
    bool wake_writer = false;
    {
      std::lock_guard lock(s->mutex);
      const auto now = Clock::now();
      for (;;) {
        auto next = framer.next();
        if (!next) {
          broken = true;
          break;
        }
        if (!*next) break;
        handle_packet_locked(*s, **next, now, wake_writer);
      }
    }
    if (broken) {
      // Without framing of its own the stream cannot find its place again.
      TOV_WARN(kTarget, "tunnel stream is not a packet stream");
      s->end(core::IoError::with_kind(core::IoError::Kind::InvalidData, "tunnel stream is not a packet stream"));
      co_return;
    }
    // Queued behind the tasks this batch woke, on this thread: woken from
    // here (our strand) the writer would run as soon as we wait, before
    // them, and a strand that still has work when it yields is handed to
    // another thread.
    if (wake_writer) asio::defer(io, [s] { s->wake.notify(); });
  }
}

// The writer's clock: armed for the earliest deadline asked of it, it wakes
// the writer when that passes. A later deadline leaves it as it is (the
// writer, woken early, asks again), so the usual case (every segment sent
// moves the retransmission deadline later) never touches the timer. Lives
// on the writer's strand.
class DeadlineWake {
 public:
  DeadlineWake(const asio::any_io_executor& executor, std::shared_ptr<StackShared> shared)
      : state_(std::make_shared<State>(executor)), shared_(std::move(shared)) {}
  DeadlineWake(const DeadlineWake&) = delete;
  DeadlineWake& operator=(const DeadlineWake&) = delete;
  ~DeadlineWake() { state_->timer.cancel(); }

  void arm(TimePoint deadline) {
    if (deadline >= state_->armed) return;
    state_->armed = deadline;
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([state = state_, shared = shared_](std::error_code ec) {
      if (ec) return;  // re-armed or gone
      state->armed = TimePoint::max();
      shared->wake.notify();
    });
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    TimePoint armed = TimePoint::max();
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<StackShared> shared_;
};

asio::awaitable<void> writer(std::shared_ptr<StackShared> s, core::ReadWrite& tunnel) {
  DeadlineWake clock(co_await asio::this_coro::executor, s);
  platform::Bytes out;
  platform::Bytes payload;
  std::optional<TimePoint> linger_deadline;
  for (;;) {
    out.clear();
    std::optional<TimePoint> deadline;
    bool done = false;
    bool more = false;
    {
      std::lock_guard lock(s->mutex);
      const auto now = Clock::now();
      out.swap(s->control);
      const bool live = s->handles > 0 || s->streams > 0 || s->connects > 0;
      if (!live && !linger_deadline) {
        linger_deadline = now + s->options.linger;
        TOV_DEBUG(kTarget, "stack released", {"connections", s->entries.size()});
      }
      const bool linger_over = !live && now >= *linger_deadline;
      bool quiet = true;
      for (auto it = s->entries.begin(); it != s->entries.end();) {
        auto& e = *it->second;
        const Seen seen(e);
        if (linger_over) e.tcb.abort();
        while (out.size() < kWriteBatch) {
          auto h = e.tcb.poll_transmit(now, payload);
          if (!h) break;
          s->encode_locked(out, *h, payload);
        }
        if (out.size() >= kWriteBatch) more = true;
        seen.wake_changed(e);
        if (e.tcb.is_closed() && !e.has_stream && !e.connecting && !more) {
          it = s->entries.erase(it);
          continue;
        }
        if (auto d = e.tcb.next_deadline(); d && (!deadline || *d < *deadline)) deadline = d;
        if (!e.tcb.is_closed() && e.tcb.state() != Connection::State::TimeWait) quiet = false;
        ++it;
      }
      if (!live) {
        if (quiet || linger_over) {
          done = true;
        } else if (!deadline || *linger_deadline < *deadline) {
          deadline = linger_deadline;
        }
      }
    }
    if (!out.empty()) {
      auto written = co_await core::write_all(tunnel, out);
      if (!written) {
        TOV_DEBUG(kTarget, "tunnel write failed", {"error", written.error().debug()});
        s->end(written.error());
        co_return;
      }
    }
    if (done && !more) co_return;
    if (more) continue;
    if (deadline) clock.arm(*deadline);
    co_await s->wake.wait();
  }
}

}  // namespace
}  // namespace detail

// --- StackHandle -----------------------------------------------------------

StackHandle::StackHandle(std::shared_ptr<detail::StackShared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  ++shared_->handles;
}

StackHandle::StackHandle(StackHandle&& other) noexcept : shared_(std::move(other.shared_)) {}

StackHandle& StackHandle::operator=(StackHandle&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

StackHandle::~StackHandle() {
  release();
}

void StackHandle::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->handles;
  }
  shared_->wake.notify();
  shared_.reset();
}

bool StackHandle::is_closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

asio::awaitable<std::expected<core::BoxedReadWrite, core::CorvexError>> StackHandle::connect_to_service_port(std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = shared_;
  if (!shared) co_return std::unexpected(core::CorvexError(detail::adapter_closed(core::IoError::Kind::NetworkUnreachable)));
  std::optional<detail::PendingConnect> pending;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->ended) {
      co_return std::unexpected(core::CorvexError(detail::adapter_closed(core::IoError::Kind::NetworkUnreachable)));
    }
    auto local = shared->allocate_port_locked();
    if (!local) {
      co_return std::unexpected(core::CorvexError(core::IoError::with_kind(core::IoError::Kind::Other, "no free local port")));
    }
    ConnectionConfig config;
    config.local_port = *local;
    config.remote_port = port;
    config.iss = static_cast<std::uint32_t>(shared->rng());
    config.mss = shared->mss;
    config.default_peer_mss = default_mss(shared->own.family());
    config.send_capacity = shared->options.send_buffer;
    config.timing = shared->options.timing;
    auto entry = std::make_shared<detail::Entry>(Connection(config, Clock::now()));
    shared->entries.emplace(*local, entry);
    ++shared->connects;
    pending.emplace(shared, std::move(entry), *local);
  }
  shared->wake.notify();
  TOV_TRACE(detail::kTarget, "connecting", {"port", port}, {"local_port", pending->local});

  asio::steady_timer timer(co_await asio::this_coro::executor, shared->options.connect_timeout);
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      auto& entry = *pending->entry;
      if (entry.tcb.error()) {
        auto error = *entry.tcb.error();
        pending->settle_locked(false);
        co_return std::unexpected(core::CorvexError(std::move(error)));
      }
      if (shared->ended) {
        pending->settle_locked(false);
        co_return std::unexpected(core::CorvexError(detail::adapter_closed(core::IoError::Kind::BrokenPipe)));
      }
      if (entry.tcb.synchronized()) {
        pending->settle_locked(false);
        entry.has_stream = true;
        ++shared->streams;
        co_return core::BoxedReadWrite(std::make_unique<detail::TcpStream>(shared, pending->entry, pending->local, port));
      }
    }
    auto woke = co_await (pending->entry->readable.wait() || timer.async_wait(detail::use_tuple));
    if (woke.index() == 1) {
      TOV_DEBUG(detail::kTarget, "connect timed out", {"port", port});
      // `pending` resets the half-open connection as it goes.
      co_return std::unexpected(core::CorvexError(core::IoError::with_kind(core::IoError::Kind::TimedOut, "channel recv timeout")));
    }
  }
}

// --- TcpStack ----------------------------------------------------------------

TcpStack::TcpStack(core::BoxedReadWrite tunnel, std::shared_ptr<detail::StackShared> shared)
    : tunnel_(std::move(tunnel)), shared_(std::move(shared)) {}

TcpStack::TcpStack(TcpStack&&) noexcept = default;
TcpStack& TcpStack::operator=(TcpStack&&) noexcept = default;

TcpStack::~TcpStack() {
  // Never started: nothing will ever answer the handles.
  if (shared_) shared_->end(std::nullopt);
}

std::expected<TcpStack, core::CorvexError> TcpStack::create(core::BoxedReadWrite tunnel, IpAddress own, IpAddress peer,
                                                      std::uint16_t mtu, StackOptions options) {
  if (own.family() != peer.family()) {
    return std::unexpected(core::CorvexError::unexpected_response(
        fmt::format("tunnel addresses {} and {} are of different IP versions", own.to_string(), peer.to_string())));
  }
  const auto minimum = minimum_mtu(own.family());
  if (mtu < minimum) {
    return std::unexpected(core::CorvexError::unexpected_response(
        fmt::format("tunnel MTU {} is below the IPv{} minimum of {}", mtu, own.is_v6() ? 6 : 4, minimum)));
  }
  const auto mss = static_cast<std::uint16_t>(mtu - ip_header_size(own.family()) - kTcpHeaderSize);
  auto shared = std::make_shared<detail::StackShared>(own, peer, mss, options);
  return TcpStack(std::move(tunnel), std::move(shared));
}

StackHandle TcpStack::handle() {
  return StackHandle(shared_);
}

std::uint16_t TcpStack::mss() const {
  return shared_->mss;
}

namespace detail {
namespace {

// The task body. Takes its parts by value: the coroutine starts later, when
// the `TcpStack` it came from may be gone.
asio::awaitable<void> run_stack(core::BoxedReadWrite tunnel, std::shared_ptr<StackShared> shared) {
  using namespace asio::experimental::awaitable_operators;
  // Ends the stack however this frame goes, an abort included.
  struct Ender {
    std::shared_ptr<StackShared> shared;
    ~Ender() { shared->end(std::nullopt); }
  } ender{shared};

  TOV_DEBUG(kTarget, "stack started", {"own", shared->own.to_string()}, {"peer", shared->peer.to_string()},
            {"mss", shared->mss}, {"tunnel", tunnel->describe()});
  (void)co_await (reader(shared, *tunnel) || writer(shared, *tunnel));
  shared->end(std::nullopt);

  asio::steady_timer timer(co_await asio::this_coro::executor, kTunnelShutdownTimeout);
  (void)co_await (tunnel->shutdown() || timer.async_wait(use_tuple));
  tunnel.reset();
  TOV_DEBUG(kTarget, "stack ended");
}

}  // namespace
}  // namespace detail

asio::awaitable<void> TcpStack::run() && {
  return detail::run_stack(std::move(tunnel_), std::move(shared_));
}

platform::runtime::JoinHandle<void> TcpStack::spawn(const asio::any_io_executor& executor) && {
  return platform::runtime::spawn(executor, std::move(*this).run());
}

}  // namespace corvex::tcp
