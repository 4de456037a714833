/*
 * Reduces a list of text parts to one 64-bit number, so that equal lists give equal numbers.
 * signature() builds a byte stream from the shortened parts, with digits masked and a separator
 * after each, and siphash13() hashes it with SipHash-1-3: one round per eight-byte word, then
 * three to finish.
 */
#include "morvane_app/diagnostics/signature.hpp"

#include <bit>
#include <vector>

#include "text.hpp"

namespace morvane_app::diagnostics {

namespace {

constexpr std::size_t kPartChars = 200;

std::uint64_t load_le(const std::byte* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::byte> bytes, const std::array<std::uint8_t, 16>& key) {
  const auto* kb = reinterpret_cast<const std::byte*>(key.data());
  const std::uint64_t k0 = load_le(kb, 8);
  const std::uint64_t k1 = load_le(kb + 8, 8);
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(bytes.data() + i, 8));
  // The length modulo 256 fills the top byte and the 0 to 7 leftover bytes sit below it: 11 bytes
  // give full = 8, three tail bytes and 11 on top.
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size()) << 56) |
                             load_le(bytes.data() + full, bytes.size() - full);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t signature(std::span<const std::string_view> parts) {
  std::vector<std::byte> stream;
  for (std::string_view part : parts) {
    for (char c : detail::first_chars(part, kPartChars)) {
      // Masking makes "error 12" and "error 47" hash alike; "error 123" still differs, having one
      // more '#'.
      stream.push_back(static_cast<std::byte>(c >= '0' && c <= '9' ? '#' : c));
    }
    // 0xFF occurs in no valid UTF-8, so "ab", "c" and "a", "bc" give different streams.
    stream.push_back(std::byte{0xFF});
  }
  static constexpr std::array<std::uint8_t, 16> kZeroKey{};
  return siphash13(stream, kZeroKey);
}

}  // namespace morvane_app::diagnostics
