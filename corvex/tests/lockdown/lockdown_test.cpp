// Lockdown, the generic service connect and the multiplexer provider against
// the simulated phone (tests/sim), which records every request it receives.
#include "corvex/lockdown/lockdown.hpp"

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "sim_process.hpp"

namespace corvex {
namespace {

namespace plist = platform::plist;
using nlohmann::json;
using lockdown::connect_service;
using lockdown::connect_service_stream;
using lockdown::is_legacy_version;
using lockdown::ServicePort;
using testing::run_on_io;

// Starts a simulator that hosts the one phone described by `phone`. Top-level keys in `extra`
// replace the defaults, because `update` overwrites: passing `{"key_type", "rsa"}` turns the "ec"
// default into "rsa", while the phone list stays as built here.
tovsim::SimProcess start_sim(json phone, json extra = json::object()) {
  json config = {{"key_type", "ec"}, {"phones", {std::move(phone)}}};
  config.update(extra);
  auto sim = tovsim::SimProcess::start(config);
  if (!sim) {
    ADD_FAILURE() << sim.error();
    // `ADD_FAILURE` records the error but does not leave the function, and there is no
    // `SimProcess` to return, so the whole test program stops here.
    std::abort();
  }
  return std::move(*sim);
}

// Builds a provider that reaches the phone through the simulator's own multiplexer socket, using
// the udid the simulator reported at start-up. The simulator has to be running whenever the
// provider connects. `device_id` must match the phone's id in the simulator, and it also shows up
// as the multiplexer tag.
provider::UsbmuxdProvider provider_for(const tovsim::SimProcess& sim, std::uint32_t device_id = 1) {
  const auto& phone = sim.ready()["phones"][0];
  usbmuxd::UsbmuxdDevice device{usbmuxd::Connection::usb(), phone["udid"].get<std::string>(), device_id};
  return device.to_provider(usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}, std::string(provider::kClientLabel));
}

// Filters the simulator's full log down to lockdown requests and keeps their order, so the tests
// can index the result by the step they expect. The defaults passed to `value` let records without
// a channel or event be skipped instead of throwing.
std::vector<json> lockdown_requests(const tovsim::SimProcess& sim) {
  std::vector<json> out;
  for (auto& r : sim.requests()) {
    if (r.value("channel", "") == "lockdown" && r.value("event", "") == "request") out.push_back(r);
  }
  return out;
}

// The rows pin down the parsing: one leading plus sign is accepted and a second is not, the minor
// part may be missing, and the text before the dot must be entirely numeric, so "4a.0" and " 4.0"
// fail. "300.0" does not fit in 8 bits and counts as not legacy, the same as unreadable text.
TEST(LegacyVersionTest, ReadsTheMajorNumberAsAnUnsigned8BitValue) {
  const std::pair<const char*, bool> rows[] = {
      {"17.4.1", false}, {"4.3", true}, {"+4.0", true},   {"", false},  {"x.1", false},  {"-4.0", false},
      {"300.0", false},  {"4", true},   {"++4.0", false}, {"+", false}, {"4a.0", false}, {" 4.0", false},
  };
  for (const auto& [text, legacy] : rows) EXPECT_EQ(is_legacy_version(text), legacy) << text;
}

TEST(LockdownTest, GetValueSendsOnlyTheKeysGiven) {
  // Adds a second domain next to the phone's default values, so that a read with a domain can be
  // told apart from a read without one.
  auto sim = start_sim({{"domains", {{"com.apple.disk_usage", {{"TotalDiskCapacity", 64}}}}}});
  auto provider = provider_for(sim);
  auto values = run_on_io([&]() -> asio::awaitable<std::vector<std::expected<plist::Value, core::CorvexError>>> {
    std::vector<std::expected<plist::Value, core::CorvexError>> out;
    auto client = co_await lockdown::LockdownClient::connect(provider);
    // The check is an `EXPECT` because the `ASSERT` macros contain a plain `return`, which a
    // coroutine body does not allow.
    EXPECT_TRUE(client.has_value());
    out.push_back(co_await client->get_value(std::nullopt, std::nullopt));
    out.push_back(co_await client->get_value(std::string("ProductVersion"), std::nullopt));
    out.push_back(co_await client->get_value(std::string("TotalDiskCapacity"), std::string("com.apple.disk_usage")));
    out.push_back(co_await client->get_value(std::string("NoSuchKey"), std::nullopt));
    co_return out;
  });
  ASSERT_TRUE(values[0].has_value());
  EXPECT_NE(values[0]->find("DeviceName"), nullptr);
  EXPECT_EQ(*values[1]->as_string(), "17.4");
  EXPECT_EQ(values[2]->as_int(), 64);
  ASSERT_FALSE(values[3].has_value());
  // The phone's error string "MissingValue" has no kind of its own here, so it arrives as
  // `UnknownErrorType` with the original string kept as the text.
  EXPECT_EQ(values[3].error().kind(), core::CorvexError::Kind::UnknownErrorType);
  EXPECT_EQ(values[3].error().text(), "MissingValue");

  auto requests = lockdown_requests(sim);
  // Four reads give exactly four requests, which also shows that `connect` sends no lockdown
  // request by itself.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["keys"], json({"Label", "Request"}));
  EXPECT_EQ(requests[0]["body"]["Label"], "Tovrelanda");
  // The key lists are compared as arrays, so order counts: an optional argument adds its key at
  // the end, and one left as `nullopt` adds no key at all.
  EXPECT_EQ(requests[1]["keys"], json({"Label", "Request", "Key"}));
  EXPECT_EQ(requests[2]["keys"], json({"Label", "Request", "Key", "Domain"}));
}

TEST(LockdownTest, GetValueReplyWithoutValue) {
  // Rules under "on" are keyed by request name and replace the phone's normal answer. This reply
  // carries neither an error nor a value, so the client has to produce the error text itself.
  auto sim = start_sim({{"lockdown", {{"on", {{"GetValue", {{"reply", {{"Request", "GetValue"}}}}}}}}}});
  auto provider = provider_for(sim);
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<plist::Value, core::CorvexError>> {
    auto client = co_await lockdown::LockdownClient::connect(provider);
    co_return co_await client->get_value(std::string("DeviceName"), std::nullopt);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "missing Value in GetValue response");
}

// Starts a session and reads one value inside it; returns the legacy flag
// and the value, or the first error.
struct SessionOutcome {
  // Holds true or false when `start_session` succeeded, true meaning a legacy version, and
  // otherwise the error that stopped the session.
  std::expected<bool, core::CorvexError> legacy;
  // Empty when no read was tried because the stream was gone; otherwise the outcome of the read,
  // which can itself be an error.
  std::optional<std::expected<plist::Value, core::CorvexError>> after;
  bool has_socket = false;
};

// Connects to lockdown, fetches the pairing record through the provider, starts the session with
// it and then tries one read on the same client. The read is also tried after a refused session if
// the stream survived, which is how callers learn whether the connection is still usable.
SessionOutcome run_session(const tovsim::SimProcess& sim) {
  auto provider = provider_for(sim);
  return run_on_io([&]() -> asio::awaitable<SessionOutcome> {
    auto client = co_await lockdown::LockdownClient::connect(provider);
    auto pairing = co_await provider.get_pairing_file();
    EXPECT_TRUE(client && pairing) << (pairing ? "" : pairing.error().debug());
    SessionOutcome out{co_await client->start_session(*pairing), std::nullopt, false};
    // Sampled right after `start_session`, because the read below needs a stream and a failed TLS
    // upgrade leaves none.
    out.has_socket = client->connection().has_socket();
    if (out.has_socket) out.after = co_await client->get_value(std::string("DeviceName"), std::nullopt);
    co_return out;
  });
}

TEST(LockdownSessionTest, UpgradesToTlsInPlaceWithTheExactKeys) {
  for (const char* version : {"1.3", "1.2"}) {
    SCOPED_TRACE(version);
    // The second argument replaces the default key type, so both TLS versions run against a phone
    // with RSA keys.
    auto sim = start_sim({{"tls_version", version}}, {{"key_type", "rsa"}});
    auto out = run_session(sim);
    ASSERT_TRUE(out.legacy.has_value()) << out.legacy.error().debug();
    EXPECT_FALSE(*out.legacy);
    ASSERT_TRUE(out.after && out.after->has_value()) << (out.after ? out.after->error().debug() : "no read");

    auto requests = lockdown_requests(sim);
    // `start_session` asks for `ProductVersion` before it sends `StartSession`, and the third
    // request is the `DeviceName` read made by `run_session`.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["body"]["Key"], "ProductVersion");
    EXPECT_EQ(requests[1]["keys"], json({"Label", "Request", "HostID", "SystemBUID"}));
    EXPECT_EQ(requests[1]["body"]["HostID"], sim.ready()["phones"][0]["host_id"]);
    EXPECT_EQ(requests[1]["body"]["SystemBUID"], sim.ready()["phones"][0]["system_buid"]);
    // `StartSession` itself still travels in plain; the upgrade happens on the same connection
    // after its reply.
    EXPECT_EQ(requests[1]["tls"], false);
    EXPECT_EQ(requests[2]["tls"], true);  // the read after the session runs inside TLS
    // Starts as false so that a log without a TLS record fails the check after the loop instead of
    // passing because the loop body did not run.
    bool host_cert_seen = false;
    for (auto& r : sim.requests()) {
      if (r.value("event", "") == "tls") {
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["version"], std::string("TLSv") + version);
        host_cert_seen = r.value("client_cert_is_host", false);
      }
    }
    EXPECT_TRUE(host_cert_seen);
  }
}

// Runs a full session for different pairing records and phone certificates. An expired device
// certificate and another certificate from the same root are accepted, while one from a foreign
// root ends the session. The remaining rows vary how certificates, host key and record are
// encoded, and each must still give a working session.
TEST(LockdownSessionTest, PhoneCertificateRulesAndPairingForms) {
  struct Row {
    const char* name;
    json pairing;
    bool ok;
  };
  const Row rows[] = {
      {"expired_device_certificate", {{"device_cert_expired", true}}, true},
      {"presented_certificate_of_same_root", {{"presented_cert", "same_root"}}, true},
      {"certificate_from_another_root", {{"presented_cert", "foreign"}}, false},
      {"der_certificates_pkcs8_key", {{"cert_form", "der"}, {"host_key_form", "pkcs8"}}, true},
      {"base64_certificates_sec1_key", {{"cert_form", "base64"}, {"host_key", "ec"}, {"host_key_form", "sec1"}}, true},
      {"binary_record_key_after_certificate",
       {{"record_format", "binary"}, {"host_key_form", "cert_then_pkcs1"}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sim = start_sim({{"pairing", row.pairing}}, {{"key_type", "rsa"}});
    auto out = run_session(sim);
    if (row.ok) {
      ASSERT_TRUE(out.legacy.has_value()) << out.legacy.error().debug();
      EXPECT_TRUE(out.after && out.after->has_value());
    } else {
      ASSERT_FALSE(out.legacy.has_value());
      EXPECT_EQ(out.legacy.error().kind(), core::CorvexError::Kind::Socket) << out.legacy.error().debug();
      EXPECT_FALSE(out.has_socket);  // a failed upgrade leaves no stream
    }
  }
}

// Separates two groups of failures. In the first the phone refuses `StartSession`, and its error
// maps to a specific kind. In the second it answers, but without a usable true in
// `EnableSessionSSL`, so no upgrade starts and the plain connection must go on working.
TEST(LockdownSessionTest, RefusalsAndMissingKeys) {
  struct Row {
    const char* name;
    json phone;
    core::CorvexError::Kind kind;
    // Left empty in rows where the error kind alone is checked.
    std::string text = {};
    bool plain_afterwards = false;
  };
  using K = core::CorvexError::Kind;
  // In the last row `EnableSessionSSL` is the integer 1. It is not taken as true: a value that is
  // not a boolean is reported exactly like an absent key.
  const Row rows[] = {
      {"trust_pending", {{"trust", "pending"}}, K::PairingDialogResponsePending},
      {"denied", {{"trust", "denied"}}, K::UserDeniedPairing},
      {"unknown_host", {{"trust", "unknown_host"}}, K::InvalidHostID},
      {"locked", {{"locked", true}}, K::PasswordProtected},
      {"ssl_false",
       {{"session_ssl", false}},
       K::UnexpectedResponse,
       "EnableSessionSSL is false in StartSession response",
       true},
      {"ssl_missing",
       {{"session_ssl", nullptr}},
       K::UnexpectedResponse,
       "missing EnableSessionSSL in StartSession response",
       true},
      {"ssl_not_boolean",
       {{"lockdown",
         {{"on", {{"StartSession", {{"reply", {{"Request", "StartSession"}, {"EnableSessionSSL", 1}}}}}}}}}},
       K::UnexpectedResponse,
       "missing EnableSessionSSL in StartSession response",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sim = start_sim(row.phone);
    auto out = run_session(sim);
    ASSERT_FALSE(out.legacy.has_value());
    EXPECT_EQ(out.legacy.error().kind(), row.kind) << out.legacy.error().debug();
    if (!row.text.empty()) EXPECT_EQ(out.legacy.error().text(), row.text);
    if (row.plain_afterwards) {
      ASSERT_TRUE(out.after && out.after->has_value()) << "the connection stays usable in plain";
      // The newest request is the read made after the failed session, so this shows that it really
      // went out without TLS.
      EXPECT_EQ(lockdown_requests(sim).back()["tls"], false);
    }
  }
}

// "4.3" makes `start_session` return true, yet the read afterwards still succeeds. The flag is a
// report to the caller and not a reason to skip TLS.
TEST(LockdownSessionTest, LegacyVersionIsReportedAndTheUpgradeTriedAnyway) {
  auto sim = start_sim({{"identity", {{"ProductVersion", "4.3"}}}});
  auto out = run_session(sim);
  ASSERT_TRUE(out.legacy.has_value()) << out.legacy.error().debug();
  EXPECT_TRUE(*out.legacy);
  EXPECT_TRUE(out.after && out.after->has_value());
}

// The rule "GetValue:ProductVersion" narrows the canned error to that one key. `start_session`
// must swallow it, carry on with `StartSession` and return false.
TEST(LockdownSessionTest, ProductVersionFailureOnlyMeansNotLegacy) {
  auto sim =
      start_sim({{"lockdown", {{"on", {{"GetValue:ProductVersion", {{"reply", {{"Error", "GetProhibited"}}}}}}}}}});
  auto out = run_session(sim);
  ASSERT_TRUE(out.legacy.has_value()) << out.legacy.error().debug();
  EXPECT_FALSE(*out.legacy);
}

// Feeds canned `StartService` replies to the client without starting a session first. An absent or
// non-boolean `EnableServiceSSL` means false, whereas a bad port is an error. Text counts as a
// missing port, -1 as an integer of the wrong sign, and 65535 is the highest port accepted.
TEST(LockdownServiceTest, StartServiceRequestAndReplies) {
  struct Row {
    const char* name;
    json reply;
    // Without a value the row expects a failure whose text is `error`.
    std::optional<ServicePort> port;
    std::string error = {};
  };
  const Row rows[] = {
      {"port_without_ssl_key", {{"Port", 62078}}, ServicePort{62078, false}},
      {"port_with_ssl", {{"Port", 49152}, {"EnableServiceSSL", true}}, ServicePort{49152, true}},
      {"ssl_not_boolean", {{"Port", 49152}, {"EnableServiceSSL", "yes"}}, ServicePort{49152, false}},
      {"top_port", {{"Port", 65535}}, ServicePort{65535, false}},
      {"port_as_text", {{"Port", "62078"}}, std::nullopt, "missing Port in StartService response"},
      {"no_port", {{"Service", "x"}}, std::nullopt, "missing Port in StartService response"},
      {"negative_port", {{"Port", -1}}, std::nullopt, "Port is not an unsigned integer in StartService response"},
      {"port_above_16_bits", {{"Port", 65536 + 62078}}, std::nullopt, "Port is out of range in StartService response"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sim = start_sim({{"lockdown", {{"on", {{"StartService", {{"reply", row.reply}}}}}}}});
    auto provider = provider_for(sim);
    auto got = run_on_io([&]() -> asio::awaitable<std::expected<ServicePort, core::CorvexError>> {
      auto client = co_await lockdown::LockdownClient::connect(provider);
      co_return co_await client->start_service("com.apple.mobile.heartbeat");
    });
    if (row.port) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *row.port);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::UnexpectedResponse);
      EXPECT_EQ(got.error().text(), row.error);
    }
    auto requests = lockdown_requests(sim);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["keys"], json({"Request", "Service"}));
  }
}

TEST(LockdownServiceTest, EscrowBagGoesAsDataAfterTheServiceName) {
  auto sim = start_sim({{"lockdown", {{"on", {{"StartService", {{"reply", {{"Port", 5}}}}}}}}}});
  auto provider = provider_for(sim);
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<ServicePort, core::CorvexError>> {
    auto client = co_await lockdown::LockdownClient::connect(provider);
    co_return co_await client->start_service_with_escrow("svc", platform::to_bytes("bag"));
  });
  ASSERT_TRUE(got.has_value());
  auto requests = lockdown_requests(sim);
  EXPECT_EQ(requests[0]["keys"], json({"Request", "Service", "EscrowBag"}));
  // The wrapper object marks the value as binary data and not a string. The three bytes of "bag"
  // encode to the four characters "YmFn" without padding.
  EXPECT_EQ(requests[0]["body"]["EscrowBag"], json({{"$data", "YmFn"}}));
}

// A minimal service client for the generic connect: the sim's echo service
// answers every framed dictionary with the same dictionary.
template <const char* Name>
class EchoClient {
 public:
  static constexpr std::string_view service_name() { return Name; }
  // Takes ownership of the connected stream. Nothing can fail here; the `expected` return type is
  // there because the generic connect works with that form.
  static asio::awaitable<std::expected<EchoClient, core::CorvexError>> from_stream(connection::Corvex c) {
    co_return EchoClient(std::move(c));
  }
  // Sends one dictionary and then waits for one back. If sending fails the error is returned at
  // once, since no reply would follow.
  asio::awaitable<std::expected<plist::Dictionary, core::CorvexError>> echo(plist::Dictionary d) {
    if (auto sent = co_await connection_.send_plist(plist::Value(std::move(d))); !sent) {
      co_return std::unexpected(sent.error());
    }
    co_return co_await connection_.read_plist();
  }
  connection::Corvex& connection() { return connection_; }

 private:
  explicit EchoClient(connection::Corvex c) : connection_(std::move(c)) {}
  connection::Corvex connection_;
};
// The names are arrays at namespace scope because a string literal cannot be a template argument
// for a `const char*` parameter; these objects have a fixed address that can.
constexpr char kPlainEcho[] = "com.tovsim.echo";
constexpr char kTlsEcho[] = "com.tovsim.echo.tls";
static_assert(lockdown::CorvexService<EchoClient<kPlainEcho>>);

// Runs `connect_service` end to end and then inspects the log for the steps it took: version read,
// session, udid read, service start. The name picks the echo service, and `tls` says whether its
// port is expected to use TLS.
template <const char* Name>
void expect_echo_through_generic_connect(bool tls) {
  auto sim = start_sim(json::object(), {{"key_type", "rsa"}});
  auto provider = provider_for(sim);
  auto udid = sim.ready()["phones"][0]["udid"].get<std::string>();
  auto got = run_on_io([&]() -> asio::awaitable<std::expected<std::pair<std::string, std::string>, core::CorvexError>> {
    auto client = co_await connect_service<EchoClient<Name>>(provider);
    if (!client) co_return std::unexpected(client.error());
    auto reply = co_await client->echo(plist::Dictionary{{"Command", "Ping"}});
    if (!reply) co_return std::unexpected(reply.error());
    // Returns the echoed text together with the udid stored on the service stream. A missing udid
    // becomes an empty string, which then fails the comparison with the phone's own.
    co_return std::pair{*reply->find("Command")->as_string(), client->connection().udid().value_or("")};
  });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->first, "Ping");
  EXPECT_EQ(got->second, udid);

  std::vector<std::string> order;
  for (auto& r : lockdown_requests(sim)) {
    auto name = r["body"].value("Request", "");
    // Adds the key to reads, giving names such as "GetValue:ProductVersion", because the two
    // `GetValue` requests would otherwise look the same in the order check.
    if (name == "GetValue") name += ":" + r["body"].value("Key", "");
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GetValue:ProductVersion", "StartSession", "GetValue:UniqueDeviceID",
                                             "StartService"}));
  auto services = sim.requests("service", "Ping");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]["tls"], tls);
  // Lockdown, the pairing record twice when TLS is wanted (once otherwise), the service port.
  EXPECT_EQ(sim.requests("mux", "ReadPairRecord").size(), tls ? 2u : 1u);
  EXPECT_EQ(sim.requests("mux", "Connect").size(), 2u);
}

TEST(GenericServiceConnectTest, WorksWithoutServiceTls) {
  expect_echo_through_generic_connect<kPlainEcho>(false);
}
TEST(GenericServiceConnectTest, WorksWithServiceTls) {
  expect_echo_through_generic_connect<kTlsEcho>(true);
}

// `connect_service_stream` takes the service name and hands back the bare stream. The first three
// rows break one step and expect that step's error.
TEST(GenericServiceConnectTest, StopsAtTheFirstFailingStep) {
  struct Row {
    const char* name;
    json phone;
    core::CorvexError::Kind kind;
  };
  // `NotFound` in the last row is a marker for "no error expected" and not a kind the connect
  // should return.
  const Row rows[] = {
      {"no_pair_record", {{"pair_record", false}}, core::CorvexError::Kind::UnexpectedResponse},
      {"locked", {{"locked", true}}, core::CorvexError::Kind::PasswordProtected},
      {"unknown_service", {{"services", {{"other", {{"kind", "echo"}}}}}}, core::CorvexError::Kind::UnknownErrorType},
      // The udid read failing is not reported; the sequence goes on.
      {"udid_refused",
       {{"lockdown", {{"on", {{"GetValue:UniqueDeviceID", {{"reply", {{"Error", "GetProhibited"}}}}}}}}}},
       core::CorvexError::Kind::NotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sim = start_sim(row.phone);
    auto provider = provider_for(sim);
    auto got = run_on_io([&]() -> asio::awaitable<std::optional<core::CorvexError>> {
      auto c = co_await connect_service_stream(provider, kPlainEcho);
      if (c) {
        // Success is expected just for the row whose udid read is refused, so the stream must then
        // carry no udid.
        EXPECT_FALSE(c->udid().has_value());
        co_return std::nullopt;
      }
      co_return c.error();
    });
    if (row.kind == core::CorvexError::Kind::NotFound) {
      EXPECT_FALSE(got.has_value()) << got->debug();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->kind(), row.kind) << got->debug();
    }
  }
}

// Opens two lockdown connections from one provider, uses both, and then asks for a pairing record
// the phone does not have. Id 7 is set on the phone and on the provider, so the tag checks cannot
// pass by way of the default id 1.
TEST(UsbmuxdProviderTest, EachOperationOpensItsOwnMultiplexerConnection) {
  auto sim = start_sim({{"device_id", 7}, {"pair_record", false}});
  auto provider = provider_for(sim, 7);
  EXPECT_EQ(provider.label(), "Tovrelanda");
  EXPECT_EQ(provider.tag(), 7u);
  EXPECT_NE(provider.debug().find("UsbmuxdProvider { addr: UnixSocket("), std::string::npos) << provider.debug();
  auto got = run_on_io([&]() -> asio::awaitable<std::pair<int, std::optional<core::CorvexError>>> {
    int both = 0;
    auto first = co_await provider.connect(lockdown::LockdownClient::kPort);
    auto second = co_await provider.connect(lockdown::LockdownClient::kPort);
    if (first && second) {
      both = 2;
      // Two independent connections: each answers its own request.
      lockdown::LockdownClient a(std::move(*first)), b(std::move(*second));
      auto va = co_await a.get_value(std::string("ProductVersion"), std::nullopt);
      auto vb = co_await b.get_value(std::string("ProductVersion"), std::nullopt);
      EXPECT_TRUE(va && vb);
    }
    auto pairing = co_await provider.get_pairing_file();
    // The explicit `optional` gives both branches of the conditional a common type; `nullopt` and
    // a bare error have none.
    co_return std::pair{both, pairing ? std::nullopt : std::optional<core::CorvexError>(pairing.error())};
  });
  EXPECT_EQ(got.first, 2);
  ASSERT_TRUE(got.second.has_value());
  EXPECT_EQ(got.second->text(), "missing PairRecordData in pair record response");

  auto connects = sim.requests("mux", "Connect");
  // The pairing record request is logged as `ReadPairRecord`, not `Connect`, so just the two
  // lockdown connections count here.
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_NE(connects[0]["conn"], connects[1]["conn"]);
  for (auto& c : connects) EXPECT_EQ(c["header"]["tag"], 7);
}

}  // namespace
}  // namespace corvex
