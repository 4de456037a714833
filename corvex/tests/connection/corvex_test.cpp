// The framed property-list connection against hand-written and plistlib-made
// frames over a socket pair.
#include "corvex/connection/corvex.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "device_support.hpp"
#include "corvex/core/socket_stream.hpp"
#include "platform/log/log.hpp"

namespace corvex {
namespace {

namespace plist = platform::plist;
using asio::local::stream_protocol;
using testing::run_on_io;
using testing::run_python;

// Prefixes the body with its size as four big-endian bytes; the prefix doesn't count itself.
// frame("hello there") therefore starts 00 00 00 0b and goes on with 11 characters, while
// frame("") is just four zero bytes.
platform::Bytes frame(std::string_view body) {
  platform::Bytes out;
  platform::ByteWriter w(out);
  w.u32be(static_cast<std::uint32_t>(body.size()));
  w.chars(body);
  return out;
}

// Wraps a fragment in the XML plist header and closing tag. The fragment goes in unescaped, so
// rows can place a dictionary or an array at the top level, but must supply well-formed markup
// themselves.
std::string xml(std::string_view inner) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">") +
         std::string(inner) + "</plist>";
}

// A connection whose peer has already sent `peer_bytes` and then, if `close`,
// closed its end.
struct Pair {
  // Held by pointer so that a test can destroy the connection by itself while the peer lives on,
  // as the send test does to give the peer an end of stream.
  std::unique_ptr<connection::Corvex> corvex;
  std::unique_ptr<stream_protocol::socket> peer;
};

// The write to the peer side completes before anything reads from the other, so peer_bytes has to
// fit in the socket buffer or the coroutine would never get past it. It is a view, so the caller's
// storage must last until that write is done.
asio::awaitable<Pair> connected(platform::ByteSpan peer_bytes, bool close) {
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  if (!peer_bytes.empty())
    co_await asio::async_write(b, asio::buffer(peer_bytes.data(), peer_bytes.size()), asio::use_awaitable);
  // Bytes already written stay readable after the close, so the connection sees peer_bytes and
  // then end of stream. The peer socket returned in that case is a closed one.
  if (close) b.close();
  Pair p;
  p.corvex = std::make_unique<connection::Corvex>(core::make_unix_stream(std::move(a)), "Tovrelanda");
  p.peer = std::make_unique<stream_protocol::socket>(std::move(b));
  co_return p;
}

// Performs a single read_plist against a peer that has already hung up. A reader that wants more
// than peer_bytes holds then gets an end of stream instead of waiting forever, which is what lets
// truncated frames be tested.
std::expected<plist::Dictionary, core::CorvexError> read_reply(platform::ByteSpan peer_bytes) {
  return run_on_io([&]() -> asio::awaitable<std::expected<plist::Dictionary, core::CorvexError>> {
    auto p = co_await connected(peer_bytes, true);
    co_return co_await p.corvex->read_plist();
  });
}

// One canned reply and the error it must produce. The text is compared just for the kinds listed
// in the loop below; for other kinds it stays empty and is ignored.
struct ReplyRow {
  const char* name;
  platform::Bytes bytes;
  core::CorvexError::Kind kind;
  std::string text = {};
};

TEST(CorvexReadTest, RepliesCarryingErrorBecomeTheirVariant) {
  using K = core::CorvexError::Kind;
  auto reply = [](std::string_view inner) { return frame(xml(inner)); };
  // The rows cover how the Error value is interpreted. A string is matched by name, and an unknown
  // one is kept with its description in parentheses, as in "Weird (it broke)". An integer gives
  // way to ErrorString when there is one, so 7 with PasswordProtected becomes that kind, while 7
  // alone becomes the text "7". A DetailedError that is not a string counts as absent, hence "No
  // context" for the integer 5.
  const ReplyRow rows[] = {
      {"session_inactive", reply("<dict><key>Error</key><string>SessionInactive</string></dict>"), K::SessionInactive},
      {"unknown_with_description",
       reply("<dict><key>Error</key><string>Weird</string><key>ErrorDescription</key><string>it broke</string></dict>"),
       K::UnknownErrorType, "Weird (it broke)"},
      {"unknown_alone", reply("<dict><key>Error</key><string>Weird</string></dict>"), K::UnknownErrorType, "Weird"},
      {"integer", reply("<dict><key>Error</key><integer>7</integer></dict>"), K::UnknownErrorType, "7"},
      {"integer_with_error_string",
       reply(
           "<dict><key>Error</key><integer>7</integer><key>ErrorString</key><string>PasswordProtected</string></dict>"),
       K::PasswordProtected},
      {"integer_with_unknown_error_string",
       reply("<dict><key>Error</key><integer>7</integer><key>ErrorString</key><string>Odd</string>"
             "<key>ErrorDescription</key><string>d</string></dict>"),
       K::UnknownErrorType, "Odd (d)"},
      {"boolean", reply("<dict><key>Error</key><true/></dict>"), K::UnexpectedResponse,
       "error value is not a string or integer"},
      {"image_not_mounted",
       reply("<dict><key>Error</key><string>InternalError</string><key>DetailedError</key>"
             "<string>There is no matching entry in the device map for: x</string></dict>"),
       K::ImageNotMounted},
      {"internal_integer_detail",
       reply("<dict><key>Error</key><string>InternalError</string><key>DetailedError</key><integer>5</integer></dict>"),
       K::InternalError, "No context"},
      {"array_top_level", reply("<array><string>x</string></array>"), K::Plist},
      {"empty_body", frame(""), K::Plist},
      {"not_a_plist", frame("hello there"), K::Plist},
  };
  for (const auto& row : rows) {
    auto got = read_reply(row.bytes);
    // Fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), row.kind) << row.name << " " << got.error().debug();
    // These three kinds carry text that comes from the reply or from the connection's own rules,
    // so it is pinned. The Plist rows check the kind alone and leave the parser's wording free.
    if (row.kind == K::UnknownErrorType || row.kind == K::InternalError || row.kind == K::UnexpectedResponse) {
      EXPECT_EQ(got.error().text(), row.text) << row.name;
    }
  }
}

TEST(CorvexReadTest, TransportFaultsAreSocketErrors) {
  // Ends after 2 of the 4 length bytes.
  auto early = read_reply(platform::to_bytes(std::string("\0\0", 2)));
  ASSERT_FALSE(early.has_value());
  // io() is dereferenced on the next lines, so a null pointer, meaning the error is not an I/O
  // error, has to stop the test here.
  ASSERT_NE(early.error().io(), nullptr);
  EXPECT_EQ(early.error().io()->kind, core::IoError::Kind::UnexpectedEof);
  EXPECT_EQ(early.error().io()->text, "early eof");

  // Announces 4 GiB: refused before anything is allocated.
  auto huge = read_reply(platform::to_bytes("\xff\xff\xff\xff"));
  ASSERT_FALSE(huge.has_value());
  ASSERT_NE(huge.error().io(), nullptr);
  EXPECT_EQ(huge.error().io()->kind, core::IoError::Kind::InvalidData);

  // One byte above the cap is refused; the body itself is short, so a reader
  // that allocated and read would fail differently (early eof).
  platform::Bytes over;
  // The frame is a header with no body. Had the length been accepted, the read would go on to the
  // body and end in UnexpectedEof, so InvalidData proves the size check came first.
  platform::ByteWriter(over).u32be(static_cast<std::uint32_t>(connection::kMaxServiceFrame + 1));
  auto above = read_reply(over);
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().io()->kind, core::IoError::Kind::InvalidData);
  platform::Bytes at;
  // The cap is inclusive: a length equal to kMaxServiceFrame passes the size check, and the
  // failure comes later, from the body that never arrives.
  platform::ByteWriter(at).u32be(static_cast<std::uint32_t>(connection::kMaxServiceFrame));
  auto at_cap = read_reply(at);
  ASSERT_FALSE(at_cap.has_value());
  EXPECT_EQ(at_cap.error().io()->kind, core::IoError::Kind::UnexpectedEof);
}

TEST(CorvexReadTest, BinaryAndXmlRepliesReadAlike) {
  // Emits the same dictionary twice, back to back, first as an XML frame and then as a binary one.
  // The second read can succeed only if the first consumed exactly its own frame, as any leftover
  // or missing byte would shift the next length prefix.
  const char* make = R"(
import plistlib, struct, sys
d = {"Request": "GetValue", "Value": {"n": 5, "b": True, "d": b"\x00\x01", "s": "text", "a": [1.5, "x"]}}
for fmt in (plistlib.FMT_XML, plistlib.FMT_BINARY):
    body = plistlib.dumps(d, fmt=fmt, sort_keys=False)
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + body)
)";
  auto out = run_python(make);
  auto both = platform::to_bytes(out);
  auto got = run_on_io([&]() -> asio::awaitable<std::pair<plist::Dictionary, plist::Dictionary>> {
    auto p = co_await connected(both, true);
    auto first = co_await p.corvex->read_plist();
    auto second = co_await p.corvex->read_plist();
    // A non-fatal check, because the ASSERT macros use a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(first && second);
    // A failed read turns into an empty dictionary here, and two failures would compare equal.
    // That is why the caller also checks that the first one is not empty.
    co_return std::pair{first.value_or(plist::Dictionary{}), second.value_or(plist::Dictionary{})};
  });
  EXPECT_FALSE(got.first.empty());
  EXPECT_EQ(got.first, got.second);
  const auto* value = got.first.find("Value");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->find("n")->as_int(), 5);
}

TEST(CorvexWriteTest, SendPlistWritesOneBigEndianFrameOfXmlInInsertionOrder) {
  auto bytes = run_on_io([&]() -> asio::awaitable<platform::Bytes> {
    auto p = co_await connected({}, false);
    // The keys are inserted in an order that is not alphabetical, so a writer that sorted them
    // would put Blob first and fail the comparison.
    plist::Dictionary d;
    d.insert("Label", "Tovrelanda");
    d.insert("Request", "GetValue");
    d.insert("Key", "ProductVersion");
    d.insert("Blob", platform::to_bytes("\x01\x02"));
    auto sent = co_await p.corvex->send_plist(plist::Value(std::move(d)));
    EXPECT_TRUE(sent.has_value());
    p.corvex.reset();  // closes our end so the peer reads to the end
    platform::Bytes all;
    std::array<std::byte, 4096> buf{};
    while (true) {
      // as_tuple delivers the end of stream as an error code instead of an exception, so the loop
      // can end normally.
      auto [ec, n] =
          co_await p.peer->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      // Appended before ec is examined, so bytes that came with the final result would not be
      // lost.
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) break;
    }
    co_return all;
  });
  // Python's own parser judges the output, independently of the reader under test. The length must
  // equal everything after the first four bytes, so a second frame or trailing bytes would make
  // length_ok false. JSON cannot hold bytes, so the blob 01 02 is compared as the hex text "0102".
  const char* check = R"(
import plistlib, struct, sys, json
raw = sys.stdin.buffer.read()
(n,) = struct.unpack(">I", raw[:4])
body = raw[4:]
print(json.dumps({"length_ok": n == len(body), "xml": body.startswith(b"<?xml"),
                  "items": [[k, v if not isinstance(v, bytes) else v.hex()] for k, v in plistlib.loads(body).items()]}))
)";
  EXPECT_EQ(
      run_python(check, bytes),
      "{\"length_ok\": true, \"xml\": true, \"items\": [[\"Label\", \"Tovrelanda\"], [\"Request\", \"GetValue\"], "
      "[\"Key\", \"ProductVersion\"], [\"Blob\", \"0102\"]]}\n");
}

// Collects log lines in memory for as long as it lives. The sink captures this, so the destructor
// has to reset the logger before the text it appends to goes away.
class LogCapture {
 public:
  // Resets first so that the sink is installed from a clean state, then sets the filter to trace
  // so that detailed lines reach the capture too.
  LogCapture() {
    platform::log::reset_for_tests();
    (void)platform::log::install(*platform::log::Filter::parse("trace"),
                                 {false, [this](std::string_view line) { text_ += std::string(line) + "\n"; }});
  }
  ~LogCapture() { platform::log::reset_for_tests(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

TEST(CorvexWriteTest, LogsShowPairingValuesAndDataByLengthOnly) {
  LogCapture log;
  run_on_io([&]() -> asio::awaitable<void> {
    auto p = co_await connected({}, false);
    plist::Dictionary d;
    d.insert("Label", "Tovrelanda");
    d.insert("Request", "StartSession");
    d.insert("HostID", "HOST-ID-SECRET-1234");
    d.insert("SystemBUID", "BUID-SECRET-5678");
    d.insert("EscrowBag", platform::to_bytes("ESCROW-SECRET"));
    auto sent = co_await p.corvex->send_plist(plist::Value(std::move(d)));
    EXPECT_TRUE(sent.has_value());
  });
  const auto& text = log.text();
  // The positive checks matter as much as the negative ones: without them, a logger that wrote
  // nothing at all would pass the search for secrets.
  EXPECT_NE(text.find("Sending plist"), std::string::npos) << text;
  EXPECT_NE(text.find("StartSession"), std::string::npos) << text;
  for (const char* secret : {"HOST-ID-SECRET", "BUID-SECRET", "ESCROW-SECRET", "RVNDUk9X"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  // The lengths tie the placeholders to their values: "HOST-ID-SECRET-1234" has 19 characters and
  // "ESCROW-SECRET" has 13 bytes.
  EXPECT_NE(text.find("<19 bytes>"), std::string::npos) << text;
  EXPECT_NE(text.find("<13 bytes>"), std::string::npos) << text;
}

TEST(CorvexWriteTest, RawPayloadGoesOutInChunksWithProgress) {
  LogCapture log;
  // One byte more than 64 KiB, which the expected progress calls show to be sent as two chunks, so
  // the short last chunk is covered as well.
  platform::Bytes payload(65537);
  // Neighbouring bytes differ, with values wrapping at 256: index 1 holds 7 and index 37 holds 259
  // - 256 = 3. A dropped or doubled byte therefore shows up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::byte>(i * 7);
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  auto received = run_on_io([&]() -> asio::awaitable<platform::Bytes> {
    auto p = co_await connected({}, false);
    platform::Bytes got(payload.size());
    // Read concurrently: the payload is larger than a socket buffer.
    auto reader = [&]() -> asio::awaitable<void> {
      co_await asio::async_read(*p.peer, asio::buffer(got), asio::use_awaitable);
    };
    auto ex = co_await asio::this_coro::executor;
    auto done = asio::co_spawn(ex, reader(), asio::use_awaitable);
    auto sent = co_await p.corvex->send_raw_with_progress(
        payload, [&](std::size_t i, std::size_t last) -> asio::awaitable<void> {
          calls.emplace_back(i, last);
          co_return;
        });
    EXPECT_TRUE(sent.has_value());
    co_await std::move(done);
    co_return got;
  });
  EXPECT_EQ(received, payload);
  // The callback gets a zero-based chunk index and the index of the last chunk, not the number of
  // chunks, so two chunks report (0, 1) and (1, 1).
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));
  EXPECT_NE(log.text().find("chunk=0/1"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("chunk=1/1"), std::string::npos);

  // An empty payload writes nothing and calls back never.
  calls.clear();
  run_on_io([&]() -> asio::awaitable<void> {
    auto p = co_await connected({}, false);
    auto sent =
        co_await p.corvex->send_raw_with_progress({}, [&](std::size_t i, std::size_t last) -> asio::awaitable<void> {
          calls.emplace_back(i, last);
          co_return;
        });
    EXPECT_TRUE(sent.has_value());
  });
  EXPECT_TRUE(calls.empty());
}

TEST(CorvexSessionTest, FailedHandshakeLeavesNoSocketAndConfigFailureKeepsIt) {
  auto good = pairing_file::PairingFile::from_bytes(testing::pairing_bytes("pem"));
  auto no_key = pairing_file::PairingFile::from_bytes(testing::pairing_bytes("no_key"));
  // Both files must parse before the coroutine starts, since it dereferences them without another
  // check. The missing key is thus found by start_session and not by from_bytes.
  ASSERT_TRUE(good && no_key);
  run_on_io([&]() -> asio::awaitable<void> {
    // The peer hangs up instead of answering the ClientHello.
    auto p = co_await connected({}, true);
    auto started = co_await p.corvex->start_session(*good, false);
    EXPECT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), core::CorvexError::Kind::Socket);
    // The failed handshake uses up the stream, so the connection is left empty and later sends,
    // reads and take_socket report NoEstablishedConnection instead of touching a half-negotiated
    // socket.
    EXPECT_FALSE(p.corvex->has_socket());
    auto sent = co_await p.corvex->send_plist(plist::Value(plist::Dictionary{}));
    EXPECT_EQ(sent.error().kind(), core::CorvexError::Kind::NoEstablishedConnection);
    auto read = co_await p.corvex->read_plist();
    EXPECT_EQ(read.error().kind(), core::CorvexError::Kind::NoEstablishedConnection);
    EXPECT_EQ(std::move(*p.corvex).take_socket().error().kind(), core::CorvexError::Kind::NoEstablishedConnection);

    // This peer stays open. The key problem surfaces before the stream is given up, so the
    // connection keeps its socket, and the plain send below must still go through.
    auto q = co_await connected({}, false);
    auto refused = co_await q.corvex->start_session(*no_key, false);
    EXPECT_EQ(refused.error().kind(), core::CorvexError::Kind::PemParseFailed);
    EXPECT_TRUE(q.corvex->has_socket());
    auto still = co_await q.corvex->send_plist(plist::Value(plist::Dictionary{{"Request", "QueryType"}}));
    EXPECT_TRUE(still.has_value());
  });
}

}  // namespace
}  // namespace corvex
