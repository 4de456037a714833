// Readers: what they accept, and that hostile or broken documents fail
// cleanly (an error value, never a crash, hang or runaway allocation).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace plist_test;
using K = Error::Kind;

// --- a hand-built binary document ------------------------------------------------

struct RawObject {
  // The object exactly as it will stand in the document: marker byte first, then its payload.
  // Nothing checks or completes it, which is what lets a case hold a broken object.
  std::vector<std::uint8_t> bytes;
};

// Lays out header, objects, offset table and trailer. An object's position in `objects` is the
// number other objects use to refer to it, so reordering the vector changes the meaning of the
// references.
struct Bplist {
  std::vector<RawObject> objects;
  std::uint64_t top = 0;
  // Width in bytes of each offset table entry. One byte reaches offset 255, so a document with an
  // object starting beyond that needs 2.
  std::uint8_t offset_size = 1;
  // Written to the trailer and nowhere else: the references inside the objects must already have
  // this width.
  std::uint8_t ref_size = 1;
  // Overrides for hostile trailers.
  std::optional<std::uint64_t> count;
  // When unset, the trailer gets the true position of the table.
  std::optional<std::uint64_t> table_at;
  // When not empty, replaces the computed offsets as a whole; the default object count then
  // follows the length of this list.
  std::vector<std::uint64_t> offsets_override;

  Bytes build() const {
    Bytes out = to_bytes("bplist00");
    ByteWriter w(out);
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
      // Taken before the object's bytes are written, so it is the start of the object. The first
      // one is 8, just after "bplist00".
      offsets.push_back(out.size());
      for (auto b : o.bytes) w.u8(b);
    }
    if (!offsets_override.empty()) offsets = offsets_override;
    // Must be read before the table is written, since `out` grows with each entry.
    std::uint64_t table = out.size();
    for (auto off : offsets) w.uint(off, offset_size, Endian::big);
    // Starts the 32-byte trailer: 6 zero bytes, 2 width bytes, then three 8-byte big-endian
    // numbers for object count, top object and table position.
    for (int i = 0; i < 6; ++i) w.u8(0);
    w.u8(offset_size);
    w.u8(ref_size);
    w.u64be(count.value_or(offsets.size()));
    w.u64be(top);
    w.u64be(table_at.value_or(table));
    return out;
  }
};

// The low half of the marker holds the length, so this works up to 14 characters; 15 would mean
// that a separate count follows. "leaf" becomes 0x54 and four letters.
RawObject ascii(std::string_view s) {
  RawObject o{{static_cast<std::uint8_t>(0x50 | s.size())}};
  for (char c : s) o.bytes.push_back(static_cast<std::uint8_t>(c));
  return o;
}
// Marker 0x10 is an integer of 2^0 = 1 byte.
RawObject int8(std::uint8_t v) {
  return {{0x10, v}};
}
// One byte per reference, matching the default `ref_size`, and at most 14 of them. array({1, 1})
// gives A2 01 01.
RawObject array(std::vector<std::uint8_t> refs) {
  RawObject o{{static_cast<std::uint8_t>(0xA0 | refs.size())}};
  o.bytes.insert(o.bytes.end(), refs.begin(), refs.end());
  return o;
}
// All key references come first, then all value references. The marker counts the keys alone, so
// both lists need the same length: dict({1, 2}, {3, 3}) gives D2 01 02 03 03.
RawObject dict(std::vector<std::uint8_t> keys, std::vector<std::uint8_t> values) {
  RawObject o{{static_cast<std::uint8_t>(0xD0 | keys.size())}};
  o.bytes.insert(o.bytes.end(), keys.begin(), keys.end());
  o.bytes.insert(o.bytes.end(), values.begin(), values.end());
  return o;
}

// A complete document and the error kind that parse_binary must report for it.
struct BinaryCase {
  const char* name;
  Bytes doc;
  K kind;
};

// A chain of `n` arrays, each holding two references to the next: a few
// hundred bytes that would expand to 2^n values if copied blindly.
Bytes dag_bomb(std::size_t n) {
  Bplist b;
  for (std::size_t i = 0; i < n; ++i) {
    auto next = static_cast<std::uint8_t>(i + 1);
    // Object i refers twice to object i + 1, and the last array to the leaf at index n. With n = 2
    // that is 4 leaves, with n = 60 it is 2^60. There is no cycle to detect, so a limit on the
    // values read has to stop it.
    b.objects.push_back(array({next, next}));
  }
  b.objects.push_back(ascii("leaf"));
  return b.build();
}

// Builds `depth` arrays inside one another, the innermost one empty and counted too: depth 3 gives
// [[[]]].
Bytes binary_depth(std::size_t depth) {
  Bplist b;
  // At depth 257 the references reach 256 and the objects take 769 bytes, so neither fits in one
  // byte.
  b.offset_size = 2;
  b.ref_size = 2;
  for (std::size_t i = 0; i + 1 < depth; ++i) {
    auto next = static_cast<std::uint16_t>(i + 1);
    // One-element array whose reference is split by hand into high and low byte, to agree with
    // `ref_size` 2.
    b.objects.push_back({{0xA1, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next & 0xFF)}});
  }
  b.objects.push_back({{0xA0}});
  return b.build();
}

TEST(BinaryReader, RefusesHostileDocuments) {
  // Starts from the defaults, lets `f` change what the case is about, and returns the built bytes.
  // The rest stays well formed, so the error seen comes from that change.
  auto with = [](auto f) {
    Bplist b;
    f(b);
    return b.build();
  };
  const std::vector<BinaryCase> cases = {
      {"shorter than header and trailer", to_bytes("bplist00\x09"), K::truncated},
      {"unknown version",
       [&] {
         // A single object, 0x09 (true), makes a valid document of 8 + 1 + 1 + 32 = 42 bytes. Many
         // cases below start from it.
         Bytes d = with([](Bplist& b) { b.objects = {{{0x09}}}; });
         // The second version digit: "bplist00" becomes "bplist01". The builder has no setting for
         // the header, so the finished bytes are changed.
         d[7] = std::byte{'1'};
         return d;
       }(),
       K::unsupported},
      {"wrong magic",
       [&] {
         Bytes d = with([](Bplist& b) { b.objects = {{{0x09}}}; });
         d[0] = std::byte{'x'};
         return d;
       }(),
       K::malformed},
      {"offset table outside the document", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // About a billion, far past the end of a 42-byte document.
         b.table_at = 1u << 30;
       }),
       K::bad_reference},
      {"offset table overlapping the header", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // Inside the 8-byte header, though well within the document, so checking against the end
         // alone would not catch it.
         b.table_at = 3;
       }),
       K::bad_reference},
      {"huge object count", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // A count no document of this size can back. It has to be refused before memory is
         // reserved for that many objects.
         b.count = std::uint64_t{1} << 62;
       }),
       K::bad_reference},
      {"no objects", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // An optional that holds 0 counts as set, so the trailer really says 0 although the
         // object and its offset are there.
         b.count = 0;
       }),
       K::malformed},
      {"top object out of range", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // Index 0 is the sole object, so 1 is the first index out of range.
         b.top = 1;
       }),
       K::bad_reference},
      {"offset pointing into the offset table", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // The object occupies byte 8 and the table starts at byte 9, so this is the first offset
         // that is too high.
         b.offsets_override = {9};
       }),
       K::bad_reference},
      {"offset pointing into the header", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // Points into the letters of the magic, below 8, the lowest offset an object can have.
         b.offsets_override = {2};
       }),
       K::bad_reference},
      {"offset size 0", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // The builder also uses this width for the table, which therefore comes out empty.
         b.offset_size = 0;
       }),
       K::malformed},
      {"reference size 9", with([](Bplist& b) {
         b.objects = {{{0x09}}};
         // One more than the 8 bytes that fit in a 64-bit number.
         b.ref_size = 9;
       }),
       K::malformed},
      {"reference out of range", with([](Bplist& b) { b.objects = {array({7})}; }), K::bad_reference},
      {"array containing itself", with([](Bplist& b) { b.objects = {array({0})}; }), K::cycle},
      {"cycle through a dictionary", with([](Bplist& b) { b.objects = {array({1}), dict({2}, {0}), ascii("k")}; }),
       K::cycle},
      {"exponential sharing", dag_bomb(60), K::too_many_objects},
      {"huge array count", with([](Bplist& b) { b.objects = {{{0xAF, 0x13, 0x10, 0, 0, 0, 0, 0, 0, 0}}}; }),
       K::truncated},
      {"huge data length", with([](Bplist& b) { b.objects = {{{0x4F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0}}}; }),
       K::truncated},
      {"huge UTF-16 length",
       with([](Bplist& b) { b.objects = {{{0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}; }),
       K::truncated},
      {"count that is not an integer", with([](Bplist& b) { b.objects = {{{0x4F, 0x23, 0, 0}}}; }), K::malformed},
      {"data running into the offset table", with([](Bplist& b) { b.objects = {{{0x45, 1, 2}}}; }), K::truncated},
      {"duplicate keys",
       with([](Bplist& b) { b.objects = {dict({1, 2}, {3, 3}), ascii("SecretKey"), ascii("SecretKey"), int8(1)}; }),
       K::duplicate_key},
      {"key that is not a string", with([](Bplist& b) { b.objects = {dict({1}, {1}), int8(1)}; }), K::malformed},
      {"nesting beyond the depth limit", binary_depth(257), K::depth_exceeded},
      {"16-byte integer beyond 64 bits",
       with([](Bplist& b) { b.objects = {{{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}}; }),
       K::out_of_range},
      {"16-byte negative beyond 64 bits", with([](Bplist& b) {
         // Marker 0x14 means 2^4 = 16 bytes. The high half is all ones, as in a small negative
         // number, but the low half has its top bit clear. The value is -2^63 - 2^56, just below
         // INT64_MIN, so testing the high half alone would let it through.
         b.objects = {{{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0}}};
       }),
       K::out_of_range},
      {"UID wider than 64 bits", with([](Bplist& b) { b.objects = {{{0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0}}}; }),
       K::out_of_range},
      {"lone high surrogate", with([](Bplist& b) { b.objects = {{{0x61, 0xD8, 0x3D}}}; }), K::invalid_utf8},
      {"lone low surrogate", with([](Bplist& b) { b.objects = {{{0x62, 0xDE, 0x00, 0x00, 0x41}}}; }), K::invalid_utf8},
      {"non-ASCII byte in an ASCII string", with([](Bplist& b) { b.objects = {{{0x51, 0xC3}}}; }), K::invalid_value},
      {"null object", with([](Bplist& b) { b.objects = {{{0x00}}}; }), K::unsupported},
      {"set object", with([](Bplist& b) { b.objects = {{{0xC1, 1}}, int8(1)}; }), K::unsupported},
      {"3-byte real", with([](Bplist& b) { b.objects = {{{0x21, 0, 0}}}; }), K::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& doc = c.doc;
    auto r = parse_binary(doc);
    // ASSERT ends the whole test here, because there is no error to inspect if the document was
    // accepted. The EXPECT lines below let the remaining cases run.
    ASSERT_FALSE(r) << debug_text(*r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().describe();
    // An offset equal to the size is allowed: it marks the end of the document, where truncation
    // is noticed.
    EXPECT_LE(r.error().offset(), doc.size());
    // Error texts are fixed: nothing from the document leaks into them.
    EXPECT_EQ(r.error().describe().find("SecretKey"), std::string::npos);
  }
}

TEST(BinaryReader, AcceptsSharingDepthAndNarrowForms) {
  // One object referred to twice is read into both places (no cycle).
  Bplist shared;
  // Object 0 names object 1 in both slots, so a reader that took any second visit for a cycle
  // would fail here.
  shared.objects = {array({1, 1}), ascii("s")};
  auto r = parse_binary(shared.build());
  ASSERT_TRUE(r);
  EXPECT_EQ(diff(*r, Value(Array{"s", "s"})), "");

  // Together with the refusal of 257 above, this pins the default depth limit at exactly 256.
  auto deepest = parse_binary(binary_depth(256));
  ASSERT_TRUE(deepest) << deepest.error().describe();
  EXPECT_EQ(diff(*deepest, nested_arrays(256)), "");

  // Forms our writer never emits but other writers do.
  Bplist narrow;
  // The top array refers to objects 1 to 4 below. In the UID marker 0x81 the low half is the byte
  // count minus one, so two bytes follow: 0x0100 = 256. In the string, 0x10 0x02 is an integer
  // object giving the length 2.
  narrow.objects = {array({1, 2, 3, 4}),
                    {{0x22, 0x3F, 0xC0, 0, 0}},  // float32 1.5
                    {{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFE}},                        // 16-byte -2
                    {{0x5F, 0x10, 0x02, 'h', 'i'}},  // count after 0xF
                    {{0x81, 0x01, 0x00}}};           // 2-byte UID
  auto n = parse_binary(narrow.build());
  ASSERT_TRUE(n) << n.error().describe();
  EXPECT_EQ(diff(*n, Value(Array{1.5, -2, "hi", Uid{256}})), "");
}

TEST(BinaryReader, EveryTruncationAndEveryByteFlipFailsCleanly) {
  // Chosen to reach many encodings: 2^63 does not fit a signed integer, 40 bytes need a separate
  // count, 300 needs a two-byte UID, and the text holds a character beyond U+FFFF, which takes a
  // surrogate pair in UTF-16.
  Dictionary d{{"Request", "StartService"},
               {"Numbers", Array{1, -1, std::uint64_t{1} << 63, 2.5, true}},
               {"Blob", Bytes(40, std::byte{0xAB})},
               {"Text", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
               {"Uid", Uid{300}},
               {"When", Date{1e8}}};
  auto doc = to_binary(Value(d));
  ASSERT_TRUE(doc);
  // The trailer is found from the end of the document, so each shorter prefix, the empty one
  // included, offers the wrong bytes as trailer or too few of them.
  for (std::size_t n = 0; n < doc->size(); ++n) {
    auto r = parse_binary(ByteSpan(*doc).first(n));
    EXPECT_FALSE(r) << "prefix of " << n << " bytes parsed";
  }
  // Flipped bytes may still parse (a changed character) but must never crash.
  for (std::size_t i = 0; i < doc->size(); ++i) {
    // Lowest bit, highest bit, all bits: 0x59 becomes 0x58, 0xD9 and 0xA6.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      // A fresh copy each time, so that exactly one byte differs. The copy goes through parse, so
      // a change in the magic can also send it to one of the text readers.
      Bytes copy = *doc;
      copy[i] ^= std::byte{mask};
      (void)parse(copy);  // the outcome varies; reaching here without a fault is the point
    }
  }
}

// --- XML ---------------------------------------------------------------------

std::string xml(std::string_view body) {
  // Puts `body` inside a well-formed plist with declaration and DOCTYPE, so a case shows just the
  // part it tests. The body is not escaped, which lets cases insert broken markup.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         std::string(body) + "\n</plist>\n";
}

// Depth counts the array elements and not the enclosing plist element, so nested_xml(256) must
// equal nested_arrays(256).
std::string nested_xml(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<array>";
  for (std::size_t i = 0; i < depth; ++i) s += "</array>";
  return xml(s);
}

// One document with either an expected error kind or an expected value; shared by the XML and
// OpenStep tables.
struct TextCase {
  const char* name;
  std::string doc;
  std::optional<K> error;  // empty: must parse to `value`
  // Ignored when `error` is set, which is why the refusal cases leave it out.
  Value value = Value();
};

// Runs a table through one reader. Calling the reader directly, not parse, means that a document
// broken beyond recognition still reaches the reader under test.
void run_cases(const std::vector<TextCase>& cases, std::expected<Value, Error> (*reader)(ByteSpan, const Limits&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default arguments are lost through a function pointer, so the default limits are passed
    // explicitly.
    auto r = reader(as_bytes(c.doc), Limits{});
    if (c.error) {
      ASSERT_FALSE(r) << debug_text(*r);
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().describe();
      EXPECT_LE(r.error().offset(), c.doc.size());
      // Has an effect in the duplicate-key cases, whose documents contain this word: the error
      // must not quote the key.
      EXPECT_EQ(r.error().describe().find("SecretKey"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(diff(c.value, *r), "");
    }
  }
}

TEST(XmlReader, RefusesHostileAndBrokenDocuments) {
  const std::vector<TextCase> cases = {
      {"duplicate keys", xml("<dict><key>SecretKey</key><true/><key>SecretKey</key><false/></dict>"), K::duplicate_key},
      {"duplicate keys in a large dictionary",
       [] {
         std::string s = "<dict>";
         // Keys k0 to k499 are all different; the repeated k17 follows 483 keys after the first,
         // so comparing neighbouring keys would miss it.
         for (int i = 0; i < 500; ++i) s += fmt::format("<key>k{}</key><integer>{}</integer>", i, i);
         return xml(s + "<key>k17</key><true/></dict>");
       }(),
       K::duplicate_key},
      {"entity expansion bomb",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>\n"
       "<plist version=\"1.0\"><string>&b;</string></plist>",
       K::forbidden_markup},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
       "<plist version=\"1.0\"><string>&x;</string></plist>",
       K::forbidden_markup},
      {"undeclared entity", xml("<string>&nbsp;</string>"), K::forbidden_markup},
      {"entity declaration without a DOCTYPE", "<!ENTITY a \"b\"><plist><true/></plist>", K::forbidden_markup},
      {"nesting beyond the depth limit", nested_xml(257), K::depth_exceeded},
      {"depth bomb", nested_xml(100000), K::depth_exceeded},
      {"mismatched end tag", xml("<array><true/></dict>"), K::malformed},
      {"key without a value", xml("<dict><key>a</key></dict>"), K::malformed},
      {"value without a key", xml("<dict><true/></dict>"), K::malformed},
      {"key outside a dictionary", xml("<key>a</key>"), K::malformed},
      {"text between values", xml("<array>x<true/></array>"), K::malformed},
      {"element inside a string", xml("<string>a<b/></string>"), K::malformed},
      {"unknown element", xml("<set/>"), K::malformed},
      {"two top values", xml("<true/><false/>"), K::malformed},
      {"empty plist", xml(""), K::malformed},
      {"root that is not plist", "<?xml version=\"1.0\"?><dict/>", K::malformed},
      {"content after the root", xml("<true/>") + "<true/>", K::malformed},
      {"integer above UINT64_MAX", xml("<integer>18446744073709551616</integer>"), K::out_of_range},
      {"integer below INT64_MIN", xml("<integer>-9223372036854775809</integer>"), K::out_of_range},
      {"integer with junk", xml("<integer>12a</integer>"), K::invalid_value},
      {"empty integer", xml("<integer/>"), K::invalid_value},
      {"real with junk", xml("<real>1.5x</real>"), K::invalid_value},
      {"date of February 30", xml("<date>2024-02-30T00:00:00Z</date>"), K::invalid_value},
      {"date without Z", xml("<date>2024-02-01T00:00:00</date>"), K::invalid_value},
      {"base64 with a stray character", xml("<data>AAAA@AAA</data>"), K::invalid_value},
      {"boolean with content", xml("<true>yes</true>"), K::malformed},
      {"character reference to NUL", xml("<string>&#0;</string>"), K::invalid_value},
      {"unterminated reference", xml("<string>&amp</string>"), K::malformed},
      {"UTF-16 encoding declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><true/></plist>", K::unsupported},
      {"invalid UTF-8", xml("<string>\xC3\x28</string>"), K::invalid_utf8},
      {"control character", xml("<string>\x01</string>"), K::malformed},
      {"unterminated comment", xml("<true/><!-- never closed"), K::truncated},
  };
  run_cases(cases, &parse_xml);
}

TEST(XmlReader, AcceptsTheFormsOtherWritersUse) {
  // Some expected values need working out. Raw CRLF and lone CR become LF, but &#13; stays a CR.
  // Dates count seconds from the start of 2001, so "2001Z" is 0 and one day and one minute later
  // is 86460. "AAECAw" is 6 characters, 36 bits, giving 4 bytes and 4 spare bits. 4294967296 is
  // 2^32, the first value too large for a CF$UID.
  const std::vector<TextCase> cases = {
      {"no declaration and no DOCTYPE", "<plist><string>x</string></plist>", std::nullopt, "x"},
      {"SYSTEM DOCTYPE, byte-order mark, CRLF line ends",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\r\n<!DOCTYPE plist SYSTEM \"file://x.dtd\">\r\n"
       "<plist version=\"1.0\">\r\n<string>a\r\nb\rc</string>\r\n</plist>\r\n",
       std::nullopt, "a\nb\nc"},
      {"references, CDATA, comments and instructions inside text",
       xml("<string>&lt;&gt;&amp;&quot;&apos;&#13;&#x1F600;&#233;<![CDATA[<raw&>]]><!-- c --><?pi x?>z</string>"),
       std::nullopt, "<>&\"'\r\xF0\x9F\x98\x80\xC3\xA9<raw&>z"},
      {"empty forms", xml("<array><string/><data/><dict/><array/><true></true></array>"), std::nullopt,
       Array{"", Bytes{}, Dictionary{}, Array{}, true}},
      {"integers: extremes, hex, plus sign, spaces",
       xml("<array><integer>-9223372036854775808</integer><integer>18446744073709551615</integer>"
           "<integer>0x1F</integer><integer>-0x10</integer><integer> +7 </integer></array>"),
       std::nullopt, Array{INT64_MIN, UINT64_MAX, 31, -16, 7}},
      {"reals as Apple and Python spell them",
       xml("<array><real>1</real><real>-0.0</real><real>+infinity</real><real>-inf</real><real>1e999</real>"
           "<real>.5</real></array>"),
       std::nullopt,
       Array{1.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity(), 0.5}},
      {"partial dates", xml("<array><date>2001Z</date><date>2001-01-02T00:01Z</date></array>"), std::nullopt,
       Array{Date{0}, Date{86400 + 60}}},
      {"base64 across lines without padding", xml("<data>\n\tAAEC\n\tAw\n</data>"), std::nullopt,
       Bytes{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}}},
      {"CF$UID dictionary reads as a UID", xml("<dict><key>CF$UID</key><integer>7</integer></dict>"), std::nullopt,
       Uid{7}},
      {"CF$UID beyond 32 bits stays a dictionary", xml("<dict><key>CF$UID</key><integer>4294967296</integer></dict>"),
       std::nullopt, Dictionary{{"CF$UID", std::uint64_t{1} << 32}}},
      {"depth limit itself", nested_xml(256), std::nullopt, nested_arrays(256)},
  };
  run_cases(cases, &parse_xml);
}

TEST(XmlReader, EveryTruncationFails) {
  auto doc = to_xml(Value(Dictionary{{"a", Array{1, "x&y", 2.5, Bytes(30, std::byte{7})}}, {"b", true}}));
  ASSERT_TRUE(doc);
  // The last byte is the final newline, after which the document is complete.
  for (std::size_t n = 0; n + 1 < doc->size(); ++n) {
    auto r = parse_xml(ByteSpan(*doc).first(n));
    EXPECT_FALSE(r) << "prefix of " << n << " bytes parsed";
  }
  EXPECT_TRUE(parse_xml(ByteSpan(*doc).first(doc->size() - 1)));
}

// --- OpenStep ------------------------------------------------------------------

TEST(OpenStepReader, ReadsAndRefuses) {
  // OpenStep has no number type here, so 62078 is expected as the string "62078", and a comma
  // before the closing bracket is accepted. In the escapes, \101 is octal for 65, "A", and
  // \Ud83d\Ude00 is a surrogate pair that must join into one character, U+1F600.
  const std::vector<TextCase> cases = {
      {"dictionary, array, data, quoted and bare strings",
       "// pairing record\n{\n  HostID = \"12-AB\"; /* note */ Port = 62078;\n  List = ( a, \"b c\", <0fbd 77>, );\n"
       "  Empty = {}; \"Quoted Key\" = 'single';\n}\n",
       std::nullopt,
       Dictionary{{"HostID", "12-AB"},
                  {"Port", "62078"},
                  {"List", Array{"a", "b c", Bytes{std::byte{0x0f}, std::byte{0xbd}, std::byte{0x77}}}},
                  {"Empty", Dictionary{}},
                  {"Quoted Key", "single"}}},
      {"escapes", R"(( "a\nb\t\"\\", "\101\U00e9", "\Ud83d\Ude00" ))", std::nullopt,
       Array{"a\nb\t\"\\", "A\xC3\xA9", "\xF0\x9F\x98\x80"}},
      {"top-level string", "  plain  ", std::nullopt, "plain"},
      {"duplicate keys", "{ SecretKey = 1; SecretKey = 2; }", K::duplicate_key},
      {"nesting beyond the depth limit", std::string(257, '(') + std::string(257, ')'), K::depth_exceeded},
      {"depth bomb", std::string(100000, '('), K::depth_exceeded},
      {"unterminated string", "{ a = \"abc; }", K::truncated},
      {"unterminated dictionary", "{ a = b;", K::truncated},
      {"missing semicolon", "{ a = b }", K::malformed},
      {"missing comma", "( a b )", K::malformed},
      {"odd hex digits", "<0fb>", K::invalid_value},
      {"bad hex digit", "<0g>", K::invalid_value},
      {"lone surrogate escape", "\"\\Ud83d\"", K::invalid_utf8},
      {"empty document", "  // nothing\n", K::truncated},
      {"content after the value", "( a ) b", K::malformed},
      {"invalid UTF-8", "\"\xFF\"", K::invalid_utf8},
      {"unterminated comment", "( a /* x", K::truncated},
  };
  run_cases(cases, &parse_openstep);
}

// --- detection and limits ------------------------------------------------------

TEST(Parse, DetectsTheFormat) {
  struct Row {
    std::string doc;
    Format format;
  };
  // Detection looks at how the text begins, not at whether it is valid: eight bytes of magic
  // suffice for binary. A "<" alone does not decide for XML, since OpenStep data starts with it
  // too. A byte-order mark and white space before the first tag are skipped, and an empty document
  // falls to OpenStep.
  const std::vector<Row> rows = {
      {"bplist00", Format::binary},
      {"<?xml version=\"1.0\"?>", Format::xml},
      {"\xEF\xBB\xBF  \n<plist>", Format::xml},
      {"<!DOCTYPE plist>", Format::xml},
      {"<0fbd77>", Format::openstep},
      {"{ a = b; }", Format::openstep},
      {"", Format::openstep},
  };
  for (const auto& r : rows) EXPECT_EQ(detect_format(as_bytes(r.doc)), r.format) << r.doc;

  auto data = parse(as_bytes("<0fbd77>"));
  ASSERT_TRUE(data);
  // The six hex digits make 3 bytes, which shows that parse really handed the text to the OpenStep
  // reader.
  EXPECT_EQ(data->as_data()->size(), 3u);
}

TEST(Parse, LimitsApplyToEveryForm) {
  Array twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  auto bin = to_binary(Value(twenty));
  auto xml_doc = to_xml(Value(twenty));
  ASSERT_TRUE(bin && xml_doc);
  // The same shape written by hand: 20 elements in one array. They are read as strings, but the
  // count of objects is the same.
  std::string openstep = "(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19)";

  Limits few;
  few.max_objects = 20;  // the array itself makes 21
  EXPECT_EQ(parse_binary(*bin, few).error().kind(), K::too_many_objects);
  EXPECT_EQ(parse_xml(*xml_doc, few).error().kind(), K::too_many_objects);
  EXPECT_EQ(parse_openstep(as_bytes(openstep), few).error().kind(), K::too_many_objects);
  // The limit is inclusive: 21 values pass where 20 allowed did not suffice.
  few.max_objects = 21;
  EXPECT_TRUE(parse_binary(*bin, few));
  EXPECT_TRUE(parse_xml(*xml_doc, few));
  EXPECT_TRUE(parse_openstep(as_bytes(openstep), few));

  Limits small_doc;
  // One byte less than the document has, the tightest limit that must refuse it.
  small_doc.max_document_bytes = bin->size() - 1;
  EXPECT_EQ(parse(*bin, small_doc).error().kind(), K::too_large);
  EXPECT_EQ(parse(*xml_doc, Limits{.max_document_bytes = xml_doc->size() - 1}).error().kind(), K::too_large);

  // One 1000-byte data object referred to 100 times: the copies count.
  Bplist shared;
  // The low half F says a count follows; 0x11 is a two-byte integer, and 0x03E8 is 1000.
  RawObject blob{{0x4F, 0x11, 0x03, 0xE8}};
  blob.bytes.resize(blob.bytes.size() + 1000, 0x55);
  // Has to be pushed first: as object 0 it is the top object, and the blob then becomes object 1.
  // The count of 100 is too big for the marker, so it follows as a one-byte integer.
  shared.objects.push_back({{0xAF, 0x10, 100}});
  // Appends 100 references, each the byte 1, which is the number of the blob.
  shared.objects[0].bytes.insert(shared.objects[0].bytes.end(), 100, 1);
  shared.objects.push_back(blob);
  Bytes doc = shared.build();
  // Accepted under the default limits, so the refusal below is due to the payload limit alone.
  EXPECT_TRUE(parse_binary(doc));
  Limits payload;
  // Half of the 100 x 1000 = 100000 bytes the copies add up to. The document itself has just 1149
  // bytes, so a check of its size would not notice.
  payload.max_payload_bytes = 50'000;
  auto r = parse_binary(doc, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::too_large);
}

}  // namespace
