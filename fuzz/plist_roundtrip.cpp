// Fuzz target: whatever the auto-detecting reader accepts must survive the
// writers. Binary always writes, and writing what it reads back gives the
// same bytes; XML may refuse a value (control characters, far dates), but
// when it writes, its output reads back and rewrites to the same bytes.
// (Bytes are compared rather than values: NaN never equals itself.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/plist/plist.hpp"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  auto value = plist::parse(bytes);
  if (!value) return 0;

  auto bin = plist::to_binary(*value);
  if (!bin) std::abort();
  auto bin_back = plist::parse_binary(*bin);
  if (!bin_back) std::abort();
  auto bin_again = plist::to_binary(*bin_back);
  if (!bin_again || *bin_again != *bin) std::abort();

  auto xml = plist::to_xml(*value);
  if (!xml) return 0;
  auto xml_back = plist::parse_xml(*xml);
  if (!xml_back) std::abort();
  auto xml_again = plist::to_xml(*xml_back);
  if (!xml_again || *xml_again != *xml) std::abort();
  return 0;
}
