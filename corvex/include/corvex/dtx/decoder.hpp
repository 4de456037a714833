// Reading DTX messages from a byte stream, push-style.
//
// The reader hands every chunk it reads to `feed`, which consumes bytes until
// one message is complete (returned with the count consumed) or the chunk is
// used up (no message yet: feed the next chunk). Fragmented messages are
// joined per message: fragments are filed under their identifier,
// conversation index and wire channel, so two fragmented messages whose
// fragments interleave on the wire are never mixed into one.
//
// Every length from the wire is checked against `DecoderLimits` before any
// byte of it is buffered. After an error the decoder stays failed and returns
// the same error. Not thread-safe: one reader task owns it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <tuple>

#include "corvex/dtx/error.hpp"
#include "corvex/dtx/message.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::dtx {

struct DecoderLimits {
  // One fragment's `length`. The messages of the location service are under
  // a kilobyte and the hub's capability announcement a few; 16 MiB leaves a
  // wide margin for other instruments services without letting a hostile
  // header claim gigabytes.
  std::uint32_t max_fragment_length = 16u << 20;
  // The joined body of one message.
  std::size_t max_message_length = std::size_t{16} << 20;
  // The bodies of all messages in flight together.
  std::size_t max_pending_bytes = std::size_t{32} << 20;
  // Messages in flight (fragments seen, last fragment not yet).
  std::size_t max_pending_messages = 64;
};

class MessageDecoder {
 public:
  struct Progress {
    std::size_t consumed = 0;
    // A complete message, when `consumed` bytes finished one.
    std::optional<Message> message;
  };

  explicit MessageDecoder(DecoderLimits limits = {}) : limits_(limits) {}

  // Consumes bytes of `input` up to the end of the next complete message, or
  // all of it. The caller feeds what was not consumed again (after handling
  // the message). Bytes consumed are buffered inside the decoder.
  [[nodiscard]] std::expected<Progress, DtxError> feed(platform::ByteSpan input);

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // Messages whose fragments have started but not finished.
  [[nodiscard]] std::size_t pending_messages() const { return partials_.size(); }

 private:
  // Fragments of one message share its identifier, conversation index and
  // wire channel.
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::int32_t>;

  std::unexpected<DtxError> fail(DtxError e);
  std::expected<std::optional<Message>, DtxError> start_fragment();
  std::expected<std::optional<Message>, DtxError> finish_fragment();

  DecoderLimits limits_;
  std::array<std::byte, kMessageHeaderLength> header_bytes_{};
  std::size_t header_fill_ = 0;
  MessageHeader header_{};  // the header of the fragment whose body is being read
  bool in_body_ = false;
  std::uint32_t body_left_ = 0;
  Key body_key_{};
  platform::Bytes* body_ = nullptr;  // the joined body the current fragment appends to
  std::map<Key, platform::Bytes> partials_;
  std::size_t pending_bytes_ = 0;
  std::optional<DtxError> error_;
};

}  // namespace corvex::dtx
