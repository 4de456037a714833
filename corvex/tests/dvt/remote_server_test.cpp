// The instruments client and the location-simulation service against the
// simulated hub (tests/sim/instruments_hub.py), an independent DTX peer that
// decodes what we send with plistlib.
#include <chrono>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvex/dvt/location_simulation.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "hub_process.hpp"
#include "keyed_archive/keyed_archive.hpp"

namespace corvex::dvt {
namespace {

using corvex::testing::HubProcess;
using corvex::testing::run_with_limit;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

// Runs the DTX client and the location service over a live connection to a simulated hub and
// checks both ends: what the client's coroutines return and what the hub recorded. A JSON script
// tells the hub how to behave; the usual path is to start it, connect a client inside
// `run_with_limit`, open a channel, make calls and then look at the hub's messages. Where a
// channel is opened first, its request takes identifier 1 and the calls start at 2. Checks inside
// coroutines are EXPECT followed by `co_return`, because the plain return in gtest's ASSERT does
// not compile there.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Throws on malformed text, so a mistake in a script shows before the hub that would use it is
// started.
json J(const char* text) {
  return json::parse(text);
}

// `io()` is tested before it is dereferenced, since the error need not carry one. The text is
// compared as well, to tell the client's own closed state from some other broken pipe.
bool is_closed_error(const core::CorvexError& e) {
  return e.kind() == core::CorvexError::Kind::Socket && e.io() && e.io()->kind == core::IoError::Kind::BrokenPipe &&
         e.io()->text == "remote server connection closed";
}

// Latitude must come first, because the selector names its arguments by position. Both are
// archived separately, giving two Array arguments.
Arguments location_args(double lat, double lon) {
  Arguments a;
  a.push_back({dtx::aux::Array{*keyed_archive::encode_to_bytes(platform::plist::Value(lat))}});
  a.push_back({dtx::aux::Array{*keyed_archive::encode_to_bytes(platform::plist::Value(lon))}});
  return a;
}

TEST(LocationSimulation, SetAndClearReachTheHubAsTheWireFormatSays) {
  HubProcess hub(J(R"({"capabilities": true})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    // The client lives inside the coroutine and is gone when it ends. The hub's record is read
    // afterwards.
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    auto loc = co_await LocationSimulationClient::create(client);
    EXPECT_TRUE(loc) << loc.error().debug();
    if (!loc) co_return;
    // The first channel a client opens gets code 1, the number that the channel request below
    // carries as its U32 argument.
    EXPECT_EQ(loc->channel().code(), 1);
    auto set = co_await loc->set(37.5, -122.25);
    EXPECT_TRUE(set) << set.error().debug();
    auto cleared = co_await loc->clear();
    EXPECT_TRUE(cleared) << cleared.error().debug();
  });

  auto m = hub.messages();
  // The channel request, `set` and `clear`. The hub's capabilities message draws no answer from
  // the client, so it adds nothing here.
  ASSERT_EQ(m.size(), 3u);
  // The channel request: identifier 1, root channel, U32 code 1 and the
  // archived service name.
  EXPECT_EQ(m[0]["selector"], "_requestChannelWithCode:identifier:");
  EXPECT_EQ(m[0]["identifier"], 1);
  EXPECT_EQ(m[0]["channel"], 0);
  EXPECT_EQ(m[0]["expects_reply"], 1);
  EXPECT_EQ(m[0]["aux"][0], (json{{"type", "u32"}, {"value", 1}}));
  EXPECT_EQ(m[0]["aux"][1]["value"], "com.apple.instruments.server.services.LocationSimulation");

  EXPECT_EQ(m[1]["selector"], "simulateLocationWithLatitude:longitude:");
  EXPECT_EQ(m[1]["identifier"], 2);
  EXPECT_EQ(m[1]["channel"], 1);
  EXPECT_EQ(m[1]["conversation_index"], 0);
  EXPECT_EQ(m[1]["expects_reply"], 1);
  EXPECT_EQ(m[1]["msg_type"], 2);
  // 37.5 and -122.25 have exact binary forms, so comparing with == is sound after the trip through
  // the archive.
  EXPECT_EQ(m[1]["latitude"].get<double>(), 37.5);
  EXPECT_EQ(m[1]["longitude"].get<double>(), -122.25);
  EXPECT_EQ(m[1]["aux"].size(), 2u);

  EXPECT_EQ(m[2]["selector"], "stopLocationSimulation");
  EXPECT_EQ(m[2]["identifier"], 3);
  EXPECT_EQ(m[2]["expects_reply"], 1);
  // `clear` takes no arguments, so no aux block is sent and the total length is the payload alone.
  // The message length then adds the 16-byte payload header.
  EXPECT_EQ(m[2]["aux_length"], 0);
  EXPECT_EQ(m[2]["total_length"], m[2]["payload_length"]);
  EXPECT_EQ(m[2]["length"], 16 + m[2]["payload_length"].get<int>());
}

// How the answer to `set` is judged: only the reply that carries this call's
// identifier answers it, and a reply that reports a failure is one.
struct AnswerCase {
  std::string name;
  // Entries of `on_call` say how the hub treats a call: messages to send before the answer, the
  // kind of reply, a delay, or what to do instead.
  json script;
  // Empty: success. Otherwise the expected error kind and text check.
  std::optional<core::CorvexError::Kind> error;
  std::string text;  // substring of the error's text or IoError text
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

// Opening the channel must succeed in every case; the script takes effect on the `set` that
// follows. Each case has a hub of its own, so nothing carries over between them.
TEST_P(Answers, SetResult) {
  const auto& c = GetParam();
  HubProcess hub(c.script);
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    auto loc = co_await LocationSimulationClient::create(client);
    EXPECT_TRUE(loc) << loc.error().debug();
    if (!loc) co_return;
    auto set = co_await loc->set(10, 20);
    if (!c.error) {
      EXPECT_TRUE(set) << set.error().debug();
      co_return;
    }
    EXPECT_FALSE(set);
    // EXPECT does not stop the coroutine, and asking a successful result for its error is
    // undefined.
    if (set) co_return;
    EXPECT_EQ(set.error().kind(), *c.error) << set.error().debug();
    // The text sits in different places: inside the IoError for a socket failure, in `text()` for
    // others, and for a DVT error only the full message, such as "unknown channel: 1", is used.
    std::string text = set.error().io() ? set.error().io()->text : std::string(set.error().text());
    if (set.error().dvt()) text = set.error().message();
    EXPECT_NE(text.find(c.text), std::string::npos) << set.error().debug();
  });
  auto m = hub.messages();
  // Reading m[1] needs the channel request and the call. The coordinates must have arrived even
  // where the hub refused them or closed the connection.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[1]["latitude"].get<double>(), 10.0);
  EXPECT_EQ(m[1]["longitude"].get<double>(), 20.0);
}

using K = core::CorvexError::Kind;
// "late_ack" holds the reply back for 300 ms, so `set` has to wait for it. In the two "then_error"
// cases a client that took the first message on the channel as its answer would report success, or
// miss the text "real answer". The last argument turns the case name into the test name, so names
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        AnswerCase{"ack", J("{}"), std::nullopt, ""},
        AnswerCase{"late_ack", J(R"({"on_call": [{"delay_ms": 300}]})"), std::nullopt, ""},
        AnswerCase{"fragmented_everything", J(R"({"capabilities": true, "fragments": 3})"), std::nullopt, ""},
        AnswerCase{"error_reply",
                   J(R"({"on_call": [{"reply": "error", "error_text": "Location simulation refused"}]})"),
                   K::UnknownErrorType, "Location simulation refused"},
        AnswerCase{"error_reply_naming_a_known_refusal",
                   J(R"({"on_call": [{"reply": "error", "error_text": "Failed. Developer mode is not enabled. Turn it on."}]})"),
                   K::DeveloperModeNotEnabled, ""},
        AnswerCase{"error_type_without_payload", J(R"({"on_call": [{"reply": "error_type_only"}]})"),
                   K::UnknownErrorType, "error reply without description"},
        // A message the hub sends first on the channel is not the answer: the
        // real answer (an error here) decides.
        AnswerCase{"unsolicited_first_then_error",
                   J(R"({"on_call": [{"before": [{"kind": "unsolicited", "count": 3}], "reply": "error", "error_text": "real answer"}]})"),
                   K::UnknownErrorType, "real answer"},
        AnswerCase{"stray_reply_first_then_error",
                   J(R"({"on_call": [{"before": [{"kind": "stray_reply"}], "reply": "error", "error_text": "real answer"}]})"),
                   K::UnknownErrorType, "real answer"},
        AnswerCase{"channel_cancelled", J(R"({"on_call": [{"then": "cancel"}]})"), K::Dvt, "unknown channel: 1"},
        AnswerCase{"connection_closed", J(R"({"on_call": [{"then": "close"}]})"), K::Socket,
                   "remote server connection closed"}),
    [](const auto& info) { return info.param.name; });

// When the hub cancels the channel or the connection ends, everything that
// waits on the channel wakes with an error: the caller awaiting its reply and
// a reader of the channel's queue.
struct WakeCase {
  std::string name;
  json script;
  // Chooses the error both waiters must see, and whether the client as a whole counts as closed
  // afterwards.
  bool closed;  // connection closed (else channel cancelled)
};

class Wakes : public ::testing::TestWithParam<WakeCase> {};

// Uses the channel directly, so that one coroutine can wait on its queue while another waits for a
// reply.
TEST_P(Wakes, EveryWaiterOfTheChannelFails) {
  const auto& c = GetParam();
  HubProcess hub(c.script);
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RemoteServerClient client(ex, co_await hub.connect());
    auto channel = co_await client.make_channel("com.apple.instruments.server.services.LocationSimulation");
    EXPECT_TRUE(channel);
    if (!channel) co_return;
    // The outer optional tells a coroutine that never finished from one that finished with an
    // error.
    std::optional<std::expected<dtx::Message, core::CorvexError>> read;
    std::optional<std::expected<dtx::Message, core::CorvexError>> replied;
    auto reader = [&]() -> asio::awaitable<void> { read = co_await channel->read_message(); };
    auto caller = [&]() -> asio::awaitable<void> {
      replied = co_await channel->call_method_with_reply("simulateLocationWithLatitude:longitude:",
                                                         location_args(1, 2));
    };
    // Waits for both coroutines, so a single waiter left asleep keeps the test from completing.
    co_await (reader() && caller());
    EXPECT_TRUE(replied);
    if (!replied) co_return;
    auto& reply = *replied;
    EXPECT_FALSE(reply);
    EXPECT_TRUE(read && !*read);
    // The errors are read below, so both results must exist and both must have failed.
    if (reply || !read || *read) co_return;
    if (c.closed) {
      EXPECT_TRUE(is_closed_error(reply.error())) << reply.error().debug();
      EXPECT_TRUE(is_closed_error(read->error())) << read->error().debug();
      EXPECT_TRUE(client.is_closed());
      // A later wait fails at once too.
      auto again = co_await channel->read_message();
      EXPECT_TRUE(!again && is_closed_error(again.error()));
    } else {
      EXPECT_EQ(reply.error(), core::CorvexError(core::DvtError::unknown_channel(1))) << reply.error().debug();
      EXPECT_EQ(read->error(), core::CorvexError(core::DvtError::unknown_channel(1))) << read->error().debug();
      // Cancelling removes channel 1 only; the connection and the client stay in use.
      EXPECT_FALSE(client.is_closed());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Table, Wakes,
                         ::testing::Values(WakeCase{"cancelled", J(R"({"on_call": [{"then": "cancel"}]})"), false},
                                           WakeCase{"closed", J(R"({"on_call": [{"then": "close"}]})"), true}),
                         [](const auto& info) { return info.param.name; });

// The hub never answers the call, so destroying the client is the one thing that can end the wait.
TEST(RemoteServer, DroppingTheClientFailsAWaitingCall) {
  HubProcess hub(J(R"({"on_call": [{"reply": "none"}]})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held in an optional so that the client can be destroyed at a chosen moment, while `loc` and
    // its pending call still exist.
    std::optional<RemoteServerClient> client;
    client.emplace(ex, co_await hub.connect());
    auto loc = co_await LocationSimulationClient::create(*client);
    EXPECT_TRUE(loc);
    if (!loc) co_return;
    std::optional<std::expected<void, core::CorvexError>> set;
    auto pusher = [&]() -> asio::awaitable<void> { set = co_await loc->set(1, 2); };
    auto dropper = [&]() -> asio::awaitable<void> {
      // Polls for up to 500 x 10 ms, about 5 seconds, until the hub has the channel request and
      // the call. Dropping the client sooner could end the call before it was sent, which is a
      // different case.
      for (int i = 0; i < 500 && hub.messages().size() < 2; ++i) co_await sleep_ms(10);
      EXPECT_EQ(hub.messages().size(), 2u);
      // `set` is suspended inside the client's machinery at this point. It must wake with the
      // closed error and not go on using the destroyed client.
      client.reset();
    };
    co_await (pusher() && dropper());
    EXPECT_TRUE(set && !*set && is_closed_error(set->error()));
  });
}

TEST(RemoteServer, ChannelQueuesAreBounded) {
  HubProcess hub(J(R"({"on_call": [{"before": [{"kind": "unsolicited", "count": 50}]}]})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    ClientLimits limits;
    // Far below the 50 notices the hub sends, so 42 of them find no room. The reply must still
    // arrive: it goes to the waiting call and needs no place in the queue.
    limits.max_queued_messages = 8;
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect(), limits);
    auto channel = co_await client.make_channel("com.apple.instruments.server.services.LocationSimulation");
    EXPECT_TRUE(channel);
    if (!channel) co_return;
    auto reply = co_await channel->call_method_with_reply("simulateLocationWithLatitude:longitude:",
                                                          location_args(1, 2));
    EXPECT_TRUE(reply) << reply.error().debug();
    // The 50 notifications came before the reply, so all were handled.
    EXPECT_EQ(client.queued_messages(1), 8u);
    // Exactly as many reads as there are queued messages; a ninth would wait for a message that is
    // not coming.
    for (int i = 0; i < 8; ++i) {
      auto m = co_await channel->read_message();
      EXPECT_TRUE(m && m->data && *m->data->as_string() == "notice:");
      // Filed under our channel although the hub sent them on wire channel -1.
      EXPECT_TRUE(m && m->message_header.channel == 1);
    }
    EXPECT_EQ(client.queued_messages(1), 0u);
  });
}

// The location client has no use for notices, so they must not pile up over many calls. Compare
// the plain channel above, which keeps them for a reader.
TEST(RemoteServer, LocationClientDropsUnsolicitedMessages) {
  HubProcess hub(J(R"({"on_call": [{"before": [{"kind": "unsolicited", "count": 5}]}]})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    auto loc = co_await LocationSimulationClient::create(client);
    EXPECT_TRUE(loc);
    if (!loc) co_return;
    EXPECT_TRUE(co_await loc->set(1, 2));
    // The five notices came in before the reply, so a count of 0 means that they were discarded
    // and not that they are still on their way.
    EXPECT_EQ(client.queued_messages(1), 0u);
    // A second call shows that the channel still works after the notices were dropped.
    EXPECT_TRUE(co_await loc->set(3, 4));
    EXPECT_EQ(client.queued_messages(1), 0u);
  });
  auto m = hub.messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[2]["latitude"].get<double>(), 3.0);
}

// The hub's announcement arrives in four fragments and must end up in two places: in the queue of
// channel 0, for a reader, and in the client's stored capabilities.
TEST(RemoteServer, CapabilitiesAreStoredAndQueuedOnTheRootChannel) {
  HubProcess hub(J(R"({"capabilities": true, "fragments": 4})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    // Announce ours, as the connect pipeline does; no reply is read.
    Arguments caps;
    caps.push_back({dtx::aux::Array{*keyed_archive::encode_to_bytes(platform::plist::Value(local_capabilities()))}});
    // The last argument says that no reply is expected, so the call is done once the message is
    // written.
    auto sent = co_await client.root_channel().call_method(platform::plist::Value("_notifyOfPublishedCapabilities:"),
                                                          std::move(caps), false);
    EXPECT_TRUE(sent);
    auto m = co_await client.read_message(0);
    EXPECT_TRUE(m && m->data && *m->data->as_string() == "_notifyOfPublishedCapabilities:");
    // Checked after the read, so taking the message from the queue must not remove the stored
    // copy.
    auto stored = client.remote_capabilities();
    EXPECT_TRUE(stored && stored->as_dict() && stored->as_dict()->contains("com.apple.private.DTXConnection"));
  });
  // Waits for the message, since without a reply nothing in the coroutine proves that the hub has
  // read it yet.
  auto m = hub.wait_messages(1);
  ASSERT_EQ(m.size(), 1u);
  // No channel was requested beforehand, so this call gets the first identifier.
  EXPECT_EQ(m[0]["identifier"], 1);
  EXPECT_EQ(m[0]["expects_reply"], 0);
  EXPECT_EQ(m[0]["aux"][0]["value"],
            (json{{"com.apple.private.DTXBlockCompression", 0}, {"com.apple.private.DTXConnection", 1}}));
}

struct OpenCase {
  std::string name;
  // How the hub sends the channel identifier: as an archive in an Array argument or as a plain
  // String argument. The client must accept either.
  std::string form;
};

class HubOpensChannel : public ::testing::TestWithParam<OpenCase> {};

// The hub opens channel 3 and then sends a message on it. The client must answer the request and
// file the message under -3, which keeps channels opened by the hub apart from its own positive
// codes.
TEST_P(HubOpensChannel, IsAcknowledgedAndFiledUnderTheNegatedCode) {
  json script = J(R"({"open_channel": {"code": 3, "identifier": "x", "then_send": true}})");
  script["open_channel"]["form"] = GetParam().form;
  HubProcess hub(script);
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    // The channel exists once we have answered the hub's request.
    for (int i = 0; i < 500 && hub.messages().empty(); ++i) co_await sleep_ms(10);
    // Reading before the channel exists would fail as an unknown channel, which is why the loop
    // above waits for the acknowledgement first.
    auto m = co_await client.read_message(-3);
    EXPECT_TRUE(m && m->data && *m->data->as_string() == "hello:") << (m ? "" : m.error().debug());
  });
  auto m = hub.messages();
  ASSERT_GE(m.size(), 1u);
  // The acknowledgement: 48 bytes, an empty reply on the root channel to the
  // hub's identifier.
  EXPECT_EQ(m[0]["identifier"], 1001);
  EXPECT_EQ(m[0]["conversation_index"], 1);
  EXPECT_EQ(m[0]["channel"], 0);
  EXPECT_EQ(m[0]["msg_type"], 0);
  // Just the payload header, with no aux block and no payload behind it.
  EXPECT_EQ(m[0]["length"], 16);
  EXPECT_EQ(m[0]["total_length"], 0);
  EXPECT_EQ(m[0]["expects_reply"], 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, HubOpensChannel,
                         ::testing::Values(OpenCase{"archived_identifier", "archive"},
                                           OpenCase{"string_identifier", "string"}),
                         [](const auto& info) { return info.param.name; });

TEST(RemoteServer, ChannelOperationsAsSpecifiedForPlainCalls) {
  HubProcess hub(J("{}"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    // Codes never registered.
    for (int code : {5, -5}) {
      // Both reads fail at once instead of waiting. The error gives the code without its sign, so
      // -5 is reported as channel 5 too.
      auto m = co_await client.read_message(code);
      EXPECT_TRUE(!m && m.error() == core::CorvexError(core::DvtError::unknown_channel(5)));
      if (!m) EXPECT_EQ(m.error().message(), "unknown channel: 5");
    }
    auto channel = co_await client.make_channel("com.example.a");
    EXPECT_TRUE(channel);
    if (!channel) co_return;
    // A plain call returns once written; its replies queue in arrival order.
    for (double lat : {1.0, 2.0}) {
      // Asks for a reply but does not wait for it. With no call waiting for that identifier, the
      // reply goes into the channel's queue.
      auto sent = co_await channel->call_method(platform::plist::Value("simulateLocationWithLatitude:longitude:"),
                                                location_args(lat, 0), true);
      EXPECT_TRUE(sent);
    }
    auto first = co_await channel->read_message();
    auto second = co_await channel->read_message();
    EXPECT_TRUE(first && second);
    if (first && second) {
      // Identifier 1 went to the channel request, so the two calls and their replies carry 2 and
      // 3.
      EXPECT_EQ(first->message_header.identifier, 2u);
      EXPECT_EQ(second->message_header.identifier, 3u);
      // Our call has conversation index 0 and its reply adds one.
      EXPECT_EQ(first->message_header.conversation_index, 1u);
    }
  });
}

// A channel request is confirmed by an empty reply. A payload in the answer means it was not
// accepted as asked, so no channel is handed out and the caller gets the unexpected-response
// error.
TEST(RemoteServer, ChannelRequestAnsweredWithAPayloadFails) {
  HubProcess hub(J(R"({"channel_reply_payload": true})"));
  ASSERT_NE(hub.port(), 0);
  run_with_limit([&]() -> asio::awaitable<void> {
    RemoteServerClient client(co_await asio::this_coro::executor, co_await hub.connect());
    auto channel = co_await client.make_channel("com.example.a");
    EXPECT_TRUE(!channel && channel.error() == core::CorvexError::unexpected_response("unexpected response"));
  });
}

}  // namespace
}  // namespace corvex::dvt
