// The HTTP/2 frame codec: the set-up byte sequence checked frame by frame by
// hyperframe and accepted by an h2 server, frames built by hyperframe parsed
// by us, and a table of the edge cases of parsing.
#include "corvex/xpc/http2_frame.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvex/xpc/format.hpp"
#include "corvex/xpc/handshake_messages.hpp"
#include "hex.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace corvex::xpc::http2 {
namespace {

using platform::Bytes;
using tov_test::hex;

// One script serves three tests; its first argument picks the job: "frames" and "h2accept" read a
// file holding our bytes, "emit" writes one named frame for us to parse.
const std::string kPeer = tov_test::source_dir() + "/corvex/tests/xpc/xpc_peer.py";

// A fixed value keeps the handshake reproducible, and its mostly distinct bytes would expose a
// reordering when the peer prints it as text.
const XPCUuid kUuid{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

// Everything the discovery client writes before it reads, in order.
Bytes setup_stream() {
  // The preface is not a frame and has no 9-byte header, so it is copied raw. HTTP/2 requires it
  // first, with SETTINGS as the first frame after it.
  Bytes out = platform::to_bytes(kConnectionPreface);
  SettingsFrame{handshake_settings(), 0, 0}.serialize(out);
  // The increment comes first and the stream second. Stream 0 means the whole connection: its
  // default window of 65535 plus 983041 gives 1048576, the same size the settings announce for
  // each stream.
  WindowUpdateFrame{kHandshakeWindowIncrement, 0}.serialize(out);
  // HEADERS opens a stream, so it has to precede the first DATA on it. Later messages on the root
  // stream need no second HEADERS.
  HeadersFrame{kRootStream}.serialize(out);
  append_data_frame(kRootStream, root_setup_message().encode(kOutgoingMessageId), out);
  HeadersFrame{kReplyStream}.serialize(out);
  append_data_frame(kReplyStream, reply_setup_message().encode(kOutgoingMessageId), out);
  append_data_frame(kRootStream, weird_flags_message().encode(kOutgoingMessageId), out);
  append_data_frame(kRootStream, object_message(device_handshake(kUuid), false).encode(kOutgoingMessageId), out);
  return out;
}

// Needs no Python, so the opening bytes stay pinned where the peer tests are skipped. It covers
// the 24-byte preface, then 43 bytes of frames: SETTINGS 9 + 12, WINDOW_UPDATE 9 + 4 and an empty
// HEADERS of 9.
TEST(Http2Frames, ConnectionStartIsByteExact) {
  const Bytes s = setup_stream();
  const Bytes expected_start =
      hex("00 00 0C 04 00 00 00 00 00 00 03 00 00 00 64 00 04 00 10 00 00"
          "00 00 04 08 00 00 00 00 00 00 0F 00 01"
          "00 00 00 01 04 00 00 00 01");
  // Must be an ASSERT: the iterator ranges below would run past the end of a shorter stream.
  ASSERT_GT(s.size(), 24 + expected_start.size());
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 24), platform::to_bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(Bytes(s.begin() + 24, s.begin() + 24 + static_cast<std::ptrdiff_t>(expected_start.size())), expected_start);
}

TEST(Http2Frames, HyperframeReadsTheSetupExchangeFrameByFrame) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  auto r = tov_test::run_peer(kPeer, {"frames", tov_test::write_temp(setup_stream())});
  ASSERT_EQ(r.status, 0) << r.text();
  const auto frames = nlohmann::json::parse(r.text());
  // Stops the test on a wrong count, because the fixed indices below are only valid with all eight
  // frames present.
  ASSERT_EQ(frames.size(), 8u) << frames.dump();

  EXPECT_EQ(frames[0]["type"], 4);
  EXPECT_EQ(frames[0]["stream"], 0);
  // Settings come as an array of pairs, so their order on the wire is compared too. The second
  // value is 0x00100000, or 1048576.
  EXPECT_EQ(frames[0]["settings"], nlohmann::json::parse("[[3, 100], [4, 1048576]]"));
  EXPECT_EQ(frames[1]["type"], 8);
  EXPECT_EQ(frames[1]["increment"], 983041);
  EXPECT_EQ(frames[2]["type"], 1);
  EXPECT_EQ(frames[2]["stream"], 1);
  EXPECT_EQ(frames[2]["flags"], nlohmann::json::parse(R"(["END_HEADERS"])"));
  // An empty block with END_HEADERS is complete in itself, so no CONTINUATION frame has to follow.
  EXPECT_EQ(frames[2]["block"], "");

  struct Data {
    std::uint32_t stream;
    std::uint32_t flags;
    std::size_t size;
  };
  const Data data[] = {{1, 0x1, 44}, {3, 0x400001, 24}, {1, 0x201, 24}, {1, 0x101, 264}};
  // Positions of the DATA frames in the stream, matched by index with the rows of data. Index 4 is
  // skipped because it is the HEADERS frame that opens stream 3.
  const std::size_t at[] = {3, 5, 6, 7};
  EXPECT_EQ(frames[4]["type"], 1);
  EXPECT_EQ(frames[4]["stream"], 3);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = frames[at[i]];
    EXPECT_EQ(f["type"], 0);
    EXPECT_EQ(f["stream"], data[i].stream);
    // Stream 1 carries DATA at frames 3, 6 and 7; END_STREAM on the first would make the later two
    // illegal. An empty list also rules out padding.
    EXPECT_TRUE(f["flags"].empty()) << "END_STREAM is never set";
    EXPECT_EQ(f["xpc"]["flags"], data[i].flags);
    // The id does not count up: each message is encoded with the same kOutgoingMessageId.
    EXPECT_EQ(f["xpc"]["id"], 1);
    EXPECT_EQ(f["xpc"]["size"], data[i].size);
  }
  EXPECT_EQ(frames[3]["xpc"]["body"], nlohmann::json::parse(R"(["dict", []])"));
  // Dictionaries are compared as arrays of pairs, so key order matters. The version flags are
  // 0x0100000000000006, or 2^56 + 6, which a double cannot hold exactly, so both sides must keep
  // it as an integer.
  const auto expected_handshake = nlohmann::json::parse(R"(["dict", [
      ["MessageType", ["str", "Handshake"]],
      ["MessagingProtocolVersion", ["u64", 7]],
      ["UUID", ["uuid", "11223344-5566-4788-99aa-bbccddeeff00"]],
      ["Properties", ["dict", [["RemoteXPCVersionFlags", ["u64", 72057594037927942]],
                               ["SensitivePropertiesVisible", ["bool", true]]]]],
      ["Services", ["dict", []]]]])");
  EXPECT_EQ(frames[7]["xpc"]["body"], expected_handshake);
}

TEST(Http2Frames, AnH2ServerAcceptsTheSetupExchange) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  auto r = tov_test::run_peer(kPeer, {"h2accept", tov_test::write_temp(setup_stream())});
  ASSERT_EQ(r.status, 0) << r.text();
  const auto j = nlohmann::json::parse(r.text());
  // Checks the order against a real protocol state machine, which would reject DATA on an unopened
  // stream. The data lengths equal the XPC sizes in the frame test, so each message fills exactly
  // one DATA frame.
  const auto expected = nlohmann::json::parse(R"([
      {"event": "settings", "changed": [[3, 100], [4, 1048576]]},
      {"event": "window", "stream": 0, "delta": 983041},
      {"event": "headers", "stream": 1, "headers": 0},
      {"event": "data", "stream": 1, "length": 44},
      {"event": "headers", "stream": 3, "headers": 0},
      {"event": "data", "stream": 3, "length": 24},
      {"event": "data", "stream": 1, "length": 24},
      {"event": "data", "stream": 1, "length": 264}])");
  EXPECT_EQ(j["events"], expected);
  // This is the per-stream window from setting 4; the connection window is changed separately by
  // the 983041 increment.
  EXPECT_EQ(j["remote_initial_window"], 1048576);
}

// --- frames built by hyperframe, parsed by us --------------------------------------

struct PeerRow {
  const char* frame;
  // Each row sets either parsed or error. The loop looks at error first and otherwise dereferences
  // parsed unchecked, so a row with neither would be undefined behaviour.
  std::optional<Frame> parsed;
  std::optional<FrameError> error;
};

TEST(Http2Frames, ParsesWhatHyperframeBuilds) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  // The padded payload is a pad length of 4, then "abc", then four zero bytes. In the last row the
  // invalid byte becomes U+FFFD; its literal is split because a "b" directly after \xBD would be
  // read as another hex digit of the escape.
  const PeerRow rows[] = {
      {"settings", SettingsFrame{{Setting::initial_window_size(65536), Setting::max_concurrent_streams(100)}, 0, 0},
       std::nullopt},
      {"settings-ack", SettingsFrame{{}, 0, kFlagAck}, std::nullopt},
      {"settings-max-frame-size", std::nullopt, FrameError::unknown_http_setting(5)},
      {"window-update-0", WindowUpdateFrame{983041, 0}, std::nullopt},
      {"window-update-3", WindowUpdateFrame{0x7FFFFFFF, 3}, std::nullopt},
      {"data-100", DataFrame{3, Bytes(100, std::byte{'x'})}, std::nullopt},
      {"data-empty", DataFrame{1, {}}, std::nullopt},
      {"data-max", DataFrame{1, Bytes(16384, std::byte{'y'})}, std::nullopt},
      {"data-oversized", std::nullopt, FrameError::frame_too_large(16385, kDefaultMaxFramePayload)},
      // Padding is not removed: the payload is the frame's whole payload.
      {"data-padded", DataFrame{1, hex("04 61 62 63 00 00 00 00")}, std::nullopt},
      {"headers", HeadersFrame{1}, std::nullopt},
      {"ping", std::nullopt, FrameError::unknown_frame(6)},
      {"priority", std::nullopt, FrameError::unknown_frame(2)},
      {"push-promise", std::nullopt, FrameError::unknown_frame(5)},
      {"rst-stream", std::nullopt, FrameError::http_stream_reset()},
      {"goaway", std::nullopt, FrameError::http_go_away("bye")},
      {"goaway-bad-utf8", std::nullopt,
       FrameError::http_go_away("a\xEF\xBF\xBD"
                                "b")},
  };
  for (const auto& row : rows) {
    auto peer = tov_test::run_peer(kPeer, {"emit", row.frame});
    ASSERT_EQ(peer.status, 0) << row.frame;
    // There are three outcomes: an error, an empty optional when more bytes are needed, or a frame
    // with the number of bytes it used.
    auto r = parse_frame(peer.out);
    if (row.error) {
      ASSERT_FALSE(r) << row.frame;
      EXPECT_EQ(r.error(), *row.error) << row.frame << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << row.frame << ": " << r.error().message();
    ASSERT_TRUE(r->has_value()) << row.frame;
    EXPECT_EQ((*r)->used, peer.out.size()) << row.frame;
    EXPECT_EQ((*r)->frame, *row.parsed) << row.frame;
  }
}

// --- parsing edge cases -----------------------------------------------------------------

TEST(Http2Frames, ParsingEdgeCases) {
  struct Row {
    const char* name;
    Bytes bytes;
    // nullopt: incomplete; else the frame or the error
    std::optional<std::expected<Frame, FrameError>> result;
  };
  // Size is judged from the header alone, so an oversized frame is refused without buffering it,
  // while an unknown type is reported only once the payload is complete. Reserved bits are masked:
  // 80 00 00 0A reads as 10. GOAWAY needs 8 fixed bytes before its debug text, hence "<MISSING>"
  // for 4 bytes but an empty text for exactly 8.
  const Row rows[] = {
      {"8 bytes are not a header", hex("00 00 00 04 00 00 00 00"), std::nullopt},
      {"a header announcing more than is buffered, unknown type", hex("00 00 05 FF 00 00 00 00 00 01 02"),
       std::nullopt},
      {"unknown type once whole", hex("00 00 00 09 00 00 00 00 00"), std::unexpected(FrameError::unknown_frame(9))},
      {"oversized header refused before its payload arrives", hex("00 40 01 00 00 00 00 00 01"),
       std::unexpected(FrameError::frame_too_large(16385, 16384))},
      {"largest 24-bit length refused", hex("FF FF FF 00 00 00 00 00 01"),
       std::unexpected(FrameError::frame_too_large(16777215, 16384))},
      {"window update of 5 bytes", hex("00 00 05 08 00 00 00 00 00 00 00 00 01 00"),
       std::unexpected(FrameError::window_update_length(5))},
      {"window update reserved bit cleared", hex("00 00 04 08 00 80 00 00 03 80 00 00 0A"),
       Frame{WindowUpdateFrame{10, 3}}},
      {"stream reserved bit ignored", hex("00 00 00 01 04 80 00 00 01"), Frame{HeadersFrame{1}}},
      {"settings: trailing bytes past the last setting ignored",
       hex("00 00 08 04 00 00 00 00 00 00 04 00 01 00 00 FF FF"),
       Frame{SettingsFrame{{Setting::initial_window_size(65536)}, 0, 0}}},
      {"settings shorter than one setting", hex("00 00 03 04 00 00 00 00 00 00 04 00"), Frame{SettingsFrame{{}, 0, 0}}},
      {"settings: unknown identifier fails the whole frame",
       hex("00 00 0C 04 00 00 00 00 00 00 03 00 00 00 01 00 01 00 00 10 00"),
       std::unexpected(FrameError::unknown_http_setting(1))},
      {"goaway under 8 bytes", hex("00 00 04 07 00 00 00 00 00 00 00 00 01"),
       std::unexpected(FrameError::http_go_away("<MISSING>"))},
      {"goaway with no debug data", hex("00 00 08 07 00 00 00 00 00 00 00 00 01 00 00 00 00"),
       std::unexpected(FrameError::http_go_away(""))},
      {"rst_stream on stream 0", hex("00 00 04 03 00 00 00 00 00 00 00 00 08"),
       std::unexpected(FrameError::http_stream_reset())},
  };
  for (const auto& row : rows) {
    auto r = parse_frame(row.bytes);
    if (!row.result) {
      ASSERT_TRUE(r) << row.name;
      // Incomplete input is a success without a frame, so a caller can tell "read more" from a
      // broken connection.
      EXPECT_FALSE(r->has_value()) << row.name;
    } else if (!row.result->has_value()) {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error(), row.result->error()) << row.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r && r->has_value()) << row.name;
      EXPECT_EQ((*r)->frame, **row.result) << row.name;
      // Ignored bytes still count as used: the settings row with two trailing bytes consumes 9 + 8
      // = 17, which keeps the next frame aligned.
      EXPECT_EQ((*r)->used, row.bytes.size()) << row.name;
    }
  }
}

TEST(Http2Frames, CapIsTheCallersAndFramesAfterTheFirstAreLeft) {
  Bytes two;
  DataFrame{1, Bytes(20000, std::byte{1})}.serialize(two);
  HeadersFrame{3}.serialize(two);
  // The payload of 20000 exceeds the default cap of 16384. Serializing does not apply that cap;
  // only parsing does.
  EXPECT_FALSE(parse_frame(two));
  auto big = parse_frame(two, 1u << 20);
  ASSERT_TRUE(big && big->has_value());
  // Just the first frame is consumed, 20009 bytes, leaving the 9-byte HEADERS frame for the next
  // call, which parses under the default cap again.
  EXPECT_EQ((*big)->used, 9u + 20000);
  auto next = parse_frame(platform::ByteSpan(two).subspan((*big)->used));
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->frame, Frame{HeadersFrame{3}});
}

TEST(Http2Frames, Messages) {
  EXPECT_EQ(FrameError::unknown_frame(6).message(), "unknown http frame type: 6");
  EXPECT_EQ(FrameError::unknown_http_setting(5).message(), "unknown http setting type: 5");
  EXPECT_EQ(FrameError::http_stream_reset().message(), "stream reset");
  EXPECT_EQ(FrameError::http_go_away("<MISSING>").message(), "go away packet received: <MISSING>");
  // The text names the required 4 bytes, not the 5 that were received.
  EXPECT_EQ(FrameError::window_update_length(5).message(), "HTTP/2 window update frame body was not 4 bytes");
}

}  // namespace
}  // namespace corvex::xpc::http2
