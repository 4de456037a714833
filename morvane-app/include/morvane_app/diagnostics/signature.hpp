// Failure signatures: a 64-bit hash by which a repetition of the same
// failure is recognised, so that the report budgets can let it through only
// once. Never written into a report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace morvane_app::diagnostics {

// SipHash-1-3 (one compression round per block, three finalisation rounds)
// of `bytes` under a 16-byte key.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::byte> bytes, const std::array<std::uint8_t, 16>& key);

// SipHash-1-3 with a zero key over the parts in order, each part taken as at
// most its first 200 characters with every ASCII digit replaced by '#' (so
// port numbers, counts and times do not make two failures differ), its
// UTF-8 bytes followed by one 0xFF byte (which never occurs in UTF-8, so no
// two part lists give the same stream). Pure; safe from any thread.
[[nodiscard]] std::uint64_t signature(std::span<const std::string_view> parts);

}  // namespace morvane_app::diagnostics
