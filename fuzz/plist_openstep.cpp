// Fuzz target: the OpenStep text property-list reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "platform/plist/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)platform::plist::parse_openstep(bytes);  // any outcome but a fault is fine
  return 0;
}
