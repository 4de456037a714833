/*
 * Checks digests against fixed values, both in one call and fed in pieces, then the two hex
 * helpers on valid, re-cased and damaged digests.
 */
#include "platform/digest/sha256.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace platform::digest;

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  // FIPS 180-2 examples.
  EXPECT_EQ(to_hex(sha256(platform::as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The 56 bytes go in as eleven pieces of five and one of a single byte, so the digest must not
  // depend on how input is split.
  Sha256 h;
  for (std::size_t i = 0; i < abc.size(); i += 5) h.update(platform::as_bytes(abc.substr(i, 5)));
  EXPECT_EQ(h.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, HexChecks) {
  const std::string d = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_TRUE(is_sha256_hex(d));
  std::string upper = d;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_sha256_hex(upper));
  EXPECT_TRUE(hex_equal(d, upper));
  EXPECT_FALSE(is_sha256_hex(d.substr(1)));
  EXPECT_FALSE(is_sha256_hex(d + "0"));
  // Still 64 characters, so only the non-hex "g" can cause the refusal.
  EXPECT_FALSE(is_sha256_hex("g" + d.substr(1)));
  EXPECT_FALSE(hex_equal(d, "0" + d.substr(1)));
}

}  // namespace
