// The DTX codec against messages built and parsed by an independent Python
// peer (struct + plistlib), the byte layouts of the format, and the stream
// decoder's fragment joining, caps and failure behaviour.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvex/dtx/decoder.hpp"
#include "corvex/dtx/message.hpp"
#include "keyed_archive/keyed_archive.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace corvex::dtx {
namespace {

using platform::Bytes;
using platform::ByteSpan;
using platform::ByteWriter;
using platform::plist::Value;
using Json = nlohmann::json;

// Checks the DTX codec in both directions: streams built by a Python peer are decoded here,
// messages serialized here are parsed by that peer, and hand-written word sequences pin the byte
// layouts in between. Small builders such as `words`, `cat` and `message_bytes` assemble wire
// bytes, and `decode_all` drives a fresh decoder over a stream cut into chunks. The tables of
// malformed blocks, bodies and fragment sequences expect a particular error, often with its two
// numbers. Tests that run the peer skip when Python is not available; the others work on bytes
// made in this process.
const std::string kPeer = tov_test::source_dir() + "/corvex/tests/dtx/dtx_peer.py";

// The result is dereferenced unchecked, so pass only values that the archiver can encode.
Bytes archive(const Value& v) {
  return *keyed_archive::encode_to_bytes(v);
}

// Four little-endian bytes per word, so words({10, 3, 5}) is 12 bytes starting 0A 00 00 00. A
// 64-bit field is written as two words, the low half first: the double 1.0 is {0, 0x3FF00000}.
Bytes words(std::initializer_list<std::uint32_t> ws) {
  Bytes out;
  ByteWriter w(out);
  for (auto v : ws) w.u32le(v);
  return out;
}

// Empty parts are allowed and add nothing; a fragment that is only a header is built that way.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

AuxValue u32(std::uint32_t v) {
  return {aux::U32{v}};
}
AuxValue str(std::string s) {
  return {aux::String{std::move(s)}};
}
AuxValue dict(std::vector<PrimitiveDictionaryEntry> entries) { return AuxValue{aux::PrimitiveDictionary{std::move(entries)}}; }
// The bytes go in as they stand. Some tests pass bytes that are no archive, such as Bytes(3),
// because the aux layer must carry an Array unchanged without opening it.
AuxValue arr(Bytes b) {
  return {aux::Array{std::move(b)}};
}

// Feeds `stream` in chunks of `chunk` bytes and collects every message.
std::expected<std::vector<Message>, DtxError> decode_all(ByteSpan stream, std::size_t chunk,
                                                         DecoderLimits limits = {}) {
  // One decoder lives for the whole stream, so a header or body cut by a chunk border is continued
  // by the next piece.
  MessageDecoder decoder(limits);
  std::vector<Message> out;
  // `chunk` must not be 0 for a stream with bytes in it, or `at` would never advance.
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    ByteSpan piece = stream.subspan(at, std::min(chunk, stream.size() - at));
    // `feed` stops right after a completed message, so one piece may need several calls. Only what
    // it reports as consumed is dropped; the rest is offered again.
    while (!piece.empty()) {
      auto r = decoder.feed(piece);
      // The first error ends the run and the messages collected so far are discarded with it.
      if (!r) return std::unexpected(r.error());
      if (r->message) out.push_back(std::move(*r->message));
      piece = piece.subspan(r->consumed);
    }
  }
  // A message still incomplete at the end of the stream is not reported as an error; the list is
  // just shorter, which is why callers check the count.
  return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed run the
// output is still returned and the caller's own checks go on.
Bytes peer_build(const std::string& name) {
  auto r = tov_test::run_peer(kPeer, {"build", name});
  EXPECT_EQ(r.status, 0) << name;
  return r.out;
}

// --- reading what the peer writes ---------------------------------------------------

struct Expected {
  // The rows fill this struct by position: {7, 1, 3, false, 3, nullopt, "ok"} is identifier 7,
  // conversation index 1, channel 3, no reply wanted, message type 3, no arguments and the payload
  // "ok".
  std::uint32_t identifier;
  std::uint32_t conversation_index;
  std::int32_t channel;  // normalised
  bool expects_reply;
  std::uint8_t msg_type;
  // nullopt means the message has no aux block at all, which is not the same as a block with an
  // empty list.
  std::optional<std::vector<AuxValue>> aux;
  // Also decides whether `raw_data` must be present: the two are expected to come and go together.
  std::optional<Value> data;
};

// Equal argument lists, where Array arguments (archives written by another
// encoder) count as equal when they decode to the same value.
bool same_values(const std::vector<AuxValue>& got, const std::vector<AuxValue>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto* g = got[i].get_if<aux::Array>();
    const auto* w = want[i].get_if<aux::Array>();
    // Two encoders may lay out the same value differently, so Arrays are compared decoded. If only
    // one side is an Array, the plain comparison below finds the kinds different.
    if (g && w) {
      auto gv = keyed_archive::from_bytes(g->bytes);
      auto wv = keyed_archive::from_bytes(w->bytes);
      // An archive that does not decode counts as unequal, even when the bytes on both sides are
      // identical.
      if (!gv || !wv || *gv != *wv) return false;
    } else if (!(got[i] == want[i])) {
      return false;
    }
  }
  return true;
}

// Decodes each scenario and compares every message field by field. The expected result must not
// depend on how the bytes arrive, so the same stream is run through several chunk sizes.
TEST(DtxDecode, MessagesBuiltByThePeer) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  const platform::plist::Dictionary answer{{"answer", 42}, {"list", platform::plist::Array{"a", "b", "c"}}};
  struct Row {
    const char* scenario;
    std::vector<Expected> messages;
  };
  // In "same-id-other-conversation" both messages carry identifier 5 and differ in conversation
  // index, 1 and 0, so the identifier alone does not tell messages apart.
  const Row rows[] = {
      {"reply-with-payload", {{7, 1, 3, false, 3, std::nullopt, Value("ok")}}},
      // Wire channel -3 with an even conversation index is filed under 3.
      {"peer-originated",
       {{2, 0, 3, true, 2,
         std::vector<AuxValue>{u32(5), str("x"), {aux::Double{2.5}}, {aux::I64{-1}}, arr(archive("arg"))},
         Value("hello")}}},
      {"aux-dictionary-form", {{4, 1, 1, false, 3, std::vector<AuxValue>{u32(9), str("y")}, std::nullopt}}},
      // A block whose first byte is not 0xF0 is read word by word: markers
      // skipped, a dictionary entry skipped whole, a type word with high bits.
      {"aux-other-header", {{5, 1, 1, false, 3, std::vector<AuxValue>{u32(1), str("hi")}, std::nullopt}}},
      {"fragmented", {{9, 1, 2, false, 3, std::nullopt, Value(answer)}}},
      // Fragments of two messages alternate, with a whole message between
      // them: each completes with its own body, in the order they finish.
      {"interleaved",
       {{8, 1, 1, false, 3, std::nullopt, Value("single")},
        {6, 1, 1, false, 3, std::nullopt, Value(platform::plist::Array{"second", "message"})},
        {5, 1, 1, false, 3, std::nullopt, Value("first message")}}},
      {"same-id-other-conversation",
       {{5, 1, 1, false, 3, std::nullopt, Value("reply")}, {5, 0, 1, false, 2, std::nullopt, Value("from peer")}}},
      {"channel-request",
       {{11, 0, 0, true, 2, std::vector<AuxValue>{u32(3), arr(archive("x"))},
         Value("_requestChannelWithCode:identifier:")}}},
  };
  for (const auto& row : rows) {
    const Bytes stream = peer_build(row.scenario);
    // The whole stream at once, then 7 bytes, which does not divide the 32-byte message header,
    // then single bytes, which split the stream at every offset.
    for (std::size_t chunk : {stream.size(), std::size_t{7}, std::size_t{1}}) {
      auto got = decode_all(stream, chunk);
      ASSERT_TRUE(got) << row.scenario << ": " << got.error().message();
      // Must stop the test on a mismatch, because the loop below indexes `row.messages` by the
      // position in `got`.
      ASSERT_EQ(got->size(), row.messages.size()) << row.scenario << " chunk " << chunk;
      for (std::size_t i = 0; i < got->size(); ++i) {
        const auto& m = (*got)[i];
        const auto& e = row.messages[i];
        const std::string where =
            std::string(row.scenario) + " #" + std::to_string(i) + " chunk " + std::to_string(chunk);
        EXPECT_EQ(m.message_header.identifier, e.identifier) << where;
        EXPECT_EQ(m.message_header.conversation_index, e.conversation_index) << where;
        EXPECT_EQ(m.message_header.channel, e.channel) << where;
        EXPECT_EQ(m.message_header.expects_reply, e.expects_reply) << where;
        EXPECT_EQ(m.payload_header.msg_type, e.msg_type) << where;
        // Presence is compared first and the values only when both sides have them, so a missing
        // block is reported without dereferencing an empty optional.
        EXPECT_EQ(m.aux.has_value(), e.aux.has_value()) << where;
        if (m.aux && e.aux) EXPECT_TRUE(same_values(m.aux->values, *e.aux)) << where;
        EXPECT_EQ(m.data, e.data) << where;
        EXPECT_EQ(m.raw_data.has_value(), e.data.has_value()) << where;
      }
    }
  }
}

TEST(DtxDecode, ChannelRequestIdentifierIsAnArchive) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  auto got = decode_all(peer_build("channel-request"), 64);
  ASSERT_TRUE(got && got->size() == 1);
  // Argument 0 is the U32 channel code and argument 1 the identifier. `get_if` gives null for
  // another kind, which the next check turns into a plain test failure.
  const auto* id = (*got)[0].aux->values[1].get_if<aux::Array>();
  ASSERT_NE(id, nullptr);
  // A failed decode makes the comparison false, so it needs no check of its own.
  EXPECT_EQ(keyed_archive::from_bytes(id->bytes), Value("x"));
  // The usual block starts with the byte 0xF0 and is read in its pair form,
  // whose header reads as zeros.
  EXPECT_EQ((*got)[0].aux->header, AuxHeader{});
}

// --- writing what the peer reads ------------------------------------------------------------

TEST(DtxEncode, ThePeerReadsOurMessages) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  const platform::plist::Dictionary capabilities{{"com.apple.private.DTXBlockCompression", 0},
                                                 {"com.apple.private.DTXConnection", 1}};
  // `method_call` takes the identifier, the channel, whether a reply is expected, the selector and
  // the arguments. The identifiers 1 to 5 follow the order in the stream, so j[n] below is the
  // call with identifier n + 1.
  std::vector<Message> messages = {
      method_call(1, 0, false, "_notifyOfPublishedCapabilities:", Aux{{}, {arr(archive(Value(capabilities)))}}),
      method_call(2, 1, true,
                  "simulateLocationWithLatitude:longitude:", Aux{{}, {arr(archive(37.5)), arr(archive(-122.25))}}),
      method_call(3, 1, true, "stopLocationSimulation", std::nullopt),
      method_call(4, 2, false, "sel", Aux{}),
      method_call(5, -7, false, "all",
                  Aux{{}, {u32(5), {aux::I64{-1}}, {aux::Double{2.5}}, str("x\xC3\xA9"), {aux::Null{}}, u32(6)}}),
  };
  Bytes stream;
  // `serialize` appends to the buffer, which lets all messages share one stream without
  // separators; the peer finds each border from the lengths in the headers.
  for (const auto& m : messages) ASSERT_TRUE(m.serialize(stream));
  // Takes the channel, identifier and conversation index of the message being answered, then the
  // payload. An empty payload gives message type 0, while the archived "x" below gives type 3.
  const Bytes reply = Message::build_raw_reply(3, 7, 0, {});
  stream.insert(stream.end(), reply.begin(), reply.end());
  const Bytes reply_with_payload = Message::build_raw_reply(3, 7, 1, archive("x"));
  stream.insert(stream.end(), reply_with_payload.begin(), reply_with_payload.end());

  auto r = tov_test::run_peer(kPeer, {"parse", tov_test::write_temp(stream)});
  ASSERT_EQ(r.status, 0) << r.text();
  const Json j = Json::parse(r.text());
  // Five calls and two replies.
  ASSERT_EQ(j.size(), 7u);

  // Capabilities: one Array argument holding the archived dictionary.
  EXPECT_EQ(j[0]["identifier"], 1);
  EXPECT_EQ(j[0]["channel"], 0);
  EXPECT_EQ(j[0]["expects_reply"], 0);
  EXPECT_EQ(j[0]["msg_type"], 2);
  EXPECT_EQ(j[0]["payload"], "_notifyOfPublishedCapabilities:");
  // For an Array the peer puts the decoded archive in slot 2 of the entry. Scalar entries are
  // shorter, such as ["u32", 5].
  ASSERT_EQ(j[0]["aux"]["entries"].size(), 1u);
  EXPECT_EQ(j[0]["aux"]["entries"][0][2],
            Json::parse(R"([["com.apple.private.DTXBlockCompression", 0], ["com.apple.private.DTXConnection", 1]])"));
  // 496 is 0x1F0. The third word counts the entries only, so it is `aux_length` less the 16 bytes
  // of this header.
  EXPECT_EQ(j[0]["aux"]["header"],
            Json::parse("[496, 0, " + std::to_string(j[0]["aux_length"].get<int>() - 16) + ", 0]"));

  // Location: latitude first, each archived on its own.
  EXPECT_EQ(j[1]["expects_reply"], 1);
  EXPECT_EQ(j[1]["aux"]["entries"][0][2], 37.5);
  EXPECT_EQ(j[1]["aux"]["entries"][1][2], -122.25);

  // No argument list: no aux block; lengths follow the payload.
  EXPECT_EQ(j[2]["aux_length"], 0);
  EXPECT_TRUE(j[2]["aux"].is_null());
  EXPECT_EQ(j[2]["total_length"], j[2]["payload_length"]);
  // `length` in the message header also counts the 16-byte payload header, while `total_length`
  // covers only the aux block and the payload.
  EXPECT_EQ(j[2]["length"], 16 + j[2]["payload_length"].get<int>());
  EXPECT_EQ(j[2]["payload"], "stopLocationSimulation");

  // An empty argument list still carries the 16-byte aux header.
  EXPECT_EQ(j[3]["aux_length"], 16);
  EXPECT_EQ(j[3]["aux"]["header"], Json::parse("[496, 0, 0, 0]"));
  EXPECT_EQ(j[3]["total_length"], 16 + j[3]["payload_length"].get<int>());

  // A call goes out on exactly the channel it was given; only replies and decoded messages have
  // their sign adjusted.
  EXPECT_EQ(j[4]["channel"], -7);
  EXPECT_EQ(j[4]["aux"]["entries"],
            Json::parse(R"([["u32", 5], ["i64", -1], ["f64", 2.5], ["str", "xé"], ["null"], ["u32", 6]])"));

  // Replies restore the wire channel and answer conversation index + 1.
  EXPECT_EQ(j[5]["identifier"], 7);
  EXPECT_EQ(j[5]["conversation_index"], 1);
  // Conversation index 0 is even, so channel 3 had been filed from wire channel -3 and the reply
  // goes back to -3. The next reply answers index 1, where nothing was negated, and stays on 3.
  EXPECT_EQ(j[5]["channel"], -3);
  EXPECT_EQ(j[5]["msg_type"], 0);
  EXPECT_EQ(j[5]["total_length"], 0);
  EXPECT_EQ(j[6]["conversation_index"], 2);
  EXPECT_EQ(j[6]["channel"], 3);
  EXPECT_EQ(j[6]["msg_type"], 3);
  EXPECT_EQ(j[6]["payload"], "x");
}

// Pins the written bytes without the peer, so a mistake made in both reading and writing cannot
// cancel itself out.
TEST(DtxEncode, ByteLayouts) {
  struct Row {
    const char* name;
    Aux aux;
    Bytes entries;  // the bytes after the 16-byte aux header
  };
  // The body length 37 is marker, String type and length (12), "k" (1), the U32 value (8) and the
  // nested dictionary's type word, zero word and 64-bit length (16). The Null case has six words,
  // hence 24: marker, Null key, then 3, 1 and 3, 2. Dictionary values carry no marker of their
  // own.
  const Row rows[] = {
      {"U32 5 is the words 10, 3, 5", Aux{{}, {u32(5)}}, words({10, 3, 5})},
      {"Double is 10, 9 and 8 bytes", Aux{{}, {{aux::Double{1.0}}}}, cat({words({10, 9, 0, 0x3FF00000})})},
      {"I64 is 10, 6 and 8 bytes", Aux{{}, {{aux::I64{-2}}}}, words({10, 6, 0xFFFFFFFE, 0xFFFFFFFF})},
      {"String is 10, 1, length, bytes", Aux{{}, {str("ab")}}, cat({words({10, 1, 2}), platform::to_bytes("ab")})},
      {"Null is the marker and its type word", Aux{{}, {{aux::Null{}}}}, words({10, 10})},
      {"PrimitiveDictionary: body of marker, key, values; a nested one written empty",
       Aux{{}, {{aux::PrimitiveDictionary{{{str("k"), {u32(1), {aux::PrimitiveDictionary{{{u32(2), {}}}}}}}}}}}},
       cat({words({10, 0xF0, 0, 37, 0, 10, 1, 1}), platform::to_bytes("k"), words({3, 1, 0xF0, 0, 0, 0})})},
      {"PrimitiveDictionary: a Null key is its type word, a Null among the values is left out",
       Aux{{}, {dict({{{aux::Null{}}, {u32(1), {aux::Null{}}, u32(2)}}})}},
       words({10, 0xF0, 0, 24, 0, 10, 10, 3, 1, 3, 2})},
  };
  for (const auto& row : rows) {
    // For U32 5 the entries take 12 bytes, so the third header word is 12 and the whole block is
    // 28 bytes long.
    const Bytes b = row.aux.serialize();
    EXPECT_EQ(b, cat({words({0x1F0, 0, static_cast<std::uint32_t>(row.entries.size()), 0}), row.entries})) << row.name;
  }
  EXPECT_EQ(Aux{}.serialize(), words({0x1F0, 0, 0, 0}));

  // The acknowledgement of identifier 7, conversation 0, on channel 3.
  EXPECT_EQ(
      Message::build_raw_reply(3, 7, 0, {}),
      cat({words({0x1F3D5B79, 32, 0x00010000, 16, 7, 1, static_cast<std::uint32_t>(-3), 0}), words({0, 0, 0, 0})}));

  // A header and the message record keep the order of the table.
  auto m = method_call(1, 2, true, "s", std::nullopt).serialize();
  ASSERT_TRUE(m);
  // Archived a second time here, so the comparison relies on the archiver giving the same bytes
  // for the same value.
  const Bytes a = archive("s");
  // The first 48 bytes are the 32-byte message header and the 16-byte payload header. After the
  // length come identifier 1, conversation index 0, channel 2 and the reply flag 1; the second
  // record holds type 2, aux length 0 and the payload size as total length.
  EXPECT_EQ(Bytes(m->begin(), m->begin() + 48),
            cat({words({0x1F3D5B79, 32, 0x00010000, static_cast<std::uint32_t>(16 + a.size()), 1, 0, 2, 1}),
                 words({2, 0, static_cast<std::uint32_t>(a.size()), 0})}));
  EXPECT_EQ(Bytes(m->begin() + 48, m->end()), a);
}

// Debug texts of arguments, a String's quoted as every debug text quotes:
// one line, never ambiguous.
TEST(DtxEncode, ArgumentDebugTexts) {
  // The newline must come out as a backslash followed by the letter n, which keeps the text on one
  // line.
  EXPECT_EQ(debug_text(str("a\"b\\c\n")), "String(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(debug_text(AuxValue{aux::Null{}}), "Null");
  EXPECT_EQ(debug_text(u32(5)), "U32(5)");
  EXPECT_EQ(debug_text(dict({})), "PrimitiveDictionary");
}

// Every argument kind this side writes reads back as itself, alone and
// between others (a Null once swallowed the next entry's marker).
TEST(DtxEncode, EveryArgumentKindReadsBack) {
  // Nested dictionaries are empty here and no dictionary has a Null among its values. The writer
  // drops a nested dictionary's entries and leaves such Nulls out, so those cases would not read
  // back equal. A Null key is written and does return.
  const std::vector<std::pair<const char*, AuxValue>> kinds = {
      {"Null", {aux::Null{}}},           {"String", str("x\xC3\xA9")},
      {"empty String", str("")},         {"Array", arr(archive(37.5))},
      {"empty Array", arr({})},          {"U32", u32(0xFFFFFFFF)},
      {"I64", {aux::I64{INT64_MIN}}},    {"Double", {aux::Double{-0.0}}},
      {"empty PrimitiveDictionary", dict({})},
      {"PrimitiveDictionary of every kind", dict({{str("k"), {u32(1), str("v"), arr(Bytes(3))}},
                                                  {{aux::Null{}}, {}},
                                                  {u32(2), {{aux::I64{-1}}, {aux::Double{0.5}}, dict({})}},
                                                  {dict({}), {str("")}}})},
  };
  for (const auto& [name, value] : kinds) {
    // The second list puts the value next to itself and between two U32s. A reader that took one
    // word too many or too few would then spoil a neighbour, which a lone value at the end of a
    // block might not show.
    for (const auto& values : {std::vector<AuxValue>{value}, std::vector<AuxValue>{u32(1), value, value, u32(2)}}) {
      const Aux written{{}, values};
      auto back = Aux::from_bytes(written.serialize());
      ASSERT_TRUE(back) << name;
      EXPECT_EQ(back->values, values) << name;
    }
  }
}

// --- malformed input ------------------------------------------------------------------------

// The usual block: header 0x1F0, whose first byte 0xF0 selects the pair
// form (an 8-byte body length at offset 8, then marker/value pairs).
Bytes usual(const Bytes& entries) {
  // usual(words({10, 3, 7})) announces 12 bytes of entries, so the block ends at offset 16 + 12 =
  // 28.
  return cat({words({0x1F0, 0, static_cast<std::uint32_t>(entries.size()), 0}), entries});
}
// Any other first byte: the header is kept and the entries are read word by word.
Bytes other(const Bytes& entries) {
  // The first byte of 0x200 in little-endian order is 0x00, which is enough to select this form.
  return cat({words({0x200, 0, static_cast<std::uint32_t>(entries.size()), 0}), entries});
}

// A call written in place must be byte for byte the call `Message` writes,
// with and without arguments, whatever kinds they are.
TEST(DtxEncode, AWrittenCallEqualsTheSerializedMessage) {
  // `method_call` archives the selector itself, while `MethodCallWriter` is given the finished
  // archive. Both must come from the same value for the bytes to match.
  const Value selector("simulateLocationWithLatitude:longitude:");
  auto archived_selector = keyed_archive::encode_to_bytes(selector);
  ASSERT_TRUE(archived_selector);
  auto archived_real = keyed_archive::encode_to_bytes(Value(37.5));
  ASSERT_TRUE(archived_real);
  // No argument list, the two Arrays of a location call, and a mix of the other kinds ending in an
  // Array without bytes.
  const std::vector<std::optional<std::vector<AuxValue>>> cases = {
      std::nullopt,
      std::vector<AuxValue>{{aux::Array{*archived_real}}, {aux::Array{*archived_real}}},
      std::vector<AuxValue>{{aux::U32{7}}, {aux::String{"x"}}, {aux::I64{-1}}, {aux::Double{0.5}},
                            {aux::Array{{}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& args = cases[i];
    std::optional<Aux> aux;
    if (args) aux = Aux{{}, *args};
    auto expected = method_call(9, -3, true, selector, aux).serialize();
    ASSERT_TRUE(expected);
    Bytes written{std::byte{0xAB}};  // a buffer that already holds something
    // The writer starts at offset 1 of this buffer, so any length it fills in later has to be
    // measured from there and not from the front.
    MethodCallWriter writer(written, 9, -3, true);
    if (args) {
      for (const auto& v : *args) {
        if (const auto* a = v.get_if<aux::Array>()) {
          // The callback appends the archive to the buffer it is handed, so the size of the
          // argument is known only once it has returned.
          writer.array_argument([&](Bytes& out) { out.insert(out.end(), a->bytes.begin(), a->bytes.end()); });
        } else {
          writer.argument(v);
        }
      }
    }
    // Has to be the last call: the payload follows the aux block, and the lengths in the headers
    // depend on everything written before.
    writer.finish(*archived_selector);
    EXPECT_EQ(written.front(), std::byte{0xAB}) << "case " << i;
    EXPECT_EQ(Bytes(written.begin() + 1, written.end()), *expected) << "case " << i;
  }
}

TEST(DtxDecode, AuxBlocks) {
  using K = DtxError::Kind;
  struct Row {
    const char* name;
    Bytes block;
    // Holds the error for a block that must be refused, or the arguments for one that must be
    // read.
    std::variant<DtxError, std::vector<AuxValue>> result;
  };
  // The numbers depend on the kind: the type word for an unknown type, bytes present and bytes
  // needed for `not_enough_bytes`, and offset and bytes wanted for `unexpected_end`.
  const auto err = [](K k, std::uint64_t a = 0, std::uint64_t b = 0) { return DtxError::make(k, a, b); };
  const Bytes hi = platform::to_bytes("hi");
  // Offsets count from the start of the block. "string past the end" has 16 header bytes and three
  // words, so it fails at 28 wanting 5. The cut dictionary body starts at 36 and ends at 52, so
  // the value 7 lies outside although the block goes on. With a length near 2^64, 16 plus the
  // length would wrap, so the needed size is held at UINT64_MAX.
  const Row rows[] = {
      {"pairs: the second of each is kept", usual(cat({words({10, 3, 7, 10, 9, 0, 0x3FF00000})})),
       std::vector<AuxValue>{u32(7), {aux::Double{1.0}}}},
      {"type word 4 is unknown", usual(words({4})), err(K::unknown_aux_value_type, 4)},
      {"the whole type word is reported", usual(words({10, 0x107})), err(K::unknown_aux_value_type, 0x107)},
      {"type word 0x101 reads as a String", usual(cat({words({10, 0x101, 2}), hi})), std::vector<AuxValue>{str("hi")}},
      {"shorter than its header", words({0x1F0, 0, 0}), err(K::not_enough_bytes, 12, 16)},
      {"other form shorter than its header", words({0x200, 0, 0}), err(K::not_enough_bytes, 12, 16)},
      {"pair body past the end", words({0x1F0, 0, 100, 0}), err(K::not_enough_bytes, 16, 116)},
      {"pair body length near 2^64", words({0x1F0, 0, 0xFFFFFFFF, 0xFFFFFFFF}),
       err(K::not_enough_bytes, 16, UINT64_MAX)},
      {"a marker without its value", usual(words({10})), err(K::unexpected_end, 20, 4)},
      {"string past the end", usual(cat({words({10, 1, 5}), hi})), err(K::unexpected_end, 28, 5)},
      {"array of 4 GiB announced", usual(words({10, 2, 0xFFFFFFFF})), err(K::unexpected_end, 28, 0xFFFFFFFF)},
      {"string that is not UTF-8", usual(cat({words({10, 1, 2}), Bytes{std::byte{0xC3}, std::byte{0x28}}})),
       err(K::invalid_utf8)},
      {"I64 cut short", usual(words({10, 6, 1})), err(K::unexpected_end, 24, 8)},
      {"other form: markers skipped", other(words({10, 3, 7, 10, 3, 8})), std::vector<AuxValue>{u32(7), u32(8)}},
      {"other form: a dictionary entry skipped whole", other(words({0xF0, 0, 8, 0, 3, 1, 3, 9})),
       std::vector<AuxValue>{u32(9)}},
      {"other form: dictionary entry past the end", other(words({0xF0, 0, 64, 0})), err(K::unexpected_end, 32, 64)},
      {"other form: dictionary entry header cut short", other(words({0xF0})), err(K::unexpected_end, 16, 8)},
      {"other form: 0x1F0 is a dictionary by its low byte, here cut short", other(words({0x1F0})),
       err(K::unexpected_end, 20, 12)},
      {"pairs: a dictionary; a nested one's entries are passed over",
       usual(words({10, 0xF0, 0, 52, 0, 10, 3, 1, 0xF0, 0, 8, 0, 3, 9, 3, 2, 10, 10})),
       std::vector<AuxValue>{dict({{u32(1), {dict({}), u32(2)}}, {{aux::Null{}}, {}}})}},
      {"pairs: a dictionary body past the block", usual(words({10, 0xF0, 0, 64, 0})), err(K::unexpected_end, 36, 64)},
      {"pairs: a dictionary value cut at its body's end", usual(words({10, 0xF0, 0, 16, 0, 10, 3, 1, 3, 7})),
       err(K::unexpected_end, 52, 4)},
      {"other form: trailing 1 to 3 bytes end the loop", cat({other(words({10, 3, 7})), Bytes(3)}),
       std::vector<AuxValue>{u32(7)}},
      {"empty block", {}, std::vector<AuxValue>{}},
  };
  for (const auto& row : rows) {
    auto r = Aux::from_bytes(row.block);
    if (const auto* e = std::get_if<DtxError>(&row.result)) {
      ASSERT_FALSE(r) << row.name;
      // Compares the whole error, so a correct kind with a wrong offset or size still fails.
      EXPECT_EQ(r.error(), *e) << row.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << row.name << ": " << r.error().message();
      EXPECT_EQ(r->values, std::get<std::vector<AuxValue>>(row.result)) << row.name;
    }
  }
  EXPECT_EQ(err(K::unknown_aux_value_type, 4).message(), "Unknown aux value type: 4");
  // Our own blocks read back (in the pair form).
  const Aux args{{}, {u32(5), str("x"), arr(Bytes(3)), {aux::I64{-9}}, {aux::Double{0.5}}}};
  EXPECT_EQ(Aux::from_bytes(args.serialize())->values, args.values);
}

// Builds one fragment with its header. By default it is fragment 0 of 1, which makes a whole
// message.
Bytes message_bytes(std::uint32_t id, std::uint32_t conv, std::int32_t channel, const Bytes& body,
                    std::uint16_t frag_id = 0, std::uint16_t frag_count = 1) {
  MessageHeader h;
  h.identifier = id;
  h.conversation_index = conv;
  h.channel = channel;
  h.fragment_id = frag_id;
  h.fragment_count = frag_count;
  // Counts the body of this fragment alone, not the joined body of the message.
  h.length = static_cast<std::uint32_t>(body.size());
  return cat({h.serialize(), body});
}

// The lengths are taken as given and not worked out from a body, so a test can announce sizes that
// do not fit. The payload size is total_length - aux_length: (0, 4) announces a payload of four
// bytes.
Bytes payload_header(std::uint32_t aux_length, std::uint32_t total_length, std::uint8_t type = 3) {
  return PayloadHeader{type, 0, 0, 0, aux_length, total_length, 0}.serialize();
}

TEST(DtxDecode, MalformedBodies) {
  using K = DtxError::Kind;
  struct Row {
    const char* name;
    Bytes body;
    K kind;
  };
  // The sizes have to be checked before they are subtracted: aux 16 with total 8 would make the
  // payload 8 - 16, which wraps to a huge unsigned number. In the last row the sizes fit, but 8
  // bytes cannot hold the 16-byte aux header.
  const Row rows[] = {
      {"body under 16 bytes", Bytes(15), K::malformed_message},
      {"aux length beyond the body", payload_header(1, 1), K::malformed_message},
      {"total length below aux length", cat({payload_header(16, 8), Bytes(16)}), K::malformed_message},
      {"total length beyond the body", cat({payload_header(0, 5), Bytes(4)}), K::malformed_message},
      {"payload that is not an archive", cat({payload_header(0, 4), platform::to_bytes("junk")}), K::archive},
      {"bad aux block", cat({payload_header(8, 8), Bytes(8)}), K::not_enough_bytes},
  };
  for (const auto& row : rows) {
    auto r = decode_all(message_bytes(42, 1, 1, row.body), 1000);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), row.kind) << row.name << ": " << r.error().message();
    // An error in a body names the message it came from, here the identifier 42 taken from the
    // message header.
    EXPECT_EQ(r.error().identifier(), 42u) << row.name;
  }
  // Bytes after the payload inside the body are not looked at.
  EXPECT_TRUE(decode_all(message_bytes(1, 1, 1, cat({payload_header(0, 0), Bytes(5)})), 1000));
}

// Conversation index 0 makes the decoder negate the channel, but -2147483648 has no positive
// counterpart in 32 bits and negating it as a signed number is undefined in C++. The value must
// come back unchanged.
TEST(DtxDecode, ChannelNegationWrapsAtTheMinimum) {
  auto r = decode_all(message_bytes(1, 0, INT32_MIN, payload_header(0, 0, 0)), 100);
  ASSERT_TRUE(r && r->size() == 1);
  EXPECT_EQ((*r)[0].message_header.channel, INT32_MIN);
  // The reply negates the same channel again. With no payload its size is 32 + 16 = 48 bytes.
  EXPECT_EQ(Message::build_raw_reply(INT32_MIN, 1, 0, {}).size(), 48u);
}

// --- caps and failure ------------------------------------------------------------------------

TEST(DtxDecoder, LengthsAreCheckedBeforeAnythingIsBuffered) {
  DecoderLimits limits;
  limits.max_fragment_length = 1000;
  limits.max_message_length = 1500;
  limits.max_pending_bytes = 2500;
  limits.max_pending_messages = 2;
  using K = DtxError::Kind;

  {  // One fragment announcing more than the cap fails on its header alone.
    // Only the 32 header bytes are fed, so the error cannot come from the body.
    MessageDecoder d(limits);
    MessageHeader h;
    h.length = 1001;
    auto r = d.feed(h.serialize());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DtxError::make(K::too_large, 1001, 1000));
    // Failed for good: more bytes give the same error.
    auto again = d.feed(Bytes(10));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::too_large);
    EXPECT_TRUE(d.failed());
  }
  struct Row {
    const char* name;
    Bytes stream;
    DtxError error;
  };
  const Bytes part = Bytes(800);
  // In the first row both bodies pass the fragment cap of 1000, but 800 + 800 exceeds 1500. In the
  // last, the two messages hold 1400 and 1200, each under 1500, yet 900 + 900 + 500 + 300 = 2600
  // exceeds 2500. Their later fragments say 2 of 4, so neither message completes and frees its
  // bytes.
  const Row rows[] = {
      {"joined body above the message cap",
       cat({message_bytes(1, 1, 1, {}, 0, 3), message_bytes(1, 1, 1, part, 1, 3), message_bytes(1, 1, 1, part, 2, 3)}),
       DtxError::make(K::too_large, 1600, 1500)},
      {"three messages in flight",
       cat({message_bytes(1, 1, 1, Bytes(10), 1, 3), message_bytes(2, 1, 1, Bytes(10), 1, 3),
            message_bytes(3, 1, 1, Bytes(10), 1, 3)}),
       DtxError::make(K::too_many_partial_messages, 3, 2)},
      {"all partial bodies together above the pending cap",
       cat({message_bytes(1, 1, 1, Bytes(900), 1, 3), message_bytes(2, 1, 1, Bytes(900), 1, 3),
            message_bytes(1, 1, 1, Bytes(500), 2, 4), message_bytes(2, 1, 1, Bytes(300), 2, 4)}),
       DtxError::make(K::too_large, 2600, 2500)},
  };
  for (const auto& row : rows) {
    auto r = decode_all(row.stream, 64, limits);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), row.error.kind()) << row.name << ": " << r.error().message();
    EXPECT_EQ(r.error().first(), row.error.first()) << row.name;
    EXPECT_EQ(r.error().second(), row.error.second()) << row.name;
  }
}

// Follows `pending_messages` and `consumed` by hand, which `decode_all` hides.
TEST(DtxDecoder, HeaderOnlyFragmentsAndSingleFragments) {
  // A header-only fragment 0 of count 3 followed by fragments 1 and 2: one
  // message whose body is the two bodies in order.
  const Bytes body = cat({payload_header(0, static_cast<std::uint32_t>(archive("joined").size())), archive("joined")});
  const std::size_t half = body.size() / 2;
  const Bytes stream =
      cat({message_bytes(3, 1, 1, {}, 0, 3), message_bytes(3, 1, 1, Bytes(body.begin(), body.begin() + half), 1, 3),
           message_bytes(3, 1, 1, Bytes(body.begin() + half, body.end()), 2, 3)});
  MessageDecoder d;
  // Exactly header 0, header 1 and the first half of the body, so the decoder is left between two
  // fragments with the message still open.
  auto first = d.feed(ByteSpan(stream).first(32 + 32 + half));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->message);
  EXPECT_EQ(d.pending_messages(), 1u);
  // Continues at the reported position, so no byte is skipped or fed twice.
  auto rest = d.feed(ByteSpan(stream).subspan(first->consumed));
  ASSERT_TRUE(rest && rest->message);
  EXPECT_EQ(rest->message->data, Value("joined"));
  EXPECT_EQ(rest->message->message_header.fragment_id, 2);  // the last fragment's header
  EXPECT_EQ(d.pending_messages(), 0u);

  // A message whose one fragment is id 0 of count 1 is complete after its body;
  // the decoder stops right after it.
  const Bytes two =
      cat({message_bytes(1, 1, 1, payload_header(0, 0, 0)), message_bytes(2, 1, 1, payload_header(0, 0, 0))});
  MessageDecoder d2;
  auto one = d2.feed(two);
  ASSERT_TRUE(one && one->message);
  // 32 bytes of header and 16 of payload header, half of the 96 bytes offered. The second message
  // is left for the next call.
  EXPECT_EQ(one->consumed, 48u);
  EXPECT_EQ(one->message->message_header.identifier, 1u);
  // A total length of 0 leaves no payload to decode, so `data` stays empty.
  EXPECT_FALSE(one->message->data);
}

}  // namespace
}  // namespace corvex::dtx
