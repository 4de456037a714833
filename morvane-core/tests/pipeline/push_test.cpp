// Location push and release against the simulated instruments hub
// (tests/sim/instruments_hub.py), which decodes the archived arguments with
// plistlib and can answer with an error, late, after a stray message, or not
// at all (cancelling the channel or closing the connection).
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvex/dvt/location_simulation.hpp"
#include "hub_process.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/pipeline/pipeline.hpp"

namespace morvane_core::pipeline {
namespace {

using corvex::core::CorvexError;
using corvex::dvt::LocationSimulationClient;
using corvex::dvt::RemoteServerClient;
using corvex::testing::HubProcess;
using corvex::testing::run_with_limit;
using error::MorvaneError;
using nlohmann::json;

// Runs `body(client)` against a hub with `script`; returns the hub's record.
template <typename Body>
std::vector<json> with_hub(const char* script, Body body) {
  HubProcess hub(json::parse(script));
  EXPECT_NE(hub.port(), 0);
  if (hub.port() == 0) return {};
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient instruments(co_await asio::this_coro::executor, co_await hub.connect());
    auto client = co_await LocationSimulationClient::create(instruments);
    EXPECT_TRUE(client) << client.error().debug();
    if (client) co_await body(*client);
  });
  return hub.messages();
}

TEST(Push, CoordinatesReachTheHubExactlyAndReleaseStopsTheSimulation) {
  auto m = with_hub("{}", [](LocationSimulationClient& client) -> asio::awaitable<void> {
    for (auto at : {geo::Coordinate{37.5, -122.25}, geo::Coordinate{90, 180}, geo::Coordinate{-90, -180},
                    geo::Coordinate{0.1 + 0.2, 1e-9}}) {
      auto pushed = co_await push_location(client, at);
      EXPECT_TRUE(pushed) << pushed.error().debug();
    }
    auto released = co_await release_location(client);
    EXPECT_TRUE(released) << released.error().debug();
  });
  ASSERT_EQ(m.size(), 6u);  // the channel request, four pushes, one release
  const std::pair<double, double> expected[] = {{37.5, -122.25}, {90, 180}, {-90, -180}, {0.1 + 0.2, 1e-9}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& push = m[i + 1];
    EXPECT_EQ(push["selector"], "simulateLocationWithLatitude:longitude:");
    EXPECT_EQ(push["expects_reply"], 1);
    EXPECT_EQ(push["aux"].size(), 2u);
    EXPECT_EQ(push["latitude"].get<double>(), expected[i].first);
    EXPECT_EQ(push["longitude"].get<double>(), expected[i].second);
  }
  EXPECT_EQ(m[5]["selector"], "stopLocationSimulation");
  EXPECT_EQ(m[5]["expects_reply"], 1);
  EXPECT_EQ(m[5]["aux_length"], 0);
  EXPECT_EQ(m[5]["total_length"], m[5]["payload_length"]);
}

// Every failure of the answer becomes the transient `Device` error holding
// the device error; nothing is taken for success that is not the phone's
// answer to this call.
struct FailureCase {
  std::string name;
  std::string script;
  bool release;  // exercise release_location instead of push_location
  CorvexError::Kind device_kind;
  std::string text;  // in the device error's message or I/O text
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, FailTheCallWithTheDeviceError) {
  const auto& c = GetParam();
  (void)with_hub(c.script.c_str(), [&](LocationSimulationClient& client) -> asio::awaitable<void> {
    auto result = c.release ? co_await release_location(client) : co_await push_location(client, {37.5, -122.25});
    EXPECT_FALSE(result);
    if (result) co_return;
    EXPECT_EQ(result.error().kind(), MorvaneError::Kind::Device) << result.error().debug();
    EXPECT_TRUE(result.error().is_transient());
    const auto* device = morvane_core::device::device_error(result.error());
    EXPECT_TRUE(device);
    if (!device) co_return;
    EXPECT_EQ(device->kind(), c.device_kind) << device->debug();
    std::string text = device->io() ? device->io()->text : device->message();
    EXPECT_NE(text.find(c.text), std::string::npos) << device->debug();
  });
}

using K = CorvexError::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(
        FailureCase{"error_reply", R"({"on_call": [{"reply": "error", "error_text": "simulation refused"}]})", false,
                    K::UnknownErrorType, "simulation refused"},
        FailureCase{"error_reply_to_release", R"({"on_call": [{"reply": "error", "error_text": "not simulating"}]})",
                    true, K::UnknownErrorType, "not simulating"},
        FailureCase{"unsolicited_message_does_not_answer",
                    R"({"on_call": [{"before": [{"kind": "unsolicited"}, {"kind": "stray_reply"}],
                                     "delay_ms": 100, "reply": "error", "error_text": "the real answer"}]})",
                    false, K::UnknownErrorType, "the real answer"},
        FailureCase{"channel_cancelled", R"({"on_call": [{"then": "cancel"}]})", false, K::Dvt, "unknown channel: 1"},
        FailureCase{"connection_closed", R"({"on_call": [{"then": "close"}]})", false, K::Socket,
                    "remote server connection closed"},
        FailureCase{"connection_closed_during_release", R"({"on_call": [{"then": "close"}]})", true, K::Socket,
                    "remote server connection closed"}),
    [](const auto& info) { return info.param.name; });

TEST(Push, AfterTheConnectionEndedEveryCallFails) {
  (void)with_hub(R"({"on_call": [{"then": "close"}]})",
                 [](LocationSimulationClient& client) -> asio::awaitable<void> {
                   auto first = co_await push_location(client, {1, 2});
                   EXPECT_FALSE(first);
                   // The write may still be accepted by the kernel or refused;
                   // either way the push fails as a device error, never hangs.
                   auto second = co_await push_location(client, {3, 4});
                   EXPECT_TRUE(!second && second.error().kind() == MorvaneError::Kind::Device &&
                               morvane_core::device::device_error(second.error())->kind() == K::Socket);
                 });
}

}  // namespace
}  // namespace morvane_core::pipeline
