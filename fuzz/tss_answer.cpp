// The signing server's answer body as the client reads it: the status and
// message prefix, the request string and the property list inside it, then
// the ticket out of that property list.
#include <cstddef>
#include <cstdint>

#include "corvex/tss/tss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  auto answer = corvex::tss::parse_answer(bytes);
  if (answer && answer->as_dict()) (void)corvex::tss::extract_img4_ticket(*answer->as_dict());
  return 0;
}
