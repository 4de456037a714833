// The "NetworkAddress" socket-address structure of a network-attached phone.
#include <cstddef>
#include <cstdint>

#include "corvex/usbmuxd/usbmuxd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Bytes bytes(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  (void)corvex::usbmuxd::decode_network_address(bytes);
  return 0;
}
