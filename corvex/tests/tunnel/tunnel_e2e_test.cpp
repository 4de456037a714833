// The CoreDevice tunnel end to end: lockdown over the simulated multiplexer
// starts the proxy service on the simulated phone, the CDTunnel handshake
// names the tunnel, our TCP stack runs over the (TLS) proxy connection, and
// the sim bridges its packets to a TUN device in a network namespace where
// the phone's services are kernel sockets: the service-discovery peer
// (tests/sim/rsd_peer.py) and an echo. Skipped without root.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "netns.hpp"
#include "corvex/provider/provider.hpp"
#include "corvex/rsd/rsd.hpp"
#include "corvex/tunnel/core_device_proxy.hpp"
#include "corvex/usbmuxd/usbmuxd.hpp"
#include "sim_process.hpp"
#include "test_paths.hpp"

namespace corvex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using platform::runtime::Runtime;

using tovtest::block_on;

struct Phone {
  std::unique_ptr<tovtest::Netns> ns;
  std::uint16_t rsd_port = 0;   // the relay in front of rsd_peer.py
  std::uint16_t echo_port = 0;  // tcp_peer.py
  std::optional<tovsim::SimProcess> sim;
  std::string record;

  // The peers end before their record goes, so none writes it again.
  ~Phone() {
    sim.reset();
    ns.reset();
    if (!record.empty()) std::remove(record.c_str());
  }
};

// A namespace with the phone's services in it, and the sim whose proxy
// service bridges to it; what failed when that cannot be made.
std::expected<std::unique_ptr<Phone>, std::string> make_phone(bool proxy_tls, json proxy_extra = json::object()) {
  auto phone = std::make_unique<Phone>();
  auto ns = tovtest::Netns::create({.ipv6 = true, .mtu = 16000, .attach = false});
  if (!ns) return std::unexpected(ns.error());
  phone->ns = std::move(*ns);
  phone->record =
      (std::filesystem::temp_directory_path() / fmt::format("tov-rsd-{}-{}.jsonl", ::getpid(), phone->ns->name()))
          .string();
  // rsd_peer.py listens on loopback only; a relay on the phone's tunnel
  // address passes its connection through.
  auto rsd = phone->ns->start({"/usr/bin/python3", tov_test::source_path("/tests/sim/rsd_peer.py"), "--record", phone->record});
  if (!rsd) return std::unexpected("rsd_peer.py: " + rsd.error());
  auto relay = phone->ns->start({"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host",
                                 phone->ns->phone_address(), "--relay-to",
                                 std::to_string(json::parse(*rsd).at("port").get<int>())});
  auto echo = phone->ns->start(
      {"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host", phone->ns->phone_address()});
  if (!relay) return std::unexpected("tcp_peer.py (relay): " + relay.error());
  if (!echo) return std::unexpected("tcp_peer.py (echo): " + echo.error());
  phone->rsd_port = json::parse(*relay).at("port").get<std::uint16_t>();
  phone->echo_port = json::parse(*echo).at("port").get<std::uint16_t>();

  json proxy = {{"kind", "coredevice_proxy"},
                {"ssl", proxy_tls},
                {"netns", phone->ns->name()},
                {"client_address", phone->ns->client_address()},
                {"server_address", phone->ns->phone_address()},
                {"mtu", 16000},
                {"rsd_port", phone->rsd_port}};
  proxy.update(proxy_extra);
  json config = {{"key_type", "ec"},
                 {"phones", {{{"services", {{std::string(tunnel::CoreDeviceProxy::service_name()), proxy}}}}}}};
  auto sim = tovsim::SimProcess::start(config);
  if (!sim) return std::unexpected("the simulated phone: " + sim.error());
  phone->sim.emplace(std::move(*sim));
  return phone;
}

provider::UsbmuxdProvider provider_for(const tovsim::SimProcess& sim) {
  const auto& p = sim.ready()["phones"][0];
  usbmuxd::UsbmuxdDevice device{usbmuxd::Connection::usb(), p["udid"].get<std::string>(), p["device_id"].get<std::uint32_t>()};
  return device.to_provider(usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}, std::string(provider::kClientLabel));
}

// The sim logs its own bugs as "error" records; none may appear.
void expect_no_sim_errors(const tovsim::SimProcess& sim) {
  for (const auto& r : sim.requests()) EXPECT_NE(r.value("event", ""), "error") << r.dump();
}

// Skips only on a machine that cannot give a namespace; any other failure
// to start the phone fails the test.
#define MAKE_PHONE_OR_SKIP(var, ...)                         \
  TOV_SKIP_WITHOUT_NETNS();                                  \
  auto var##_made = make_phone(__VA_ARGS__);                 \
  ASSERT_TRUE(var##_made) << var##_made.error();             \
  auto& var = **var##_made

TEST(TunnelEndToEnd, DiscoveryThroughTheTunnelOverTls) {
  MAKE_PHONE_OR_SKIP(phone, true);
  Runtime rt(platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto provider = provider_for(*phone.sim);
  std::optional<tunnel::TunnelInfo> info;
  std::optional<rsd::RsdHandshake> discovered;
  std::string failure;
  platform::runtime::JoinHandle<void> task;
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto proxy = co_await tunnel::CoreDeviceProxy::connect(provider);
    if (!proxy) co_return void(failure = "proxy: " + proxy.error().debug());
    info = proxy->info();
    auto stack = std::move(*proxy).create_software_tunnel();
    if (!stack) co_return void(failure = "stack: " + stack.error().debug());
    {
      auto handle = stack->handle();
      task = std::move(*stack).spawn(co_await asio::this_coro::executor);
      auto stream = co_await handle.connect_to_service_port(info->server_rsd_port);
      if (!stream) co_return void(failure = "connect: " + stream.error().debug());
      auto answer = co_await rsd::RsdHandshake::create(std::move(*stream));
      if (!answer) co_return void(failure = "discovery: " + answer.error().debug());
      discovered = std::move(*answer);
    }
    // The handle is gone and the discovery stream went with the handshake:
    // the stack must end by itself and close the proxy connection.
    (void)co_await task.join();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(info->client_address, phone.ns->client_address());
  EXPECT_EQ(info->server_address, phone.ns->phone_address());
  EXPECT_EQ(info->netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(info->mtu, 16000);
  EXPECT_EQ(info->server_rsd_port, phone.rsd_port);
  ASSERT_TRUE(discovered);
  ASSERT_TRUE(discovered->services.contains(std::string("com.apple.instruments.dtservicehub")));
  EXPECT_EQ(discovered->services.at(std::string("com.apple.instruments.dtservicehub")).port, 49152);

  // What the phone saw: TLS on the proxy connection, our request body, and
  // the connection closed once the stack ended.
  auto request = phone.sim->wait_for_record(
      [](const json& r) { return r.value("event", "") == "request" && r.value("service", "").find("CoreDevice") != std::string::npos; });
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->value("tls", false));
  EXPECT_EQ(request->at("text"), R"({"mtu":16000,"type":"clientHandshakeRequest"})");
  auto end = phone.sim->wait_for_record([](const json& r) { return r.value("event", "") == "raw_eof"; });
  ASSERT_TRUE(end) << "the proxy connection was not closed";
  EXPECT_GT(end->value("packets", 0), 0);
  expect_no_sim_errors(*phone.sim);
  rt.stop();
  rt.join();
}

TEST(TunnelEndToEnd, PlainProxyCarriesAnEcho) {
  MAKE_PHONE_OR_SKIP(phone, false);
  Runtime rt(platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  rt.start();
  auto provider = provider_for(*phone.sim);
  std::string failure;
  std::string echoed;
  block_on(rt, [&]() -> asio::awaitable<void> {
    auto proxy = co_await tunnel::CoreDeviceProxy::connect(provider);
    if (!proxy) co_return void(failure = "proxy: " + proxy.error().debug());
    auto stack = std::move(*proxy).create_software_tunnel();
    if (!stack) co_return void(failure = "stack: " + stack.error().debug());
    auto handle = stack->handle();
    auto task = std::move(*stack).spawn(co_await asio::this_coro::executor);
    auto stream = co_await handle.connect_to_service_port(phone.echo_port);
    if (!stream) co_return void(failure = "connect: " + stream.error().debug());
    std::string text = "echo\nsimulateLocationWithLatitude:longitude:";
    (void)co_await core::write_all(**stream, platform::as_bytes(text));
    (void)co_await (*stream)->shutdown();
    std::vector<std::byte> buf(256);
    for (;;) {
      auto n = co_await (*stream)->read(buf);
      if (!n) co_return void(failure = "read: " + n.error().debug());
      if (*n == 0) break;
      echoed.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(echoed, "simulateLocationWithLatitude:longitude:");
  auto request = phone.sim->wait_for_record([](const json& r) { return r.value("event", "") == "request"; });
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->value("tls", true));
  expect_no_sim_errors(*phone.sim);
  rt.stop();
  rt.join();
}

TEST(TunnelEndToEnd, AnswerWithTooSmallMtuIsRefused) {
  MAKE_PHONE_OR_SKIP(phone, true, json{{"mtu", 1000}});
  asio::io_context io;
  auto provider = provider_for(*phone.sim);
  std::optional<core::CorvexError> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto proxy = co_await tunnel::CoreDeviceProxy::connect(provider);
        if (!proxy) co_return void(error = proxy.error());
        auto stack = std::move(*proxy).create_software_tunnel();
        if (!stack) error = stack.error();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), core::CorvexError::Kind::UnexpectedResponse) << error->debug();
}

}  // namespace
}  // namespace corvex
