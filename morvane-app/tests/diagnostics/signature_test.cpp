// Failure signatures against Python's own hash of bytes (SipHash-1-3 with a
// zero key when PYTHONHASHSEED=0): 1,000 random part lists and 300 random
// byte strings of every tail length.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/signature.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace {

using morvane_app::diagnostics::signature;
using morvane_app::diagnostics::siphash13;

// A random text of ASCII letters, digits, punctuation and a few multi-byte
// characters, sometimes longer than the 200 characters a part keeps.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> alphabet = {"a", "Z", "0", "7", "9", " ", ":", "/", "-", "_",
                                                    "é", "ß", "€", "日", "😀", "\t", "\"", "\\"};
  const std::size_t length = rng() % 5 == 0 ? 150 + rng() % 150 : rng() % 40;
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

TEST(Signature, EqualsPythonsHashOfTheSameBytes) {
  if (!tov_test::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  std::mt19937 rng(1234);
  std::vector<std::vector<std::string>> parts(1000);
  std::vector<std::string> raw(300);
  nlohmann::json request;
  for (auto& p : parts) {
    const std::size_t n = 1 + rng() % 5;  // an empty list hashes no bytes; Python gives 0 for those
    for (std::size_t i = 0; i < n; ++i) p.push_back(random_text(rng));
    request["parts"].push_back(p);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t n = 1 + i % 70;  // every tail length, and several blocks
    std::string hex;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned char b = static_cast<unsigned char>(rng());
      raw[i].push_back(static_cast<char>(b));
      static const char* digits = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    request["bytes"].push_back(hex);
  }
  const std::string input = request.dump();
  const auto path = tov_test::write_temp(platform::Bytes(reinterpret_cast<const std::byte*>(input.data()),
                                                         reinterpret_cast<const std::byte*>(input.data() + input.size())),
                                         "parts.json");
  ::setenv("PYTHONHASHSEED", "0", 1);
  const auto result = tov_test::run_peer(tov_test::source_path("/morvane-app/tests/diagnostics/signature_oracle.py"), {},
                                         tov_test::Stderr::inherit, path);
  ::unsetenv("PYTHONHASHSEED");
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  ASSERT_EQ(result.status, 0);
  const auto theirs = nlohmann::json::parse(result.text());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::string_view> views(parts[i].begin(), parts[i].end());
    EXPECT_EQ(signature(views), theirs["parts"][i].get<std::uint64_t>()) << "part list " << i;
  }
  static constexpr std::array<std::uint8_t, 16> zero{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(siphash13(std::as_bytes(std::span(raw[i])), zero), theirs["bytes"][i].get<std::uint64_t>())
        << "bytes " << i;
  }
}

TEST(Signature, DigitsAndLengthBeyondTwoHundredDoNotCount) {
  const std::string long_part(300, 'x');
  const std::string first_200(200, 'x');
  const std::vector<std::string_view> a = {"connect", "port 62078 after 15 ms", long_part};
  const std::vector<std::string_view> b = {"connect", "port 49152 after 99 ms", first_200};
  EXPECT_EQ(signature(a), signature(b));
  // Part boundaries count: "ab"+"c" is not "a"+"bc".
  const std::vector<std::string_view> c = {"ab", "c"};
  const std::vector<std::string_view> d = {"a", "bc"};
  EXPECT_NE(signature(c), signature(d));
}

}  // namespace
