// The personalisation request and the signing-server exchange. The request's
// shape is checked key by key by tests/sim/signing_server.py, which rebuilds
// it on its own from the build manifest (plistlib); the pure parts are
// table-tested here.
#include "corvex/tss/tss.hpp"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "manifest_fixture.hpp"
#include "platform/plist/plist.hpp"
#include "sim_process.hpp"
#include "test_paths.hpp"

namespace corvex::tss {
namespace {

namespace plist = platform::plist;
using corvex::testing::build_manifest;
using corvex::testing::filled;
using corvex::testing::kBoardId;
using corvex::testing::kChipId;
using corvex::testing::run_on_io;

// Order is kept, so comparing the result with a vector checks where each key stands as well as
// whether it is present.
std::vector<std::string> keys_of(const plist::Dictionary& d) {
  std::vector<std::string> out;
  for (const auto& e : d) out.push_back(e.key);
  return out;
}

TEST(ParseHexField, ReadsIdentifiersAsManifestsWriteThem) {
  // An absent value becomes a null pointer at the call, and an empty expected value means the
  // field is refused.
  struct Row {
    const char* name;
    std::optional<plist::Value> value;
    std::optional<std::uint64_t> expected;
  };
  // Text is read as hexadecimal with or without "0x", so "0E" gives 14, while an integer is taken
  // as it is. Leading "0x" is stripped first, even when repeated, and a single plus may follow:
  // "0x+1f" gives 31, but "+0x1" fails because the plus hides the prefix. FFFFFFFFFFFFFFFF is the
  // largest 64-bit value; one more needs a 17th digit and is refused instead of wrapping to 0.
  // Booleans and reals are refused even where their value would fit.
  const Row rows[] = {
      {"prefixed", plist::Value("0x0E"), 14},
      {"bare", plist::Value("0E"), 14},
      {"prefix_twice", plist::Value("0x0x0E"), 14},
      {"integer", plist::Value(14), 14},
      {"upper_case_x", plist::Value("0X0E"), std::nullopt},
      {"plus", plist::Value("+0E"), 14},
      {"plus_after_prefix", plist::Value("0x+1f"), 31},
      {"plus_before_prefix", plist::Value("+0x1"), std::nullopt},
      {"lone_plus", plist::Value("+"), std::nullopt},
      {"lone_minus", plist::Value("-"), std::nullopt},
      {"negative_text", plist::Value("-5"), std::nullopt},
      {"only_prefix", plist::Value("0x"), std::nullopt},
      {"empty", plist::Value(""), std::nullopt},
      {"trailing_space", plist::Value("1 "), std::nullopt},
      {"max", plist::Value("FFFFFFFFFFFFFFFF"), UINT64_MAX},
      {"above_max", plist::Value("10000000000000000"), std::nullopt},
      {"max_integer", plist::Value(UINT64_MAX), UINT64_MAX},
      {"negative_integer", plist::Value(-1), std::nullopt},
      {"boolean", plist::Value(true), std::nullopt},
      {"real", plist::Value(14.0), std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // The row's name is streamed into the message because the rows share one assertion and a bare
    // failure would not tell which input broke.
    EXPECT_EQ(parse_hex_field(row.value ? &*row.value : nullptr), row.expected) << row.name;
  }
}

TEST(SelectBuildIdentity, FirstMatchingDictionaryWins) {
  const auto manifest = build_manifest();
  // A reference into the manifest, not a copy, so that the address comparison below has something
  // to compare with.
  const auto& identities = *manifest.find("BuildIdentities")->as_array();
  auto chosen = select_build_identity(manifest, kBoardId, kChipId, std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  // Both sides are pointers, so this checks that the result is the third array element itself.
  // Nothing is copied out, and the manifest has to outlive the chosen identity.
  EXPECT_EQ(*chosen, identities[2].as_dict());

  // The last argument narrows the search by behaviour, and nullopt above leaves it out. A phone
  // whose board and chip match is still refused when no identity has the requested behaviour, with
  // the same error kind as a malformed manifest.
  EXPECT_TRUE(select_build_identity(manifest, kBoardId, kChipId, "Update").has_value());
  auto wrong_behaviour = select_build_identity(manifest, kBoardId, kChipId, "Erase");
  ASSERT_FALSE(wrong_behaviour.has_value());
  EXPECT_EQ(wrong_behaviour.error().kind(), core::CorvexError::Kind::BadBuildManifest);

  // Two identities for one phone: the first in the array.
  plist::Dictionary twice{
      {"BuildIdentities",
       plist::Array{plist::Value(plist::Dictionary{{"ApBoardID", 12}, {"ApChipID", "8110"}, {"n", 1}}),
                    plist::Value(plist::Dictionary{{"ApBoardID", 12}, {"ApChipID", "8110"}, {"n", 2}})}}};
  // Board 12 is written as an integer and chip "8110" as unprefixed hexadecimal text, and both
  // match the numeric constants. The extra key "n" is there to tell the two otherwise equal
  // identities apart.
  auto first = select_build_identity(twice, kBoardId, kChipId, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*(*first)->find("n"), plist::Value(1));

  // The four shapes are a missing key, a dictionary where the array belongs, an empty array, and
  // an array whose element is not a dictionary. They must end in an ordinary error, not in a null
  // dereference.
  const plist::Dictionary bad[] = {
      {},
      {{"BuildIdentities", plist::Dictionary{}}},
      {{"BuildIdentities", plist::Array{}}},
      {{"BuildIdentities", plist::Array{plist::Value("x")}}},
  };
  for (const auto& m : bad) {
    auto got = select_build_identity(m, kBoardId, kChipId, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::BadBuildManifest);
  }
}

// The values that rule conditions are tested against. Conditions use other names, such as
// ApRawProductionMode or ApRequiresImage4, and the rows in RuleTable rely on those holding while
// these three are true. Turning one to false changes which rules fire in several tests.
plist::Dictionary parameters() {
  return {{"ApProductionMode", true}, {"ApSecurityMode", true}, {"ApSupportsImg4", true}};
}

TEST(PopulateFromManifest, CopiesTrustedEntriesWithRulesApplied) {
  const auto manifest = build_manifest();
  auto identity = select_build_identity(manifest, kBoardId, kChipId, std::nullopt);
  ASSERT_TRUE(identity.has_value());
  // The rules come from one entry, LoadableTrustCache, and are handed over as the list for the
  // whole manifest, so PersonalizedDMG and NoDigest are changed by them too.
  const auto* rules =
      (*identity)->find("Manifest")->find("LoadableTrustCache")->find("Info")->find("RestoreRequestRules");
  TSSRequest request;
  ASSERT_TRUE(request.populate_from_manifest(**identity, parameters(), rules->as_array()).has_value());
  const auto& d = request.dictionary();

  // The first three keys are there from construction, before anything is copied. Comparing the
  // full list also catches an entry that should have been left out, which a lookup of the expected
  // names would miss.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "LoadableTrustCache",
                                                  "PersonalizedDMG", "NoDigest"}));
  // "Info" leaves by the last key moving into its place; rule actions
  // re-append their key; a missing "Digest" is added empty.
  const auto* dmg = d.find("PersonalizedDMG")->as_dict();
  EXPECT_EQ(keys_of(*dmg), (std::vector<std::string>{"Digest", "Trusted", "Name", "EPRO", "ESEC"}));
  EXPECT_EQ(*dmg->find("EPRO"), plist::Value(true));
  const auto* no_digest = d.find("NoDigest")->as_dict();
  // "Digest" stands after EPRO and ESEC, which shows that the empty one is added once the rules
  // have run. Adding it earlier would give a different key order.
  EXPECT_EQ(keys_of(*no_digest), (std::vector<std::string>{"Trusted", "EPRO", "ESEC", "Digest"}));
  EXPECT_EQ(*no_digest->find("Digest"), plist::Value(platform::Bytes{}));
  EXPECT_FALSE(no_digest->contains("EKEY"));  // 255 leaves it absent
  EXPECT_FALSE(no_digest->contains("EDFU"));  // its condition names no parameter we have
}

TEST(PopulateFromManifest, RuleTable) {
  // "keys" is the entry's expected key order after the rules, and "k" the expected value of K,
  // which most rows try to turn from true to false.
  struct Row {
    const char* name;
    plist::Array rules;
    std::vector<std::string> keys;
    plist::Value k;
  };
  auto r = [](plist::Dictionary c, plist::Dictionary a) { return plist::Value(corvex::testing::rule(c, a)); };
  // The entry is K, Info, Trusted, A, Digest; without "Info" (Digest moved
  // into its place) it is K, Digest, Trusted, A.
  const std::vector<std::string> untouched{"K", "Digest", "Trusted", "A"};
  // An action removes its key, lets the last key fill the gap, then appends it. Setting K in K,
  // Digest, Trusted, A moves A to the front and gives A, Digest, Trusted, K. If a second rule then
  // sets Digest, K fills its place: A, K, Trusted, Digest. A key that is already last, like A,
  // stays where it is. An empty condition dictionary holds, but a rule with no "Conditions" at all
  // changes nothing, and the integer 1 does not count as true.
  const Row rows[] = {
      {"sets_k_last", {r({{"ApRawProductionMode", true}}, {{"K", false}})}, {"A", "Digest", "Trusted", "K"}, false},
      {"re_appends_last_key", {r({{"ApRawSecurityMode", true}}, {{"A", 7}})}, untouched, true},
      {"255_keeps", {r({{"ApRawProductionMode", true}}, {{"K", 255}})}, untouched, true},
      {"unhandled_key_stops_the_rule",
       {r({{"ApRawProductionMode", true}, {"Odd", true}}, {{"K", false}})},
       untouched,
       true},
      {"earlier_condition_fails_first",
       {r({{"ApRawProductionMode", false}, {"Odd", true}}, {{"K", false}})},
       untouched,
       true},
      {"integer_is_not_boolean", {r({{"ApRawProductionMode", 1}}, {{"K", false}})}, untouched, true},
      {"absent_parameter", {r({{"ApDemotionPolicyOverride", true}}, {{"K", false}})}, untouched, true},
      {"empty_conditions_hold", {r({}, {{"K", false}})}, {"A", "Digest", "Trusted", "K"}, false},
      {"no_actions", {plist::Value(plist::Dictionary{{"Conditions", plist::Dictionary{}}})}, untouched, true},
      {"no_conditions",
       {plist::Value(plist::Dictionary{{"Actions", plist::Dictionary{{"K", false}}}})},
       untouched,
       true},
      {"later_rule_sees_earlier_changes",
       {r({{"ApRawProductionMode", true}}, {{"K", false}}), r({{"ApRequiresImage4", true}}, {{"Digest", 5}})},
       {"A", "K", "Trusted", "Digest"},
       false},
  };
  for (const auto& row : rows) {
    // "Info" is empty here, so a change to the entry can come from the row's rules alone. It is
    // still present because its removal is what puts Digest in second place.
    plist::Dictionary identity{{"Manifest", plist::Dictionary{{"E", plist::Dictionary{{"K", true},
                                                                                      {"Info", plist::Dictionary{}},
                                                                                      {"Trusted", true},
                                                                                      {"A", 1},
                                                                                      {"Digest", filled(2, 1)}}}}}};
    TSSRequest request;
    // Success is required in every row: a rule that does not apply, or names an unknown condition,
    // is passed over and does not fail the request.
    ASSERT_TRUE(request.populate_from_manifest(identity, parameters(), &row.rules).has_value()) << row.name;
    const auto* e = request.dictionary().find("E")->as_dict();
    EXPECT_EQ(keys_of(*e), row.keys) << row.name;
    EXPECT_EQ(*e->find("K"), row.k) << row.name;
  }
}

// A null list and an empty list mean different things. Null makes the entry fall back on the rules
// in its own "Info", so S appears; an empty list counts as given, replaces the entry's own rules,
// and S stays out.
TEST(PopulateFromManifest, OwnRulesOnlyWithoutAGivenList) {
  plist::Dictionary identity{
      {"Manifest",
       plist::Dictionary{
           {"E", plist::Dictionary{{"Info", plist::Dictionary{{"RestoreRequestRules",
                                                               plist::Array{plist::Value(corvex::testing::rule(
                                                                   {{"ApRawSecurityMode", true}}, {{"S", 1}}))}}}},
                                   {"Trusted", true}}}}}};
  TSSRequest own;
  ASSERT_TRUE(own.populate_from_manifest(identity, parameters(), nullptr).has_value());
  EXPECT_TRUE(own.dictionary().find("E")->as_dict()->contains("S"));
  const plist::Array none;
  TSSRequest given;
  ASSERT_TRUE(given.populate_from_manifest(identity, parameters(), &none).has_value());
  EXPECT_FALSE(given.dictionary().find("E")->as_dict()->contains("S"));

  // An empty "Manifest" dictionary is valid and leaves the three keys set at construction. A
  // missing one, or one of another type, is an error.
  TSSRequest empty;
  ASSERT_TRUE(empty.populate_from_manifest({{"Manifest", plist::Dictionary{}}}, parameters(), &none).has_value());
  EXPECT_EQ(empty.dictionary().size(), 3u);
  for (const auto& bad : {plist::Dictionary{}, plist::Dictionary{{"Manifest", plist::Array{}}}}) {
    TSSRequest r;
    auto got = r.populate_from_manifest(bad, parameters(), &none);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::BadBuildManifest);
  }
}

TEST(TSSRequestTest, TagsIdentifiersAndNoncesInOrder) {
  TSSRequest request;
  // Only names that begin with exactly "Ap," are taken over, in the order given. "ApNoComma" and
  // "Ap" lack the comma, "ap,lower" has the wrong case and "BoardId" has no such prefix, so two of
  // the six remain.
  request.add_ap_personalization_identifiers({{"Ap,ProductType", "iPhone15,2"},
                                              {"ApNoComma", 1},
                                              {"Ap", 2},
                                              {"BoardId", 12},
                                              {"Ap,Target", "D73AP"},
                                              {"ap,lower", 3}});
  request.set_ap_img4_ticket(true);
  request.set_bb_ticket(true);
  // The arguments are board, chip, ECID, ApNonce and SepNonce. The other common tags, such as
  // ApSecurityDomain and UID_MODE, are filled in by the call itself, and both nonces come last.
  request.add_common_tags(12, 0x8110, 0x1A2B, filled(32, 7), filled(20, 0));
  EXPECT_EQ(
      keys_of(request.dictionary()),
      (std::vector<std::string>{"@HostPlatformInfo", "@VersionInfo", "@UUID", "Ap,ProductType", "Ap,Target",
                                "@ApImg4Ticket", "@BBTicket", "ApBoardID", "ApChipID", "ApECID", "ApProductionMode",
                                "ApSecurityDomain", "ApSecurityMode", "UID_MODE", "ApNonce", "SepNonce"}));
  const auto& d = request.dictionary();
  // These two are constants of the request, not arguments. UID_MODE has to be a boolean false,
  // since a value of another kind would be serialised differently.
  EXPECT_EQ(*d.find("ApSecurityDomain"), plist::Value(1));
  EXPECT_EQ(*d.find("UID_MODE"), plist::Value(false));
  EXPECT_EQ(*d.find("ApECID"), plist::Value(0x1A2B));

  // A key inserted again keeps its place and takes the new value.
  request.insert("@HostPlatformInfo", "other");
  // Plain insertion differs here from a rule action, which would move the key to the end.
  EXPECT_EQ(keys_of(request.dictionary()).front(), "@HostPlatformInfo");
  EXPECT_EQ(*request.dictionary().find("@HostPlatformInfo"), plist::Value("other"));

  // A nonce that was not given must be absent altogether. An empty data value under the same key
  // would be a different request.
  TSSRequest without;
  without.add_common_tags(1, 2, 3, std::nullopt, std::nullopt);
  EXPECT_FALSE(without.dictionary().contains("ApNonce"));
  EXPECT_FALSE(without.dictionary().contains("SepNonce"));

  // The pattern is a random (version 4) UUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B. The second request is built independently, so comparing the two
  // shows that the identifier is made per request and is not a constant.
  const std::regex uuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  const auto* a = request.dictionary().find("@UUID")->as_string();
  const auto* b = without.dictionary().find("@UUID")->as_string();
  // Either pointer is null if the value is missing or not a string, so this must stop the test
  // before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuid)) << *a;
  EXPECT_NE(*a, *b);
}

// The order this produces is what the populate tests expect for removed keys. Taking b out of a,
// b, c, d moves d into the gap and gives a, d, c, not a, c, d. Removing the last key moves
// nothing, and an unknown key returns false and changes nothing. The moved key must bring its
// value along, hence the last check on d.
TEST(SwapRemove, LastKeyMovesIn) {
  plist::Dictionary d{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  EXPECT_TRUE(swap_remove(d, "b"));
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(swap_remove(d, "c"));
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(swap_remove(d, "zz"));
  EXPECT_EQ(*d.find("d"), plist::Value(4));
}

// Wraps a fragment in a complete XML property list, so that the rows differ only in the text
// around it and in the fragment itself.
std::string ticket_plist(std::string_view inner) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">") +
         std::string(inner) + "</plist>";
}

TEST(ParseAnswer, SuccessRefusalAndMalformedAnswers) {
  // "AQID" is base64 for the bytes 1, 2, 3, which the success rows look for.
  const auto good = ticket_plist("<dict><key>ApImg4Ticket</key><data>AQID</data></dict>");
  // No error kind means the answer must parse and yield the ticket. "text" is compared for
  // UnexpectedResponse alone, so the property list row leaves it empty.
  struct Row {
    const char* name;
    std::string body;
    std::optional<core::CorvexError::Kind> error;
    std::string text = {};
  };
  // Success is decided before the payload is looked for, which is why an empty body reports a
  // non-success status and not a missing REQUEST_STRING. The quoted text stops before
  // REQUEST_STRING and loses outer white space and the joining "&", so "  STATUS=1&MESSAGE=no \n&"
  // becomes "STATUS=1&MESSAGE=no". "SUCCESS" is case-sensitive. Each of the two invalid bytes
  // becomes its own U+FFFD. A second REQUEST_STRING ends the payload, which keeps "junk" away from
  // the property list parser.
  const Row rows[] = {
      {"success", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + good, std::nullopt},
      {"repeated_prefixes", "STATUS=0&STATUS=0&MESSAGE=MESSAGE=SUCCESS&REQUEST_STRING=" + good, std::nullopt},
      {"second_request_string_ends_the_piece",
       "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + good + "REQUEST_STRING=junk", std::nullopt},
      {"refusal", "STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
       core::CorvexError::Kind::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
       "requested build.)"},
      {"refusal_trimmed_before_request_string", "  STATUS=1&MESSAGE=no \n&REQUEST_STRING=" + good,
       core::CorvexError::Kind::UnexpectedResponse, "TSS server responded with non-success status (STATUS=1&MESSAGE=no)"},
      {"lower_case_success", "STATUS=0&MESSAGE=success&REQUEST_STRING=" + good, core::CorvexError::Kind::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=0&MESSAGE=success)"},
      {"invalid_utf8_replaced", std::string("STATUS=9&MESSAGE=\xff\xfe"), core::CorvexError::Kind::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=9&MESSAGE=\xEF\xBF\xBD\xEF\xBF\xBD)"},
      {"no_request_string", "STATUS=0&MESSAGE=SUCCESS", core::CorvexError::Kind::UnexpectedResponse,
       "TSS response missing REQUEST_STRING"},
      {"empty", "", core::CorvexError::Kind::UnexpectedResponse, "TSS server responded with non-success status ()"},
      {"request_string_not_a_plist", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist><dict>", core::CorvexError::Kind::Plist},
  };
  for (const auto& row : rows) {
    auto got = parse_answer(platform::as_bytes(row.body));
    if (!row.error) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().debug();
      ASSERT_NE(got->as_dict(), nullptr) << row.name;
      auto ticket = extract_img4_ticket(*got->as_dict());
      ASSERT_TRUE(ticket.has_value()) << row.name;
      EXPECT_EQ(*ticket, (platform::Bytes{std::byte{1}, std::byte{2}, std::byte{3}})) << row.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), *row.error) << row.name << ": " << got.error().debug();
    // The text of a property list failure is not pinned down here, only its kind.
    if (*row.error == core::CorvexError::Kind::UnexpectedResponse) EXPECT_EQ(got.error().text(), row.text) << row.name;
  }
  // A missing ticket and a ticket of the wrong type are reported with the same text.
  for (const auto& d : {plist::Dictionary{}, plist::Dictionary{{"ApImg4Ticket", "text"}}}) {
    auto got = extract_img4_ticket(d);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "missing ApImg4Ticket data in TSS response");
  }
}

// ---- against the stand-in signing server ---------------------------------------

std::expected<tovsim::SimProcess, std::string> start_server(const nlohmann::json& config) {
  // Failure to start comes back as a string in the expected, so a caller has to test the result
  // before using the server.
  tovsim::SimOptions options;
  options.script = tov_test::source_path("/tests/sim/signing_server.py");
  return tovsim::SimProcess::start(config, options);
}

SigningServer local(const tovsim::SimProcess& server) {
  SigningServer s;
  // The address is read from what the server reported when it became ready, so no port is fixed in
  // the tests. The two timeouts make a stuck server fail a test instead of hanging it.
  s.base_url = server.ready()["url"];
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = std::chrono::seconds(10);
  return s;
}

// The request get_manifest_from_tss builds for the fixture's phone.
TSSRequest phone_request(const plist::Dictionary& manifest, const plist::Dictionary& identifiers,
                         const platform::Bytes& nonce) {
  // The order of these calls fixes the order of the request's keys: identifiers, ticket flags,
  // common tags, then the manifest entries.
  TSSRequest request;
  request.add_ap_personalization_identifiers(identifiers);
  request.set_ap_img4_ticket(true);
  request.set_bb_ticket(true);
  // This ECID needs 49 bits, so cutting it to 32 bits anywhere on the way would show up in the
  // server's comparison.
  request.add_common_tags(kBoardId, kChipId, 0x1A2B3C4D5E6F7, nonce, filled(20, 0));
  // The manifest must contain an identity for this board and chip with rules under
  // LoadableTrustCache, as the fixture's does; the result is used without a test.
  auto identity = select_build_identity(manifest, kBoardId, kChipId, std::nullopt);
  const auto* rules =
      (*identity)->find("Manifest")->find("LoadableTrustCache")->find("Info")->find("RestoreRequestRules");
  (void)request.populate_from_manifest(**identity, parameters(), rules->as_array());
  return request;
}

// Puts the build manifest on disk, because the server is a separate process and works out its
// expected request from that file. The C++ side builds its request from the same manifest in
// memory, so the two have to agree.
class SigningServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from writing to, or deleting,
    // each other's directory.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tss-test-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    manifest_path_ = dir_ / "BuildManifest.plist";
    auto xml = plist::to_xml(plist::Value(build_manifest()));
    ASSERT_TRUE(xml.has_value());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test starts the server that reads it. Binary mode keeps the bytes exactly as
    // serialised.
    std::ofstream(manifest_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(xml->data()), static_cast<std::streamsize>(xml->size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // What the server holds the request against. JSON has no byte type, so the nonce is written as
  // "$hex"; it is the 32 bytes of value 7 that filled(32, 7) gives. Board, chip and ECID must stay
  // equal to those in phone_request.
  nlohmann::json expect() const {
    return {{"board_id", kBoardId},
            {"chip_id", kChipId},
            {"ecid", 0x1A2B3C4D5E6F7},
            {"nonce", {{"$hex", "0707070707070707070707070707070707070707070707070707070707070707"}}},
            {"identifiers", identifiers_json()},
            {"build_manifest", manifest_path_.string()}};
  }
  // Must list the same identifiers as identifiers() below, since one goes to the server and the
  // other into the request.
  static nlohmann::json identifiers_json() {
    return nlohmann::ordered_json{{"BoardId", 12},
                                  {"Ap,ProductType", "iPhone15,2"},
                                  {"ChipID", 0x8110},
                                  {"Ap,Target", "D73AP"},
                                  {"ApSecurityMode", true}};
  }
  // The list deliberately goes beyond what is sent: of these five, the two with an "Ap," prefix
  // are copied, and ApSecurityMode reaches the request through the common tags instead.
  static plist::Dictionary identifiers() {
    return {{"BoardId", 12},
            {"Ap,ProductType", "iPhone15,2"},
            {"ChipID", 0x8110},
            {"Ap,Target", "D73AP"},
            {"ApSecurityMode", true}};
  }

  std::filesystem::path dir_;
  std::filesystem::path manifest_path_;
};

TEST_F(SigningServerTest, RequestPassesTheServersChecksAndTheTicketComesBack) {
  auto server = start_server({{"ticket", {{"$hex", "c0ffee"}}}, {"expect", expect()}});
  ASSERT_TRUE(server) << server.error();
  auto request = phone_request(build_manifest(), identifiers(), filled(32, 7));
  // The coroutine borrows the request by reference, which is fine because run_on_io returns only
  // when the result is there.
  auto got = run_on_io([&] { return request.send(local(*server)); });
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  auto ticket = extract_img4_ticket(*got->as_dict());
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(*ticket, (platform::Bytes{std::byte{0xc0}, std::byte{0xff}, std::byte{0xee}}));
  auto records = server->requests("tss");
  // One record means one HTTP request per send. The empty problem list is the actual proof that
  // the keys and values matched; the ticket alone would not say why a check failed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["problems"], nlohmann::json::array()) << records[0]["problems"].dump(2);
}

TEST_F(SigningServerTest, TheServerNoticesAWrongNonce) {
  // The check is real: the same request with another nonce is refused.
  auto server = start_server({{"expect", expect()}});
  ASSERT_TRUE(server) << server.error();
  // The nonce is 32 bytes of 8 where the server expects 7, and everything else is equal. That is
  // why exactly one problem is required below and it has to name ApNonce.
  auto request = phone_request(build_manifest(), identifiers(), filled(32, 8));
  auto got = run_on_io([&] { return request.send(local(*server)); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::UnexpectedResponse);
  auto records = server->requests("tss");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["problems"].size(), 1u) << records[0]["problems"].dump(2);
  EXPECT_NE(records[0]["problems"][0].get<std::string>().find("ApNonce"), std::string::npos);
}

TEST_F(SigningServerTest, ScriptedAnswersAndTransportFailures) {
  const auto good = ticket_plist("<dict><key>ApImg4Ticket</key><data>AQID</data></dict>");
  struct Row {
    const char* name;
    nlohmann::json rule;
    std::optional<core::CorvexError::Kind> error;
    std::string text = {};
  };
  // The HTTP status is not looked at: a 500 with a good body succeeds. An array is accepted by
  // send as well, so a caller has to check for a dictionary before extracting the ticket. Breaking
  // the connection, staying silent and sending too much end as Http errors, apart from refusals by
  // the signing service.
  const Row rows[] = {
      {"server_error_status_with_good_body",
       {{"reply", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + good}, {"status", 500}},
       std::nullopt},
      {"refusal",
       {{"reply", "STATUS=94&MESSAGE=This device isn't eligible for the requested build."}},
       core::CorvexError::Kind::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the "
       "requested build.)"},
      {"answer_not_a_dictionary",
       {{"reply", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ticket_plist("<array/>")}},
       std::nullopt},
      {"closed_without_answer", {{"fault", "close"}}, core::CorvexError::Kind::Http},
      {"silent", {{"fault", "silent"}}, core::CorvexError::Kind::Http},
      {"oversized_answer", {{"reply", std::string(70'000, 'x')}}, core::CorvexError::Kind::Http},
  };
  auto server = start_server(nlohmann::json::object());
  ASSERT_TRUE(server) << server.error();
  for (const auto& row : rows) {
    // One server process serves the whole table; its rule for the next request is replaced before
    // each row, and the answer to the command is checked so that a row never runs with the
    // previous rule.
    auto updated = server->command({{"cmd", "update"}, {"set", {{"on", {{"request", row.rule}}}}}});
    ASSERT_EQ(updated["ok"], true) << updated.dump();
    auto settings = local(*server);
    // The silent row waits for this limit to run out, so it is kept short. The bound of five
    // seconds below is under the ten from local(), so it would also notice the setting being
    // ignored.
    settings.request_timeout = std::chrono::milliseconds(500);
    // The limit is 65,536 bytes, and the oversized row sends 70,000. That body would be refused
    // for its content too, so the Http kind shows that the size stopped it.
    settings.max_answer_bytes = 64 * 1024;
    // The replies are scripted, so a request with just its initial keys is enough.
    TSSRequest request;
    const auto start = std::chrono::steady_clock::now();
    auto got = run_on_io([&] { return request.send(settings); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << row.name;
    if (!row.error) {
      EXPECT_TRUE(got.has_value()) << row.name << ": " << got.error().debug();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), *row.error) << row.name << ": " << got.error().debug();
    if (!row.text.empty()) EXPECT_EQ(got.error().text(), row.text) << row.name;
  }

  // Nobody listening at all.
  SigningServer nowhere = local(*server);
  server->stop();
  TSSRequest request;
  auto got = run_on_io([&] { return request.send(nowhere); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::Http);
}

}  // namespace
}  // namespace corvex::tss
