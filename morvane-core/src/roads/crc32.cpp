#include "crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvane_core::roads::detail {

namespace {

[[nodiscard]] std::uint32_t zlib_crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

#if defined(__x86_64__)
// Folding with carry-less multiplication (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction", Intel, 2009), in the
// bit-reflected domain of the gzip polynomial: four 128-bit lanes are folded
// 512 bits forward per step, then into one lane, which is folded over the
// rest 128 bits at a time; the last 128 bits are reduced to 64, then to 32
// by Barrett reduction. The constants are x^k mod P(x) for the fold
// distances (k = 4·128 ± 32, 128 ± 32, 64), reflected, and P(x) with its
// Barrett quotient x^64 / P(x). `crc` and the result are the register
// itself, without zlib's inversions. Takes a multiple of 16 bytes, at least
// 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold(const std::byte* at, std::size_t n, std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  auto load = [](const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  // a folded forward by the distance k holds, plus b.
  auto fold_into = [](__m128i a, __m128i k, __m128i b) __attribute__((always_inline, target("pclmul,sse4.1"))) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
  };

  __m128i x1 = _mm_xor_si128(load(at), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(at + 16);
  __m128i x3 = load(at + 32);
  __m128i x4 = load(at + 48);
  at += 64;
  n -= 64;
  for (; n >= 64; at += 64, n -= 64) {
    x1 = fold_into(x1, k1k2, load(at));
    x2 = fold_into(x2, k1k2, load(at + 16));
    x3 = fold_into(x3, k1k2, load(at + 32));
    x4 = fold_into(x4, k1k2, load(at + 48));
  }
  x1 = fold_into(x1, k3k4, x2);
  x1 = fold_into(x1, k3k4, x3);
  x1 = fold_into(x1, k3k4, x4);
  for (; n >= 16; at += 16, n -= 16) x1 = fold_into(x1, k3k4, load(at));

  // 128 bits to 64.
  __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
  // Barrett reduction to 32.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

[[nodiscard]] bool can_fold() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && can_fold()) {
    const std::size_t bulk = bytes.size() & ~std::size_t{15};
    crc = ~fold(bytes.data(), bulk, ~crc);
    bytes = bytes.subspan(bulk);
  }
#endif
  return zlib_crc32(bytes, crc);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_len) {
  return static_cast<std::uint32_t>(::crc32_combine64(first, second, static_cast<z_off64_t>(second_len)));
}

}  // namespace morvane_core::roads::detail
