// Feeds arbitrary bytes to the DTX stream decoder, in two chunks split at a
// point the input chooses, so fragment and header boundaries fall anywhere.
// Small limits make the caps reachable with short inputs.
//
// Whatever decodes must write again (unless its payload holds what no
// archive carries), and what we write must read back as the same message:
// header, payload type and archived value alike, so writing it once more
// gives the same bytes. The aux parser, on its own, must read back what it
// writes of the values it read.
//
// Both hold for arguments of every kind, dictionaries included. Writing a
// dictionary leaves out a Null among an entry's values and writes a nested
// dictionary empty, so a dictionary read from the input may write shorter than
// it came; what is written then reads back as itself, and that is what is
// checked.
#include <cstddef>
#include <cstdint>

#include "corvex/dtx/decoder.hpp"
#include "platform/plist/plist.hpp"
#include "value_walk.hpp"

namespace {

using corvex::dtx::Message;
using fuzz_support::broken;

// The message as written on the wire: a decoded header holds the channel
// normalised (negated when the conversation index is even), and negation is
// its own inverse.
Message as_on_the_wire(Message m) {
  if (m.message_header.conversation_index % 2 == 0) {
    m.message_header.channel = corvex::dtx::negate_channel(m.message_header.channel);
  }
  return m;
}

// The one message in `bytes`, read with the default limits (a message joined
// from fragments may exceed the small ones as a single fragment).
Message read_back(const platform::Bytes& bytes) {
  corvex::dtx::MessageDecoder decoder;
  auto r = decoder.feed(bytes);
  if (!r || !r->message || r->consumed != bytes.size()) broken("a written message does not read back");
  return std::move(*r->message);
}

void check_round_trip(const Message& m) {
  auto written = as_on_the_wire(m).serialize();
  if (m.data && !fuzz_support::archives_as_is(*m.data)) return;
  if (!written) broken("a decoded message does not write");
  const Message back = read_back(*written);
  const auto& a = m.message_header;
  const auto& b = back.message_header;
  if (a.identifier != b.identifier || a.conversation_index != b.conversation_index || a.channel != b.channel ||
      a.expects_reply != b.expects_reply) {
    broken("the message header changed");
  }
  if (back.payload_header.msg_type != m.payload_header.msg_type) broken("the message type changed");
  if (back.data.has_value() != m.data.has_value()) broken("the payload appeared or vanished");
  if (m.data && platform::plist::to_binary(*back.data) != platform::plist::to_binary(*m.data)) {
    broken("the payload's value changed");
  }
  auto again = as_on_the_wire(back).serialize();
  if (!again || *again != *written) broken("writing the message read back gives other bytes");
}

}  // namespace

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
        (void)corvex::dtx::debug_text(*r->message);
        check_round_trip(*r->message);
      }
      chunk = chunk.subspan(r->consumed);
    }
  }
  // The aux parser on its own, on the raw input: what it writes of the
  // values it read reads back and writes the same bytes (compared as bytes, so
  // a NaN compares as itself).
  if (auto aux = corvex::dtx::Aux::from_bytes(all)) {
    const auto written = aux->serialize();
    auto back = corvex::dtx::Aux::from_bytes(written);
    if (!back) broken("a written aux block does not read back");
    if (back->serialize() != written) broken("writing the aux block read back gives other bytes");
  }
  return 0;
}
