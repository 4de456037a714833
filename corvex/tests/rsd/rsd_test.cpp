// The service-discovery handshake against tests/sim/rsd_peer.py, which parses
// every frame we send with hyperframe and decodes our remote XPC messages
// with its own codec; and the reading of the phone's answer.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hub_process.hpp"
#include "corvex/rsd/rsd.hpp"
#include "platform/plist/value.hpp"

namespace corvex::rsd {
namespace {

using corvex::testing::HubProcess;
using corvex::testing::run_with_limit;
using nlohmann::json;
namespace plist = platform::plist;

std::optional<std::expected<RsdHandshake, core::CorvexError>> run_handshake(HubProcess& peer) {
  std::optional<std::expected<RsdHandshake, core::CorvexError>> out;
  run_with_limit([&]() -> asio::awaitable<void> { out = co_await RsdHandshake::create(co_await peer.connect()); });
  return out;
}

std::string preface_hex() {
  std::string out;
  for (unsigned char c : std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RsdHandshake, WritesTheSetupExchangeFrameByFrame) {
  HubProcess peer(json::object(), "rsd_peer.py");
  ASSERT_NE(peer.port(), 0);
  auto result = run_handshake(peer);
  ASSERT_TRUE(result && *result) << (result ? result->error().debug() : "no result");
  peer.wait_event("closed");

  auto preface = peer.events("preface");
  ASSERT_EQ(preface.size(), 1u);
  EXPECT_EQ(preface[0]["raw"], preface_hex());

  // The frames as hyperframe parsed them, in order, up to our handshake.
  auto frames = peer.events("frame");
  ASSERT_GE(frames.size(), 9u);
  struct Expected {
    int type;
    int stream;
    std::vector<std::string> flags;
    std::string raw;  // the whole frame; empty: checked through the message below
    int length;
  };
  const Expected expected[] = {
      {4, 0, {}, "00000c040000000000" "000300000064" "000400100000", 12},
      {8, 0, {}, "000004080000000000" "000f0001", 4},
      {1, 1, {"END_HEADERS"}, "000000010400000001", 0},
      {0, 1, {}, "", 44},
      {1, 3, {"END_HEADERS"}, "000000010400000003", 0},
      {0, 3, {}, "", 24},
      {0, 1, {}, "", 24},
      {0, 1, {}, "", 264},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]["type"], expected[i].type);
    EXPECT_EQ(frames[i]["stream"], expected[i].stream);
    EXPECT_EQ(frames[i]["length"], expected[i].length);
    EXPECT_EQ(frames[i]["flags"], json(expected[i].flags));
    if (!expected[i].raw.empty()) EXPECT_EQ(frames[i]["raw"], expected[i].raw);
  }
  // After our handshake the only frames are window updates for the answer.
  for (std::size_t i = std::size(expected); i < frames.size(); ++i) EXPECT_EQ(frames[i]["type"], 8);

  auto messages = peer.events("message");
  ASSERT_EQ(messages.size(), 4u);
  // Every message carries identifier 1.
  EXPECT_EQ(messages[0]["raw"],
            "920bb029" "01000000" "1400000000000000" "0100000000000000"
            "42371342" "05000000" "00f00000" "04000000" "00000000");
  EXPECT_EQ(messages[0]["stream"], 1);
  EXPECT_EQ(messages[1]["raw"], "920bb029" "01004000" "0000000000000000" "0100000000000000");
  EXPECT_EQ(messages[1]["stream"], 3);
  EXPECT_EQ(messages[2]["raw"], "920bb029" "01020000" "0000000000000000" "0100000000000000");
  EXPECT_EQ(messages[2]["stream"], 1);

  const auto& hs = messages[3];
  EXPECT_EQ(hs["stream"], 1);
  EXPECT_EQ(hs["flags"], 0x101);
  EXPECT_EQ(hs["id"], 1);
  EXPECT_EQ(hs["body_length"], 240);
  EXPECT_EQ(hs["root_length_field"], 224);
  EXPECT_EQ(hs["root_count"], 5);
  const auto& body = hs["body"];
  // nlohmann sorts keys; the order on the wire is checked on the raw bytes
  // below.
  EXPECT_EQ(body["MessageType"], "Handshake");
  EXPECT_EQ(body["MessagingProtocolVersion"], 7);
  EXPECT_EQ(body["Properties"], (json{{"RemoteXPCVersionFlags", 72057594037927942ull},
                                      {"SensitivePropertiesVisible", true}}));
  EXPECT_EQ(body["Services"], json::object());
  const std::string uuid = body["UUID"]["$uuid"];
  ASSERT_EQ(uuid.size(), 32u);
  EXPECT_EQ(uuid[12], '4');                                 // version 4
  EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos);  // RFC 4122 variant
  // The raw bytes keep the order of the entries.
  const std::string raw = hs["raw"];
  auto pos = [&](const char* key) {
    std::string h;
    for (const char* p = key; *p; ++p) h += fmt::format("{:02x}", static_cast<unsigned char>(*p));
    return raw.find(h + "00");
  };
  EXPECT_LT(pos("MessageType"), pos("MessagingProtocolVersion"));
  EXPECT_LT(pos("MessagingProtocolVersion"), pos("UUID"));
  EXPECT_LT(pos("UUID"), pos("Properties"));
  EXPECT_LT(pos("RemoteXPCVersionFlags"), pos("SensitivePropertiesVisible"));
  EXPECT_LT(pos("SensitivePropertiesVisible"), pos("Services"));
}

TEST(RsdHandshake, ReassemblesAnAnswerSplitOverThreeFrames) {
  // Ahead of the answer, in the same DATA frame as its first piece: a message
  // without a body and one whose body is an empty dictionary; both are skipped.
  HubProcess peer(json::parse(R"({
    "before": ["no_body", "empty_dict"],
    "split": 3,
    "settings": {"initial_window_size": 65536, "max_concurrent_streams": 10},
    "services": {
      "com.apple.instruments.dtservicehub": {"Entitlement": "com.apple.private.dt.instruments.dtservicehub",
                                             "Port": "49152",
                                             "Properties": {"UsesRemoteXPC": false, "Features": ["x", 5, "y"],
                                                            "ServiceVersion": 2}},
      "com.apple.coredevice.appservice": {"Entitlement": "e2", "Port": "+80",
                                          "Properties": {"UsesRemoteXPC": true, "Features": []}},
      "no.properties": {"Entitlement": "e3", "Port": "1"},
      "huge.version": {"Entitlement": "e4", "Port": "2", "Properties": {"ServiceVersion": 9223372036854775808}},
      "bad.port": {"Entitlement": "e5", "Port": "65536"},
      "integer.port": {"Entitlement": "e6", "Port": 80},
      "no.entitlement": {"Port": "3"},
      "not.a.dictionary": "x"
    }
  })"),
                  "rsd_peer.py");
  ASSERT_NE(peer.port(), 0);
  auto result = run_handshake(peer);
  ASSERT_TRUE(result && *result) << (result ? result->error().debug() : "no result");
  const auto& hs = **result;
  EXPECT_EQ(hs.protocol_version, 7);
  EXPECT_EQ(hs.uuid, "6d3e1c1e-4c8b-4f58-9d0a-3b7a2f1e0c55");
  EXPECT_EQ(hs.properties.at("ProductType"), plist::Value("iPhone15,2"));
  EXPECT_EQ(hs.properties.at("UniqueChipID"), plist::Value(1234));

  ASSERT_EQ(hs.services.size(), 4u);
  EXPECT_EQ(hs.services.at(std::string("com.apple.instruments.dtservicehub")),
            (RsdService{"com.apple.private.dt.instruments.dtservicehub", 49152, false,
                        std::vector<std::string>{"x", "y"}, 2}));
  EXPECT_EQ(hs.services.at("com.apple.coredevice.appservice"),
            (RsdService{"e2", 80, true, std::vector<std::string>{}, std::nullopt}));
  EXPECT_EQ(hs.services.at("no.properties"), (RsdService{"e3", 1, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(hs.services.at("huge.version"), (RsdService{"e4", 2, false, std::nullopt, std::nullopt}));

  // The peer's SETTINGS were acknowledged, frame-exact.
  peer.wait_event("closed");
  bool acked = false;
  for (auto& f : peer.events("frame")) acked |= f["raw"] == "000000040100000000";
  EXPECT_TRUE(acked);
}

struct FailCase {
  std::string name;
  std::string script;
  core::CorvexError error;
};

class RsdFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(RsdFailures, FailTheHandshake) {
  HubProcess peer(json::parse(GetParam().script), "rsd_peer.py");
  ASSERT_NE(peer.port(), 0);
  auto result = run_handshake(peer);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), GetParam().error) << result->error().debug();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RsdFailures,
    ::testing::Values(
        FailCase{"goaway", R"({"fail": "goaway"})", core::CorvexError(core::XpcError::http_go_away("going away"))},
        FailCase{"rst_stream", R"({"fail": "rst_stream"})",
                 core::CorvexError(core::XpcError(core::XpcError::Kind::HttpStreamReset))},
        FailCase{"missing_uuid", R"({"omit": ["UUID"], "split": 2})",
                 core::CorvexError::unexpected_response("missing UUID in RSD handshake")},
        FailCase{"services_not_a_dictionary", R"({"services": ["x"], "omit": ["UUID"]})",
                 core::CorvexError::unexpected_response("missing Services dictionary in RSD handshake")}),
    [](const auto& info) { return info.param.name; });

// Reading the answer value, one row per rule.
plist::Value answer_with_service(plist::Value service) {
  plist::Dictionary services;
  services.insert("svc", std::move(service));
  plist::Dictionary top;
  top.insert("MessageType", "Handshake");
  top.insert("MessagingProtocolVersion", 7);
  top.insert("UUID", "u");
  top.insert("Services", std::move(services));
  top.insert("Properties", plist::Dictionary{});
  return top;
}

plist::Value service_with_port(plist::Value port) {
  plist::Dictionary d;
  d.insert("Entitlement", "e");
  d.insert("Port", std::move(port));
  return d;
}

TEST(RsdAnswer, PortsAreDecimalTextUpTo65535) {
  const std::pair<plist::Value, std::optional<std::uint16_t>> rows[] = {
      {plist::Value("49152"), 49152}, {plist::Value("+80"), 80},   {plist::Value("65535"), 65535},
      {plist::Value("0"), 0},         {plist::Value("65536"), {}}, {plist::Value(""), {}},
      {plist::Value("+"), {}},        {plist::Value("-1"), {}},    {plist::Value(" 80"), {}},
      {plist::Value("80 "), {}},      {plist::Value("99999999999999999999"), {}},
      {plist::Value(80), {}},
  };
  for (const auto& [port, expected] : rows) {
    auto hs = RsdHandshake::parse_answer(answer_with_service(service_with_port(port)));
    ASSERT_TRUE(hs);
    if (expected) {
      ASSERT_EQ(hs->services.size(), 1u);
      EXPECT_EQ(hs->services.at("svc").port, *expected);
    } else {
      EXPECT_TRUE(hs->services.empty());
    }
  }
}

TEST(RsdAnswer, MissingTopLevelMembersFailInOrder) {
  auto base = answer_with_service(service_with_port("1"));
  struct Row {
    const char* drop;
    const char* replace_with_string;
    const char* error;
  };
  const Row rows[] = {
      {"Services", nullptr, "missing Services dictionary in RSD handshake"},
      {nullptr, "Services", "missing Services dictionary in RSD handshake"},
      {"MessagingProtocolVersion", nullptr, "missing MessagingProtocolVersion in RSD handshake"},
      {nullptr, "MessagingProtocolVersion", "missing MessagingProtocolVersion in RSD handshake"},
      {"UUID", nullptr, "missing UUID in RSD handshake"},
      {"Properties", nullptr, "missing Properties dictionary in RSD handshake"},
      {nullptr, "Properties", "missing Properties dictionary in RSD handshake"},
  };
  for (const auto& row : rows) {
    auto v = base;
    if (row.drop) v.as_dict()->erase(row.drop);
    if (row.replace_with_string) v.as_dict()->insert(row.replace_with_string, "x");
    auto hs = RsdHandshake::parse_answer(v);
    ASSERT_FALSE(hs) << (row.drop ? row.drop : row.replace_with_string);
    EXPECT_EQ(hs.error(), core::CorvexError::unexpected_response(row.error));
  }
  // A bad "Services" is reported before a missing UUID.
  auto v = base;
  v.as_dict()->erase("UUID");
  v.as_dict()->insert("Services", 1);
  EXPECT_EQ(RsdHandshake::parse_answer(v).error(),
            core::CorvexError::unexpected_response("missing Services dictionary in RSD handshake"));
  // An empty "Services" is a valid, empty answer; so is one whose every
  // service is skipped.
  v = base;
  v.as_dict()->insert("Services", plist::Dictionary{});
  auto empty = RsdHandshake::parse_answer(v);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->services.empty());
  // Not a dictionary at all.
  EXPECT_FALSE(RsdHandshake::parse_answer(plist::Value("x")));
}

}  // namespace
}  // namespace corvex::rsd
