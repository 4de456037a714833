// SHA-256 over data that arrives in pieces (a download, a file read in
// blocks), on OpenSSL.
//
//   Sha256 h;
//   h.update(chunk);  ...
//   std::string hex = h.finish_hex();   // 64 lower-case digits
//
// One object per stream; not shared between threads. `finish*` ends it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace platform::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteSpan bytes);
  [[nodiscard]] Sha256Digest finish();
  [[nodiscard]] std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Digest sha256(ByteSpan bytes);
// Lower-case hexadecimal of any bytes.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Whether `text` is exactly 64 hexadecimal digits (either case).
[[nodiscard]] bool is_sha256_hex(std::string_view text);
// Two hexadecimal texts equal ignoring ASCII letter case.
[[nodiscard]] bool hex_equal(std::string_view a, std::string_view b);

}  // namespace platform::digest
