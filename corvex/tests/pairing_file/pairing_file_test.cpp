#include "corvex/pairing_file/pairing_file.hpp"

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "corvex/pairing_file/pem.hpp"
#include "platform/log/log.hpp"

namespace corvex {
namespace {

using testing::pairing_bytes;
using testing::pairing_dir;
using testing::read_file;

// Captures every log line at every level for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    platform::log::reset_for_tests();
    auto filter = platform::log::Filter::parse("trace");
    (void)platform::log::install(*filter, {false, [this](std::string_view line) { lines_.emplace_back(line); }});
  }
  ~LogCapture() { platform::log::reset_for_tests(); }
  std::string all() const {
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::vector<std::string> lines_;
};

TEST(PairingFileTest, ReadsRecordsWhateverFormTheirCertificatesTake) {
  const auto root = read_file(pairing_dir() / "root.der");
  const auto host = read_file(pairing_dir() / "host.der");
  const auto device = read_file(pairing_dir() / "device.der");
  for (const char* variant : {"pem", "binary", "der", "base64_lines"}) {
    SCOPED_TRACE(variant);
    auto file = pairing_file::PairingFile::from_bytes(pairing_bytes(variant));
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    EXPECT_EQ(file->root_certificate(), root);
    EXPECT_EQ(file->host_certificate(), host);
    EXPECT_EQ(file->device_certificate(), device);
    EXPECT_EQ(file->host_id(), "5C2A9A2E-HOSTIDVALUE-4F3E-8A1B");
    EXPECT_EQ(file->system_buid(), "30E4A0B6-1F2C-4C3B-9D7E-SYSTEMBUIDXX");
    EXPECT_EQ(file->wifi_mac_address(), "a0:b1:c2:d3:e4:f5");
    EXPECT_EQ(file->udid(), "00008110-000A1B2C3D4E5F60");
    EXPECT_EQ(file->escrow_bag(), platform::to_bytes("escrow-bag-bytes"));
    // The private key is kept exactly as stored.
    EXPECT_NE(platform::as_chars(file->host_private_key()).find("-----BEGIN RSA PRIVATE KEY-----"),
              std::string_view::npos);
  }
}

TEST(PairingFileTest, OptionalKeysMayBeAbsent) {
  auto file = pairing_file::PairingFile::from_bytes(pairing_bytes("no_optional"));
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  EXPECT_FALSE(file->escrow_bag().has_value());
  EXPECT_FALSE(file->udid().has_value());
}

TEST(PairingFileTest, FailuresNameTheirStageAndLogNoValue) {
  struct Row {
    const char* variant;
    const char* text;
    const char* logged;
  };
  const Row rows[] = {
      {"no_wifi", "failed to parse raw pairing file from bytes", "WiFiMACAddress"},
      {"host_id_as_data", "failed to parse raw pairing file from bytes", "HostID"},
      {"bad_pem_body", "failed to convert raw pairing file into pairing file", "into pairing file"},
      {"no_cert_section", "failed to convert raw pairing file into pairing file", "into pairing file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant);
    LogCapture log;
    auto file = pairing_file::PairingFile::from_bytes(pairing_bytes(row.variant));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), core::CorvexError::Kind::UnexpectedResponse);
    EXPECT_EQ(file.error().text(), row.text);
    auto lines = log.all();
    EXPECT_NE(lines.find(row.logged), std::string::npos) << lines;
    EXPECT_EQ(lines.find("5C2A9A2E"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("SYSTEMBUID"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("MII"), std::string::npos) << lines;
  }
}

// Such a value is no base64 text, so it is encoded whole; the bytes it
// decodes to are no certificate, which only the TLS setup finds out.
TEST(PairingFileTest, BeginWithoutEndIsWrappedWhole) {
  auto file = pairing_file::PairingFile::from_bytes(pairing_bytes("begin_without_end"));
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  EXPECT_EQ(platform::as_chars(file->root_certificate()), "-----BEGIN CERTIFICATE-----\nMIIB\n");
}

TEST(PairingFileTest, RejectsNonDictionariesAndGarbage) {
  for (std::string_view doc : {"", "bplist00", "<plist version=\"1.0\"><array/></plist>", "(a, b)"}) {
    auto file = pairing_file::PairingFile::from_bytes(platform::as_bytes(doc));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().text(), "failed to parse raw pairing file from bytes");
  }
}

TEST(EnsurePemHeadersTest, WrapsBareValues) {
  const std::string body100(100, 'A');
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"already_pem", "-----BEGIN X-----\nabc\n-----END X-----\n", "-----BEGIN X-----\nabc\n-----END X-----\n"},
      {"long_body", body100,
       "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n" + std::string(36, 'A') +
           "\n-----END CERTIFICATE-----"},
      {"rejoined", "QUJD\r\nREVG\n R0g=", "-----BEGIN CERTIFICATE-----\nQUJDREVGR0g=\n-----END CERTIFICATE-----"},
      {"tabs_stay", "QUJD\tREVG", "-----BEGIN CERTIFICATE-----\nQUJD\tREVG\n-----END CERTIFICATE-----"},
      {"empty", "", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
      // Holds "-" and blanks, so it is no base64 text and is encoded whole.
      {"begin_only", "-----BEGIN CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nLS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0t\n-----END CERTIFICATE-----"},
      {"invalid_utf8", std::string("\x30\x82\xff", 3), "-----BEGIN CERTIFICATE-----\nMIL/\n-----END CERTIFICATE-----"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(platform::as_chars(pairing_file::ensure_pem_headers(platform::as_bytes(row.in))), row.out) << row.name;
  }
}

TEST(Base64Test, DecodesStrictly) {
  EXPECT_EQ(pairing_file::pem::base64_decode("QUJD REVG\nR0g="), platform::to_bytes("ABCDEFGH"));
  EXPECT_EQ(pairing_file::pem::base64_decode("QQ=="), platform::to_bytes("A"));
  for (std::string_view bad : {"Q", "QQ=", "QQ==QQ==", "Q===", "QU!D", "=QUJ"}) {
    EXPECT_FALSE(pairing_file::pem::base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(pairing_file::pem::base64_encode(platform::as_bytes("ABCDEFGH")), "QUJDREVGR0g=");
}

}  // namespace
}  // namespace corvex
