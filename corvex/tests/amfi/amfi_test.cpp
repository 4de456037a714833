// The developer-mode client against the simulated phone's "amfi" service
// (tests/sim/tovsim/amfi.py), which logs every request it receives. One sim
// holds one phone per case, each with its own scripted service.
#include "corvex/amfi/amfi.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvex/usbmuxd/usbmuxd.hpp"
#include "sim_process.hpp"
#include "device_support.hpp"

namespace corvex {
namespace {

using nlohmann::json;
using testing::run_on_io;

constexpr const char* kService = "com.apple.amfi.lockdown";

// The options overwrite defaults of the same name, so a case can switch on TLS by passing ssl as
// true. The result is keyed by service name, in the form a phone's services entry takes.
json amfi_service(json options) {
  json svc = {{"kind", "amfi"}, {"ssl", false}};
  svc.update(options);
  return {{kService, svc}};
}

// Phones are created in the order of the list, so index i here is the same phone i in provider_for
// and amfi_requests. An empty object makes a phone without services.
tovsim::SimProcess start_sim(const std::vector<json>& services) {
  json phones = json::array();
  for (const auto& s : services) phones.push_back({{"services", s}});
  auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", phones}});
  if (!sim) {
    ADD_FAILURE() << sim.error();
    // The ASSERT macros work only in functions returning void, and there is no simulator to
    // return, so the failure is recorded and the process stops.
    std::abort();
  }
  return std::move(*sim);
}

// The identifiers come from the simulator's ready report and the address is its own socket, so the
// client under test goes through the usual usbmuxd path without a real daemon.
provider::UsbmuxdProvider provider_for(const tovsim::SimProcess& sim, std::size_t index) {
  const auto& phone = sim.ready()["phones"][index];
  usbmuxd::UsbmuxdDevice device{usbmuxd::Connection::usb(), phone["udid"].get<std::string>(),
                       phone["device_id"].get<std::uint32_t>()};
  return device.to_provider(usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}, std::string(provider::kClientLabel));
}

// The amfi requests one phone received, in order.
std::vector<json> amfi_requests(const tovsim::SimProcess& sim, std::size_t index) {
  const auto udid = sim.ready()["phones"][index]["udid"];
  std::vector<json> out;
  for (auto& r : sim.requests()) {
    // The log covers every phone in the simulator, so entries are matched by udid too. The null
    // default makes an entry that lacks a key compare unequal instead of throwing.
    if (r.value("service", json()) == kService && r.value("event", json()) == "request" &&
        r.value("phone", json()) == udid) {
      out.push_back(r);
    }
  }
  return out;
}

// Gives failure text for a result of any type, void included, because the value itself is never
// printed.
template <typename T>
std::string describe(const std::expected<T, core::CorvexError>& got) {
  if (got) return "ok";
  return got.error().debug();
}

// Each row must set either the answer or the error: the test dereferences error whenever the
// answer is empty.
struct StatusRow {
  const char* name;
  json service;
  std::optional<bool> on;                  // the answer, or
  std::optional<core::CorvexError::Kind> error;  // the failure's kind
  const char* text = "";                   // and its text (UnexpectedResponse)
};

// Each row scripts one phone's reply, and the client must turn it into a boolean or the right
// error. The rows with 1 in place of true show that an integer is not taken for a boolean, and the
// row with success false and status true shows that a present status does not rescue a failed
// reply.
TEST(AmfiStatusTest, AnswersAndRefusalsOfTheStatusRequest) {
  // The rows store c_str() pointers into these two strings, so the strings must outlive the table.
  const std::string no_success = "missing or false success key in developer mode status response";
  const std::string no_status = "missing status boolean in developer mode status response";
  // Scripts the answer to the status request alone. Rows that also need a format or a fault spell
  // out the same nesting by hand, since those keys sit at the level of the reply.
  auto reply = [](json r) { return json{{"on", {{"status", {{"reply", r}}}}}}; };
  const std::vector<StatusRow> rows = {
      {"on", {{"developer_mode", "on"}}, true, {}},
      {"off", {{"developer_mode", "off"}}, false, {}},
      {"on over TLS", {{"developer_mode", "on"}, {"ssl", true}}, true, {}},
      {"off in binary",
       {{"on", {{"status", {{"reply", {{"success", true}, {"status", false}}}, {"format", "binary"}}}}}},
       false,
       {}},
      // Switched on, waiting for the restart: the phone names a pending dialog.
      {"pending", {{"developer_mode", "pending"}}, {}, core::CorvexError::Kind::PairingDialogResponsePending},
      {"success false although status is there",
       reply({{"success", false}, {"status", true}}),
       {},
       core::CorvexError::Kind::UnexpectedResponse,
       no_success.c_str()},
      {"success missing", reply({{"status", true}}), {}, core::CorvexError::Kind::UnexpectedResponse, no_success.c_str()},
      {"success as the integer 1",
       reply({{"success", 1}, {"status", true}}),
       {},
       core::CorvexError::Kind::UnexpectedResponse,
       no_success.c_str()},
      {"status as the integer 1",
       reply({{"success", true}, {"status", 1}}),
       {},
       core::CorvexError::Kind::UnexpectedResponse,
       no_status.c_str()},
      {"status missing", reply({{"success", true}}), {}, core::CorvexError::Kind::UnexpectedResponse, no_status.c_str()},
      {"an Error reply", reply({{"Error", "DeviceLocked"}}), {}, core::CorvexError::Kind::DeviceLocked},
      {"closed without an answer", {{"on", {{"status", {{"fault", "close"}}}}}}, {}, core::CorvexError::Kind::Socket},
  };
  // One simulator serves the whole table; services are added in row order so that the loop index
  // picks the matching phone.
  std::vector<json> services;
  for (const auto& row : rows) services.push_back(amfi_service(row.service));
  auto sim = start_sim(services);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    auto provider = provider_for(sim, i);
    // The coroutine borrows the provider by reference, which holds because run_on_io returns only
    // once it has the result.
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<bool, core::CorvexError>> {
      auto client = co_await amfi::AmfiClient::connect(provider);
      if (!client) co_return std::unexpected(std::move(client.error()));
      co_return co_await client->get_developer_mode_status();
    });
    if (row.on) {
      // This has to be an ASSERT: the next line dereferences the result, which has no value after
      // a failure.
      ASSERT_TRUE(got.has_value()) << describe(got);
      EXPECT_EQ(*got, *row.on);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *row.error) << got.error().debug();
      if (*row.error == core::CorvexError::Kind::UnexpectedResponse) EXPECT_EQ(got.error().text(), row.text);
    }
    // One request, {"action": 3} with a property-list integer.
    auto requests = amfi_requests(sim, i);
    // Checked for the error rows as well: the client must have asked exactly once, with no silent
    // retry. It also guards the indexing below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], json({{"action", 3}}));
    // A JSON comparison treats 3 and 3.0 as equal, so the type the simulator saw on the wire is
    // checked separately.
    EXPECT_EQ(requests[0]["action_type"], "int");
    EXPECT_EQ(requests[0]["request"], "status");
  }
}

// Only the presence of the success key counts here, in contrast to the status request: false and
// the text "no" both pass, while a reply without the key fails.
TEST(AmfiRevealTest, AnySuccessKeyIsAcceptance) {
  // Unlike its namesake in the status test, this helper returns a complete service, so the rows go
  // into the list without further wrapping.
  auto reply = [](json r) { return amfi_service({{"developer_mode", "off"}, {"on", {{"reveal", {{"reply", r}}}}}}); };
  struct Row {
    const char* name;
    json service;
    // Empty means the call must succeed; it returns no value, so there is nothing more to expect.
    std::optional<core::CorvexError::Kind> error;
    const char* text = "";
  };
  const std::vector<Row> rows = {
      {"accepted", amfi_service({{"developer_mode", "off"}}), {}},
      {"success false", reply({{"success", false}}), {}},
      {"success as text", reply({{"success", "no"}}), {}},
      {"no success key", reply(json::object()), core::CorvexError::Kind::UnexpectedResponse,
       "missing success key in reveal developer mode response"},
      {"an Error reply", reply({{"Error", "PasswordProtected"}}), core::CorvexError::Kind::PasswordProtected},
  };
  std::vector<json> services;
  for (const auto& row : rows) services.push_back(row.service);
  auto sim = start_sim(services);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    auto provider = provider_for(sim, i);
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<void, core::CorvexError>> {
      auto client = co_await amfi::AmfiClient::connect(provider);
      if (!client) co_return std::unexpected(std::move(client.error()));
      co_return co_await client->reveal_developer_mode_option_in_ui();
    });
    if (!row.error) {
      EXPECT_TRUE(got.has_value()) << describe(got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), *row.error) << got.error().debug();
      if (*row.error == core::CorvexError::Kind::UnexpectedResponse) EXPECT_EQ(got.error().text(), row.text);
    }
    auto requests = amfi_requests(sim, i);
    // The refused rows must also have sent their request, which shows that the error came from the
    // reply and not from an earlier step.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"], json({{"action", 0}}));
    EXPECT_EQ(requests[0]["action_type"], "int");
  }
}

// The pipeline's order: status on a fresh connection, then, with the mode
// off, the reveal on another; the phone sees both through lockdown.
TEST(AmfiConnectTest, EachQuestionOnItsOwnStartedService) {
  // Phone 0 offers the service over TLS; phone 1 offers no service at all and is used for the
  // refusal at the end.
  auto sim = start_sim({amfi_service({{"developer_mode", "off"}, {"ssl", true}}), json::object()});
  auto provider = provider_for(sim, 0);
  auto outcome = run_on_io([&]() -> asio::awaitable<std::pair<std::expected<bool, core::CorvexError>, bool>> {
    // A default-constructed result would hold false, the very answer expected below. Starting from
    // an error means the test passes only if the query really assigned its result.
    std::expected<bool, core::CorvexError> status = std::unexpected(core::CorvexError(core::CorvexError::Kind::NotFound));
    {
      // The inner scope destroys the first client before the second connects, so the two are never
      // alive together.
      auto client = co_await amfi::AmfiClient::connect(provider);
      if (!client) co_return std::pair{std::unexpected(std::move(client.error())), false};
      EXPECT_EQ(client->connection().udid(), sim.ready()["phones"][0]["udid"].get<std::string>());
      status = co_await client->get_developer_mode_status();
    }
    auto client = co_await amfi::AmfiClient::connect(provider);
    // If the second connect fails, the short circuit gives false instead of calling through an
    // empty result.
    bool revealed = client && (co_await client->reveal_developer_mode_option_in_ui()).has_value();
    co_return std::pair{std::move(status), revealed};
  });
  ASSERT_TRUE(outcome.first.has_value()) << describe(outcome.first);
  EXPECT_FALSE(*outcome.first);
  EXPECT_TRUE(outcome.second);

  // Two starts show that the second client did not reuse the first one's service. The count is
  // taken before phone 1 is tried, because this query is not limited to one phone.
  auto starts = sim.requests("lockdown", "StartService");
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) EXPECT_EQ(s["body"]["Service"], kService);
  auto requests = amfi_requests(sim, 0);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["request"], "status");
  EXPECT_EQ(requests[1]["request"], "reveal");
  EXPECT_TRUE(requests[0]["tls"].get<bool>());
  // Different connection identifiers confirm that the two requests did not share a connection.
  EXPECT_NE(requests[0]["conn"], requests[1]["conn"]);

  // A phone that does not offer the service refuses StartService; the
  // refusal is the connect's error.
  auto without = provider_for(sim, 1);
  auto refused = run_on_io([&]() -> asio::awaitable<std::expected<amfi::AmfiClient, core::CorvexError>> {
    // The connect result is passed on whole, so the assertions see its error unchanged.
    co_return co_await amfi::AmfiClient::connect(without);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::CorvexError::Kind::UnknownErrorType) << refused.error().debug();
}

}  // namespace
}  // namespace corvex
