// Pairing records come from the multiplexer's ReadPairRecord reply.
#include <cstddef>
#include <cstdint>

#include "corvex/pairing_file/pairing_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  (void)corvex::pairing_file::PairingFile::from_bytes(bytes);
  (void)corvex::pairing_file::ensure_pem_headers(bytes);
  return 0;
}
