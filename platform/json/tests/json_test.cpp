/*
 * Checks JSON reading in two stages: parse turns text into a Value or refuses it with an Error,
 * and Node then reads that Value as records, lists, maps and numbers. Two tables carry the bulk of
 * the cases: a ParseCase goes straight to parse, while a RecordCase goes through read_tiles, which
 * parses, opens a record, reads its fields in a fixed order and ends with finish. Faults are
 * compared by kind, path and expected type, and in places by their full text, so path notation and
 * wording are pinned as well. A new rule in the reader usually needs a row on both its accepted
 * and its refused side.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::json {
namespace {

using Kind = Error::Kind;

// ---------------------------------------------------------------------------
// The parser: what it accepts and refuses, and where it says the fault is.

struct ParseCase {
  // Doubles as the suffix of the generated test name, so it must be unique within the table and
  // hold only letters, digits and underscores.
  const char* name;
  std::string text;
  std::optional<Kind> kind;  // none: accepted
  // Where the fault lies, in member and index notation such as packs[1].slug. None leaves the path
  // unchecked, while an empty string demands an empty path.
  std::optional<std::string> path = {};
  // Byte position of the fault, counted from 0. None leaves it unchecked, which is not the same as
  // 0, the position expected for empty input.
  std::optional<std::size_t> offset = {};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Printing the name
// alone keeps texts such as the 100000-bracket one out of the output.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// The parameter decides which half runs: without a kind the text must parse, with one it must fail
// in just that way.
TEST_P(ParseTable, AcceptsOrRefusesWithTheRightError) {
  const auto& c = GetParam();
  auto doc = parse(c.text);
  if (!c.kind) {
    // An ASSERT, since the comparison after it dereferences the result and must not run on an
    // error.
    ASSERT_TRUE(doc.has_value()) << doc.error().describe();
    // What we accept, plain nlohmann reads as the same document.
    EXPECT_EQ(*doc, Value::parse(c.text));
    // Leaves before the refusal checks, which would dereference the empty kind.
    return;
  }
  ASSERT_FALSE(doc.has_value()) << "accepted: " << doc->dump();
  EXPECT_EQ(doc.error().kind, *c.kind) << doc.error().describe();
  // Path and offset are compared only in rows that give them, so a row can pin the kind alone.
  if (c.path) EXPECT_EQ(doc.error().path, *c.path) << doc.error().describe();
  if (c.offset) EXPECT_EQ(doc.error().offset, *c.offset) << doc.error().describe();
}

// Builds arrays nested to exactly the given depth, the innermost one empty: nested(3) is [[[]]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Json, ParseTable,
    ::testing::Values(
        ParseCase{"object", R"({"a":1,"b":[true,null,"x",-2,0.5]})", {}}, ParseCase{"scalar_root", R"("text")", {}},
        ParseCase{"white_space_around", " \t\n{\"a\":1}\r\n ", {}},
        ParseCase{"same_name_in_sibling_objects", R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})", {}},
        ParseCase{"escaped_names_differ", R"({"a":1,"A":2,"a ":3})", {}},
        ParseCase{"utf8_and_escapes", "{\"n\":\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"}", {}},
        ParseCase{"depth_at_cap", nested(64), {}},

        ParseCase{"duplicate_top_level", R"({"v":1,"devices":[],"v":1})", Kind::duplicate_field, "v"},
        ParseCase{"duplicate_unknown_member", R"({"x":1,"x":{"y":2}})", Kind::duplicate_field, "x"},
        ParseCase{"duplicate_in_nested_object", R"({"a":{"b":{"c":1,"c":2}}})", Kind::duplicate_field, "a.b.c"},
        ParseCase{"duplicate_in_array_element", R"({"packs":[{"slug":"a"},{"slug":"b","name":"n","slug":"c"}]})",
                  Kind::duplicate_field, "packs[1].slug"},
        ParseCase{"duplicate_in_nested_arrays", R"([[1],[{"k":0}],[2,{"k":0,"k":1}]])", Kind::duplicate_field,
                  "[2][1].k"},
        ParseCase{"duplicate_written_with_escape", R"({"ab":1,"a\u0062":2})", Kind::duplicate_field, "ab"},
        ParseCase{"duplicate_empty_name", R"({"":1,"":2})", Kind::duplicate_field, "[\"\"]"},

        ParseCase{"depth_over_cap", nested(65), Kind::too_deep},
        ParseCase{"depth_bomb", std::string(100000, '['), Kind::too_deep},
        ParseCase{"depth_bomb_in_member", R"({"a":{"b":)" + std::string(70, '['), Kind::too_deep},
        ParseCase{"depth_bomb_of_objects",
                  [] {
                    std::string s;
                    // One more object is opened per turn and none is closed, so the 65th turn
                    // already crosses the cap of 64, well before the text ends.
                    for (int i = 0; i < 100; ++i) s += R"({"k":)";
                    return s;
                  }(),
                  Kind::too_deep},

        ParseCase{"empty", "", Kind::syntax, "", 0}, ParseCase{"white_space_only", "  \n", Kind::syntax},
        ParseCase{"trailing_garbage", R"({"a":1} x)", Kind::syntax, "", 8},
        ParseCase{"two_documents", R"({"a":1}{"a":1})", Kind::syntax}, ParseCase{"two_scalars", "1 2", Kind::syntax},
        ParseCase{"trailing_comma", "[1,]", Kind::syntax, "", 3}, ParseCase{"unterminated", R"({"a":)", Kind::syntax},
        ParseCase{"single_quotes", "{'a':1}", Kind::syntax},
        ParseCase{"comment", R"({"a":1 /* note */})", Kind::syntax}, ParseCase{"nan", "[NaN]", Kind::syntax},
        ParseCase{"leading_zero", "[01]", Kind::syntax}, ParseCase{"float_overflow", "[1e400]", Kind::syntax},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{}", Kind::syntax, "", 0},
        ParseCase{"invalid_utf8_byte", "[\"a\xff\"]", Kind::syntax},
        ParseCase{"overlong_utf8", "[\"\xc0\xaf\"]", Kind::syntax},
        ParseCase{"utf8_encoded_surrogate", "[\"\xed\xa0\x80\"]", Kind::syntax},
        ParseCase{"truncated_utf8", "[\"\xe2\x82\"]", Kind::syntax},
        ParseCase{"lone_surrogate_escape", R"(["\ud800"])", Kind::syntax},
        ParseCase{"control_char_in_string", std::string("[\"a\nb\"]"), Kind::syntax},
        ParseCase{"nul_byte_after_value", std::string("{}\0", 3), Kind::syntax, "", 2},
        ParseCase{"garbage_after_nul_byte", std::string("{\"a\":1}\0{\"a\":2}", 16), Kind::syntax, "", 7},
        ParseCase{"nul_byte_in_string", std::string("[\"a\0b\"]", 7), Kind::syntax, "", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, SizeCapIsCheckedBeforeParsing) {
  // The cap counts bytes of text and is inclusive: [1,2,33] is 8 bytes and passes, [1,2,333] is 9
  // and does not.
  Limits limits{.max_bytes = 8, .max_depth = 64};
  EXPECT_TRUE(parse("[1,2,33]", limits).has_value());
  auto over = parse("[1,2,333]", limits);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::too_large);
  // Not even looked at: garbage over the cap is "too large", not "syntax".
  EXPECT_EQ(parse("xxxxxxxxxxxx", limits).error().kind, Kind::too_large);
}

TEST(JsonParse, DepthCapIsConfigurable) {
  // Objects and arrays both count as levels. The first text has an object and an array, which
  // makes 2 and fits; the second puts an object inside that array, which makes 3.
  Limits limits{.max_bytes = 1024, .max_depth = 2};
  EXPECT_TRUE(parse(R"({"a":[1]})", limits).has_value());
  auto deep = parse(R"({"a":[{"b":1}]})", limits);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, Kind::too_deep);
  // The path stops at the member whose array holds the refused object; the element's index is not
  // part of it.
  EXPECT_EQ(deep.error().path, "a");
  // A scalar document has depth 0.
  EXPECT_TRUE(parse("1", Limits{.max_bytes = 16, .max_depth = 0}).has_value());
}

// Documents may hold secrets (tokens, bodies of reports): no error text may
// repeat a value, whatever the fault.
TEST(JsonErrors, NeverQuoteValues) {
  // A distinctive marker, so that finding it in an error text can only mean that a value leaked.
  const std::string secret = "s3cr3t-T0KEN";
  // The secret stands before, inside or after the fault: followed by junk, followed by a trailing
  // comma, cut off, ending in an invalid byte, repeated after the document, and given twice under
  // one name. The last is a duplicate field and not a syntax fault, but it falls under the same
  // rule.
  const std::vector<std::string> syntax_faults = {
      R"({"token":")" + secret + R"(" junk})",
      R"({"token":")" + secret + R"(",})",
      R"({"token":")" + secret,
      R"({"token":")" + secret + "\xff\"}",
      R"({"token":")" + secret + R"("} )" + secret,
      R"({"token":")" + secret + R"(","token":")" + secret + R"("})",
  };
  for (const auto& text : syntax_faults) {
    auto doc = parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    // npos means the marker was not found. The whole description is searched, so a leak through
    // any part of the message would show.
    EXPECT_EQ(doc.error().describe().find(secret), std::string::npos) << doc.error().describe();
  }

  // This text is valid JSON, so parse accepts it and the faults below come from the typed reads
  // instead.
  auto doc = parse(R"({"port":")" + secret + R"(","n":[")" + secret + R"("]})");
  ASSERT_TRUE(doc.has_value());
  auto rec = Node(*doc).record("struct Secretive");
  ASSERT_TRUE(rec.has_value());
  auto port = rec->required<std::uint16_t>("port");
  ASSERT_FALSE(port.has_value());
  // The exact text is compared: it names the place and the wanted type, and says nothing of the
  // string found there.
  EXPECT_EQ(port.error().describe(), "invalid type at port, expected u16");
  auto n = rec->required<std::vector<bool>>("n");
  ASSERT_FALSE(n.has_value());
  // A list names the element at fault, here index 0, and not just the member.
  EXPECT_EQ(n.error().describe(), "invalid type at n[0], expected a boolean");
}

TEST(JsonErrors, OddMemberNamesAreEscapedAndShortenedInPaths) {
  std::string long_name(300, 'k');
  // The raw string leaves the escapes to the JSON parser, so the first name is really a, NUL,
  // newline, b and a quotation mark. The long name is repeated too, but the inner duplicate x
  // comes first in the text and is the one reported.
  auto doc = parse(R"({"a\u0000\nb\"":{"x":1,"x":2},")" + long_name + R"(":0,")" + long_name + R"(":0})");
  ASSERT_FALSE(doc.has_value());
  // An odd name is put in brackets and quotation marks, with its awkward bytes as two hex digits:
  // NUL becomes \x00, newline \x0a and the quotation mark \x22. The plain name x after it keeps
  // the dotted form.
  EXPECT_EQ(doc.error().path, R"(["a\x00\x0ab\x22"].x)");

  auto longer = parse(R"({")" + long_name + R"(":0,")" + long_name + R"(":0})");
  ASSERT_FALSE(longer.has_value());
  // Of the 300 characters 64 are kept, followed by three dots. Being shortened is enough to give a
  // name the bracketed form, although k is a plain letter.
  EXPECT_EQ(longer.error().path, "[\"" + std::string(64, 'k') + "...\"]");
  EXPECT_EQ(longer.error().describe(), "duplicate field at " + longer.error().path);
}

// ---------------------------------------------------------------------------
// The typed layer, through a small record shaped like the app's settings
// files: a required list, defaults, an optional number that may be null, and
// the array form.

struct Tiles {
  // The one member that must be present. The order of the members here matters, since kFull and
  // kDefaults fill them by position.
  std::vector<std::string> tiles;
  std::string schema = "protomaps";
  std::uint8_t min_zoom = 0;
  // Stays empty both when the member is absent and when it is null.
  std::optional<std::uint8_t> max_zoom;
  std::uint32_t tile_size = 512;
  std::string attribution;
  // Compares member by member, so a field added here is checked by the table without further code.
  friend bool operator==(const Tiles&, const Tiles&) = default;
};

// Reads the fields one after another and returns the first error met. The order of the reads is
// also the order of the array form: min_zoom is read third, so a fault there is reported at [2].
// Moving a read changes which array element it takes.
std::expected<Tiles, Error> read_tiles(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  // The name given here comes back as the expected type when the whole record is at fault, for
  // instance when the text is a string or an empty array.
  auto rec = Node(*doc).record("struct RemoteTiles");
  if (!rec) return std::unexpected(rec.error());
  Tiles t;
  auto tiles = rec->required<std::vector<std::string>>("tiles");
  if (!tiles) return std::unexpected(tiles.error());
  t.tiles = *tiles;
  // The default covers an absent member only. An explicit null is refused as the wrong type, which
  // the row null_where_defaulted checks.
  auto schema = rec->or_default<std::string>("schema", t.schema);
  if (!schema) return std::unexpected(schema.error());
  t.schema = *schema;
  auto min_zoom = rec->or_default<std::uint8_t>("min_zoom", 0);
  if (!min_zoom) return std::unexpected(min_zoom.error());
  t.min_zoom = *min_zoom;
  // Two layers: the outer result says whether the read worked, the inner optional whether there
  // was a number. Testing the outer one does not tell whether a zoom was given.
  auto max_zoom = rec->optional<std::uint8_t>("max_zoom");
  if (!max_zoom) return std::unexpected(max_zoom.error());
  t.max_zoom = *max_zoom;
  auto tile_size = rec->or_default<std::uint32_t>("tile_size", 512);
  if (!tile_size) return std::unexpected(tile_size.error());
  t.tile_size = *tile_size;
  auto attribution = rec->or_default<std::string>("attribution", "");
  if (!attribution) return std::unexpected(attribution.error());
  t.attribution = *attribution;
  // Has to follow the last read: record was told only a name, so the number of fields is known
  // once the six reads are done. An array with a seventh element is refused with invalid_length.
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return t;
}

struct RecordCase {
  const char* name;
  std::string text;
  // Which alternative is held decides the test: a Tiles means the read must succeed, an Error that
  // it must fail.
  std::variant<Tiles, Error> expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

// Compares whole values in both directions, so a row checks each field of the record, or the error
// as a unit, and not just success or failure.
TEST_P(RecordTable, ReadsOrNamesTheFault) {
  const auto& c = GetParam();
  auto got = read_tiles(c.text);
  if (const auto* want = std::get_if<Tiles>(&c.expected)) {
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_EQ(*got, *want);
  } else {
    const auto& err = std::get<Error>(c.expected);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), err) << got.error().describe();
  }
}

// Each value differs from its default, so a field that was silently left at its default makes the
// comparison fail.
const Tiles kFull{{"https://t/{z}/{x}/{y}", "b"}, "openmaptiles", 2, 14, 256, "(c) x"};
// Repeats the defaults set in Tiles and passed in read_tiles. Changing one, such as the tile size
// of 512, means changing it in all of these places.
const Tiles kDefaults{{"a"}, "protomaps", 0, std::nullopt, 512, ""};

// Builds the wanted error of a typed read with offset 0. The expected type stays empty for missing
// fields, where no type was tested.
Error err(Kind kind, std::string path, std::string expected = {}) {
  return Error{kind, std::move(path), std::move(expected), 0};
}

// The rows separate two numeric faults. An integer that does not fit is invalid_value: 256 or -1
// for u8, 4294967296 for u32. Something that is not an integer is invalid_type, and this includes
// 1.0 and 1e1 despite their whole values. 18446744073709551616 is 2 to the power 64, too large for
// nlohmann's integers and so held as a float, which makes it invalid_type too. Member names match
// exactly: Schema and the name with a trailing space are skipped as unknown, so their wrong types
// do no harm.
INSTANTIATE_TEST_SUITE_P(
    Json, RecordTable,
    ::testing::Values(
        RecordCase{"object_full",
                   R"({"tiles":["https://t/{z}/{x}/{y}","b"],"schema":"openmaptiles","min_zoom":2,"max_zoom":14,)"
                   R"("tile_size":256,"attribution":"(c) x"})",
                   kFull},
        RecordCase{"members_in_any_order",
                   R"({"attribution":"(c) x","tile_size":256,"max_zoom":14,"min_zoom":2,"schema":"openmaptiles",)"
                   R"("tiles":["https://t/{z}/{x}/{y}","b"]})",
                   kFull},
        RecordCase{"defaults", R"({"tiles":["a"]})", kDefaults},
        RecordCase{"optional_null_is_none", R"({"tiles":["a"],"max_zoom":null})", kDefaults},
        RecordCase{"unknown_members_skipped",
                   R"({"zz":{"deep":[1,{"x":null}]},"tiles":["a"],"Schema":5,"min_zoom ":"x"})", kDefaults},
        RecordCase{"array_form_full", R"([["https://t/{z}/{x}/{y}","b"],"openmaptiles",2,14,256,"(c) x"])", kFull},
        RecordCase{"array_form_trailing_left_out", R"([["a"]])", kDefaults},
        RecordCase{"array_form_null_optional", R"([["a"],"protomaps",0,null])", kDefaults},

        RecordCase{"missing_required", R"({"schema":"protomaps"})", err(Kind::missing_field, "tiles")},
        RecordCase{"names_are_case_sensitive", R"({"Tiles":["a"]})", err(Kind::missing_field, "tiles")},
        RecordCase{"array_form_empty", "[]", err(Kind::invalid_length, "", "struct RemoteTiles")},
        RecordCase{"array_form_too_long", R"([["a"],"p",0,null,512,"",1])",
                   err(Kind::invalid_length, "", "struct RemoteTiles")},
        RecordCase{"record_of_wrong_type", R"("tiles")", err(Kind::invalid_type, "", "struct RemoteTiles")},
        RecordCase{"list_of_wrong_type", R"({"tiles":"a"})", err(Kind::invalid_type, "tiles", "a sequence")},
        RecordCase{"element_of_wrong_type", R"({"tiles":["a",7]})", err(Kind::invalid_type, "tiles[1]", "a string")},
        RecordCase{"array_form_element_path", R"([["a"],"p",true])", err(Kind::invalid_type, "[2]", "u8")},
        RecordCase{"null_where_defaulted", R"({"tiles":["a"],"schema":null})",
                   err(Kind::invalid_type, "schema", "a string")},
        RecordCase{"null_where_required", R"({"tiles":null})", err(Kind::invalid_type, "tiles", "a sequence")},
        RecordCase{"string_where_integer", R"({"tiles":["a"],"min_zoom":"3"})",
                   err(Kind::invalid_type, "min_zoom", "u8")},
        RecordCase{"bool_where_integer", R"({"tiles":["a"],"min_zoom":true})",
                   err(Kind::invalid_type, "min_zoom", "u8")},
        RecordCase{"u8_one_over", R"({"tiles":["a"],"min_zoom":256})", err(Kind::invalid_value, "min_zoom", "u8")},
        RecordCase{"u8_negative", R"({"tiles":["a"],"max_zoom":-1})", err(Kind::invalid_value, "max_zoom", "u8")},
        RecordCase{"fraction", R"({"tiles":["a"],"min_zoom":1.5})", err(Kind::invalid_type, "min_zoom", "u8")},
        RecordCase{"whole_float_is_not_an_integer", R"({"tiles":["a"],"min_zoom":1.0})",
                   err(Kind::invalid_type, "min_zoom", "u8")},
        RecordCase{"exponent_is_not_an_integer", R"({"tiles":["a"],"min_zoom":1e1})",
                   err(Kind::invalid_type, "min_zoom", "u8")},
        RecordCase{"u32_one_over", R"({"tiles":["a"],"tile_size":4294967296})",
                   err(Kind::invalid_value, "tile_size", "u32")},
        RecordCase{"beyond_64_bits", R"({"tiles":["a"],"tile_size":18446744073709551616})",
                   err(Kind::invalid_type, "tile_size", "u32")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Integer kinds at and beyond their limits.

struct IntCase {
  const char* text;
  // Whether the integer type under test must accept the text. The text itself must parse in either
  // case.
  bool ok;
};

// Runs the cases for one integer type. A failed ASSERT returns from this helper only, so the
// calling test still goes on to its other types.
template <typename T>
void check_ints(std::initializer_list<IntCase> cases) {
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto v = Node(*doc).as<T>();
    EXPECT_EQ(v.has_value(), c.ok) << detail::integer_name<T>() << " " << c.text;
    // The second condition guards the dereference: the EXPECT before it does not stop the run when
    // an expected value is missing.
    if (c.ok && v) {
      // nlohmann's own conversion serves as the reference, which is sound here because these
      // values fit the type.
      EXPECT_EQ(*v, Value::parse(c.text).get<T>()) << c.text;
    }
  }
}

TEST(JsonIntegers, KindsAreBoundedExactly) {
  // Minus zero counts as zero and is accepted even by an unsigned type.
  check_ints<std::uint8_t>({{"0", true}, {"-0", true}, {"255", true}, {"256", false}, {"-1", false}});
  check_ints<std::int8_t>({{"-128", true}, {"127", true}, {"-129", false}, {"128", false}});
  check_ints<std::uint16_t>({{"65535", true}, {"65536", false}});
  check_ints<std::int32_t>(
      {{"-2147483648", true}, {"2147483647", true}, {"-2147483649", false}, {"2147483648", false}});
  // The negative case would become 1 if it were merely cut to 32 bits (4294967296 - 4294967295),
  // so it shows that the sign is checked before narrowing.
  check_ints<std::uint32_t>({{"4294967295", true}, {"4294967296", false}, {"-4294967295", false}});
  // 9223372036854775808 still fits an unsigned 64-bit integer, so the refusal must come from the
  // signed limit and not from the parser.
  check_ints<std::int64_t>({{"-9223372036854775808", true},
                            {"9223372036854775807", true},
                            {"9223372036854775808", false},
                            {"-9223372036854775809", false}});
  check_ints<std::uint64_t>(
      {{"18446744073709551615", true}, {"18446744073709551616", false}, {"-1", false}, {"2.0", false}});
}

TEST(JsonNumbers, FloatMemberAcceptsAnyNumber) {
  // The first entry spells out the pair so that the element type can be deduced; the plain braces
  // after it convert to that type.
  for (auto [text, want] : {std::pair{"3", 3.0},
                            {"-3", -3.0},
                            {"2.5", 2.5},
                            {"-1e-3", -0.001},
                            {"18446744073709551615", 18446744073709551615.0}}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc.has_value());
    auto v = Node(*doc).as<double>();
    ASSERT_TRUE(v.has_value()) << text;
    // Allows a few units in the last place. The largest 64-bit integer has no exact double, and
    // both sides round to 2 to the power 64.
    EXPECT_DOUBLE_EQ(*v, want);
  }
  // Text that looks like a number is still a string and is not converted.
  auto doc = parse(R"("1.5")");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Node(*doc).as<double>().error(), err(Kind::invalid_type, "", "f64"));
}

// ---------------------------------------------------------------------------
// Lists of records, fixed-length arrays and maps, as in a catalogue or a
// ledger of days.

TEST(JsonNested, ListOfRecordsNamesTheElementAtFault) {
  // The first pack is whole; the second has three bounds where four are wanted and no bytes
  // member, which gives one fault of each sort.
  auto doc = parse(R"({"packs":[{"slug":"a","bounds":[1,2,3,4]},{"slug":"b","bounds":[1,2,3]}]})");
  ASSERT_TRUE(doc.has_value());
  auto root = Node(*doc).record("struct Catalogue");
  ASSERT_TRUE(root.has_value());
  // Asking for a Node takes the member without converting it, and the path goes along: errors
  // found deeper still begin with packs.
  auto packs = root->required<Node>("packs");
  ASSERT_TRUE(packs.has_value());
  auto items = packs->elements();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);

  auto first = (*items)[0].record("struct Published");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->required<std::string>("slug").value(), "a");
  EXPECT_EQ((first->optional<std::array<double, 4>>("bounds").value()), (std::array<double, 4>{1, 2, 3, 4}));

  auto second = (*items)[1].record("struct Published");
  ASSERT_TRUE(second.has_value());
  auto bounds = second->optional<std::array<double, 4>>("bounds");
  ASSERT_FALSE(bounds.has_value());
  // The path is joined from the member, the element index and the inner member, though the record
  // was opened on the element alone.
  EXPECT_EQ(bounds.error(), err(Kind::invalid_length, "packs[1].bounds", "an array of length 4"));

  // A failed read leaves the record usable, so a second fault can be asked for on the same one.
  auto missing = second->required<std::uint64_t>("bytes");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().describe(), "missing field at packs[1].bytes");
}

TEST(JsonNested, MapsListTheirMembersInNameOrder) {
  // The later day is written first, so the order checked below cannot come from the text.
  auto doc = parse(R"({"days":{"2025-03-09":{"crashes":1},"2025-03-08":{"crashes":2}}})");
  ASSERT_TRUE(doc.has_value());
  auto days = Node(*doc).record("struct Ledger")->required<Node>("days");
  ASSERT_TRUE(days.has_value());
  auto members = days->members();
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first, "2025-03-08");
  EXPECT_EQ((*members)[1].first, "2025-03-09");
  // Index 1 is 2025-03-09 after sorting, whose count is 1; taking the members in text order would
  // give 2.
  auto crashes = (*members)[1].second.record("struct Day")->required<std::uint64_t>("crashes");
  EXPECT_EQ(crashes.value(), 1u);

  auto wrong = (*members)[0].second.record("struct Day")->required<std::string>("crashes");
  ASSERT_FALSE(wrong.has_value());
  // Digits and hyphens in a name do not call for the bracketed form.
  EXPECT_EQ(wrong.error().path, "days.2025-03-08.crashes");

  auto list = parse("[1]");
  ASSERT_TRUE(list.has_value());
  // The root has an empty path, so the error carries only the wanted type.
  EXPECT_EQ(Node(*list).members().error(), err(Kind::invalid_type, "", "a map"));
}

}  // namespace
}  // namespace platform::json
