// The user-space TCP stack against the Linux kernel's TCP: our stack's packet
// stream is bridged to a TUN device inside a network namespace, and the peer
// is an ordinary kernel socket there (tcp_peer.py). Skipped only where the
// machine gives no root, network namespaces or TUN devices.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "corvex/core/socket_stream.hpp"
#include "corvex/tcp/stack.hpp"
#include "netns.hpp"
#include "tun_stream.hpp"
#include "test_paths.hpp"

namespace corvex::tcp {
namespace {

using namespace std::chrono_literals;
using platform::runtime::JoinHandle;
using platform::runtime::Runtime;

// Transfers of 10 MB under loss may take a while under the sanitizers.
template <typename F>
void block_on(Runtime& rt, F make) {
  tovtest::block_on(rt, std::move(make), std::chrono::seconds(120));
}

std::string text_of(const core::CorvexError& e) {
  return e.io() ? e.io()->debug() : e.debug();
}

struct Rig {
  std::unique_ptr<tovtest::Netns> ns;
  std::unique_ptr<tovtest::TunBridge> bridge;
  std::uint16_t port = 0;
  Runtime rt{platform::runtime::RuntimeOptions{.io_threads = 4, .blocking_threads = 1}};
  std::optional<StackHandle> handle;
  JoinHandle<void> task;

  ~Rig() {
    handle.reset();
    rt.stop();
    rt.join();
  }
};

struct RigOptions {
  bool ipv6 = true;
  std::uint16_t mtu = 16000;
  tovtest::Impairment up;
  tovtest::Impairment down;
  // The kernel peer's retransmission floor, when set.
  std::optional<std::chrono::milliseconds> peer_rto_min;
  StackOptions stack;
  // The stack reads and writes the TUN device itself instead of going
  // through the bridge (which then cannot impair anything).
  bool direct = false;
};

// Builds the namespace, the peer, the bridge and a running stack; what
// failed when that cannot be done.
std::expected<std::unique_ptr<Rig>, std::string> make_rig(RigOptions o = {}) {
  auto rig = std::make_unique<Rig>();
  auto ns = tovtest::Netns::create({.ipv6 = o.ipv6, .mtu = o.mtu});
  if (!ns) return std::unexpected(ns.error());
  rig->ns = std::move(*ns);
  if (o.peer_rto_min && !rig->ns->set_peer_rto_min(*o.peer_rto_min)) {
    return std::unexpected("cannot set the route's rto_min");
  }
  auto ready = rig->ns->start(
      {"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host", rig->ns->phone_address()});
  if (!ready) return std::unexpected("tcp_peer.py: " + ready.error());
  rig->port = nlohmann::json::parse(*ready).at("port").get<std::uint16_t>();
  rig->rt.start();
  core::BoxedReadWrite tunnel;
  if (o.direct) {
    tunnel = std::make_unique<tovtest::TunStream>(rig->rt.executor(), rig->ns->tun_fd());
  } else {
    rig->bridge = std::make_unique<tovtest::TunBridge>(rig->ns->tun_fd(), o.up, o.down);
    tunnel = core::make_unix_stream(asio::local::stream_protocol::socket(rig->rt.context(), asio::local::stream_protocol(),
                                                                   rig->bridge->take_stack_fd()));
  }
  auto stack = TcpStack::create(std::move(tunnel), *IpAddress::parse(rig->ns->client_address()),
                                *IpAddress::parse(rig->ns->phone_address()), o.mtu, o.stack);
  if (!stack) return std::unexpected("the stack: " + stack.error().debug());
  rig->handle.emplace(stack->handle());
  rig->task = std::move(*stack).spawn(rig->rt.executor());
  return rig;
}

// Skips only on a machine that cannot give a namespace; any other failure
// to build the rig fails the test.
#define MAKE_RIG_OR_SKIP(var, ...)                     \
  TOV_SKIP_WITHOUT_NETNS();                            \
  auto var##_made = make_rig(__VA_ARGS__);             \
  ASSERT_TRUE(var##_made) << var##_made.error();       \
  auto& var = **var##_made

asio::awaitable<core::IoResult<void>> write_text(core::ReadWrite& s, std::string_view text) {
  co_return co_await core::write_all(s, platform::as_bytes(text));
}

// Connects in "echo" mode, sends `size` bytes of the pattern starting at
// `offset` while reading the echo, half-closes, and checks that exactly the
// same bytes come back before the end of the stream. Returns "" or what
// went wrong.
asio::awaitable<std::string> echo_round(StackHandle& handle, std::uint16_t port, const std::vector<std::byte>& data,
                                        std::size_t offset, std::size_t size) {
  using namespace asio::experimental::awaitable_operators;
  auto connected = co_await handle.connect_to_service_port(port);
  if (!connected) co_return "connect: " + text_of(connected.error());
  auto& stream = **connected;
  if (auto w = co_await write_text(stream, "echo\n"); !w) co_return "mode: " + w.error().debug();
  const auto expected = std::span(data).subspan(offset, size);
  std::string failure;
  auto send = [&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < size;) {
      auto n = std::min<std::size_t>(size - at, 50'000);
      if (auto w = co_await core::write_all(stream, expected.subspan(at, n)); !w) {
        failure = "write: " + w.error().debug();
        co_return;
      }
      at += n;
    }
    if (auto s = co_await stream.shutdown(); !s) failure = "shutdown: " + s.error().debug();
  };
  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<std::byte> buf(65536);
    std::size_t got = 0;
    for (;;) {
      auto n = co_await stream.read(buf);
      if (!n) {
        failure = fmt::format("read after {} bytes: {}", got, n.error().debug());
        co_return;
      }
      if (*n == 0) break;
      if (got + *n > size || std::memcmp(buf.data(), expected.data() + got, *n) != 0) {
        failure = fmt::format("echo differs at or after byte {}", got);
        co_return;
      }
      got += *n;
    }
    if (got != size) failure = fmt::format("echo ended after {} of {} bytes", got, size);
  };
  co_await (send() && receive());
  co_return failure;
}

// Runs `streams` echo rounds of `size` bytes at once, each with different bytes.
void run_echo(Rig& rig, std::size_t streams, std::size_t size) {
  auto data = tovtest::pattern(size + 8 * streams + 8);
  std::vector<std::string> failures(streams);
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    std::vector<JoinHandle<std::string>> rounds;
    for (std::size_t i = 0; i < streams; ++i) {
      rounds.push_back(platform::runtime::spawn(co_await asio::this_coro::executor,
                                                echo_round(*rig.handle, rig.port, data, 8 * i + 1, size)));
    }
    for (std::size_t i = 0; i < streams; ++i) {
      auto r = co_await rounds[i].join();
      failures[i] = r ? *r : "task failed";
    }
  });
  for (std::size_t i = 0; i < streams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
}

constexpr std::size_t kTenMegabytes = std::size_t{10} * 1000 * 1000;

// Under loss the kernel peer recovers mostly by its retransmission timer:
// we offer no SACK, and the duplicate ACKs we send ride on echoed data, which
// a sender does not count as duplicates. At the kernel's default floor of
// 200 ms a 10 MB echo would take the peer's timer, not our stack, to tens of
// seconds; the floor is lowered for these runs as for a peer on a local link.
constexpr std::chrono::milliseconds kPeerRtoMin{20};

struct TransferCase {
  const char* name;
  bool ipv6;
  std::uint16_t mtu;
  std::size_t streams;
  std::size_t bytes;
  double loss;
  double reorder;
  bool direct;  // the stack owns the TUN device (no bridge, so no loss)
};

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, EchoArrivesIntact) {
  const auto& c = GetParam();
  RigOptions o;
  o.ipv6 = c.ipv6;
  o.mtu = c.mtu;
  o.up = {.loss = c.loss, .reorder = c.reorder, .seed = 7};
  o.down = {.loss = c.loss, .reorder = c.reorder, .seed = 11};
  if (c.loss > 0) o.peer_rto_min = kPeerRtoMin;
  o.direct = c.direct;
  MAKE_RIG_OR_SKIP(rig, o);
  run_echo(rig, c.streams, c.bytes);
  if (c.loss > 0) EXPECT_GT(rig.bridge->dropped.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, TransferTest,
    ::testing::Values(TransferCase{"OneStreamTenMegabytes", true, 16000, 1, kTenMegabytes, 0, 0, false},
                      TransferCase{"EightStreamsTenMegabytesEach", true, 16000, 8, kTenMegabytes, 0, 0, false},
                      TransferCase{"EightStreamsOwningTheTunDevice", true, 16000, 8, kTenMegabytes, 0, 0, true},
                      TransferCase{"Ipv6MinimumMtu", true, 1280, 2, 1'000'000, 0, 0, false},
                      TransferCase{"Ipv4MinimumMtu", false, 576, 2, 500'000, 0, 0, false},
                      TransferCase{"Ipv4", false, 1500, 1, 2'000'000, 0, 0, false},
                      TransferCase{"LossAndReorderOneStream", true, 16000, 1, kTenMegabytes, 0.05, 0.05, false},
                      TransferCase{"LossAndReorderEightStreams", true, 16000, 8, kTenMegabytes, 0.05, 0.05, false},
                      TransferCase{"LossAndReorderSmallMtu", true, 1280, 1, 500'000, 0.05, 0.05, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same transfers through the kernel's own packet scheduler when it
// offers netem: loss and reordering decided by the kernel, not by us.
TEST(KernelNetem, TransfersSurviveLossAndReordering) {
  RigOptions o;
  o.peer_rto_min = kPeerRtoMin;
  MAKE_RIG_OR_SKIP(rig, o);
  if (!rig.ns->add_netem("loss 5% delay 1ms reorder 10% 50%")) {
    GTEST_SKIP() << "this kernel offers no netem queueing discipline (sch_netem)";
  }
  run_echo(rig, 1, kTenMegabytes);
  run_echo(rig, 8, kTenMegabytes);
}

TEST(KernelStack, ConnectToClosedPortFailsWithTheReset) {
  MAKE_RIG_OR_SKIP(rig);
  std::optional<core::CorvexError> error;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    // Port 9 (discard) has no listener in the namespace.
    auto s = co_await rig.handle->connect_to_service_port(9);
    if (!s) error = s.error();
  });
  ASSERT_TRUE(error);
  ASSERT_NE(error->io(), nullptr) << error->debug();
  EXPECT_EQ(error->io()->kind, core::IoError::Kind::ConnectionRefused);
  EXPECT_EQ(error->io()->text, "connection refused");
}

TEST(KernelStack, UnansweredConnectTimesOutAfterTheDeadline) {
  RigOptions o;
  o.stack.connect_timeout = 300ms;
  MAKE_RIG_OR_SKIP(rig, o);
  rig.bridge->set_blackhole(true);
  std::optional<core::CorvexError> error;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    auto s = co_await rig.handle->connect_to_service_port(rig.port);
    if (!s) error = s.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), core::CorvexError::Kind::Socket);
  ASSERT_NE(error->io(), nullptr);
  EXPECT_EQ(error->io()->kind, core::IoError::Kind::TimedOut);
  EXPECT_EQ(error->io()->text, "channel recv timeout");
  // The stack stays usable once the phone answers again.
  rig.bridge->set_blackhole(false);
  run_echo(rig, 1, 1000);
}

TEST(KernelStack, PeerResetFailsTheStream) {
  MAKE_RIG_OR_SKIP(rig);
  std::optional<core::IoError> error;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    auto s = co_await rig.handle->connect_to_service_port(rig.port);
    if (!s) co_return;
    (void)co_await write_text(**s, "reset\n");
    std::vector<std::byte> buf(100);
    auto n = co_await (*s)->read(buf);
    if (!n) error = n.error();
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, core::IoError::Kind::ConnectionReset);
}

// The peer's end of the stream, and small writes answered one by one: a
// request/response exchange that Nagle plus delayed ACKs would stall.
// Sends `count` short messages on an echo stream, each after the previous
// one came back, then ends the stream and reads to its end. "" when every
// message came back unchanged.
asio::awaitable<std::string> push_echoes(StackHandle& handle, std::uint16_t port, int count) {
  auto e = co_await handle.connect_to_service_port(port);
  if (!e) co_return "connect echo";
  (void)co_await write_text(**e, "echo\n");
  std::vector<std::byte> buf(64);
  for (int i = 0; i < count; ++i) {
    auto msg = fmt::format("push {:04}", i);
    (void)co_await write_text(**e, msg);
    std::string back;
    while (back.size() < msg.size()) {
      auto n = co_await (*e)->read(std::span(buf).first(msg.size() - back.size()));
      if (!n || *n == 0) co_return "echo ended";
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (back != msg) co_return "echo gave " + back;
  }
  (void)co_await (*e)->shutdown();
  for (;;) {
    auto n = co_await (*e)->read(buf);
    if (!n || *n == 0) co_return "";
  }
}

TEST(KernelStack, SourceAndSmallWrites) {
  MAKE_RIG_OR_SKIP(rig);
  std::string failure;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    // The peer sends 3 MB while we do not read: our window shuts, and only
    // our window updates reopen it.
    auto s = co_await rig.handle->connect_to_service_port(rig.port);
    if (!s) co_return void(failure = "connect");
    (void)co_await write_text(**s, "source 3000000\n");
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto expected = tovtest::pattern(3'000'000);
    std::vector<std::byte> got;
    std::vector<std::byte> buf(40000);
    for (;;) {
      auto n = co_await (*s)->read(buf);
      if (!n) co_return void(failure = "source read: " + n.error().debug());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (got != expected) co_return void(failure = fmt::format("source gave {} bytes", got.size()));
    s->reset();

    failure = co_await push_echoes(*rig.handle, rig.port, 200);
  });
  EXPECT_EQ(failure, "");
}

// The peer does not read for a while, so its window shuts while we have
// 2 MB to send. When it reads again the kernel announces the open window
// with a segment of its own; the bridge hides every such announcement that
// answers no probe, so the transfer finishes only if our zero-window probes
// find the window open.
TEST(KernelStack, OurProbesFindAShutWindowOpenAgain) {
  MAKE_RIG_OR_SKIP(rig);
  rig.bridge->hide_window_updates(true);
  std::string failure;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto sink = [&]() -> asio::awaitable<std::string> {
      auto k = co_await rig.handle->connect_to_service_port(rig.port);
      if (!k) co_return "connect sink";
      (void)co_await write_text(**k, "sink 400\n");
      auto data = tovtest::pattern(2'000'000);
      if (auto w = co_await core::write_all(**k, data); !w) co_return "sink write: " + w.error().debug();
      (void)co_await (*k)->shutdown();
      std::string answer;
      std::vector<std::byte> buf(4096);
      for (;;) {
        auto n = co_await (*k)->read(buf);
        if (!n || *n == 0) break;
        answer.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      if (!answer.starts_with("2000000 ")) co_return "sink answered " + answer;
      co_return "";
    };
    // Seconds when the probes work; without them the transfer never ends.
    asio::steady_timer limit(co_await asio::this_coro::executor, 30s);
    auto done = co_await (sink() || limit.async_wait(asio::use_awaitable));
    failure = done.index() == 0 ? std::get<0>(done) : "the transfer stalled: nothing found the window open";
  });
  EXPECT_EQ(failure, "");
  // The kernel did shut its window, and probes were sent into it. Every
  // opening the kernel announced unasked was hidden, so the transfer ended
  // through what the probes learnt; whether a probe or the kernel's own
  // announcement came first is a matter of timing (an announcement after a
  // probe is let through as its answer), so the hidden count may be zero.
  EXPECT_GT(rig.bridge->windows_shut.load(), 0u);
  EXPECT_GT(rig.bridge->probes_seen.load(), 0u);
}

// Every segment is acknowledged long before the peer's timers could fire,
// whether the ACK rides on an answer (echo) or goes alone while we only read
// (source): a retransmission by the peer means an ACK of ours went missing
// or waited (one left to a stream task that never passed it on, say). The
// stack owns the TUN device here, as the real tunnel.
TEST(KernelStack, EchoesAndReadsNeedNoRetransmissionFromThePeer) {
  RigOptions o;
  o.direct = true;
  MAKE_RIG_OR_SKIP(rig, o);
  const auto before = rig.ns->tcp_counter("RetransSegs");
  ASSERT_TRUE(before) << "cannot read the namespace's TCP counters";
  std::string failure;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    failure = co_await push_echoes(*rig.handle, rig.port, 300);
    if (!failure.empty()) co_return;

    auto s = co_await rig.handle->connect_to_service_port(rig.port);
    if (!s) co_return void(failure = "connect source");
    (void)co_await write_text(**s, "source 2000000\n");
    std::size_t got = 0;
    std::vector<std::byte> chunk(1000);
    for (;;) {
      auto n = co_await (*s)->read(chunk);
      if (!n) co_return void(failure = "source read: " + n.error().debug());
      if (*n == 0) break;
      got += *n;
    }
    if (got != 2'000'000) failure = fmt::format("source gave {} bytes", got);
    // The stream stays open and idle: the ACK of the peer's last segment and
    // FIN must have left already, not with our own FIN.
    asio::steady_timer idle(co_await asio::this_coro::executor, 600ms);
    co_await idle.async_wait(asio::use_awaitable);
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(rig.ns->tcp_counter("RetransSegs"), before);
}

TEST(KernelStack, DroppingHandleAndStreamsEndsTheTaskAndClosesTheTunnel) {
  MAKE_RIG_OR_SKIP(rig);
  core::BoxedReadWrite kept;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    auto a = co_await rig.handle->connect_to_service_port(rig.port);
    auto b = co_await rig.handle->connect_to_service_port(rig.port);
    if (!a || !b) co_return;
    (void)co_await write_text(**a, "echo\n");
    kept = std::move(*a);
  });
  ASSERT_TRUE(kept);
  // The handle goes first: the open stream keeps the stack alive.
  rig.handle.reset();
  std::string echoed;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    (void)co_await write_text(*kept, "still here");
    std::vector<std::byte> buf(64);
    auto n = co_await kept->read(buf);
    if (n) echoed.assign(reinterpret_cast<const char*>(buf.data()), *n);
  });
  EXPECT_EQ(echoed, "still here");
  EXPECT_FALSE(rig.task.is_finished());
  EXPECT_FALSE(rig.bridge->wait_tunnel_closed(100ms));

  kept.reset();
  EXPECT_TRUE(rig.bridge->wait_tunnel_closed(10s));
  bool ended = false;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    auto r = co_await rig.task.join();
    ended = r.has_value();
  });
  EXPECT_TRUE(ended);
}

TEST(KernelStack, TunnelEndFailsStreamsAndLaterConnects) {
  MAKE_RIG_OR_SKIP(rig);
  std::optional<core::IoError> read_error;
  std::optional<core::CorvexError> connect_error;
  block_on(rig.rt, [&]() -> asio::awaitable<void> {
    auto s = co_await rig.handle->connect_to_service_port(rig.port);
    if (!s) co_return;
    (void)co_await write_text(**s, "echo\n");
    rig.bridge->close_from_phone();
    std::vector<std::byte> buf(64);
    auto n = co_await (*s)->read(buf);
    if (!n) read_error = n.error();
    (void)co_await rig.task.join();
    auto again = co_await rig.handle->connect_to_service_port(rig.port);
    if (!again) connect_error = again.error();
  });
  // An error, never a clean end: the stack sees the tunnel go as the end of
  // its reads or as a failed write, whichever comes first.
  ASSERT_TRUE(read_error);
  EXPECT_TRUE(read_error->kind == core::IoError::Kind::ConnectionAborted || read_error->kind == core::IoError::Kind::BrokenPipe ||
              read_error->kind == core::IoError::Kind::ConnectionReset)
      << read_error->debug();
  ASSERT_TRUE(connect_error && connect_error->io());
  EXPECT_EQ(connect_error->io()->kind, core::IoError::Kind::NetworkUnreachable);
  EXPECT_EQ(connect_error->io()->text, "adapter closed");
  EXPECT_TRUE(rig.handle->is_closed());
}

}  // namespace
}  // namespace corvex::tcp
