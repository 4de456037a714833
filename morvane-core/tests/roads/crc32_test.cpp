// The pack check's CRC-32 against zlib's own: every length around the fold's
// block sizes, at every alignment, continued from a previous value, and one
// large buffer.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "crc32.hpp"

namespace {

std::uint32_t zlib_crc(std::span<const std::byte> b, std::uint32_t crc) {
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

TEST(Crc32, EqualsZlibForEveryLengthAlignmentAndStart) {
  const auto bytes = random_bytes(600, 7);
  for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t n = 0; n + offset <= 400; ++n) {
        const auto piece = std::span(bytes).subspan(offset, n);
        ASSERT_EQ(morvane_core::roads::detail::crc32(piece, start), zlib_crc(piece, start))
            << "offset " << offset << ", length " << n << ", start " << start;
      }
    }
  }
}

TEST(Crc32, EqualsZlibOverALargeBufferAndInPieces) {
  const auto bytes = random_bytes((std::size_t{1} << 22) + 37, 11);
  const std::uint32_t whole = zlib_crc(bytes, 0);
  EXPECT_EQ(morvane_core::roads::detail::crc32(bytes), whole);
  // Continued piece by piece, as a reader checking as it goes would.
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1000 + at % 4093);
    crc = morvane_core::roads::detail::crc32(std::span(bytes).subspan(at, n), crc);
    at += n;
  }
  EXPECT_EQ(crc, whole);
  // All zeros and all ones, where a wrong constant shows least.
  for (const auto fill : {std::byte{0}, std::byte{0xFF}}) {
    const std::vector<std::byte> same(4096, fill);
    EXPECT_EQ(morvane_core::roads::detail::crc32(same), zlib_crc(same, 0));
  }
}

}  // namespace
