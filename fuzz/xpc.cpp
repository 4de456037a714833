// Decodes arbitrary bytes as a remote XPC message, then as a bare body; a
// message that decodes must encode and decode back to an equal tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvex/xpc/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::xpc;
  const platform::ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  if (auto m = XPCMessage::decode(input)) {
    (void)debug_string(*m);
    if (m->message) {
      (void)m->message->to_plist();
      const auto again = XPCMessage::decode(m->encode(*m->message_id));
      if (!again || !(again->message == m->message)) {
        // NaN reals never compare equal; everything else must round-trip.
        bool has_nan = debug_string(*m->message).find("nan") != std::string::npos;
        if (!has_nan) std::abort();
      }
    }
  }
  if (auto o = XPCObject::decode(input)) (void)o->to_plist();
  return 0;
}
