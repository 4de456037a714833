// Decodes arbitrary bytes as one IP packet carrying TCP; a packet that
// decodes must encode and decode back to the same segment. The same bytes
// also go through the stream framer in uneven pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "corvex/tcp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::tcp;
  const platform::ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  if (auto p = decode_packet(input)) {
    platform::Bytes again;
    encode_packet(again, p->src, p->dst, p->tcp, p->payload, 7);
    auto q = decode_packet(again);
    if (!q || q->src != p->src || q->dst != p->dst || !(q->tcp == p->tcp) ||
        q->payload.size() != p->payload.size() ||
        (!p->payload.empty() && std::memcmp(q->payload.data(), p->payload.data(), p->payload.size()) != 0)) {
      std::abort();
    }
  }
  PacketFramer framer;
  std::size_t at = 0;
  std::size_t step = 1;
  while (at < size) {
    auto room = framer.prepare();
    if (room.empty()) break;
    auto n = std::min({room.size(), size - at, step});
    std::memcpy(room.data(), data + at, n);
    framer.commit(n);
    at += n;
    step = step * 3 + 1;
    for (;;) {
      auto next = framer.next();
      if (!next || !*next) break;
      (void)decode_packet(**next);
    }
  }
  return 0;
}
