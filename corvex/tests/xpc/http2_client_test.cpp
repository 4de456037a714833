// The HTTP/2 client state machine, one row per behaviour: what the peer sends
// (scripted reads), what we ask of the client, and the exact bytes and the
// order of reads, writes and flushes that must come out. Expected frames are
// built here byte by byte from RFC 9113's layout, not with our frame codec.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvex/xpc/http2_client.hpp"
#include "device_support.hpp"
#include "scripted_stream.hpp"

namespace corvex::xpc::http2 {
namespace {

using corvex::testing::hex;
using corvex::testing::ScriptedStream;
using corvex::testing::ScriptLog;
using corvex::testing::to_hex;
using platform::Bytes;
using Result = std::expected<void, core::CorvexError>;

// The 9-byte header is a 24-bit length, type, flags and a 32-bit stream id, all big-endian. The
// length counts the payload alone, so window_update(100, 3) gives 00 00 04 08 00 00 00 00 03 and
// then 00 00 00 64.
Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const Bytes& payload) {
  Bytes out;
  const auto n = payload.size();
  for (int shift : {16, 8, 0}) out.push_back(static_cast<std::byte>((n >> shift) & 0xFF));
  out.push_back(static_cast<std::byte>(type));
  out.push_back(static_cast<std::byte>(flags));
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::byte>((stream >> shift) & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Converting to std::byte keeps the low eight bits, so the shifts need no mask.
Bytes be32(std::uint32_t v) {
  return Bytes{static_cast<std::byte>(v >> 24), static_cast<std::byte>(v >> 16), static_cast<std::byte>(v >> 8),
               static_cast<std::byte>(v)};
}

Bytes window_update(std::uint32_t increment, std::uint32_t stream) {
  return frame(8, 0, stream, be32(increment));
}

// Flags are 0, so these frames do not end the stream.
Bytes data(std::uint32_t stream, const Bytes& payload) {
  return frame(0, 0, stream, payload);
}

// Joins frames into one chunk, which puts several frames into a single read of the scripted
// stream. Separate entries in a row's incoming list arrive in separate reads.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Byte i is (7i + 3) mod 256, beginning 3, 10, 17. Neighbouring bytes differ, so a chunk cut a few
// bytes off does not match.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i * 7 + 3);
  return out;
}

// There is no range check: from + n must not exceed the size of the buffer.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

using Act = std::function<asio::awaitable<Result>(Http2Client&)>;
using Check = std::function<void(const Http2Client&)>;

struct Row {
  std::string name;
  std::vector<Bytes> incoming;  // one chunk per read
  // Runs after the client has been created, so the connection preface has already been written and
  // flushed.
  Act act;
  Bytes written;    // after the preface
  std::string ops;  // after the preface's "WF"; empty: not checked
  // No value means that the action must succeed. Otherwise the whole error is compared, not just
  // its kind.
  std::optional<core::CorvexError> error;
  // Looks at the client after the action has finished, for state that does not show in the written
  // bytes.
  Check check = nullptr;
};

// Adapts read, which returns a payload, to the plain result that an action returns. The vector is
// filled across suspensions, so it must outlive the coroutine.
asio::awaitable<Result> read_into(Http2Client& c, std::uint32_t stream, std::vector<Bytes>* out) {
  auto r = co_await c.read(stream);
  if (!r) co_return std::unexpected(r.error());
  out->push_back(std::move(*r));
  co_return Result{};
}

std::vector<Row> rows() {
  // These are static because the lambdas run long after this function has returned, and statics
  // can be used without being captured. The rows share the vector of received payloads, so an
  // action that uses it clears it first.
  static const Bytes p40000 = pattern(40000);
  static const Bytes p70000 = pattern(70000);
  static const Bytes hundred = pattern(100);
  static std::vector<Bytes> got;
  std::vector<Row> r;

  // Two settings of 6 bytes each make the length 0x0C. The increment 983041 is 1048576 - 65535,
  // which lifts the connection's receive window from the protocol default to the size announced
  // for streams. Settings do not change the connection window, so it needs its own update. Each
  // call flushes for itself, hence WFWF.
  r.push_back({"connection_start",
               {},
               [](Http2Client& c) -> asio::awaitable<Result> {
                 auto s = co_await c.set_settings(
                     {Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0);
                 if (!s) co_return s;
                 co_return co_await c.window_update(983041, 0);
               },
               hex("00000C040000000000 000300000064 000400100000"
                   "000004080000000000 000F0001"),
               "WFWF",
               std::nullopt});

  // An empty header block is still sent as a HEADERS frame (type 1) with END_HEADERS (flag 4),
  // because that is what opens the stream.
  r.push_back({"open_stream",
               {},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.open_stream(1); },
               hex("000000010400000001"),
               "WF",
               std::nullopt,
               [](const Http2Client& c) {
                 EXPECT_TRUE(c.has_stream(1));
                 // Opening a stream does not record a send window for it. An entry appears once a
                 // window update or a non-empty send concerns the stream.
                 EXPECT_FALSE(c.stream_send_window(1).has_value());
               }});

  // A larger initial window raises every existing stream window by the
  // difference (not the connection's), and is acknowledged on its stream.
  r.push_back({"settings_initial_window_raises_streams",
               {cat({window_update(10, 1), window_update(20, 3), frame(4, 0, 0, hex("000400010000"))})},
               [](Http2Client& c) -> asio::awaitable<Result> {
                 // The three frames arrive in one read and each pump handles one of them. That is
                 // why the order shows a single R and then the write and flush of the
                 // acknowledgement.
                 for (int i = 0; i < 3; ++i) {
                   auto p = co_await c.pump();
                   if (!p) co_return p;
                 }
                 co_return Result{};
               },
               hex("000000040100000000"),
               "RWF",
               std::nullopt,
               [](const Http2Client& c) {
                 // Both streams start from the default 65535 and add their own update. The new
                 // initial size of 65536 then adds the difference of 1, giving 65546 here and
                 // 65556 for stream 3.
                 EXPECT_EQ(c.stream_send_window(1), 65535 + 10 + 1);
                 EXPECT_EQ(c.stream_send_window(3), 65535 + 20 + 1);
                 EXPECT_EQ(c.initial_send_window(), 65536);
                 EXPECT_EQ(c.connection_send_window(), 65535);
               }});

  // Flag 1 marks the frame as an acknowledgement. Answering it would make two peers acknowledge
  // each other without end.
  r.push_back({"settings_ack_not_answered",
               {frame(4, 1, 0, {})},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               std::nullopt});

  // Setting 5 ends the pump with an error that carries its identifier, and no acknowledgement is
  // written.
  r.push_back({"settings_max_frame_size_refused",
               {frame(4, 0, 0, hex("000500004000"))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               core::CorvexError(core::XpcError::unknown_http_setting(5))});

  // A ping is treated as an unknown frame of type 6: the pump fails and no reply goes out.
  r.push_back({"ping_refused",
               {frame(6, 0, 0, hex("0102030405060708"))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               core::CorvexError(core::XpcError::unknown_frame(6))});

  // The expected error is a stream reset without the peer's code, so the 8 in the payload is not
  // passed on.
  r.push_back({"rst_stream",
               {frame(3, 0, 1, hex("00000008"))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               core::CorvexError(core::XpcError(core::XpcError::Kind::HttpStreamReset))});

  // The payload starts with two 4-byte fields, the last stream id and the error code. The debug
  // text begins after them at offset 8, and it is the part that reaches the error.
  r.push_back({"goaway_with_debug_text",
               {frame(7, 0, 0, cat({hex("00000000 00000002"), platform::to_bytes(std::string("bye"))}))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               core::CorvexError(core::XpcError::http_go_away("bye"))});

  // The fifth byte makes the frame invalid even though the first four would read as an increment
  // of 1.
  r.push_back({"window_update_body_not_4_bytes",
               {frame(8, 0, 0, hex("0000000100"))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               core::CorvexError::unexpected_response("HTTP/2 window update frame body was not 4 bytes")});

  // Every received byte is handed back at once: connection first, then stream.
  r.push_back({"data_queued_and_handed_back",
               {data(3, hundred)},
               [](Http2Client& c) -> asio::awaitable<Result> {
                 got.clear();
                 auto o = co_await c.open_stream(3);
                 if (!o) co_return o;
                 // Both window updates leave in one write followed by one flush, so the order
                 // after opening is RWF. Their increments equal the payload size of 100.
                 co_return co_await read_into(c, 3, &got);
               },
               cat({hex("000000010400000003"), window_update(100, 0), window_update(100, 3)}),
               "WFRWF",
               std::nullopt,
               [](const Http2Client&) {
                 ASSERT_EQ(got.size(), 1u);
                 EXPECT_EQ(got[0], hundred);
               }});

  // An empty payload gives no bytes to hand back, and a window update with increment 0 is a
  // protocol error. The payload is still queued, so a reader gets it as an empty result.
  r.push_back({"empty_data_queued_not_answered",
               {data(1, {})},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "R",
               std::nullopt,
               [](const Http2Client& c) { EXPECT_EQ(c.queued_payloads(1), 1u); }});

  // The peer may send on a stream that this side never opened. The data must be kept and
  // acknowledged like any other, not dropped.
  r.push_back({"data_for_unopened_stream_gets_a_queue",
               {data(9, hex("aa"))},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               cat({window_update(1, 0), window_update(1, 9)}),
               "RWF",
               std::nullopt,
               [](const Http2Client& c) { EXPECT_EQ(c.queued_payloads(9), 1u); }});

  // Frames of other streams that arrive while reading are queued in order.
  r.push_back({"read_pumps_until_its_stream_has_data",
               {cat({data(3, hex("01")), data(1, hex("02"))}), data(1, hex("03"))},
               [](Http2Client& c) -> asio::awaitable<Result> {
                 // The first read brings one payload for stream 3 and one for stream 1, each
                 // answered by its own write and flush: RWFWF. The second call finds stream 1's
                 // queue empty and needs another read: RWF. The payload of stream 3 stays queued
                 // for a later caller.
                 got.clear();
                 auto a = co_await read_into(c, 1, &got);
                 if (!a) co_return a;
                 co_return co_await read_into(c, 1, &got);
               },
               cat({window_update(1, 0), window_update(1, 3), window_update(1, 0), window_update(1, 1),
                    window_update(1, 0), window_update(1, 1)}),
               "RWFWFRWF",
               std::nullopt,
               [](const Http2Client& c) {
                 ASSERT_EQ(got.size(), 2u);
                 EXPECT_EQ(got[0], hex("02"));
                 EXPECT_EQ(got[1], hex("03"));
                 EXPECT_EQ(c.queued_payloads(3), 1u);
               }});

  // 40000 bytes split into 16384, 16384 and 7232, and the flush waits until the last frame. The
  // settings frame in the script shows that send does not read while the windows have room, since
  // no R appears.
  r.push_back({"send_in_16384_byte_chunks_flushed_once",
               {frame(4, 0, 0, hex("000400010000"))},  // never read: the windows suffice
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.send(p40000, 1); },
               cat({data(1, slice(p40000, 0, 16384)), data(1, slice(p40000, 16384, 16384)),
                    data(1, slice(p40000, 32768, 7232))}),
               "WWWF",
               std::nullopt,
               [](const Http2Client& c) {
                 // Each payload byte is charged to both windows, which leaves 25535 in each. Frame
                 // headers do not count.
                 EXPECT_EQ(c.connection_send_window(), 65535 - 40000);
                 EXPECT_EQ(c.stream_send_window(1), 65535 - 40000);
               }});

  // Three chunks use up the default windows; the fourth waits for both the
  // connection's and the stream's update, the last for room for 4,464 bytes.
  r.push_back({"send_waits_for_window_updates",
               {window_update(1, 0), window_update(1, 1), cat({window_update(4464, 0), window_update(4464, 1)})},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.send(p70000, 1); },
               cat({data(1, slice(p70000, 0, 16384)), data(1, slice(p70000, 16384, 16384)),
                    data(1, slice(p70000, 32768, 16384)), data(1, slice(p70000, 49152, 16384)),
                    data(1, slice(p70000, 65536, 4464))}),
               "WWWRRWRWF",
               std::nullopt,
               [](const Http2Client& c) {
                 // After three chunks 65535 - 49152 = 16383 is left, one byte short, and the
                 // sender waits instead of cutting a smaller chunk. Two reads add 1 to each window
                 // and the fourth chunk uses them up. The last read carries both updates of 4464,
                 // enough for the rest of the 70000 bytes.
                 EXPECT_EQ(c.connection_send_window(), 0);
                 EXPECT_EQ(c.stream_send_window(1), 0);
               }});

  // No bytes means nothing to charge, but one empty DATA frame must still go out; a loop that ran
  // only while bytes remained would send nothing.
  r.push_back({"send_empty_payload_ignores_windows",
               {},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.send({}, 5); },
               data(5, {}),
               "WF",
               std::nullopt,
               [](const Http2Client& c) {
                 EXPECT_EQ(c.connection_send_window(), 65535);
                 EXPECT_FALSE(c.stream_send_window(5).has_value());
               }});

  // Incomplete frames wait for more bytes whatever their type byte says;
  // the peer closing meanwhile is the error.
  r.push_back({"partial_header_then_peer_closes",
               {hex("0000000900000000")},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               {},
               "RR",
               core::CorvexError::unexpected_response("HTTP/2 connection closed by peer")});

  // The header announces two payload bytes and the first read holds one. The client keeps the
  // partial frame, reads again and hands back 2 in a single step, not once per read.
  r.push_back({"partial_payload_completed_by_a_later_read",
               {hex("000002000000000001aa"), hex("bb")},
               [](Http2Client& c) -> asio::awaitable<Result> { co_return co_await c.pump(); },
               cat({window_update(2, 0), window_update(2, 1)}),
               "RRWF",
               std::nullopt});

  // With nothing scripted, the first read reports the end of the stream. The call must then return
  // an error rather than wait for data that cannot come.
  r.push_back({"read_when_peer_closes",
               {},
               [](Http2Client& c) -> asio::awaitable<Result> {
                 auto r = co_await c.read(1);
                 if (!r) co_return std::unexpected(r.error());
                 co_return Result{};
               },
               {},
               "R",
               core::CorvexError::unexpected_response("HTTP/2 connection closed by peer")});
  return r;
}

class Http2ClientTable : public ::testing::TestWithParam<Row> {};

// Runs one row: creates a client on the scripted stream, performs the action, then compares bytes,
// order of operations, outcome and state.
TEST_P(Http2ClientTable, Behaves) {
  const Row& row = GetParam();
  // The log is shared with the stream, which the client owns, so the test can still read it after
  // the run.
  auto log = std::make_shared<ScriptLog>();
  std::deque<Bytes> incoming(row.incoming.begin(), row.incoming.end());
  // Stays empty if the coroutine ends before the action returns, for example when creation fails.
  // This keeps that case apart from an action that returned an error.
  std::optional<Result> outcome;
  // Held outside the coroutine so that the row's check can inspect it after the run.
  std::optional<Http2Client> client;
  corvex::testing::run_on_io([&]() -> asio::awaitable<void> {
    auto c = co_await Http2Client::create(std::make_unique<ScriptedStream>(std::move(incoming), log));
    EXPECT_TRUE(c);
    // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow. The test
    // therefore expects, leaves with co_return, and asserts outside.
    if (!c) co_return;
    client.emplace(std::move(*c));
    outcome = co_await row.act(*client);
  });
  ASSERT_TRUE(outcome.has_value());
  const Bytes preface = platform::to_bytes(std::string(kConnectionPreface));
  // Must come before the slice, which would read past the end of a shorter log.
  ASSERT_GE(log->written.size(), preface.size());
  EXPECT_EQ(slice(log->written, 0, preface.size()), preface);
  Bytes after(log->written.begin() + static_cast<std::ptrdiff_t>(preface.size()), log->written.end());
  EXPECT_EQ(to_hex(after), to_hex(row.written));
  // Creating the client must write the preface and flush it at once; the row's own operations are
  // counted from the third letter.
  ASSERT_EQ(log->ops.substr(0, 2), "WF");
  if (!row.ops.empty()) EXPECT_EQ(log->ops.substr(2), row.ops);
  if (row.error) {
    EXPECT_FALSE(*outcome);
    // error() may be read only when the result holds one, so this guard is needed after the
    // non-fatal check above.
    if (!*outcome) EXPECT_EQ(outcome->error(), *row.error) << outcome->error().debug();
  } else {
    EXPECT_TRUE(*outcome) << outcome->error().debug();
  }
  if (row.check) row.check(*client);
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Http2ClientTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return info.param.name; });

TEST(Http2Client, ReceiveQueuesAreBounded) {
  // Each case overruns a different limit, so neither limit can stand in for the other.
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    Http2Limits limits;
  };
  std::vector<Bytes> empties;
  // Empty DATA adds no bytes; on new streams each also makes a queue.
  for (std::uint32_t i = 0; i < 5; ++i) empties.push_back(data(3 + 2 * i, {}));
  // In the first case the unread bytes reach 1000, 2000 and then 3000, above 2500, on the third
  // frame. The second case adds no bytes at all, so the limit of 4 has to stop it.
  const Case cases[] = {
      {"bytes", std::vector<Bytes>(4, data(3, pattern(1000))), Http2Limits{2500, 4096}},
      {"empty_payloads", empties, Http2Limits{2500, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<ScriptLog>();
    std::deque<Bytes> incoming(c.frames.begin(), c.frames.end());
    std::optional<std::expected<Bytes, core::CorvexError>> read;
    corvex::testing::run_on_io([&]() -> asio::awaitable<void> {
      auto client = co_await Http2Client::create(std::make_unique<ScriptedStream>(std::move(incoming), log), c.limits);
      // Leaves the result empty, which the first assertion after the run reports.
      if (!client) co_return;
      // Stream 1 never gets data; the other streams' unread payloads pile up.
      read = co_await client->read(1);
    });
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().kind(), core::CorvexError::Kind::UnexpectedResponse);
    // The text is checked because a peer that closes is also reported as an unexpected response.
    // Without it, a client with no limits would pass by simply reaching the end of the script.
    EXPECT_NE(read->error().text().find("HTTP/2 receive queues exceed"), std::string::npos) << read->error().text();
  }
}

}  // namespace
}  // namespace corvex::xpc::http2
