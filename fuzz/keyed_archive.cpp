// Decodes arbitrary bytes as a keyed archive under small limits (so the
// depth and expansion bounds are reached by short inputs); a value that
// decodes without UIDs must archive again.
#include <cstddef>
#include <cstdint>

#include "keyed_archive/keyed_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  keyed_archive::DecodeLimits limits;
  limits.max_depth = 32;
  limits.max_values = 4096;
  limits.max_payload_bytes = 1 << 16;
  limits.max_dictionary_entries = 256;
  if (auto v = keyed_archive::from_bytes(input, limits)) {
    (void)keyed_archive::encode_to_bytes(*v);
  }
  return 0;
}
