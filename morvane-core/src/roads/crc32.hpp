#pragma once
// CRC-32 as zlib's crc32 computes it (the gzip polynomial, reflected, with
// the usual inversions), faster where the processor multiplies without
// carries: a pack's body is checked whole on every load.

#include <cstdint>
#include <span>

namespace morvane_core::roads::detail {

// The CRC-32 of `bytes` continued from `crc` (0 for a fresh one), the value
// zlib's crc32_z(crc, bytes) returns.
[[nodiscard]] std::uint32_t crc32(std::span<const std::byte> bytes, std::uint32_t crc = 0);

// The CRC-32 of two pieces one after the other, from each one's CRC-32 and
// the second's length.
[[nodiscard]] std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_len);

}  // namespace morvane_core::roads::detail
