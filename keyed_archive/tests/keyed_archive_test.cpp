// The keyed-archive codec against Python's plistlib: archives laid out by
// hand in Python are decoded here, archives written here are loaded by
// plistlib and unarchived by an independent unarchiver. Cycles, deep chains
// and archives that would expand through shared objects are refused.
#include "keyed_archive/keyed_archive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/plist/plist.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace keyed_archive {
namespace {

using platform::Bytes;
using platform::plist::Date;
using platform::plist::Integer;
using Json = nlohmann::json;

// Runs in three modes: "build" prints a named archive, while "dump" and "unarchive" read an
// archive from a file and answer in JSON.
const std::string kPeer = tov_test::source_dir() + "/keyed_archive/tests/archive_peer.py";

Dictionary dict(std::initializer_list<platform::plist::DictEntry> entries) {
  return Dictionary(entries);
}

Value class_entry(const char* name) {
  return dict({{"$classes", Array{Value(name)}}, {"$classname", name}});
}

// --- encoding: the layouts of the archive ------------------------------------

TEST(KeyedArchiveEncode, Layouts) {
  // objects is the complete expected "$objects" list and root the index expected under "$top", so
  // a row fixes the slot order as well as the content.
  struct Row {
    const char* name;
    Value value;
    Array objects;
    std::uint64_t root;
  };
  // Used twice in one array below. The first copy takes slots 1 and 2 for its texts, 3 for the
  // class and 4 for itself; the second stores its texts again at 5 and 6, reuses class 3 and
  // becomes 7.
  const Value kv = dict({{"k", "v"}});
  const Row rows[] = {
      {"a string", "hi", {"$null", "hi"}, 1},
      {"a real", 37.5, {"$null", 37.5}, 1},
      {"a one-entry dictionary",
       dict({{"a", 1}}),
       {"$null", "a", 1, class_entry("NSDictionary"),
        dict({{"$class", Uid{3}}, {"NS.keys", Array{Uid{1}}}, {"NS.objects", Array{Uid{2}}}})},
       4},
      {"an array of two strings",
       Array{"x", "y"},
       {"$null", "x", "y", class_entry("NSArray"), dict({{"$class", Uid{3}}, {"NS.objects", Array{Uid{1}, Uid{2}}}})},
       4},
      {"two equal dictionaries share one class entry but no strings",
       Array{kv, kv},
       {"$null", "k", "v", class_entry("NSDictionary"),
        dict({{"$class", Uid{3}}, {"NS.keys", Array{Uid{1}}}, {"NS.objects", Array{Uid{2}}}}), "k", "v",
        dict({{"$class", Uid{3}}, {"NS.keys", Array{Uid{5}}}, {"NS.objects", Array{Uid{6}}}}), class_entry("NSArray"),
        dict({{"$class", Uid{8}}, {"NS.objects", Array{Uid{4}, Uid{7}}}})},
       9},
      {"the string $null is not stored", "$null", {"$null"}, 0},
  };
  for (const auto& row : rows) {
    auto a = encode(row.value);
    ASSERT_TRUE(a) << row.name;
    const Value expected = dict({{"$archiver", "NSKeyedArchiver"},
                                 {"$version", 100000},
                                 {"$top", dict({{"root", Uid{row.root}}})},
                                 {"$objects", row.objects}});
    EXPECT_EQ(*a, expected) << row.name << "\n" << platform::plist::debug_text(*a);
  }
}

TEST(KeyedArchiveEncode, AUidCannotBeArchived) {
  // The 1 is encoded before the UID is met, yet the whole encode fails and no partial archive
  // comes out. The encoder reports a constant 0, so the message check below uses 9 to show that
  // the number is printed.
  EXPECT_EQ(encode(Array{1, Uid{3}}).error(), ConverterError::invalid_object_encoding(0));
  EXPECT_EQ(ConverterError::invalid_object_encoding(9).message(),
            "Invalid object encoding (9). The data may be corrupt.");
}

Json peer_json(const std::string& mode, const Bytes& bytes) {
  auto r = tov_test::run_peer(kPeer, {mode, tov_test::write_temp(bytes)});
  EXPECT_EQ(r.status, 0) << r.text();
  // With exceptions turned off, unreadable output becomes a discarded JSON value, so the caller's
  // comparison fails instead of a throw ending the test.
  return Json::parse(r.text(), nullptr, false);
}

TEST(KeyedArchiveEncode, PlistlibReadsTheLayout) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  auto bytes = encode_to_bytes(dict({{"a", 1}}));
  ASSERT_TRUE(bytes);
  // Taking the first eight bytes needs at least that many, so the size is asserted beforehand.
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ(std::string(platform::as_chars(platform::ByteSpan(*bytes).first(8))), "bplist00");
  // Dictionaries arrive as arrays of pairs, which makes the comparison sensitive to key order, and
  // references as "$uid" objects, which keeps them apart from plain integers.
  EXPECT_EQ(peer_json("dump", *bytes), Json::parse(R"({"$dict": [
      ["$archiver", "NSKeyedArchiver"], ["$version", 100000], ["$top", {"$dict": [["root", {"$uid": 4}]]}],
      ["$objects", ["$null", "a", 1,
                    {"$dict": [["$classes", ["NSDictionary"]], ["$classname", "NSDictionary"]]},
                    {"$dict": [["$class", {"$uid": 3}], ["NS.keys", [{"$uid": 1}]], ["NS.objects", [{"$uid": 2}]]]}]]]})"));
}

TEST(KeyedArchiveEncode, AnIndependentUnarchiverReadsBackWhatWeArchive) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  // Covers each kind the encoder accepts except dates. The big integer lies above the signed
  // 64-bit range, the text holds a two-byte UTF-8 character, and the list mixes a nested array
  // with an empty dictionary.
  const Value value = dict({
      {"text", "h\xC3\xA9llo"},
      {"negative", -7},
      {"big", Integer(std::numeric_limits<std::uint64_t>::max())},
      {"real", -122.25},
      {"flag", true},
      {"bytes", Bytes{std::byte{0xDE}, std::byte{0xAD}}},
      {"list", Array{"x", Array{"y"}, Dictionary{}}},
      {"nested", dict({{"k", dict({{"deeper", 1.5}})}})},
  });
  auto bytes = encode_to_bytes(value);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(peer_json("unarchive", *bytes), Json::parse(R"({"$dict": [
      ["text", "héllo"], ["negative", -7], ["big", 18446744073709551615], ["real", -122.25], ["flag", true],
      ["bytes", {"$data": "dead"}], ["list", ["x", ["y"], {"$dict": []}]],
      ["nested", {"$dict": [["k", {"$dict": [["deeper", 1.5]]}]]}]]})"));
}

// --- decoding ------------------------------------------------------------------------

Bytes peer_archive(const std::string& name) {
  // The archive is taken from r.out as raw bytes. The status check is non-fatal, so after a
  // failure the caller still tries to decode what was printed.
  auto r = tov_test::run_peer(kPeer, {"build", name});
  EXPECT_EQ(r.status, 0) << name;
  return r.out;
}

TEST(KeyedArchiveDecode, ArchivesLaidOutByPlistlib) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  // Decoded keys are text whatever type they had in the archive. The value under "2" keeps its
  // "$class" UID because its class matches none of the decoder's branches and the dictionary is
  // copied unchanged.
  const Value nested = dict({
      {"list", Dictionary{}},  // the second "list" replaces the first in its position
      {"set", Array{"x"}},
      {"42", Bytes{std::byte{0}, std::byte{1}, std::byte{2}}},
      {"2", dict({{"$class", Uid{20}}, {"NS.time", 12.5}})},
      {"1000000000000000000000", Array{7, true, "plain"}},
      {"0.5", "x"},
      {"odd", Array{7, Dictionary{}, 2.5}},
  });
  struct Row {
    const char* archive;
    Value expected;
  };
  // The row with three keys and two objects expects two entries, since pairing stops at the
  // shorter list. The "shared" row expects two full dictionaries: decoding does not preserve
  // sharing.
  const Row rows[] = {
      {"mutable-string", "abc"},
      {"mutable-string-xml", "abc"},
      {"keys-3-objects-2", dict({{"k1", 1}, {"k2", 2}})},
      {"capabilities", dict({{"com.apple.private.DTXBlockCompression", 2}, {"com.apple.private.DTXConnection", 1}})},
      {"nested", nested},
      {"shared", Array{dict({{"k", "v"}}), dict({{"k", "v"}})}},
  };
  for (const auto& row : rows) {
    auto v = from_bytes(peer_archive(row.archive));
    ASSERT_TRUE(v) << row.archive << ": " << v.error().message();
    EXPECT_EQ(*v, row.expected) << row.archive << "\n" << platform::plist::debug_text(*v);
  }
}

TEST(KeyedArchiveDecode, MalformedCyclicAndExpandingArchivesAreRefused) {
  if (!tov_test::python_available()) GTEST_SKIP() << "needs /usr/bin/python3";
  struct Row {
    const char* archive;
    ConverterError error;
  };
  // The first four numbers name the step of decode_archive that failed; 9 is the out-of-range
  // index itself. For cycles the number is the object met again while still being decoded, and for
  // "deep-plain" the one object holding all the nesting.
  const Row rows[] = {
      {"not-a-dictionary", ConverterError::invalid_object_encoding(0)},
      {"no-objects", ConverterError::invalid_object_encoding(1)},
      {"top-not-dictionary", ConverterError::invalid_object_encoding(2)},
      {"root-not-uid", ConverterError::invalid_object_encoding(3)},
      {"root-out-of-range", ConverterError::invalid_object_encoding(9)},
      {"self-cycle", ConverterError::invalid_object_reference(1)},
      {"dictionary-cycle", ConverterError::invalid_object_reference(1)},
      {"uid-loop", ConverterError::invalid_object_reference(1)},
      // 1000 nested arrays: refused where the chain passes the depth bound.
      {"deep", ConverterError::invalid_object_reference(130)},
      // 200 plain arrays nested in one object, no references: refused by the
      // depth bound on what is copied.
      {"deep-plain", ConverterError::invalid_object_reference(1)},
  };
  for (const auto& row : rows) {
    auto v = from_bytes(peer_archive(row.archive));
    ASSERT_FALSE(v) << row.archive;
    EXPECT_EQ(v.error(), row.error) << row.archive << ": " << v.error().message();
  }
  // Shared objects: 42 objects that would expand to 2^40 leaves, and one
  // 1 MiB data object referred to 100 times. Both stop at the budget.
  for (const char* bomb : {"dag-bomb", "data-bomb"}) {
    auto v = from_bytes(peer_archive(bomb));
    ASSERT_FALSE(v) << bomb;
    // Only the kind is compared, because the index at which the budget runs out depends on the
    // default limits.
    EXPECT_EQ(v.error().kind(), ConverterError::Kind::InvalidObjectReference) << bomb;
  }
}

TEST(KeyedArchiveDecode, BytesThatAreNotAPropertyList) {
  auto v = from_bytes(platform::as_bytes("definitely { not a plist"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), ConverterError::Kind::InvalidObjectEncoding);
}

TEST(KeyedArchiveDecode, DictionaryEntryBound) {
  DecodeLimits limits;
  limits.max_dictionary_entries = 100;
  // Slot 0 is null, 1 the class and 2 to 102 the 101 key strings. The dictionary that archive_of
  // adds to its own copy therefore lands in slot 103, which is objects.size() in the final check.
  Array objects{"$null", class_entry("NSDictionary")};
  Array keys;
  for (int i = 0; i < 101; ++i) {
    objects.push_back(std::to_string(i));
    keys.push_back(Uid{objects.size() - 1});
  }
  // n distinct keys, then the first key again: a repeat adds no entry.
  auto archive_of = [&](std::size_t n) {
    Array objs = objects;
    Array ks(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
    ks.push_back(keys.front());
    objs.push_back(dict({{"$class", Uid{1}}, {"NS.keys", ks}, {"NS.objects", ks}}));
    // Elements of a braced list are evaluated left to right, so objs.size() is read before objs is
    // moved from; swapping the two entries would break the root index.
    return dict({{"$top", dict({{"root", Uid{objs.size() - 1}}})}, {"$objects", std::move(objs)}});
  };
  // 100 distinct keys and the repeat make 101 pairs but 100 entries, which equals the limit and
  // passes; a 101st distinct key exceeds it.
  auto ok = decode_archive(archive_of(100), limits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_dict()->size(), 100u);
  EXPECT_EQ(decode_archive(archive_of(101), limits).error(), ConverterError::invalid_object_reference(objects.size()));
}

TEST(KeyedArchiveDecode, RoundTripsThroughBytes) {
  // Scalars and the date come back as copies of their own entries, containers through the NSArray
  // and NSDictionary branches. The empty containers check that empty member lists survive.
  const Value values[] = {
      "hi",
      37.5,
      -122.25,
      Integer(-3),
      Integer(std::numeric_limits<std::uint64_t>::max()),
      true,
      Array{},
      Dictionary{},
      Array{"a", Array{1, 2}, dict({{"k", Array{"v"}}})},
      dict({{"com.apple.private.DTXBlockCompression", 0}, {"com.apple.private.DTXConnection", 1}}),
      Date{1.5},
  };
  for (const auto& v : values) {
    auto bytes = encode_to_bytes(v);
    ASSERT_TRUE(bytes) << platform::plist::debug_text(v);
    auto back = from_bytes(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v) << platform::plist::debug_text(v);
  }
  // The one exception: a top-level "$null" comes back as an empty dictionary.
  EXPECT_EQ(*from_bytes(*encode_to_bytes("$null")), Value(Dictionary{}));
}

TEST(KeyedArchiveDecode, KeyTexts) {
  struct Row {
    Value key;
    std::string text;
  };
  // 1e21 and 1e-7 are where general notation would switch to an exponent; fixed notation spells
  // them out.
  const Row rows[] = {
      {"s", "s"},
      {Integer(-5), "-5"},
      {Integer(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {2.0, "2"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.5, "-0.5"},
      {std::nan(""), "NaN"},
  };
  for (const auto& row : rows) EXPECT_EQ(key_text(row.key), row.text);
  // A boolean is expected to take the last branch of key_text; comparing with debug_text leaves
  // the exact spelling to that function.
  EXPECT_EQ(key_text(true), platform::plist::debug_text(true));
}

}  // namespace
}  // namespace keyed_archive
