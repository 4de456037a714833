// The tunnel step against the simulated phone: lockdown over the simulated
// multiplexer, the proxy service bridging into a network namespace, and the
// service-discovery peer (tests/sim/rsd_peer.py) inside it. Skipped without
// root. The retry rules are checked with failures the sim scripts.
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/pipeline/tunnel.hpp"

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "netns.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "corvex/tunnel/core_device_proxy.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "sim_process.hpp"
#include "test_paths.hpp"

namespace morvane_core::pipeline {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::runtime::Runtime;
using Kind = error::MorvaneError::Kind;

// Tests that need a phone call make_phone, which chains a network namespace, a discovery peer, a
// TCP relay and a simulated phone, then starts the runtime. The test takes a provider from that
// phone and runs open_tunnel or open_tunnel_once in a coroutine under block_on. What it learns is
// copied into locals declared outside, because the tunnel dies with the coroutine's frame.
// Assertions then run on those locals and on the requests the simulator recorded. The last test
// needs no phone: it builds a Tunnel by hand around a stack that is never run.
constexpr std::string_view kProxy = "com.apple.internal.devicecompute.CoreDeviceProxy";

using tovtest::block_on;

// make_phone fills these members one by one, so a Phone dropped halfway may have a null ns or an
// empty sim, and both resets accept that. The destructor then also calls stop and join on a
// runtime that was never started.
struct Phone {
  std::unique_ptr<tovtest::Netns> ns;
  std::uint16_t rsd_port = 0;
  std::optional<tovsim::SimProcess> sim;
  std::string record;
  Runtime rt{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};

  // The peers end before their record goes, so none writes it again.
  ~Phone() {
    // The runtime is stopped and joined first, so none of its work is still using the simulator's
    // socket or the namespace when those go.
    rt.stop();
    rt.join();
    sim.reset();
    ns.reset();
    // The path is set only once the namespace exists, so an empty one means there is no file to
    // remove. The result of remove is ignored, since the peer may not have written anything yet.
    if (!record.empty()) std::remove(record.c_str());
  }

  // Takes the identifiers from the first phone in the simulator's ready message and points the
  // provider at the simulator's own socket. sim must hold a value, which it does once make_phone
  // has succeeded.
  [[nodiscard]] corvex::provider::UsbmuxdProvider provider() const {
    const auto& p = sim->ready()["phones"][0];
    corvex::usbmuxd::UsbmuxdDevice device{corvex::usbmuxd::Connection::usb(), p["udid"].get<std::string>(),
                                 p["device_id"].get<std::uint32_t>()};
    return device.to_provider(corvex::usbmuxd::UsbmuxdAddr::UnixSocket{sim->socket_path()},
                              std::string(corvex::provider::kClientLabel));
  }

  // StartService requests for the proxy, in order.
  [[nodiscard]] std::size_t proxy_starts() const {
    // A request without a body is passed over, and one without a Service compares as an empty
    // string, so neither counts. The tests read the total as the number of attempts that reached
    // the phone.
    std::size_t n = 0;
    for (const auto& r : sim->requests("lockdown", "StartService")) {
      if (r.contains("body") && r["body"].value("Service", "") == kProxy) ++n;
    }
    return n;
  }
};

// `rsd_script` goes to rsd_peer.py; `proxy` and `phone_extra` adjust the
// sim's proxy service and phone.
std::expected<std::unique_ptr<Phone>, std::string> make_phone(json rsd_script = json::object(),
                                                              json proxy_extra = json::object(),
                                                              json phone_extra = json::object()) {
  // Allocated before anything can fail, so each early return below tears down what has already
  // been started through the destructor.
  auto phone = std::make_unique<Phone>();
  auto ns = tovtest::Netns::create({.ipv6 = true, .mtu = 16000, .attach = false});
  if (!ns) return std::unexpected(ns.error());
  phone->ns = std::move(*ns);
  // The process id and the namespace's name keep this record apart from those of other test
  // processes and other phones.
  phone->record = (std::filesystem::temp_directory_path() /
                   fmt::format("tov-step-rsd-{}-{}.jsonl", ::getpid(), phone->ns->name()))
                      .string();
  auto rsd = phone->ns->start({"/usr/bin/python3", tov_test::source_path("/tests/sim/rsd_peer.py"), "--script",
                               rsd_script.dump(), "--record", phone->record});
  if (!rsd) return std::unexpected("rsd_peer.py: " + rsd.error());
  // The relay listens on the namespace's phone address and forwards to the port the discovery peer
  // reported, so that peer has to be up first. rsd_port holds the relay's port, not the peer's,
  // and is the one given to the proxy service.
  auto relay = phone->ns->start({"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host",
                                 phone->ns->phone_address(), "--relay-to",
                                 std::to_string(json::parse(*rsd).at("port").get<int>())});
  if (!relay) return std::unexpected("tcp_peer.py: " + relay.error());
  phone->rsd_port = json::parse(*relay).at("port").get<std::uint16_t>();
  json proxy = {{"kind", "coredevice_proxy"},
                {"ssl", true},
                {"netns", phone->ns->name()},
                {"client_address", phone->ns->client_address()},
                {"server_address", phone->ns->phone_address()},
                {"rsd_port", phone->rsd_port}};
  // A shallow merge in which the test's keys win: {"server_address": "phone.local"} replaces that
  // one entry and leaves the rest of the defaults.
  proxy.update(proxy_extra);
  json p = {{"services", {{std::string(kProxy), proxy}}}};
  // Shallow as well: a phone_extra with its own "services" key would replace the proxy service
  // instead of adding to it.
  p.update(phone_extra);
  // The simulator comes after the namespace and both peers because its configuration carries their
  // name, addresses and port.
  auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", {p}}});
  if (!sim) return std::unexpected("the simulated phone: " + sim.error());
  phone->sim.emplace(std::move(*sim));
  phone->rt.start();
  return phone;
}

// Skips only on a machine that cannot give a namespace; any other failure
// to start the phone fails the test.
#define MAKE_PHONE_OR_SKIP(var, ...)                   \
  TOV_SKIP_WITHOUT_NETNS();                            \
  auto var##_made = make_phone(__VA_ARGS__);           \
  ASSERT_TRUE(var##_made) << var##_made.error();       \
  auto& var = **var##_made

// A short pause and connect limit keep failing attempts quick; the other options stay at their
// defaults.
TunnelOptions fast() {
  TunnelOptions o;
  o.pause = 50ms;
  o.stack.connect_timeout = 2s;
  return o;
}

// A device error's variant, for failures that carry one.
std::optional<corvex::core::CorvexError::Kind> device_kind(const error::MorvaneError& e) {
  // A null pointer means the error carries no device error. The empty optional then makes a
  // comparison with a kind fail as an ordinary expectation.
  if (auto* d = morvane_core::device::device_error(e)) return d->kind();
  return std::nullopt;
}

TEST(TunnelStep, OpensTheTunnelAndReadsTheDiscoveryAnswer) {
  MAKE_PHONE_OR_SKIP(phone);
  auto provider = phone.provider();
  std::string failure;
  bool developer = false;
  std::uint16_t rsd_port = 0;
  std::optional<std::uint16_t> hub_port;
  block_on(phone.rt, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await open_tunnel(provider, fast());
    // Stores the error text and leaves the coroutine in one statement; an empty failure afterwards
    // means the tunnel opened.
    if (!tunnel) co_return void(failure = tunnel.error().debug());
    developer = tunnel->has_developer_services();
    rsd_port = tunnel->rsd_port;
    auto hub = tunnel->rsd.services.find(std::string(corvex::dvt::kInstrumentsHubService));
    // hub_port stays empty when the hub is not listed, so the check below fails without reading a
    // missing entry.
    if (hub != tunnel->rsd.services.end()) hub_port = hub->second.port;
    // Asked while the tunnel is still held, since leaving the coroutine ends the stack anyway.
    if (tunnel->stack.is_closed()) failure = "the stack ended early";
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(developer);
  EXPECT_EQ(rsd_port, phone.rsd_port);
  // No script was passed, so this port comes from the peer's default answer.
  EXPECT_EQ(hub_port, 49152);
  EXPECT_EQ(phone.proxy_starts(), 1u);
  // The tunnel was dropped with the task's frame: the stack ends and closes
  // the proxy connection.
  EXPECT_TRUE(phone.sim->wait_for_record([](const json& r) { return r.value("event", "") == "raw_eof"; }));
}

TEST(TunnelStep, AnswerWithoutTheHubHasNoDeveloperServices) {
  MAKE_PHONE_OR_SKIP(phone, json{{"services", json::object()}});
  auto provider = phone.provider();
  // Optional, so that a tunnel that never opened is told apart from one that answered false.
  std::optional<bool> developer;
  block_on(phone.rt, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await open_tunnel(provider, fast());
    if (tunnel) developer = tunnel->has_developer_services();
  });
  ASSERT_TRUE(developer);
  EXPECT_FALSE(*developer);
}

TEST(TunnelStep, ThreeFailedAttemptsPauseTwiceAndReturnTheLastError) {
  // This scripted reply refuses each StartService, so no attempt gets as far as the proxy
  // connection.
  MAKE_PHONE_OR_SKIP(phone, json::object(), json::object(),
                     json{{"lockdown", {{"on", {{"StartService", {{"reply", {{"Error", "InvalidService"}}}}}}}}}});
  auto provider = phone.provider();
  std::optional<error::MorvaneError> failure;
  auto options = fast();
  options.pause = 200ms;
  auto started = std::chrono::steady_clock::now();
  block_on(phone.rt, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await open_tunnel(provider, options);
    if (!tunnel) failure = tunnel.error();
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(failure);
  // Through map_device_error: a refusal the phone named, kept whole.
  EXPECT_EQ(failure->kind(), Kind::Device) << failure->debug();
  EXPECT_EQ(device_kind(*failure), corvex::core::CorvexError::Kind::UnknownErrorType);
  EXPECT_EQ(phone.proxy_starts(), 3u);
  // Three attempts have two pauses of 200 ms between them, hence 400 ms. It is a lower bound
  // because the attempts take time too.
  EXPECT_GE(took, 400ms);
}

TEST(TunnelStep, SuccessOnTheSecondAttempt) {
  // "times": 1 limits the refusal to the first StartService; the second reaches the proxy, which
  // gives the count of 2.
  MAKE_PHONE_OR_SKIP(
      phone, json::object(), json::object(),
      json{{"lockdown", {{"on", {{"StartService", {{"reply", {{"Error", "InvalidService"}}}, {"times", 1}}}}}}}});
  auto provider = phone.provider();
  bool opened = false;
  block_on(phone.rt, [&]() -> asio::awaitable<void> {
    auto tunnel = co_await open_tunnel(provider, fast());
    opened = tunnel.has_value();
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(phone.proxy_starts(), 2u);
}

TEST(TunnelStep, FailuresPastTheHandshakeAreTunnelFailed) {
  struct Case {
    const char* name;
    json rsd_script;
    json proxy;
    // The cause that must still be readable inside the TunnelFailed error.
    corvex::core::CorvexError::Kind device;
  };
  const Case cases[] = {
      {"server address is a host name", json::object(), json{{"server_address", "phone.local"}},
       corvex::core::CorvexError::Kind::AddrParseError},
      {"discovery peer goes away", json{{"fail", "goaway"}}, json::object(), corvex::core::CorvexError::Kind::Xpc},
  };
  for (const auto& c : cases) {
    // Declared in the loop body, so each case gets a fresh phone and the previous one is torn down
    // before the next is made.
    MAKE_PHONE_OR_SKIP(phone, c.rsd_script, c.proxy);
    auto provider = phone.provider();
    std::optional<error::MorvaneError> failure;
    block_on(phone.rt, [&]() -> asio::awaitable<void> {
      // One attempt: rsd_peer.py answers a single connection.
      auto tunnel = co_await open_tunnel_once(provider, fast());
      if (!tunnel) failure = tunnel.error();
    });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(failure->kind(), Kind::TunnelFailed) << c.name << ": " << failure->debug();
    EXPECT_EQ(device_kind(*failure), c.device) << c.name << ": " << failure->debug();
  }
}

// A stream that never carries anything: enough for a stack that is never run.
class NoStream final : public corvex::core::ReadWrite {
 public:
  // Reads and writes complete at once and leave the buffers untouched; a write reports its full
  // size.
  asio::awaitable<corvex::core::IoResult<std::size_t>> read(std::span<std::byte>) override { co_return std::size_t{0}; }
  asio::awaitable<corvex::core::IoResult<std::size_t>> write(std::span<const std::byte> b) override { co_return b.size(); }
  asio::awaitable<corvex::core::IoResult<void>> flush() override { co_return corvex::core::IoResult<void>{}; }
  asio::awaitable<corvex::core::IoResult<void>> shutdown() override { co_return corvex::core::IoResult<void>{}; }
  std::string describe() const override { return "none"; }
};

// The match covers the whole name and its case: a longer name that starts with the hub's, or one
// with a capital C, counts as absent.
TEST(TunnelStep, DeveloperServicesMeansTheExactHubName) {
  struct Case {
    std::vector<std::string> names;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"com.apple.instruments.dtservicehub"}, true},
      {{"com.apple.mobile.heartbeat", "com.apple.instruments.dtservicehub"}, true},
      {{"com.apple.instruments.dtservicehub.shim.remote"}, false},
      {{"Com.apple.instruments.dtservicehub"}, false},
  };
  for (const auto& c : cases) {
    // A Tunnel needs a stack handle, so a real stack is created. It is declared before the tunnel
    // and so outlives it.
    auto stack = corvex::tcp::TcpStack::create(std::make_unique<NoStream>(), *corvex::tcp::IpAddress::parse("fd00::2"),
                                               *corvex::tcp::IpAddress::parse("fd00::1"), 16000);
    ASSERT_TRUE(stack);
    Tunnel tunnel{58783, {}, stack->handle()};
    // Port 0 and empty fields are enough here, because the answer depends on the map's key.
    for (const auto& name : c.names) tunnel.rsd.services[name] = corvex::rsd::RsdService{"e", 0, false, {}, {}};
    EXPECT_EQ(tunnel.has_developer_services(), c.expected) << c.names.size();
  }
}

}  // namespace
}  // namespace morvane_core::pipeline
