// A multiplexer reply as it arrives: a 16-byte header and a property-list body.
#include <cstddef>
#include <cstdint>

#include "corvex/usbmuxd/usbmuxd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteReader r(platform::ByteSpan(reinterpret_cast<const std::byte*>(data), size));
  auto head = r.take(corvex::usbmuxd::kHeaderSize);
  if (!head) return 0;
  auto header = corvex::usbmuxd::parse_header(head->first<corvex::usbmuxd::kHeaderSize>());
  auto length = corvex::usbmuxd::body_length(header);
  if (!length) return 0;
  auto body = r.take(std::min(*length, r.remaining()));
  if (!body) return 0;
  auto dict = corvex::usbmuxd::parse_body(*body);
  if (!dict) return 0;
  // Exercise the reply readers on whatever dictionary came out.
  if (auto list = corvex::usbmuxd::parse_list_devices(*dict)) {
    for (const auto& entry : list->device_list) (void)corvex::usbmuxd::UsbmuxdDevice::try_from(entry);
  }
  return 0;
}
