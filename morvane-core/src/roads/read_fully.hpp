#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace morvane_core::roads::detail {

// Reads up to out.size() bytes from `fd`, retrying interrupted calls; stops at
// the end of the file or at the first other error, which goes to `error`
// (left alone otherwise). Returns the bytes read.
std::size_t read_fully(int fd, std::span<std::byte> out, std::error_code& error);

// The same from `offset` on (pread), leaving the file's position alone.
std::size_t read_fully_at(int fd, std::uint64_t offset, std::span<std::byte> out, std::error_code& error);

}  // namespace morvane_core::roads::detail
