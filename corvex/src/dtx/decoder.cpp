/*
 * Reassembles messages from a byte stream that may be cut at any point. feed() alternates between
 * filling a header and appending body bytes to a partial message, and partials_ keeps these apart
 * so that fragments of different messages can interleave. Limits are applied when a header is
 * complete, before its body is stored. A call returns at most one message together with the
 * position reached, and the caller feeds the rest again from there.
 */
#include "corvex/dtx/decoder.hpp"

#include <algorithm>
#include <cstring>

namespace corvex::dtx {

using platform::Bytes;
using platform::ByteSpan;

// Remembers the error so that later calls repeat it. body_ points into partials_, so it is reset
// along with the clearing.
std::unexpected<DtxError> MessageDecoder::fail(DtxError e) {
  e.with_identifier(header_.identifier);
  error_ = e;
  partials_.clear();
  body_ = nullptr;
  return std::unexpected(std::move(e));
}

std::expected<std::optional<Message>, DtxError> MessageDecoder::start_fragment() {
  // The header buffer has a fixed size, so each field's bounds are checked when this compiles.
  using platform::load;
  const std::span<const std::byte, kMessageHeaderLength> h(header_bytes_);
  constexpr auto le = platform::Endian::little;
  header_.magic = load<std::uint32_t, 0>(h, le);  // magic and header length are kept as read, not checked
  header_.header_len = load<std::uint32_t, 4>(h, le);
  header_.fragment_id = load<std::uint16_t, 8>(h, le);
  header_.fragment_count = load<std::uint16_t, 10>(h, le);
  header_.length = load<std::uint32_t, 12>(h, le);
  header_.identifier = load<std::uint32_t, 16>(h, le);
  header_.conversation_index = load<std::uint32_t, 20>(h, le);
  // Read unsigned and converted, so FF FF FF FF becomes channel -1.
  header_.channel = static_cast<std::int32_t>(load<std::uint32_t, 24>(h, le));
  header_.expects_reply = load<std::uint32_t, 28>(h, le) == 1;

  // The first fragment of a fragmented message carries only the header; the
  // body comes in the fragments after it.
  if (header_.fragment_count > 1 && header_.fragment_id == 0) return std::nullopt;

  // The announced length is checked before any of the body is accepted.
  if (header_.length > limits_.max_fragment_length) {
    return std::unexpected(DtxError::make(DtxError::Kind::too_large, header_.length, limits_.max_fragment_length));
  }
  const Key key{header_.identifier, header_.conversation_index, header_.channel};
  auto it = partials_.find(key);
  if (it == partials_.end()) {
    // Only a new message counts against this limit; fragments of one already begun are accepted
    // even when the map is full.
    if (partials_.size() >= limits_.max_pending_messages) {
      return std::unexpected(DtxError::make(DtxError::Kind::too_many_partial_messages, partials_.size() + 1,
                                            limits_.max_pending_messages));
    }
    it = partials_.emplace(key, Bytes{}).first;
  }
  const std::size_t joined = it->second.size() + header_.length;
  if (joined > limits_.max_message_length) {
    return std::unexpected(DtxError::make(DtxError::Kind::too_large, joined, limits_.max_message_length));
  }
  // pending_bytes_ sums the stored body bytes of all partial messages, so many small ones are
  // bounded together too.
  if (pending_bytes_ + header_.length > limits_.max_pending_bytes) {
    return std::unexpected(
        DtxError::make(DtxError::Kind::too_large, pending_bytes_ + header_.length, limits_.max_pending_bytes));
  }
  body_ = &it->second;
  body_key_ = key;
  body_left_ = header_.length;
  in_body_ = true;
  // An empty fragment has to finish here, since feed() would otherwise wait for another input byte
  // to complete it.
  if (body_left_ == 0) return finish_fragment();
  return std::nullopt;
}

std::expected<std::optional<Message>, DtxError> MessageDecoder::finish_fragment() {
  in_body_ = false;
  // Fragment ids start at 0, so with a count of 3 the fragment with id 2 is the last.
  if (static_cast<std::uint16_t>(header_.fragment_id + 1) != header_.fragment_count) return std::nullopt;
  // The last fragment: the message's header is this fragment's header.
  Bytes body = std::move(*body_);
  // The body was moved out first, because erasing destroys the entry that body_ points to.
  partials_.erase(body_key_);
  body_ = nullptr;
  pending_bytes_ -= body.size();
  auto m = Message::from_body(header_, body);
  if (!m) return std::unexpected(m.error());
  return std::optional<Message>(std::move(*m));
}

std::expected<MessageDecoder::Progress, DtxError> MessageDecoder::feed(ByteSpan input) {
  // A failed decoder has lost its place in the stream and accepts no more input.
  if (error_) return std::unexpected(*error_);
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::expected<std::optional<Message>, DtxError> step = std::nullopt;
    if (!in_body_) {
      // A header may arrive in pieces, so only the missing part is taken and header_fill_ carries
      // over between calls.
      const std::size_t n = std::min(header_bytes_.size() - header_fill_, input.size() - pos);
      std::memcpy(header_bytes_.data() + header_fill_, input.data() + pos, n);
      header_fill_ += n;
      pos += n;
      if (header_fill_ < header_bytes_.size()) break;
      header_fill_ = 0;
      step = start_fragment();
    } else {
      const std::size_t n = std::min<std::size_t>(body_left_, input.size() - pos);
      body_->insert(body_->end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                    input.begin() + static_cast<std::ptrdiff_t>(pos + n));
      body_left_ -= static_cast<std::uint32_t>(n);
      pending_bytes_ += n;
      pos += n;
      if (body_left_ == 0) step = finish_fragment();
    }
    if (!step) return fail(step.error());
    // Stops at a completed message even if input remains; bytes from pos on have not been looked
    // at.
    if (*step) return Progress{pos, std::move(*step)};
  }
  return Progress{pos, std::nullopt};
}

}  // namespace corvex::dtx
