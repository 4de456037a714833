// Our verifier against Debian's `minisign`: keys and signatures made by the
// tool, each case verified by both, and both must agree.
#include "platform/minisign/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bytes/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace ms = platform::minisign;

constexpr const char* kMinisign = "/usr/bin/minisign";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

int sh(const std::string& cmd) {
  const int status = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MinisignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kMinisign, X_OK), 0) << "Debian's minisign is missing; run scripts/setup";
    std::string tmpl = (fs::temp_directory_path() / "tov-minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* name : {"a", "b"}) {
      ASSERT_EQ(sh(fmt("{} -G -W -p {}/{}.pub -s {}/{}.key", name, name)), 0);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The command line with the tool's path and the folder filled in.
  std::string fmt(const std::string& tail, const char* a, const char* b) {
    std::string out = std::string(kMinisign) + " " + tail;
    for (const char* v : {a, b}) {
      const auto at = out.find("{}/{}");
      if (at == std::string::npos) break;
      out.replace(at, 5, (dir_ / v).string());
    }
    return out;
  }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // Signs `data_name` with key `key` (legacy when asked) into `sig_name`.
  void sign(const std::string& data_name, const std::string& key, const std::string& sig_name, bool legacy = false,
            const std::string& trusted = "timestamp:1 file:data") {
    const std::string cmd = std::string(kMinisign) + " -S" + (legacy ? " -l" : "") + " -s " + path(key + ".key").string() +
                            " -m " + path(data_name).string() + " -x " + path(sig_name).string() + " -t '" + trusted +
                            "'";
    ASSERT_EQ(sh(cmd), 0) << cmd;
  }

  bool tool_accepts(const std::string& key, const std::string& data_name, const std::string& sig_name) {
    // -H: only prehashed signatures, as our verifier requires.
    return sh(std::string(kMinisign) + " -V -H -q -p " + path(key + ".pub").string() + " -m " +
              path(data_name).string() + " -x " + path(sig_name).string()) == 0;
  }

  std::expected<void, ms::Error> ours(const std::string& key, const std::string& data_name,
                                      const std::string& sig_name) {
    auto pk = ms::PublicKey::parse(slurp(path(key + ".pub")));
    if (!pk) return std::unexpected(pk.error());
    auto sig = ms::Signature::parse(slurp(path(sig_name)));
    if (!sig) return std::unexpected(sig.error());
    const auto data = slurp(path(data_name));
    return ms::verify(*pk, *sig, platform::as_bytes(data));
  }

  fs::path dir_;
};

// Replaces line `n` (0-based) of a file's text.
std::string with_line(const std::string& text, std::size_t n, const std::string& line) {
  std::istringstream in(text);
  std::string out, l;
  for (std::size_t i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}
std::string line_of(const std::string& text, std::size_t n) {
  std::istringstream in(text);
  std::string l;
  for (std::size_t i = 0; std::getline(in, l); ++i) {
    if (i == n) return l;
  }
  return {};
}

// Flips one bit of the decoded bytes of a base64 line at byte `at`.
std::string flip(const std::string& b64, std::size_t at) {
  auto bytes = platform::base64_decode(b64);
  EXPECT_TRUE(bytes);
  (*bytes)[at] ^= std::byte{0x01};
  return platform::base64_encode(*bytes);
}

TEST_F(MinisignTool, AgreesWithTheToolOnEveryCase) {
  spit(path("data"), "the index text {\"schema\":1}\n");
  spit(path("empty"), "");
  sign("data", "a", "good.sig");
  sign("empty", "a", "empty.sig");
  sign("data", "a", "legacy.sig", /*legacy=*/true);
  sign("data", "b", "by_b.sig");
  const auto good = slurp(path("good.sig"));

  spit(path("tampered_data"), "the index text {\"schema\":2}\n");
  std::filesystem::copy_file(path("good.sig"), path("tampered_data.sig"));
  spit(path("comment.sig"), with_line(good, 2, "trusted comment: timestamp:2 file:data"));
  spit(path("sigbyte.sig"), with_line(good, 1, flip(line_of(good, 1), 40)));
  spit(path("keyid.sig"), with_line(good, 1, flip(line_of(good, 1), 3)));
  spit(path("global.sig"), with_line(good, 3, flip(line_of(good, 3), 10)));
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  spit(path("crlf.sig"), crlf);
  // The untrusted comment is not covered by any signature.
  spit(path("untrusted.sig"), with_line(good, 0, "untrusted comment: something else"));

  struct Case {
    const char* name;
    const char* key;
    const char* data;
    const char* sig;
    bool accepted;
    std::optional<ms::Error::Kind> kind;  // our reason when refused
  };
  const Case cases[] = {
      {"good", "a", "data", "good.sig", true, std::nullopt},
      {"empty data", "a", "empty", "empty.sig", true, std::nullopt},
      {"crlf lines", "a", "data", "crlf.sig", true, std::nullopt},
      {"untrusted comment changed", "a", "data", "untrusted.sig", true, std::nullopt},
      {"data changed", "a", "tampered_data", "tampered_data.sig", false, ms::Error::Kind::invalid},
      {"trusted comment changed", "a", "data", "comment.sig", false, ms::Error::Kind::invalid_global},
      {"signature byte changed", "a", "data", "sigbyte.sig", false, ms::Error::Kind::invalid},
      {"global signature changed", "a", "data", "global.sig", false, ms::Error::Kind::invalid_global},
      {"key id changed", "a", "data", "keyid.sig", false, ms::Error::Kind::key_mismatch},
      {"legacy signature", "a", "data", "legacy.sig", false, ms::Error::Kind::legacy},
      {"wrong key", "a", "data", "by_b.sig", false, ms::Error::Kind::key_mismatch},
      {"other key's pub", "b", "data", "good.sig", false, ms::Error::Kind::key_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tool = tool_accepts(c.key, c.data, c.sig);
    const auto mine = ours(c.key, c.data, c.sig);
    EXPECT_EQ(tool, c.accepted);
    EXPECT_EQ(mine.has_value(), c.accepted) << (mine ? "" : mine.error().describe());
    if (!mine && c.kind) EXPECT_EQ(mine.error().kind(), *c.kind) << mine.error().describe();
  }
}

TEST_F(MinisignTool, StreamedDataVerifiesLikeWholeData) {
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  spit(path("big"), big);
  sign("big", "a", "big.sig");
  auto pk = ms::PublicKey::parse(slurp(path("a.pub")));
  auto sig = ms::Signature::parse(slurp(path("big.sig")));
  ASSERT_TRUE(pk && sig);
  ms::StreamVerifier v;
  const auto bytes = platform::as_bytes(big);
  for (std::size_t at = 0; at < bytes.size(); at += 4093) v.update(bytes.subspan(at, std::min<std::size_t>(4093, bytes.size() - at)));
  EXPECT_TRUE(v.finish(*pk, *sig));
  EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:data");
}

TEST_F(MinisignTool, KeyIdReadsAsTheToolPrintsIt) {
  const auto pub = slurp(path("a.pub"));
  auto pk = ms::PublicKey::parse(pub);
  ASSERT_TRUE(pk);
  // The tool's comment line ends with the key id it prints.
  EXPECT_TRUE(line_of(pub, 0).ends_with(ms::key_id_text(pk->key_id))) << line_of(pub, 0);
}

TEST(MinisignParse, RefusesMalformedFiles) {
  const std::string key_line = "RWT65ZrFjzbZEY3XADjB0Y0JBE8pLbRWWWii2kbHW6UZYUjHp9o3jvIf";
  const std::string sig_line =
      "RUT65ZrFjzbZEdLjIrFuSXMbabilTpfA/QEAJuNPbRH6p3OmdM0eXHzKYqhCQ+M5DNwwVEZFs3Sl0Rhiz5AA8HD9IH1BPlb1MwA=";
  const std::string global =
      "nfC1NWH6NGJF/EZiUv0KuqUhNurIffd/gbKjxz1Hx2ZdA18bO9FV8D5bVeMwg90wGArUUm7GSWofjMLl1CyzCQ==";
  struct Case {
    const char* name;
    bool key;
    std::string text;
    ms::Error::Kind kind;
  };
  const Case cases[] = {
      {"key: one line", true, "untrusted comment: k\n", ms::Error::Kind::public_key},
      {"key: no comment prefix", true, "comment\n" + key_line + "\n", ms::Error::Kind::public_key},
      {"key: not base64", true, "untrusted comment: k\n" + key_line.substr(1) + "!\n", ms::Error::Kind::public_key},
      {"key: short", true, "untrusted comment: k\n" + key_line.substr(0, 52) + "\n", ms::Error::Kind::public_key},
      {"key: trailing text", true, "untrusted comment: k\n" + key_line + "\nmore\n", ms::Error::Kind::public_key},
      {"sig: three lines", false, "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n",
       ms::Error::Kind::signature},
      {"sig: trusted prefix missing", false, "untrusted comment: x\n" + sig_line + "\ncomment: t\n" + global + "\n",
       ms::Error::Kind::signature},
      {"sig: unpadded", false,
       "untrusted comment: x\n" + sig_line.substr(0, sig_line.size() - 1) + "\ntrusted comment: t\n" + global + "\n",
       ms::Error::Kind::signature},
      {"sig: global short", false, "untrusted comment: x\n" + sig_line + "\ntrusted comment: t\nAAAA\n",
       ms::Error::Kind::signature},
      {"sig: unknown algorithm", false,
       "untrusted comment: x\n" + platform::base64_encode(platform::as_bytes(std::string(74, 'Z'))) +
           "\ntrusted comment: t\n" + global + "\n",
       ms::Error::Kind::signature},
      {"sig: oversize", false, std::string(ms::kMaxSignatureFileBytes + 1, 'x'), ms::Error::Kind::signature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key) {
      auto r = ms::PublicKey::parse(c.text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
    } else {
      auto r = ms::Signature::parse(c.text);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
  }
  EXPECT_TRUE(ms::PublicKey::parse("untrusted comment: k\r\n" + key_line + "\r\n"));
  EXPECT_TRUE(ms::Signature::parse("untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n" + global));
}

TEST(Base64Canonical, OneTextPerByteString) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},      {"QQ==", true},  {"QUI=", true},  {"QUJD", true},  {"QR==", false},  // stray bits
      {"QUJ=", false},                                                                       // stray bits
      {"QQ", false},   {"QQ=", false},  {"Q===", false}, {"QQ==QQ==", false}, {"QU I=", false},
      {"QUJD\n", false}, {"=QUJ", false}, {"QU=D", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::base64_decode_canonical(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
