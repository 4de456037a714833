// The user-space TCP stack against the kernel's own TCP, in one run, over
// the same kind of path: a network namespace holds the peer (tcp_peer.py, a
// kernel socket). Our stack reads and writes the namespace's TUN device
// itself (the real tunnel is likewise one descriptor the stack owns); the
// kernel reaches the same namespace from the host over a veth pair with the
// same MTU. Two figures per side:
//
//   bulk   32 MB into the peer's sink, from connect to the peer's count
//   rtt    64-byte echo, one message in flight, many times
//
// Everything (this process, its io threads, both peers) runs on one CPU.
// Left to the scheduler, a client blocked in recv() is woken onto the CPU of
// the peer that answers it, so the kernel's echo never leaves one CPU; a
// thread waiting in epoll (ours, and any event loop's) is woken on its own
// idle CPU, and on a virtual machine that wake-up alone takes tens of
// microseconds, several times the kernel's whole round trip. One CPU for
// both sides compares the work each stack does rather than where the
// scheduler put the threads.
//
// Our stack runs on a runtime with one io thread and with four: with more
// threads Asio hands its reactor to another thread on every event, which
// shows in the round trip.
//
// The peer is the same Python program for both sides, so its own cost
// (hashing the sink, the echo loop) weighs on both alike. Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "corvex/tcp/stack.hpp"
#include "netns.hpp"
#include "tun_stream.hpp"
#include "test_paths.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvex::tcp::StackHandle;

constexpr std::size_t kBulkBytes = std::size_t{32} * 1024 * 1024;
constexpr std::size_t kChunk = std::size_t{256} * 1024;
constexpr std::size_t kMessage = 64;
constexpr int kRoundTrips = 2000;
// The tunnel MTU the phone announces in practice; the veth gets the same so
// segment sizes match on both paths.
constexpr std::uint16_t kMtu = 16000;

// The veth pair's own small subnet, apart from the TUN device's.
constexpr const char* kVethHostAddress = "fd00:7465:7375::2";
constexpr const char* kVethNsAddress = "fd00:7465:7375::1";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// --- the kernel side: blocking sockets from the host -----------------------

class KernelClient {
 public:
  static std::optional<KernelClient> connect(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &addr.sin6_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return KernelClient(fd);
  }
  KernelClient(KernelClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  KernelClient& operator=(KernelClient&&) = delete;
  ~KernelClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool write_all(const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      auto r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool read_exact(void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      auto r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Everything up to the end of the stream.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  explicit KernelClient(int fd) : fd_(fd) {}
  int fd_;
};

// Bytes the peer's sink counted, or an error text.
std::expected<double, std::string> kernel_bulk(std::uint16_t port, const std::vector<std::byte>& data) {
  auto start = Clock::now();
  auto c = KernelClient::connect(kVethNsAddress, port);
  if (!c) return std::unexpected("kernel connect failed");
  if (!c->write_all("sink 0\n", 7)) return std::unexpected("kernel write failed");
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    if (!c->write_all(data.data() + at, std::min(kChunk, data.size() - at))) {
      return std::unexpected("kernel write failed");
    }
  }
  c->shutdown_write();
  auto reply = c->read_to_end();
  auto elapsed = seconds(Clock::now() - start);
  if (std::stoull("0" + reply.substr(0, reply.find(' '))) != data.size()) {
    return std::unexpected("kernel sink counted " + reply);
  }
  return elapsed;
}

// Mean seconds per round trip.
std::expected<double, std::string> kernel_rtt(std::uint16_t port) {
  auto c = KernelClient::connect(kVethNsAddress, port);
  if (!c) return std::unexpected("kernel connect failed");
  if (!c->write_all("echo\n", 5)) return std::unexpected("kernel write failed");
  std::array<char, kMessage> out{};
  std::array<char, kMessage> in{};
  out.fill('x');
  // One untimed round so connection setup stays out of the figure.
  if (!c->write_all(out.data(), out.size()) || !c->read_exact(in.data(), in.size())) {
    return std::unexpected("kernel echo failed");
  }
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!c->write_all(out.data(), out.size()) || !c->read_exact(in.data(), in.size())) {
      return std::unexpected("kernel echo failed");
    }
  }
  auto elapsed = seconds(Clock::now() - start);
  c->shutdown_write();
  (void)c->read_to_end();
  return elapsed / kRoundTrips;
}

// --- our side: the stack through the TUN bridge ----------------------------

template <typename F>
auto block_on(platform::runtime::Runtime& rt, F make) {
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), make(), asio::use_future);
  if (done.wait_for(120s) != std::future_status::ready) std::abort();  // its frame refers to our locals
  return done.get();
}

std::string text_of(const corvex::core::CorvexError& e) {
  return e.io() ? e.io()->debug() : e.debug();
}

asio::awaitable<std::expected<double, std::string>> ours_bulk(StackHandle& handle, std::uint16_t port,
                                                              const std::vector<std::byte>& data) {
  auto start = Clock::now();
  auto connected = co_await handle.connect_to_service_port(port);
  if (!connected) co_return std::unexpected("connect: " + text_of(connected.error()));
  auto& s = **connected;
  if (auto w = co_await corvex::core::write_all(s, platform::as_bytes(std::string_view("sink 0\n"))); !w) {
    co_return std::unexpected("write: " + w.error().debug());
  }
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    auto n = std::min(kChunk, data.size() - at);
    if (auto w = co_await corvex::core::write_all(s, std::span(data).subspan(at, n)); !w) {
      co_return std::unexpected("write: " + w.error().debug());
    }
  }
  if (auto sh = co_await s.shutdown(); !sh) co_return std::unexpected("shutdown: " + sh.error().debug());
  std::string reply;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected("read: " + n.error().debug());
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto elapsed = seconds(Clock::now() - start);
  if (std::stoull("0" + reply.substr(0, reply.find(' '))) != data.size()) {
    co_return std::unexpected("our sink counted " + reply);
  }
  co_return elapsed;
}

asio::awaitable<std::expected<double, std::string>> ours_rtt(StackHandle& handle, std::uint16_t port) {
  auto connected = co_await handle.connect_to_service_port(port);
  if (!connected) co_return std::unexpected("connect: " + text_of(connected.error()));
  auto& s = **connected;
  if (auto w = co_await corvex::core::write_all(s, platform::as_bytes(std::string_view("echo\n"))); !w) {
    co_return std::unexpected("write: " + w.error().debug());
  }
  std::vector<std::byte> out(kMessage, std::byte{'x'});
  std::vector<std::byte> in(kMessage);
  auto round = [&]() -> asio::awaitable<bool> {
    if (!co_await corvex::core::write_all(s, out)) co_return false;
    for (std::size_t got = 0; got < kMessage;) {
      auto n = co_await s.read(std::span(in).subspan(got));
      if (!n || *n == 0) co_return false;
      got += *n;
    }
    co_return true;
  };
  if (!co_await round()) co_return std::unexpected("our echo failed");
  auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!co_await round()) co_return std::unexpected("our echo failed");
  }
  auto elapsed = seconds(Clock::now() - start);
  (void)co_await s.shutdown();
  for (;;) {
    auto n = co_await s.read(in);
    if (!n || *n == 0) break;
  }
  co_return elapsed / kRoundTrips;
}

// --- the rig ---------------------------------------------------------------

// The namespace with the TUN device and our stack on it, plus a veth pair
// from the host into the namespace and a second peer listening on the
// namespace's veth address. The veth's host end goes first on teardown; its
// namespace end goes with the namespace.
struct Rig {
  std::unique_ptr<tovtest::Netns> ns;
  std::string veth;
  std::uint16_t tun_port = 0;
  std::uint16_t veth_port = 0;
  explicit Rig(std::size_t io_threads)
      : rt(platform::runtime::RuntimeOptions{.io_threads = io_threads, .blocking_threads = 1}) {}

  platform::runtime::Runtime rt;
  bool started = false;
  std::optional<StackHandle> handle;
  platform::runtime::JoinHandle<void> task;

  ~Rig() {
    handle.reset();
    if (started) {
      rt.stop();
      rt.join();
    }
    if (!veth.empty()) tovtest::sh(fmt::format("ip link del {}", veth));
  }
};

std::expected<std::uint16_t, std::string> start_peer(tovtest::Netns& ns, const std::string& host) {
  auto ready = ns.start({"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host", host});
  if (!ready) return std::unexpected("tcp_peer.py: " + ready.error());
  return nlohmann::json::parse(*ready).at("port").get<std::uint16_t>();
}

std::expected<std::unique_ptr<Rig>, std::string> make_rig(std::size_t io_threads) {
  auto rig = std::make_unique<Rig>(io_threads);
  auto ns = tovtest::Netns::create({.ipv6 = true, .mtu = kMtu});
  if (!ns) return std::unexpected(ns.error());
  rig->ns = std::move(*ns);
  const auto& name = rig->ns->name();

  // Interface names are at most 15 characters; the pid keeps parallel runs apart.
  rig->veth = fmt::format("tovvb{}", ::getpid());
  if (!tovtest::sh(fmt::format("ip link add {} mtu {} type veth peer name tovvbns netns {}", rig->veth, kMtu, name))) {
    rig->veth.clear();
    return std::unexpected("cannot create a veth pair into the namespace");
  }
  bool ok = tovtest::sh(fmt::format("ip -n {} link set tovvbns mtu {} up", name, kMtu)) &&
            tovtest::sh(fmt::format("ip -n {} addr add {}/64 dev tovvbns nodad", name, kVethNsAddress)) &&
            tovtest::sh(fmt::format("ip addr add {}/64 dev {} nodad", kVethHostAddress, rig->veth)) &&
            tovtest::sh(fmt::format("ip link set {} up", rig->veth));
  if (!ok) return std::unexpected("cannot configure the veth pair");

  auto tun_port = start_peer(*rig->ns, rig->ns->phone_address());
  if (!tun_port) return std::unexpected(tun_port.error());
  rig->tun_port = *tun_port;
  auto veth_port = start_peer(*rig->ns, kVethNsAddress);
  if (!veth_port) return std::unexpected(veth_port.error());
  rig->veth_port = *veth_port;

  rig->rt.start();
  rig->started = true;
  auto stack =
      corvex::tcp::TcpStack::create(std::make_unique<tovtest::TunStream>(rig->rt.executor(), rig->ns->tun_fd()),
                                    *corvex::tcp::IpAddress::parse(rig->ns->client_address()),
                                    *corvex::tcp::IpAddress::parse(rig->ns->phone_address()), kMtu);
  if (!stack) return std::unexpected("stack: " + stack.error().debug());
  rig->handle.emplace(stack->handle());
  rig->task = std::move(*stack).spawn(rig->rt.executor());
  return rig;
}

// Keeps this thread, and every thread and process started after it, on the
// CPU it runs on now.
bool pin_to_this_cpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

void BM_TcpStackVsKernel(benchmark::State& state) {
  if (!pin_to_this_cpu()) {
    state.SkipWithError("cannot pin the benchmark to one CPU");
    return;
  }
  auto made = make_rig(static_cast<std::size_t>(state.range(0)));
  if (!made) {
    state.SkipWithError(("skipped: " + made.error()).c_str());
    return;
  }
  auto& rig = **made;
  const auto data = tovtest::pattern(kBulkBytes);

  double ours_bulk_s = 0;
  double kernel_bulk_s = 0;
  double ours_rtt_s = 0;
  double kernel_rtt_s = 0;
  for (auto _ : state) {
    auto ob = block_on(rig.rt, [&] { return ours_bulk(*rig.handle, rig.tun_port, data); });
    auto kb = kernel_bulk(rig.veth_port, data);
    auto orr = block_on(rig.rt, [&] { return ours_rtt(*rig.handle, rig.tun_port); });
    auto kr = kernel_rtt(rig.veth_port);
    for (const auto* r : {&ob, &kb, &orr, &kr}) {
      if (!*r) {
        state.SkipWithError(r->error().c_str());
        return;
      }
    }
    ours_bulk_s += *ob;
    kernel_bulk_s += *kb;
    ours_rtt_s += *orr;
    kernel_rtt_s += *kr;
  }
  const auto n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(kBulkBytes) / 1e6;
  const double ours_mbps = mb * n / ours_bulk_s;
  const double kernel_mbps = mb * n / kernel_bulk_s;
  const double ours_us = ours_rtt_s / n * 1e6;
  const double kernel_us = kernel_rtt_s / n * 1e6;
  state.counters["ours_MBps"] = ours_mbps;
  state.counters["kernel_MBps"] = kernel_mbps;
  state.counters["throughput_ratio"] = ours_mbps / kernel_mbps;
  state.counters["ours_rtt_us"] = ours_us;
  state.counters["kernel_rtt_us"] = kernel_us;
  state.counters["rtt_ratio"] = ours_us / kernel_us;
}
BENCHMARK(BM_TcpStackVsKernel)
    ->ArgName("io_threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
