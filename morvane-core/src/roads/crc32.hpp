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

}  // namespace morvane_core::roads::detail
