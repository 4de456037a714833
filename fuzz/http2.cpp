// Parses arbitrary bytes as a run of HTTP/2 frames, the way the client drains
// its read buffer; every parsed frame must serialise again.
#include <cstddef>
#include <cstdint>

#include "corvex/xpc/http2_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::xpc::http2;
  platform::ByteSpan buffer(reinterpret_cast<const std::byte*>(data), size);
  while (true) {
    auto r = parse_frame(buffer);
    if (!r) {
      (void)r.error().message();
      return 0;
    }
    if (!*r) return 0;  // incomplete
    platform::Bytes out;
    serialize((*r)->frame, out);
    buffer = buffer.subspan((*r)->used);
  }
}
