// One location push round trip (encode, write, the hub's reply, decode and
// hand-over to the waiting caller) over loopback TCP, against a raw echo of
// the same bytes on a second connection to the same peer. The difference is
// what the instruments client adds to the network's round trip; it must stay
// well under a millisecond. Each iteration does one push and one echo, timed
// apart, so both means come from the same moments of a machine whose load
// changes.
//
// The peer is a plain blocking-socket thread per connection: it echoes whole
// DTX messages until it sees a switch message, then answers every call that
// expects a reply with an empty acknowledgement, as the phone's hub does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "corvex/dtx/message.hpp"
#include "corvex/dvt/location_simulation.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "corvex/core/socket_stream.hpp"
#include "keyed_archive/keyed_archive.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSwitchIdentifier = 0xFFFFFFFF;

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    auto r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The peer: two connections, each echo until switched to hub.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 2);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (auto& t : threads_) {
      t = std::thread([this] {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) serve(fd);
      });
    }
  }
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] unsigned short port() const { return port_; }

 private:
  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool hub = false;
    std::vector<unsigned char> msg;
    for (;;) {
      unsigned char header[32];
      if (!read_exact(fd, header, sizeof header)) break;
      std::uint32_t length, identifier, conversation;
      std::int32_t channel;
      std::uint32_t expects;
      std::memcpy(&length, header + 12, 4);
      std::memcpy(&identifier, header + 16, 4);
      std::memcpy(&conversation, header + 20, 4);
      std::memcpy(&channel, header + 24, 4);
      std::memcpy(&expects, header + 28, 4);
      msg.assign(header, header + 32);
      msg.resize(32 + length);
      if (length > 0 && !read_exact(fd, msg.data() + 32, length)) break;
      if (identifier == kSwitchIdentifier) {
        hub = true;
        continue;
      }
      if (!hub) {
        if (!write_all(fd, msg.data(), msg.size())) break;
        continue;
      }
      if (expects == 1) {
        // The normalised channel of a call we received (even conversation
        // index) is the negated wire channel; the reply restores it.
        auto reply = corvex::dtx::Message::build_raw_reply(corvex::dtx::negate_channel(channel), identifier,
                                                            conversation, {});
        if (!write_all(fd, reply.data(), reply.size())) break;
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread threads_[2];
};

// The client side: an io_context on its own thread, like the runtime's, with
// two connections to the peer: one stays an echo, the other becomes the hub.
class Client {
 public:
  explicit Client(unsigned short port) : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    stream_ = connect(port);
    echo_stream_ = connect(port);
  }
  ~Client() {
    location_.reset();
    instruments_.reset();
    stream_.reset();
    echo_stream_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Writes `bytes` and reads the same number back.
  static asio::awaitable<bool> echo_once(corvex::core::ReadWrite& stream, const platform::Bytes& bytes,
                                         platform::Bytes& back) {
    auto w = co_await corvex::core::write_all(stream, bytes);
    if (!w) co_return false;
    auto f = co_await stream.flush();
    if (!f) co_return false;
    auto r = co_await corvex::core::read_exact(stream, back);
    co_return r.has_value();
  }

  // On the connection that stays an echo.
  bool echo(const platform::Bytes& bytes, platform::Bytes& back) { return run(echo_once(*echo_stream_, bytes, back)); }

  // Tells the peer to act as the hub, then opens the location channel.
  bool start_hub() {
    corvex::dtx::MessageHeader h;
    h.identifier = kSwitchIdentifier;
    platform::Bytes sw;
    h.serialize(sw);
    platform::Bytes none;
    if (!run(write_flushed(*stream_, sw))) return false;
    instruments_.emplace(io_.get_executor(), std::move(stream_));
    auto loc = run(open_location(*instruments_));
    if (!loc) return false;
    location_.emplace(std::move(*loc));
    return true;
  }

  bool push(double lat, double lon) { return run(push_once(*location_, lat, lon)); }

 private:
  corvex::core::BoxedReadWrite connect(unsigned short port) {
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    return corvex::core::make_tcp_stream(std::move(socket));
  }

  static asio::awaitable<bool> write_flushed(corvex::core::ReadWrite& stream, const platform::Bytes& bytes) {
    auto w = co_await corvex::core::write_all(stream, bytes);
    if (!w) co_return false;
    co_return (co_await stream.flush()).has_value();
  }
  static asio::awaitable<std::optional<corvex::dvt::LocationSimulationClient>> open_location(
      corvex::dvt::RemoteServerClient& client) {
    auto loc = co_await corvex::dvt::LocationSimulationClient::create(client);
    if (!loc) co_return std::nullopt;
    co_return std::move(*loc);
  }
  static asio::awaitable<bool> push_once(corvex::dvt::LocationSimulationClient& loc, double lat, double lon) {
    co_return (co_await loc.set(lat, lon)).has_value();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  corvex::core::BoxedReadWrite stream_;
  corvex::core::BoxedReadWrite echo_stream_;
  std::optional<corvex::dvt::RemoteServerClient> instruments_;
  std::optional<corvex::dvt::LocationSimulationClient> location_;
};

// The bytes of one push as the client writes them (identifier 2 on channel 1).
platform::Bytes push_bytes() {
  corvex::dvt::Arguments args;
  for (double v : {37.5, -122.25}) {
    args.push_back({corvex::dtx::aux::Array{*keyed_archive::encode_to_bytes(platform::plist::Value(v))}});
  }
  auto m = corvex::dtx::method_call(2, 1, true, platform::plist::Value(std::string(corvex::dvt::kSelectorSimulateLocation)),
                                    corvex::dtx::Aux{{}, std::move(args)});
  return *m.serialize();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_RawEcho(benchmark::State& state) {
  Peer peer;
  Client client(peer.port());
  const auto bytes = push_bytes();
  platform::Bytes back(bytes.size());
  for (auto _ : state) {
    if (!client.echo(bytes, back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawEcho)->Unit(benchmark::kMicrosecond);

// Per iteration one push and one raw echo of the push's bytes, timed apart;
// the counters give both means, the time the client adds and the ratio.
void BM_LocationPush(benchmark::State& state) {
  Peer peer;
  Client client(peer.port());
  const auto bytes = push_bytes();
  platform::Bytes back(bytes.size());
  if (!client.start_hub()) {
    state.SkipWithError("could not open the location channel");
    return;
  }
  double lat = 37.5;
  for (int i = 0; i < 200; ++i) {  // warm-up
    (void)client.echo(bytes, back);
    (void)client.push(lat, -122.25);
  }
  double push_total = 0;
  double echo_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!client.push(lat, -122.25)) {
      state.SkipWithError("push failed");
      break;
    }
    const double s = seconds_since(start);
    start = Clock::now();
    if (!client.echo(bytes, back)) {
      state.SkipWithError("echo failed");
      break;
    }
    echo_total += seconds_since(start);
    push_total += s;
    state.SetIterationTime(s);
    lat = lat > 80 ? 37.5 : lat + 1e-6;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  const double push_s = push_total / n;
  const double echo_s = echo_total / n;
  state.counters["echo_us"] = echo_s * 1e6;
  state.counters["push_us"] = push_s * 1e6;
  state.counters["added_us"] = (push_s - echo_s) * 1e6;
  state.counters["ratio"] = echo_s > 0 ? push_s / echo_s : 0;
  std::fprintf(stderr, "location push %.1f us, raw echo %.1f us, added %.1f us, ratio %.2f\n", push_s * 1e6,
               echo_s * 1e6, (push_s - echo_s) * 1e6, echo_s > 0 ? push_s / echo_s : 0.0);
}
BENCHMARK(BM_LocationPush)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
