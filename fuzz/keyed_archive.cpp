// Decodes arbitrary bytes as a keyed archive under small limits (so the
// depth and expansion bounds are reached by short inputs). A value that
// decodes archives again unless it holds what no archive carries (a UID, the
// string "$null"), and its archive decodes back to the same value. (Compared
// as binary property lists: NaN never equals itself.)
#include <cstddef>
#include <cstdint>

#include "keyed_archive/keyed_archive.hpp"
#include "platform/plist/plist.hpp"
#include "value_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_support::broken;
  const platform::ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  keyed_archive::DecodeLimits limits;
  limits.max_depth = 32;
  limits.max_values = 4096;
  limits.max_payload_bytes = 1 << 16;
  limits.max_dictionary_entries = 256;
  auto value = keyed_archive::from_bytes(input, limits);
  if (!value) return 0;
  auto archived = keyed_archive::encode_to_bytes(*value);
  if (!fuzz_support::archives_as_is(*value)) return 0;
  if (!archived) broken("a decoded value does not archive");
  // The archive of a copied plain value nests one level per container, so
  // it is read back under the default limits.
  auto back = keyed_archive::from_bytes(*archived);
  if (!back) broken("our archive does not decode");
  if (platform::plist::to_binary(*back) != platform::plist::to_binary(*value)) {
    broken("our archive decodes to another value");
  }
  return 0;
}
