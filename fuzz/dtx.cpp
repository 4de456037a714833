// Feeds arbitrary bytes to the DTX stream decoder, in two chunks split at a
// point the input chooses, so fragment and header boundaries fall anywhere.
// Small limits make the caps reachable with short inputs.
#include <cstddef>
#include <cstdint>

#include "corvex/dtx/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % (size + 1);
  const platform::ByteSpan all(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  corvex::dtx::DecoderLimits limits;
  limits.max_fragment_length = 4096;
  limits.max_message_length = 8192;
  limits.max_pending_bytes = 16384;
  limits.max_pending_messages = 8;
  corvex::dtx::MessageDecoder decoder(limits);
  for (auto chunk : {all.first(std::min(split, all.size())), all.subspan(std::min(split, all.size()))}) {
    while (!chunk.empty()) {
      auto r = decoder.feed(chunk);
      if (!r) return 0;
      if (r->message) {
        // Whatever decodes must write again.
        (void)corvex::dtx::debug_text(*r->message);
        (void)r->message->serialize();
      }
      chunk = chunk.subspan(r->consumed);
    }
  }
  // The aux parser on its own, on the raw input.
  (void)corvex::dtx::Aux::from_bytes(all);
  return 0;
}
