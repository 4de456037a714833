// The CDTunnel handshake: the request bytes, the reading of the phone's
// answer member by member, the framing over a scripted stream, and the
// hand-over to a TCP stack with its address and MTU checks.
#include "corvex/tunnel/cd_tunnel.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "corvex/tunnel/core_device_proxy.hpp"

namespace corvex::tunnel {
namespace {

// Runs the awaitable `make()` returns on a private io_context; its result.
template <typename F>
auto run_on_io(F make) {
  using T = typename decltype(make())::value_type;
  // T is the awaitable's value type; make() inside decltype is not evaluated, so the coroutine is
  // created once. The optional lets T be a type without a default constructor.
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await make()); },
      [](std::exception_ptr e) {
        // An exception rethrown from the completion handler leaves through io.run(), so it reaches
        // the calling test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  // Returns when no work is left, which is after the coroutine has stored its result. Captures by
  // reference in make therefore stay valid for its whole life.
  io.run();
  return std::move(*result);
}

TEST(CdTunnelTest, RequestIsTheFixedFrame) {
  EXPECT_EQ(handshake_request_body(), R"({"mtu":16000,"type":"clientHandshakeRequest"})");
  // With 8 bytes of magic and 2 of length, the 45 bytes of body make the frame of 55 checked
  // below. The length is big-endian, hence 0 and then 45.
  EXPECT_EQ(handshake_request_body().size(), 45u);
  auto frame = handshake_request_frame();
  ASSERT_EQ(frame.size(), 55u);
  EXPECT_EQ(platform::as_chars(platform::ByteSpan(frame).first(8)), "CDTunnel");
  EXPECT_EQ(frame[8], std::byte{0});
  EXPECT_EQ(frame[9], std::byte{45});
  EXPECT_EQ(platform::as_chars(platform::ByteSpan(frame).subspan(10)), handshake_request_body());
}

TEST(CdTunnelTest, ReadsTheAnswerMemberByMember) {
  constexpr auto kClientParams = "missing clientParameters in CDTunnel handshake response";
  constexpr auto kAddress = "missing client address in CDTunnel handshake response";
  constexpr auto kServer = "missing serverAddress in CDTunnel handshake response";
  // A case with "info" must parse to exactly that value; without it, the kind is compared, and the
  // text too unless it is empty.
  struct Case {
    const char* name;
    std::string body;
    std::optional<TunnelInfo> info;
    core::CorvexError::Kind kind = core::CorvexError::Kind::UnexpectedResponse;
    const char* text = "";
  };
  const std::string params = R"("clientParameters":{"address":"fd00::2","netmask":"ffff:ffff:ffff:ffff::","mtu":16000})";
  const std::string server = R"("serverAddress":"fd00::1","serverRSDPort":58783)";
  // Numbers keep their low 16 bits: 70000 - 65536 = 4464. A value that is not a non-negative
  // integer counts as absent, even 16000.0 or 1.5e3, so the MTU falls back to 1500, the port to 0
  // and the netmask to an empty string. The two addresses are required and looked up in order:
  // clientParameters, its address, then serverAddress. White space may follow the object, but a
  // second value may not.
  const std::vector<Case> cases = {
      {"complete", "{" + params + "," + server + R"(,"type":"serverHandshakeResponse"})",
       TunnelInfo{"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::1", 16000, 58783}},
      {"no mtu, no port, no netmask",
       R"({"clientParameters":{"address":"10.0.0.2"},"serverAddress":"10.0.0.1"})",
       TunnelInfo{"10.0.0.2", "", "10.0.0.1", 1500, 0}},
      {"low 16 bits", R"({"clientParameters":{"address":"a","mtu":70000},"serverAddress":"b","serverRSDPort":70000})",
       TunnelInfo{"a", "", "b", 4464, 4464}},
      {"negative and fractional numbers are other kinds",
       R"({"clientParameters":{"address":"a","mtu":-1},"serverAddress":"b","serverRSDPort":1.5e3})",
       TunnelInfo{"a", "", "b", 1500, 0}},
      {"mtu with a fraction", R"({"clientParameters":{"address":"a","mtu":16000.0},"serverAddress":"b"})",
       TunnelInfo{"a", "", "b", 1500, 0}},
      {"mtu as text, netmask as number",
       R"({"clientParameters":{"address":"a","mtu":"16000","netmask":8},"serverAddress":"b"})",
       TunnelInfo{"a", "", "b", 1500, 0}},
      {"trailing line feed", "{" + params + "," + server + "}\n \t\r",
       TunnelInfo{"fd00::2", "ffff:ffff:ffff:ffff::", "fd00::1", 16000, 58783}},
      {"no clientParameters", "{" + server + "}", std::nullopt, core::CorvexError::Kind::UnexpectedResponse, kClientParams},
      {"top level array", "[]", std::nullopt, core::CorvexError::Kind::UnexpectedResponse, kClientParams},
      {"clientParameters not an object", R"({"clientParameters":[1],"serverAddress":"b"})", std::nullopt,
       core::CorvexError::Kind::UnexpectedResponse, kAddress},
      {"address a number", R"({"clientParameters":{"address":7},"serverAddress":"b"})", std::nullopt,
       core::CorvexError::Kind::UnexpectedResponse, kAddress},
      {"address checked before serverAddress", R"({"clientParameters":{}})", std::nullopt,
       core::CorvexError::Kind::UnexpectedResponse, kAddress},
      {"no serverAddress", "{" + params + "}", std::nullopt, core::CorvexError::Kind::UnexpectedResponse, kServer},
      {"serverAddress a number", "{" + params + R"(,"serverAddress":1})", std::nullopt,
       core::CorvexError::Kind::UnexpectedResponse, kServer},
      {"second value after the first", "{" + params + "," + server + "} {}", std::nullopt, core::CorvexError::Kind::Json},
      {"not JSON", "CDTunnel", std::nullopt, core::CorvexError::Kind::Json},
      {"empty", "", std::nullopt, core::CorvexError::Kind::Json},
      {"bad UTF-8", "{\"clientParameters\":{\"address\":\"\xff\"}}", std::nullopt, core::CorvexError::Kind::Json},
  };
  for (const auto& c : cases) {
    auto got = parse_handshake_response(c.body);
    if (c.info) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.info) << c.name << ": " << got->debug();
    } else {
      ASSERT_FALSE(got) << c.name;
      // The debug form is streamed because the kind alone would not show which member was
      // rejected.
      EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().debug();
      if (*c.text) EXPECT_EQ(got.error().text(), c.text) << c.name;
    }
  }
}

TEST(CdTunnelTest, DebugFormNamesEveryField) {
  TunnelInfo info{"fd00::2", "ffff::", "fd00::1", 16000, 58783};
  // The whole string is compared, so renaming or reordering a field, or dropping the quotes around
  // the addresses, fails here.
  EXPECT_EQ(info.debug(),
            R"(TunnelInfo { client_address: "fd00::2", netmask: "ffff::", server_address: "fd00::1", mtu: 16000, )"
            R"(server_rsd_port: 58783 })");
}

// A stream that answers with fixed bytes and records each write and flush.
class ScriptedStream final : public core::ReadWrite {
 public:
  explicit ScriptedStream(platform::Bytes answer) : answer_(std::move(answer)) {}

  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    // Hands out at most what is left and then returns 0, which is how the end of the stream looks
    // to the reader. pos_ never passes the size of answer_, so the subtraction cannot wrap.
    auto n = std::min(buffer.size(), answer_.size() - pos_);
    std::copy_n(answer_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    // One entry per call, with its size, lets a test see how the request was split up and not just
    // which bytes arrived.
    calls_->push_back("write " + std::to_string(buffer.size()));
    written_->insert(written_->end(), buffer.begin(), buffer.end());
    co_return buffer.size();
  }
  asio::awaitable<core::IoResult<void>> flush() override {
    calls_->push_back("flush");
    co_return core::IoResult<void>{};
  }
  asio::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  std::string describe() const override { return "scripted"; }

  // Shared so that a test can keep its own handle: the stream itself is moved into the tunnel, and
  // the records must still be readable afterwards.
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<platform::Bytes> written_ = std::make_shared<platform::Bytes>();

 private:
  platform::Bytes answer_;
  std::size_t pos_ = 0;
};

// Builds an answer by hand, without the code under test. The length goes out high byte first, so a
// body of 102 bytes is announced as 0, 102. Two bytes hold it, so a body must stay below 65,536
// bytes.
platform::Bytes frame(std::string_view magic, std::string_view body) {
  platform::Bytes out = platform::to_bytes(magic);
  out.push_back(std::byte(body.size() >> 8));
  out.push_back(std::byte(body.size() & 0xff));
  auto b = platform::as_bytes(body);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// It has no netmask, so a successful handshake reports an empty one.
constexpr std::string_view kAnswer =
    R"({"clientParameters":{"address":"fd00::2","mtu":16000},"serverAddress":"fd00::1","serverRSDPort":58783})";

TEST(CdTunnelTest, HandshakeWritesThreePartsThenFlushesAndReadsTheFrame) {
  auto stream = std::make_unique<ScriptedStream>(frame("CDTunnel", kAnswer));
  // Both handles have to be copied before the stream is moved away on the next lines.
  auto calls = stream->calls_;
  auto written = stream->written_;
  auto t = run_on_io([&] { return CdTunnel::handshake(std::move(stream)); });
  ASSERT_TRUE(t) << t.error().debug();
  EXPECT_EQ(t->info(), (TunnelInfo{"fd00::2", "", "fd00::1", 16000, 58783}));
  // The order and the sizes are fixed: magic, length, body, then one flush. Without the flush a
  // buffering stream could hold the request back while the handshake waits for an answer.
  EXPECT_EQ(*calls, (std::vector<std::string>{"write 8", "write 2", "write 45", "flush"}));
  EXPECT_EQ(*written, handshake_request_frame());
  // Taking the stream uses up the tunnel, hence the move, and what comes out must not be null.
  EXPECT_TRUE(std::move(*t).take_stream());
}

TEST(CdTunnelTest, HandshakeFailures) {
  struct Case {
    const char* name;
    platform::Bytes answer;
    core::CorvexError::Kind kind;
    const char* text;
  };
  auto full = frame("CDTunnel", kAnswer);
  // An answer that ends early gives the same socket error whether it stops before the magic,
  // within it, before the length or one byte short of the body. The wrong magic has the right
  // length, so the comparison itself is tested. A body of length 0 is a complete frame and fails
  // later, in the JSON parser.
  const std::vector<Case> cases = {
      {"nothing", {}, core::CorvexError::Kind::Socket, "early eof"},
      {"half the magic", platform::to_bytes("CDTu"), core::CorvexError::Kind::Socket, "early eof"},
      {"magic only", platform::to_bytes("CDTunnel"), core::CorvexError::Kind::Socket, "early eof"},
      {"body cut short", platform::Bytes(full.begin(), full.end() - 1), core::CorvexError::Kind::Socket, "early eof"},
      {"wrong magic", frame("CDTunnex", kAnswer), core::CorvexError::Kind::UnexpectedResponse,
       "invalid CDTunnel magic in handshake response"},
      {"empty body", frame("CDTunnel", ""), core::CorvexError::Kind::Json, ""},
      {"no server address", frame("CDTunnel", R"({"clientParameters":{"address":"x"}})"),
       core::CorvexError::Kind::UnexpectedResponse, "missing serverAddress in CDTunnel handshake response"},
  };
  for (const auto& c : cases) {
    auto t = run_on_io([&] { return CdTunnel::handshake(std::make_unique<ScriptedStream>(c.answer)); });
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().kind(), c.kind) << c.name << ": " << t.error().debug();
    // Socket errors carry their text in the nested I/O error, so it is read from there; for the
    // other kinds it is on the error itself.
    if (c.kind == core::CorvexError::Kind::Socket) {
      ASSERT_TRUE(t.error().io());
      EXPECT_EQ(t.error().io()->kind, core::IoError::Kind::UnexpectedEof) << c.name;
      EXPECT_EQ(t.error().io()->text, c.text) << c.name;
    } else if (*c.text) {
      EXPECT_EQ(t.error().text(), c.text) << c.name;
    }
  }
}

TEST(CoreDeviceProxyTest, SoftwareTunnelTakesWholeAddressesAndARealMtu) {
  struct Case {
    const char* client;
    const char* server;
    int mtu;
    std::optional<core::CorvexError::Kind> error;
  };
  // Addresses must be bare literals: a zone suffix, a host name, brackets or a port are refused.
  // The minimum MTU is inclusive and depends on the family: 1280 passes for IPv6 and 1279 does
  // not, while IPv4 allows 576 and refuses 575. Both ends must be of the same family.
  const Case cases[] = {
      {"fd00::2", "fd00::1", 16000, std::nullopt},
      {"10.0.0.2", "10.0.0.1", 1500, std::nullopt},
      {"fe80::2%utun3", "fe80::1", 16000, core::CorvexError::Kind::AddrParseError},
      {"phone.local", "fd00::1", 16000, core::CorvexError::Kind::AddrParseError},
      {"fd00::2", "fd00::1:58783x", 16000, core::CorvexError::Kind::AddrParseError},
      {"fd00::2", "[fd00::1]:58783", 16000, core::CorvexError::Kind::AddrParseError},
      // Below the IP version's minimum MTU a segment could carry nothing.
      {"fd00::2", "fd00::1", 1280, std::nullopt},
      {"fd00::2", "fd00::1", 1279, core::CorvexError::Kind::UnexpectedResponse},
      {"fd00::2", "fd00::1", 0, core::CorvexError::Kind::UnexpectedResponse},
      {"10.0.0.2", "10.0.0.1", 576, std::nullopt},
      {"10.0.0.2", "10.0.0.1", 575, core::CorvexError::Kind::UnexpectedResponse},
      {"10.0.0.2", "fd00::1", 16000, core::CorvexError::Kind::UnexpectedResponse},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt; the three single pairs take the client address,
    // the MTU and the server address.
    auto body = fmt::format(R"({{"clientParameters":{{"address":"{}","mtu":{}}},"serverAddress":"{}"}})", c.client,
                            c.mtu, c.server);
    auto proxy = run_on_io([&] {
      return tunnel::CoreDeviceProxy::from_stream(connection::Corvex(std::make_unique<ScriptedStream>(frame("CDTunnel", body)), "t"));
    });
    // The handshake succeeds for every row, even with a host name or an MTU of 0. Addresses and
    // MTU are judged later, when the software tunnel is created.
    ASSERT_TRUE(proxy) << c.client << " " << proxy.error().debug();
    EXPECT_EQ(proxy->info().mtu, c.mtu);
    // Creating the tunnel consumes the proxy, so its info is compared before this line.
    auto stack = std::move(*proxy).create_software_tunnel();
    if (!c.error) {
      EXPECT_TRUE(stack) << c.client << " " << c.mtu << ": " << stack.error().debug();
    } else {
      ASSERT_FALSE(stack) << c.client << " " << c.server << " " << c.mtu;
      EXPECT_EQ(stack.error().kind(), *c.error) << stack.error().debug();
    }
  }
  // Pins the default, so that a change to the connect timeout is noticed.
  EXPECT_EQ(tcp::StackOptions{}.connect_timeout, std::chrono::seconds(8));
}

TEST(CoreDeviceProxyTest, ConnectionWithoutStreamIsRefused) {
  // A connection object may hold no stream. That must come back as an error value and not as a
  // crash when the handshake first writes.
  auto proxy = run_on_io([] { return tunnel::CoreDeviceProxy::from_stream(connection::Corvex(nullptr, "t")); });
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().kind(), core::CorvexError::Kind::NoEstablishedConnection);
  EXPECT_EQ(tunnel::CoreDeviceProxy::service_name(), "com.apple.internal.devicecompute.CoreDeviceProxy");
}

}  // namespace
}  // namespace corvex::tunnel
