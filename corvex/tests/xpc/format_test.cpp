// Remote XPC encoding: the worked examples of the wire format as fixed bytes,
// a table of hostile and edge-case bodies, and round trips through an
// independent Python encoder/decoder.
#include "corvex/xpc/format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvex/xpc/handshake_messages.hpp"
#include "hex.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace corvex::xpc {
namespace {

using platform::Bytes;
using platform::ByteWriter;
using tov_test::hex;

// Both peer tests run this script, and the path is built from the source directory so that it does
// not depend on the working directory.
const std::string kPeer = tov_test::source_dir() + "/corvex/tests/xpc/xpc_peer.py";

// Gives the object's own encoding with no body or message header in front, so the expected bytes
// in the tables start at the type tag.
Bytes object_bytes(const XPCObject& o) {
  Bytes out;
  o.encode_object(out);
  return out;
}

// A body (magic, version) holding the given object bytes.
Bytes body_of(const Bytes& object) {
  // The prefix is 8 bytes long, so an offset in a decode error is the offset inside the object
  // plus 8.
  Bytes out;
  ByteWriter w(out);
  w.u32le(kBodyMagic);
  w.u32le(kBodyVersion);
  w.bytes(object);
  return out;
}

// Pins the layout against fixed bytes rather than against the decoder, since a mistake shared by
// encoder and decoder would survive a round trip.
TEST(XpcEncode, WorkedExamplesAreByteExact) {
  // A message with flags 0x1 and an empty dictionary body is 44 bytes.
  XPCMessage m{std::nullopt, XPCObject(XPCDictionary{}), flags::always_set};
  // The 24-byte header is magic, flags, a 64-bit body length and a 64-bit id, little-endian. The
  // length 0x14 is 20: 8 bytes of body prefix plus 12 for the dictionary's tag, length and count.
  // The id has eight different bytes so that a wrong byte order shows. It comes from the argument
  // of encode, as the message itself holds none.
  EXPECT_EQ(m.encode(0x0807060504030201), hex("92 0B B0 29 01 00 00 00 14 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08"
                                              "42 37 13 42 05 00 00 00 00 F0 00 00 04 00 00 00 00 00 00 00"));
  // The count is 3 because it includes the NUL. One more zero byte, not counted, brings the text
  // to a multiple of four.
  EXPECT_EQ(object_bytes(XPCObject("ab")), hex("00 90 00 00 03 00 00 00 61 62 00 00"));
}

TEST(XpcEncode, PaddingAndEmptyContainers) {
  struct Row {
    const char* name;
    XPCObject object;
    const char* bytes;
  };
  // Counts leave the padding out: "abcd" has count 5 but takes 8 bytes. An empty container still
  // has length 4, because the length covers the element count that follows it. A file transfer is
  // its tag, a 64-bit id and then a complete nested object, here the 4-byte null.
  const Row rows[] = {
      {"empty string", XPCObject(""), "00 90 00 00 01 00 00 00 00 00 00 00"},
      {"3-byte text: no padding after its NUL", XPCObject("abc"), "00 90 00 00 04 00 00 00 61 62 63 00"},
      {"4-byte text: 3 bytes of padding", XPCObject("abcd"), "00 90 00 00 05 00 00 00 61 62 63 64 00 00 00 00"},
      {"4 data bytes: no padding", XPCObject(Bytes(4, std::byte{7})), "00 80 00 00 04 00 00 00 07 07 07 07"},
      {"5 data bytes: 3 of padding", XPCObject(Bytes(5, std::byte{7})),
       "00 80 00 00 05 00 00 00 07 07 07 07 07 00 00 00"},
      {"empty dictionary", XPCObject(XPCDictionary{}), "00 F0 00 00 04 00 00 00 00 00 00 00"},
      {"empty array", XPCObject(XPCArray{}), "00 E0 00 00 04 00 00 00 00 00 00 00"},
      {"bool", XPCObject(true), "00 20 00 00 01 00 00 00"},
      {"null", XPCObject(XPCNull{}), "00 10 00 00"},
      {"int64", XPCObject(std::int64_t{-2}), "00 30 00 00 FE FF FF FF FF FF FF FF"},
      {"date", XPCObject(XPCDate{1'000'000'000}), "00 70 00 00 00 CA 9A 3B 00 00 00 00"},
      {"file transfer", XPCObject(XPCFileTransfer(5, XPCObject(XPCNull{}))),
       "00 A0 01 00 05 00 00 00 00 00 00 00 00 10 00 00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(object_bytes(row.object), hex(row.bytes)) << row.name;
    const Bytes encoded = object_bytes(row.object);
    // The reader is kept after decoding so that its final position can be checked. If the decoder
    // left padding unread, the next object in a container would start at the wrong byte.
    platform::ByteReader r2(encoded);
    auto back = XPCObject::decode_object(r2);
    ASSERT_TRUE(back) << row.name;
    EXPECT_EQ(*back, row.object) << row.name;
    EXPECT_TRUE(r2.empty()) << row.name << ": padding included in the object";
  }
}

TEST(XpcEncode, MessageWithoutBodyIsTheHeaderAlone) {
  const Bytes b = weird_flags_message().encode(1);
  // A missing body is written as length 0 with nothing after it. This differs from an empty
  // dictionary body, which takes 20 bytes.
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b, hex("92 0B B0 29 01 02 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"));
  auto m = XPCMessage::decode(b);
  ASSERT_TRUE(m);
  // Length 0 must come back as no body instead of failing as a body too short for its prefix. The
  // flag bit 0x200, which has no name in the debug output, must survive decoding too.
  EXPECT_FALSE(m->message.has_value());
  EXPECT_EQ(m->flags, 0x201u);
  EXPECT_EQ(m->message_id, 1u);
}

TEST(XpcEncode, DeviceHandshakeHasTheDocumentedSizes) {
  const XPCUuid id{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x47, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
  const Bytes b = object_message(device_handshake(id), false).encode(kOutgoingMessageId);
  // The 264 bytes are 24 of header and 240 of body. The body is the 8-byte prefix, 8 bytes for the
  // dictionary's tag and length, and the 224 bytes which that length covers.
  ASSERT_EQ(b.size(), 264u);
  // The fields are read in wire order, so each check depends on the reads and skips before it;
  // leaving one out would shift the rest.
  platform::ByteReader r(b);
  (void)r.u32le();
  // 0x101 is the always-set bit 0x1 with the data bit 0x100. Asking for a reply adds 0x10000,
  // which gives the 0x10101 checked at the end.
  EXPECT_EQ(r.u32le(), 0x101u);
  EXPECT_EQ(r.u64le(), 240u);
  EXPECT_EQ(r.u64le(), 1u);
  (void)r.skip(8);  // body magic, version
  EXPECT_EQ(r.u32le(), static_cast<std::uint32_t>(Tag::dictionary));
  EXPECT_EQ(r.u32le(), 224u);
  EXPECT_EQ(r.u32le(), 5u);
  // The flag with wanting-reply added.
  EXPECT_EQ(object_message(XPCObject(XPCNull{}), true).flags, 0x10101u);
}

// One row of the decode table. The object bytes go through body_of first, so a failure comes from
// the object and not from the body prefix.
struct DecodeRow {
  const char* name;
  Bytes object;  // the root object's bytes (inside a valid body)
  // No value means that the row must decode successfully.
  std::optional<FormatError> error;
};

// Builds raw input from little-endian words and a literal tail. The tail gets no padding, so a row
// can end in the middle of a field. A tail with NULs inside needs an explicit string_view length,
// or it would stop at the first one.
Bytes words(std::initializer_list<std::uint32_t> ws, std::string_view tail = {}) {
  Bytes out;
  ByteWriter w(out);
  for (auto v : ws) w.u32le(v);
  w.chars(tail);
  return out;
}

TEST(XpcDecode, HostileAndEdgeCaseObjects) {
  using K = FormatError::Kind;
  // The meaning of the two numbers depends on the kind: offset and bytes wanted for
  // unexpected_eof, the tag for an unknown type, the count and its limit for too_many_entries.
  const auto err = [](K k, std::uint64_t a = 0, std::uint64_t b = 0) { return FormatError::make(k, a, b); };
  Bytes deep;
  // Each level is 12 bytes: an array tag, a length of 0 and a count of 1, whose single element is
  // the next level. The innermost array has no element, so the depth check has to fire before the
  // input runs out.
  for (int i = 0; i < 100; ++i) {
    auto level = words({0xE000, 0, 1});
    deep.insert(deep.end(), level.begin(), level.end());
  }
  // The first unexpected_eof row has 8 bytes of prefix, 12 of array header and one 4-byte null, so
  // the second element is missing at offset 24. A missing dictionary entry is reported as
  // invalid_c_string instead, since the key is read first and has no NUL. The non-UTF-8 literal is
  // split after \xff because the following c would be taken as another hex digit.
  const DecodeRow rows[] = {
      {"tag 0x6000 is unknown", words({0x6000}), err(K::unknown_xpc_type, 24576)},
      {"array count beyond the elements present", words({0xE000, 8, 2, 0x1000}), err(K::unexpected_eof, 24, 4)},
      {"dictionary count beyond its entries", words({0xF000, 12, 2}, std::string_view("a\0\0\0\0\x10\0\0", 8)),
       err(K::invalid_c_string)},
      {"data count beyond the bytes present", words({0x8000, 0xFFFFFFF0}), err(K::unexpected_eof, 16, 0xFFFFFFF0)},
      {"string count 4 with a NUL at the end", words({0x9000, 4}, std::string_view("abc\0", 4)), std::nullopt},
      {"string whose fourth byte is not NUL", words({0x9000, 4}, "abcd"), err(K::invalid_c_string)},
      {"string with an inner NUL", words({0x9000, 4}, std::string_view("a\0c\0", 4)), err(K::invalid_c_string)},
      {"string that is not UTF-8",
       words({0x9000, 4}, std::string_view("a\xff"
                                           "c\0",
                                           4)),
       err(K::invalid_c_string)},
      {"string of count 0", words({0x9000, 0}), err(K::invalid_c_string)},
      {"key without a NUL", words({0xF000, 8, 1}, "abc"), err(K::invalid_c_string)},
      {"int64 cut short", words({0x3000, 1}), err(K::unexpected_eof, 12, 8)},
      {"uuid cut short", words({0xA000, 1, 2}), err(K::unexpected_eof, 12, 16)},
      {"nesting deeper than the bound", deep, err(K::too_deep, kMaxDepth)},
      {"dictionary count above the entry bound", words({0xF000, 4, 100000}), err(K::too_many_entries, 100000, 8192)},
      {"dictionary length field ignored", words({0xF000, 999, 1}, std::string_view("a\0\0\0\0\x10\0\0", 8)),
       std::nullopt},
      {"data whose padding runs past the end of the body", words({0x8000, 1}, "x"), std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = XPCObject::decode(body_of(row.object));
    if (row.error) {
      ASSERT_FALSE(r) << row.name;
      // Equality covers the numbers as well as the kind, so a change in where the decoder stops
      // also fails the row.
      EXPECT_EQ(r.error(), *row.error) << row.name << ": " << r.error().message();
    } else {
      // GoogleTest evaluates the streamed text when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << row.name << ": " << r.error().message();
    }
  }
}

TEST(XpcDecode, BoolAndDuplicateKeys) {
  // A nonzero word other than 1 counts as true, but it is written back as 1. Decoding and encoding
  // again therefore need not reproduce the input bytes.
  auto b = XPCObject::decode(body_of(words({0x2000, 2})));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, XPCObject::Value(true));
  EXPECT_EQ(object_bytes(*b), words({0x2000, 1}));

  // {"a": 1, "b": 2, "a": 3} keeps two entries, "a" first with 3.
  Bytes d = words({0xF000, 0, 3});
  // Each entry is 16 bytes: the key letter with its NUL and two bytes of padding, then a 4-byte
  // tag and an 8-byte value. The dictionary's length is left at 0, which the decoder must
  // tolerate.
  for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"a", 3}}) {
    auto e = words({}, std::string(k) + std::string(3, '\0'));
    d.insert(d.end(), e.begin(), e.end());
    auto val = object_bytes(XPCObject(std::uint64_t(v)));
    d.insert(d.end(), val.begin(), val.end());
  }
  auto dict = XPCObject::decode(body_of(d));
  ASSERT_TRUE(dict);
  const auto* entries = dict->get_if<XPCDictionary>();
  ASSERT_NE(entries, nullptr);
  // A repeated key overwrites the value in place. Appending it would give three entries, and
  // removing the old one first would put "b" in front.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->entries()[0].key, "a");
  EXPECT_EQ(entries->entries()[0].value, XPCObject(std::uint64_t{3}));
  EXPECT_EQ(entries->entries()[1].key, "b");
}

TEST(XpcDecode, MessageFramingErrorsTellIncompleteFromBroken) {
  using K = FormatError::Kind;
  const Bytes whole = root_setup_message().encode(1);  // 44 bytes
  struct Row {
    const char* name;
    Bytes bytes;
    K kind;
    // True when more bytes could still complete the message, so that a stream reader knows whether
    // to wait or to give up.
    bool incomplete;
  };
  Bytes bad_magic = whole;
  bad_magic[0] = std::byte{0};
  Bytes huge = whole;
  // Bytes 8 to 15 are the body length. With all bits set it must fail as too large; reported as
  // incomplete, it would keep a reader waiting for bytes that never come.
  for (int i = 8; i < 16; ++i) huge[i] = std::byte{0xFF};
  // The length words 4 and 0 announce a 4-byte body, and those 4 bytes are present. Waiting would
  // not help, so this counts as broken although it is short.
  Bytes short_body = words({kMessageMagic, 1, 4, 0, 1, 0, 0x42133742});
  Bytes bad_body_magic = whole;
  // The body starts at offset 24 with its magic, and the version follows at 28. Each copy damages
  // one field and leaves the others valid, so the row shows which check fired.
  bad_body_magic[24] = std::byte{0};
  Bytes bad_version = whole;
  bad_version[28] = std::byte{6};
  const Row rows[] = {
      {"under 24 bytes", Bytes(whole.begin(), whole.begin() + 23), K::short_header, true},
      {"body not all here", Bytes(whole.begin(), whole.end() - 1), K::size_mismatch, true},
      {"wrong message magic", bad_magic, K::malformed_xpc, false},
      {"body length beyond the cap", huge, K::body_too_large, false},
      {"complete body under 8 bytes", short_body, K::short_body, false},
      {"wrong body magic", bad_body_magic, K::invalid_xpc_magic, false},
      {"wrong body version", bad_version, K::unexpected_xpc_version, false},
  };
  for (const auto& row : rows) {
    auto r = XPCMessage::decode(row.bytes);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), row.kind) << row.name << ": " << r.error().message();
    EXPECT_EQ(r.error().incomplete(), row.incomplete) << row.name;
  }
  // The size is checked before the magic: these ten bytes have no valid magic either, yet the
  // shortage is what gets reported.
  EXPECT_EQ(XPCMessage::decode(Bytes(10)).error().message(), "not enough bytes, expected 24, got 10");
}

TEST(XpcDecode, TwoMessagesBackToBackDecodeOneAtATime) {
  Bytes two = weird_flags_message().encode(1);
  // This form of encode appends to the buffer, so the second message starts at byte 24 of a
  // 68-byte stream.
  root_setup_message().encode(2, two);
  auto first = XPCMessage::decode_prefix(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->used, 24u);
  EXPECT_EQ(first->message.flags, 0x201u);
  // The used count is what lets a caller step to the next message; decoding again from the start
  // would return the first one.
  auto second = XPCMessage::decode_prefix(platform::ByteSpan(two).subspan(first->used));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->used, 44u);
  EXPECT_EQ(second->message.message_id, 2u);
}

TEST(XpcConvert, ToPlistAndDebugForms) {
  namespace pl = platform::plist;
  const XPCUuid id{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};
  XPCDictionary d;
  d.insert("u", id);
  d.insert("n", XPCNull{});
  d.insert("f", XPCFileTransfer(-3, XPCObject(std::uint64_t{9})));
  // 978307200 is the Unix time of 1 January 2001 UTC in seconds, and XPCDate counts nanoseconds.
  // Half a second more therefore becomes 0.5 on the property list's 2001-based scale.
  d.insert("t", XPCDate{978307200'500'000'000});
  d.insert("big", std::uint64_t{0xFFFFFFFFFFFFFFFF});
  const pl::Value v = XPCObject(d).to_plist();
  EXPECT_EQ(*v.find("u")->as_string(), "12345678-9abc-def0-1234-56789abcdef0");
  // Null is turned into an empty string here, so it cannot be told from a real empty string after
  // the conversion.
  EXPECT_EQ(*v.find("n")->as_string(), "");
  EXPECT_EQ(v.find("f")->find("msg_id")->as_int(), -3);
  EXPECT_EQ(v.find("f")->find("data")->as_uint(), 9u);
  EXPECT_DOUBLE_EQ(v.find("t")->as_date()->seconds_since_2001, 0.5);
  EXPECT_EQ(v.find("big")->as_uint(), 0xFFFFFFFFFFFFFFFFu);
  ASSERT_EQ(v.as_dict()->size(), 5u);
  EXPECT_EQ(v.as_dict()->entries()[0].key, "u");

  EXPECT_EQ(debug_flags(0x400001), "AlwaysSet | InitHandshake");
  // Bits without a name are gathered in hexadecimal: 0x301 is 0x1, 0x100 and the unnamed 0x200.
  EXPECT_EQ(debug_flags(0x301), "AlwaysSet | DataFlag | Custom(0x200)");
  EXPECT_EQ(debug_string(XPCMessage{7, std::nullopt, 0x201}),
            "XPCMessage { flags: [AlwaysSet | Custom(0x200)], message_id: Some(7), message: None }");
}

// --- against the independent Python codec ------------------------------------

nlohmann::json peer_json(const std::vector<std::string>& args) {
  auto r = tov_test::run_peer(kPeer, args);
  EXPECT_EQ(r.status, 0) << r.text();
  // Parsing with exceptions turned off gives a discarded value for bad output. Callers check the
  // shape before indexing, so a broken peer shows up as a failed assertion.
  return nlohmann::json::parse(r.text(), nullptr, false);
}

TEST(XpcPeer, PythonDecodesEveryKindWeEncode) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  XPCDictionary d;
  d.insert("null", XPCNull{});
  d.insert("yes", true);
  d.insert("neg", std::int64_t{-5});
  d.insert("big", std::uint64_t{0xFFFFFFFFFFFFFFFF});
  d.insert("pi", 3.25);
  d.insert("when", XPCDate{1700000000123456789});
  d.insert("bytes", Bytes{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}});
  d.insert("text", "h\xC3\xA9llo");
  d.insert("list", XPCArray{XPCObject(""), XPCObject("abc"), XPCObject("abcd"), XPCObject(XPCArray{})});
  d.insert("file", XPCFileTransfer(7, XPCObject(Bytes{})));
  // Two messages share one buffer, the second without a body, so the peer must also find the
  // boundary between them from the length field.
  Bytes stream = object_message(XPCObject(d), false).encode(9);
  reply_setup_message().encode(1, stream);

  const auto j = peer_json({"xpc-decode", tov_test::write_temp(stream)});
  ASSERT_TRUE(j.is_array() && j.size() == 2) << j.dump();
  EXPECT_EQ(j[0]["flags"], 0x101);
  EXPECT_EQ(j[0]["id"], 9);
  // Each value is a pair of type name and content, which keeps kinds apart that plain JSON would
  // merge, such as signed and unsigned integers. Dictionary entries are arrays so that their order
  // is compared too.
  const auto expected = nlohmann::json::parse(R"(["dict", [
      ["null", ["null"]], ["yes", ["bool", true]], ["neg", ["i64", -5]], ["big", ["u64", 18446744073709551615]],
      ["pi", ["f64", 3.25]], ["when", ["date", 1700000000123456789]], ["bytes", ["data", "0001020304"]],
      ["text", ["str", "héllo"]],
      ["list", ["array", [["str", ""], ["str", "abc"], ["str", "abcd"], ["array", []]]]],
      ["file", ["ft", 7, ["data", ""]]]]])");
  EXPECT_EQ(j[0]["body"], expected);
  EXPECT_EQ(j[1]["flags"], 0x400001);
  EXPECT_TRUE(j[1]["body"].is_null());
}

TEST(XpcPeer, WeDecodeWhatPythonEncodes) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  auto r = tov_test::run_peer(kPeer, {"xpc-sample"});
  ASSERT_EQ(r.status, 0);
  auto m = XPCMessage::decode_prefix(r.out);
  ASSERT_TRUE(m) << m.error().message();
  // The sample is one message, so any bytes left over would mean that the two sides disagree about
  // its length.
  EXPECT_EQ(m->used, r.out.size());
  EXPECT_EQ(m->message.flags, 0x10101u);
  EXPECT_EQ(m->message.message_id, 42u);
  const auto* d = m->message.message->get_if<XPCDictionary>();
  ASSERT_NE(d, nullptr);
  // The lookups below name eleven of the twelve entries. The one left over is still covered by the
  // byte comparison at the end.
  ASSERT_EQ(d->size(), 12u);
  EXPECT_EQ(*d->find("null"), XPCObject(XPCNull{}));
  EXPECT_EQ(*d->find("yes"), XPCObject(true));
  EXPECT_EQ(*d->find("no"), XPCObject(false));
  EXPECT_EQ(*d->find("neg"), XPCObject(std::int64_t{-5}));
  EXPECT_EQ(*d->find("big"), XPCObject(std::uint64_t{0xFFFFFFFFFFFFFFFF}));
  EXPECT_EQ(*d->find("pi"), XPCObject(3.25));
  EXPECT_EQ(*d->find("when"), XPCObject(XPCDate{1700000000123456789}));
  EXPECT_EQ(*d->find("text"), XPCObject("h\xC3\xA9llo"));
  EXPECT_EQ(d->find("id")->get_if<XPCUuid>()->to_string(), "12345678-9abc-def0-1234-56789abcdef0");
  const auto* list = d->find("list")->get_if<XPCArray>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[2], XPCObject("abcd"));
  const auto* ft = d->find("file")->get_if<XPCFileTransfer>();
  ASSERT_NE(ft, nullptr);
  EXPECT_EQ(ft->msg_id, 7);
  // And it encodes back to the very bytes Python wrote.
  EXPECT_EQ(m->message.encode(42), r.out);
}

}  // namespace
}  // namespace corvex::xpc
