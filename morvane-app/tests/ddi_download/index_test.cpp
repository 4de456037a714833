// The index rules, pure: envelopes signed with Debian's minisign, read by
// `parse_index` without any network.
#include <gtest/gtest.h>

#include "download_support.hpp"
#include "morvane_app/ddi_download/index.hpp"

namespace {

namespace dl = morvane_app::ddi_download;
using namespace dl::testing;

// Sixty-four hex digits, the shape of a SHA-256 digest, so the default entry passes the digest
// rule although no content was hashed.
const std::string kSha(64, 'a');

// The defaults form a valid entry, so a case is refused only for the argument it changes.
nlohmann::json file(std::string path, std::uint64_t size = 1, std::string sha = kSha) {
  return {{"path", std::move(path)}, {"size", size}, {"sha256", std::move(sha)}};
}
nlohmann::json build(std::vector<nlohmann::json> files, std::vector<std::string> locations = {"https://h/b/"},
                     std::string name = "b1") {
  return {{"build", std::move(name)}, {"locations", std::move(locations)}, {"files", nlohmann::json(files)}};
}
nlohmann::json index_of(std::vector<nlohmann::json> builds, nlohmann::json schema = 1) {
  return {{"schema", std::move(schema)}, {"builds", nlohmann::json(builds)}};
}

// Each case is signed with the fixture's own key and checked against that same key, so a refusal
// comes from the index rules and not from a bad signature.
class IndexRules : public ::testing::Test {
 protected:
  std::expected<dl::Index, morvane_core::error::MorvaneError> parse(const nlohmann::json& index) {
    const auto env = signer_.envelope(index);
    return dl::parse_index(platform::as_bytes(env), signer_.key());
  }
  // Turns both outcomes into one string to compare. The kind check is non-fatal, so a wrong kind
  // still lets the text be compared.
  std::string reason(const nlohmann::json& index) {
    auto r = parse(index);
    if (r) return "accepted";
    EXPECT_EQ(r.error().kind(), morvane_core::error::MorvaneError::Kind::DdiDownloadRejected);
    return r.error().first_text();
  }
  // Must stay declared before signer_: members are initialised in declaration order, and signer_
  // is built from this folder's path.
  Scratch scratch_;
  Signer signer_{scratch_.path()};
};

TEST_F(IndexRules, FirstFailingRuleDecides) {
  // All entries share one path, so the accepted eight also show that repeated paths within a build
  // are allowed.
  std::vector<nlohmann::json> nine(9, file("Restore/x"));
  std::vector<nlohmann::json> eight(8, file("Restore/x"));
  struct Case {
    const char* name;
    nlohmann::json index;
    std::string reason;
  };
  // Some cases break two rules to pin their order. Schema 2 is reported before the empty file list
  // and the ftp location, nine files before the http location, and a climbing path before its
  // excess size. The size limit is inclusive: 536870912 is 512 * 1024 * 1024, and one more byte is
  // refused, while zero bytes pass.
  const std::vector<Case> cases = {
      {"valid", index_of({build({file("Restore/BuildManifest.plist")})}), "accepted"},
      {"empty builds", index_of({}), "accepted"},
      {"empty locations", index_of({build({file("a")}, {})}), "accepted"},
      {"schema 2 whatever the builds", index_of({build({}, {"ftp://x"})}, 2), "index schema 2 is not 1"},
      {"no files", index_of({build({})}), "build b1 lists 0 files"},
      {"nine files", index_of({build(nine, {"http://x/"})}), "build b1 lists 9 files"},
      {"eight files", index_of({build(eight)}), "accepted"},
      {"largest size", index_of({build({file("a", 536870912), file("b", 0)})}), "accepted"},
      {"one byte over", index_of({build({file("a", 536870913)})}), "a is listed at 536870913 bytes"},
      {"path before size", index_of({build({file("../a", 536870913)})}),
       "index names a path outside its build: ../a"},
      {"upper-case digest", index_of({build({file("a", 1, std::string(64, 'F'))})}), "accepted"},
      {"63 digits", index_of({build({file("a", 1, std::string(63, 'a'))})}), "a has no SHA-256"},
      {"65 digits", index_of({build({file("a", 1, std::string(65, 'a'))})}), "a has no SHA-256"},
      {"a g", index_of({build({file("a", 1, "g" + std::string(63, 'a'))})}), "a has no SHA-256"},
      {"inner dot", index_of({build({file("Restore/./x.dmg"), file("Restore//y")})}), "accepted"},
      {"leading dot", index_of({build({file("./x.dmg")})}), "index names a path outside its build: ./x.dmg"},
      {"absolute", index_of({build({file("/x.dmg")})}), "index names a path outside its build: /x.dmg"},
      {"climbing", index_of({build({file("a/../x.dmg")})}), "index names a path outside its build: a/../x.dmg"},
      {"empty path", index_of({build({file("")})}), "index names a path outside its build: "},
      {"http location", index_of({build({file("a")}, {"http://h/b/"})}), "location http://h/b/ is not an https folder"},
      {"no final slash", index_of({build({file("a")}, {"https://h/b"})}), "location https://h/b is not an https folder"},
      {"bare scheme", index_of({build({file("a")}, {"https:/"})}), "location https:/ is not an https folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.index), c.reason) << c.name;
  // Only the prefix is compared, so the detail after it may change freely.
  EXPECT_TRUE(reason({{"builds", nlohmann::json::array()}}).starts_with("index: ")) << "missing schema";
}

TEST_F(IndexRules, EnvelopeAndSignatureText) {
  const auto index = index_of({build({file("a")})});
  // The same string is signed and embedded, because the signature covers these exact bytes and a
  // second serialisation could differ.
  const auto text = index.dump();
  const auto sig = signer_.sign(text);
  auto with = [&](const std::string& signature) {
    const auto env = nlohmann::json{{"index", text}, {"signature", signature}}.dump();
    auto r = dl::parse_index(platform::as_bytes(env), signer_.key());
    return r ? std::string("accepted") : r.error().first_text();
  };
  EXPECT_EQ(with("  " + sig + "\n"), "accepted");
  // Cutting at the first '=' drops the base64 padding. This relies on the signature having some:
  // without it, find returns npos and the whole, valid signature is passed.
  EXPECT_TRUE(with(sig.substr(0, sig.find('='))).starts_with("index signature: not base64: "));
  // These two bytes decode from base64 but are not UTF-8, so the failure falls between decoding
  // and signature checking.
  EXPECT_EQ(with(platform::base64_encode(platform::as_bytes("\xff\xfe"))), "index signature: not text");

  auto env_reason = [&](const std::string& body) {
    auto r = dl::parse_index(platform::as_bytes(body), signer_.key());
    return r ? std::string("accepted") : r.error().first_text();
  };
  // Written by hand because a JSON object built in code cannot hold the same key twice.
  EXPECT_TRUE(env_reason("{\"index\":\"x\",\"index\":\"y\",\"signature\":\"\"}").starts_with("index envelope: "));
  EXPECT_TRUE(env_reason("{\"index\":\"x\"}").starts_with("index envelope: "));
  EXPECT_TRUE(env_reason("[\"x\",\"y\"]").starts_with("index envelope: "));
  // Unknown fields and trailing whitespace are tolerated, unlike repeated or missing fields.
  EXPECT_EQ(env_reason(nlohmann::json{{"index", text}, {"signature", sig}, {"extra", 1}}.dump() + " \n"),
            "accepted");
  // The signature is good and the key is valid base64 text, so only its second line can cause the
  // refusal.
  auto bad_key = dl::parse_index(platform::as_bytes(nlohmann::json{{"index", text}, {"signature", sig}}.dump()),
                                 platform::base64_encode(platform::as_bytes("untrusted comment: k\nnot a key\n")));
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().first_text().starts_with("index signature: public key: ")) << bad_key.error().first_text();
}

TEST(IndexKey, BuiltInKeyIsAPublicKeyFile) {
  // 152 base64 characters are 38 groups of four, at most 114 bytes, so a truncated key fails here.
  EXPECT_EQ(dl::kIndexKey.size(), 152u);
  auto text = dl::unbase64(dl::kIndexKey);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("untrusted comment: "));
}

}  // namespace
