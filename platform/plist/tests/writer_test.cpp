// The value type's contract and the writers' refusals. Layout and
// interoperability of successful writes are checked against plistlib in
// peer_test.cpp.
#include <array>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace plist_test;
using K = Error::Kind;

TEST(Value, IntegerCoversBothSixtyFourBitRanges) {
  struct Row {
    Integer value;
    std::optional<std::int64_t> as_i64;
    std::optional<std::uint64_t> as_u64;
    const char* text;
  };
  const Row rows[] = {
      {Integer(INT64_MIN), INT64_MIN, std::nullopt, "-9223372036854775808"},
      {Integer(-1), -1, std::nullopt, "-1"},
      {Integer(0), 0, 0u, "0"},
      {Integer(INT64_MAX), INT64_MAX, static_cast<std::uint64_t>(INT64_MAX), "9223372036854775807"},
      {Integer(std::uint64_t{1} << 63), std::nullopt, std::uint64_t{1} << 63, "9223372036854775808"},
      {Integer(UINT64_MAX), std::nullopt, UINT64_MAX, "18446744073709551615"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.value.as_i64(), r.as_i64) << r.text;
    EXPECT_EQ(r.value.as_u64(), r.as_u64) << r.text;
    EXPECT_EQ(r.value.to_string(), r.text);
  }
  // Canonical: a signed and an unsigned 5 are the same integer; order is numeric.
  EXPECT_EQ(Integer(std::int64_t{5}), Integer(std::uint64_t{5}));
  EXPECT_LT(Integer(-1), Integer(0));
  EXPECT_LT(Integer(INT64_MAX), Integer(UINT64_MAX));
  EXPECT_LT(Integer(INT64_MIN), Integer(-1));
}

TEST(Value, AccessorsAnswerOnlyForTheirKind) {
  Value i = 5;
  EXPECT_EQ(i.as_int(), 5);
  EXPECT_EQ(i.as_real(), std::nullopt);
  EXPECT_EQ(i.as_string(), nullptr);
  EXPECT_EQ(i.find("x"), nullptr);
  Value s = "5";
  EXPECT_EQ(s.as_int(), std::nullopt);
  EXPECT_EQ(*s.as_string(), "5");
  Value b = true;  // a bool must not become an integer, nor a pointer a bool
  EXPECT_EQ(b.kind(), Kind::boolean);
  EXPECT_EQ(Value("text").kind(), Kind::string);
}

TEST(Value, DictionaryKeepsInsertionOrder) {
  Dictionary d{{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_FALSE(d.insert("a", 20));  // replaced in place
  EXPECT_TRUE(d.insert("0", 4));    // appended
  EXPECT_TRUE(d.erase("b"));
  EXPECT_FALSE(d.erase("missing"));
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "0"}));
  EXPECT_EQ(d.find("a")->as_int(), 20);
  // Order is part of equality.
  EXPECT_NE(Value(Dictionary{{"x", 1}, {"y", 2}}), Value(Dictionary{{"y", 2}, {"x", 1}}));
}

TEST(Value, DebugTextShowsDataOnlyByLength) {
  Value v = Dictionary{{"HostPrivateKey", Bytes(1234, std::byte{0x41})}, {"n", 1}};
  auto text = debug_text(v);
  EXPECT_NE(text.find("<1234 bytes>"), std::string::npos) << text;
  EXPECT_EQ(text.find("AAAA"), std::string::npos) << text;
  EXPECT_EQ(text.find("QUFB"), std::string::npos) << text;  // nor its base64

  // Hidden keys: their string values by length, at any depth; other strings
  // and other kinds under such a key as they are.
  constexpr std::array<std::string_view, 1> hidden = {"HostID"};
  const Value pairing = Dictionary{{"HostID", "ABCD-1234"},
                                   {"inner", Dictionary{{"HostID", "XYZ"}, {"Name", "HostID"}}},
                                   {"list", Array{Dictionary{{"HostID", 7}}}}};
  EXPECT_EQ(debug_text(pairing, hidden),
            "{\n  \"HostID\": <9 bytes>,\n  \"inner\": {\n    \"HostID\": <3 bytes>,\n    \"Name\": \"HostID\",\n  },\n"
            "  \"list\": [\n    {\n      \"HostID\": 7,\n    },\n  ],\n}");
  EXPECT_NE(debug_text(pairing).find("ABCD-1234"), std::string::npos) << "nothing hidden without keys";
}

TEST(Writers, RefuseWhatTheFormatCannotCarryAndLeaveTheBufferAlone) {
  struct Row {
    const char* name;
    Value value;
    std::optional<K> xml;     // empty: writes
    std::optional<K> binary;  // empty: writes
  };
  const std::vector<Row> rows = {
      {"invalid UTF-8 string", "\xC3\x28", K::invalid_utf8, K::invalid_utf8},
      {"invalid UTF-8 key", Dictionary{{"\xFF", 1}}, K::invalid_utf8, K::invalid_utf8},
      {"encoded surrogate", "\xED\xA0\x80", K::invalid_utf8, K::invalid_utf8},
      {"control character", "bell\x07", K::unencodable, std::nullopt},
      {"NUL in a key", Dictionary{{std::string("a\0b", 3), 1}}, K::unencodable, std::nullopt},
      {"U+FFFF", "\xEF\xBF\xBF", K::unencodable, std::nullopt},
      {"date that is not finite", Date{std::numeric_limits<double>::quiet_NaN()}, K::unencodable, std::nullopt},
      {"date after year 9999", Date{3e11}, K::unencodable, std::nullopt},
      {"nesting beyond the depth limit", nested_arrays(257), K::depth_exceeded, K::depth_exceeded},
      {"depth limit itself", nested_arrays(256), std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes out = to_bytes("prefix");
    auto x = write_xml(r.value, out);
    if (r.xml) {
      ASSERT_FALSE(x);
      EXPECT_EQ(x.error().kind(), *r.xml);
      EXPECT_EQ(out, to_bytes("prefix"));
    } else {
      EXPECT_TRUE(x) << x.error().describe();
    }
    out = to_bytes("prefix");
    auto b = write_binary(r.value, out);
    if (r.binary) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().kind(), *r.binary);
      EXPECT_EQ(out, to_bytes("prefix"));
    } else {
      ASSERT_TRUE(b) << b.error().describe();
      // Offsets are relative to the document, not to the caller's buffer.
      auto back = parse_binary(ByteSpan(out).subspan(6));
      ASSERT_TRUE(back) << back.error().describe();
      EXPECT_EQ(diff(r.value, *back), "");
    }
  }
}

TEST(Writers, ChooseMinimalSizesAndTheWideForms) {
  // 300 objects need 2-byte references; a value above INT64_MAX needs the
  // 16-byte integer; a count of 15 or more is written after the marker.
  Array a;
  for (int i = 0; i < 299; ++i) a.push_back(i);
  auto doc = to_binary(Value(a));
  ASSERT_TRUE(doc);
  EXPECT_EQ(std::to_integer<int>((*doc)[doc->size() - 25]), 2);  // reference size in the trailer

  auto big = to_binary(Value(UINT64_MAX));
  ASSERT_TRUE(big);
  EXPECT_EQ(std::to_integer<int>((*big)[8]), 0x14);
  auto back = parse_binary(*big);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->as_uint(), UINT64_MAX);

  auto astral = to_binary(Value("\xF0\x9F\x98\x80"));  // one code point, two UTF-16 units
  ASSERT_TRUE(astral);
  EXPECT_EQ(std::to_integer<int>((*astral)[8]), 0x62);
}

TEST(Writers, XmlLayout) {
  auto doc = to_xml(Value(Dictionary{{"b", Array{}}, {"a", Uid{3}}, {"r", "x\r<y>"}}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(as_chars(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>b</key>\n"
            "\t<array/>\n"
            "\t<key>a</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>3</integer>\n"
            "\t</dict>\n"
            "\t<key>r</key>\n"
            "\t<string>x&#13;&lt;y&gt;</string>\n"
            "</dict>\n"
            "</plist>\n");
  auto back = parse_xml(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("a")->as_uid(), Uid{3});
  EXPECT_EQ(*back->find("r")->as_string(), "x\r<y>");
}

}  // namespace
