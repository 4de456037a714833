/*
 * Converts HTTP/2 frames between wire bytes and typed values. The serializers append a header and
 * then the body to the caller's buffer, and the overloads without a buffer wrap them. In the other
 * direction, parse_frame takes one frame from the front of a buffer and distinguishes a whole
 * frame, a need for more bytes and an error. RST_STREAM and GOAWAY come back as errors rather than
 * frames, so they end the caller's parsing.
 */
#include "corvex/xpc/http2_frame.hpp"

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"

namespace corvex::xpc::http2 {

using platform::ByteReader;
using platform::Bytes;
using platform::ByteSpan;
using platform::ByteWriter;

// The factories share one number field, which holds a frame type here but a setting identifier or
// a byte length elsewhere, so it must be read according to the kind.
FrameError FrameError::unknown_frame(std::uint8_t type) {
  return {Kind::unknown_frame, type, 0, {}};
}
FrameError FrameError::unknown_http_setting(std::uint16_t id) {
  return {Kind::unknown_http_setting, id, 0, {}};
}
FrameError FrameError::http_stream_reset() {
  return {Kind::http_stream_reset, 0, 0, {}};
}
FrameError FrameError::http_go_away(std::string text) {
  return {Kind::http_go_away, 0, 0, std::move(text)};
}
FrameError FrameError::window_update_length(std::size_t length) {
  return {Kind::window_update_length, length, 4, {}};
}
FrameError FrameError::frame_too_large(std::size_t length, std::size_t limit) {
  return {Kind::frame_too_large, length, limit, {}};
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::unknown_frame: return fmt::format("unknown http frame type: {}", number_);
    case Kind::unknown_http_setting: return fmt::format("unknown http setting type: {}", number_);
    case Kind::http_stream_reset: return "stream reset";
    case Kind::http_go_away: return fmt::format("go away packet received: {}", text_);
    case Kind::window_update_length: return "HTTP/2 window update frame body was not 4 bytes";
    case Kind::frame_too_large: return fmt::format("HTTP/2 frame of {} bytes exceeds the limit of {}", number_, limit_);
  }
  return "unknown HTTP/2 frame error";
}

namespace {

// HTTP/2 reserves the top bit of both stream identifiers and window increments; it is cleared when
// writing and ignored when parsing.
constexpr std::uint32_t kStreamIdMask = 0x7FFF'FFFF;

void write_header(ByteWriter& w, std::size_t length, FrameType type, std::uint8_t flags, std::uint32_t stream_id) {
  // The length covers the body only, not the nine header bytes written here.
  w.uint(length, 3, platform::Endian::big);
  w.u8(static_cast<std::uint8_t>(type));
  w.u8(flags);
  w.u32be(stream_id & kStreamIdMask);
}

}  // namespace

void SettingsFrame::serialize(Bytes& out) const {
  ByteWriter w(out);
  // Each setting takes two bytes of identifier and four of value, so two settings announce a
  // length of 12. An acknowledgement with no settings is just the header.
  write_header(w, 6 * settings.size(), FrameType::settings, flags, stream_id);
  for (const auto& s : settings) {
    w.u16be(static_cast<std::uint16_t>(s.id));
    w.u32be(s.value);
  }
}

void WindowUpdateFrame::serialize(Bytes& out) const {
  ByteWriter w(out);
  write_header(w, 4, FrameType::window_update, 0, stream_id);
  w.u32be(increment & kStreamIdMask);
}

void HeadersFrame::serialize(Bytes& out) const {
  ByteWriter w(out);
  // END_HEADERS on an empty header block tells the peer that no CONTINUATION frame follows.
  write_header(w, 0, FrameType::headers, kFlagEndHeaders, stream_id);
}

// Takes a span so that a chunk of a larger payload can be framed without first being copied into a
// DataFrame. The length field has three bytes, so the caller must do the chunking.
void append_data_frame(std::uint32_t stream_id, ByteSpan payload, Bytes& out) {
  ByteWriter w(out);
  write_header(w, payload.size(), FrameType::data, 0, stream_id);
  w.bytes(payload);
}

void DataFrame::serialize(Bytes& out) const {
  append_data_frame(stream_id, payload, out);
}

Bytes SettingsFrame::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}
Bytes WindowUpdateFrame::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}
Bytes HeadersFrame::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}
Bytes DataFrame::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}

void serialize(const Frame& frame, Bytes& out) {
  std::visit([&out](const auto& f) { f.serialize(out); }, frame);
}

std::expected<std::optional<ParsedFrame>, FrameError> parse_frame(ByteSpan buffer, std::size_t max_payload) {
  ByteReader r(buffer);
  auto length = r.uint(3, platform::Endian::big);
  auto type = r.u8();
  auto flags = r.u8();
  auto raw_stream = r.u32be();
  // An empty optional means the frame is incomplete and nothing was consumed; the caller adds
  // bytes and parses again from the same start.
  if (!length || !type || !flags || !raw_stream) return std::nullopt;
  // The cap is checked as soon as the header is whole, so a peer cannot make
  // the caller buffer up to 16 MiB of a frame it would refuse anyway.
  if (*length > max_payload) return std::unexpected(FrameError::frame_too_large(*length, max_payload));
  auto payload = r.take(*length);
  if (!payload) return std::nullopt;

  const std::uint32_t stream_id = *raw_stream & kStreamIdMask;
  // Tells the caller how much to drop from its buffer: a window update uses 9 + 4 = 13 bytes.
  const std::size_t used = kFrameHeaderLength + *length;
  ByteReader p(*payload);

  switch (static_cast<FrameType>(*type)) {
    case FrameType::data: return ParsedFrame{DataFrame{stream_id, Bytes(payload->begin(), payload->end())}, used};
    case FrameType::headers: return ParsedFrame{HeadersFrame{stream_id}, used};
    case FrameType::rst_stream: return std::unexpected(FrameError::http_stream_reset());
    case FrameType::settings: {
      SettingsFrame frame{{}, stream_id, *flags};
      // Trailing bytes past the last whole setting are ignored.
      frame.settings.reserve(payload->size() / 6);
      std::uint16_t id = 0;
      std::uint32_t value = 0;
      // A 20-byte body gives three settings and leaves two bytes unread.
      while (p.fields(platform::Endian::big, id, value)) {
        switch (id) {
          case 3: frame.settings.push_back(Setting::max_concurrent_streams(value)); break;
          case 4: frame.settings.push_back(Setting::initial_window_size(value)); break;
          // One unknown identifier fails the whole frame, even when the settings before it were
          // understood.
          default: return std::unexpected(FrameError::unknown_http_setting(id));
        }
      }
      return ParsedFrame{std::move(frame), used};
    }
    case FrameType::goaway: {
      // Last-stream identifier and error code first; the debug data follows.
      if (payload->size() < 8) return std::unexpected(FrameError::http_go_away("<MISSING>"));
      return std::unexpected(FrameError::http_go_away(platform::lossy_utf8(payload->subspan(8))));
    }
    case FrameType::window_update: {
      auto increment = p.u32be();
      // A short body fails the read and a long one leaves bytes behind, so together the two tests
      // demand exactly four.
      if (!increment || !p.empty()) return std::unexpected(FrameError::window_update_length(payload->size()));
      return ParsedFrame{WindowUpdateFrame{*increment & kStreamIdMask, stream_id}, used};
    }
    // These types have names but no handling, so they leave the switch and get the same error as
    // an unassigned number.
    case FrameType::priority:
    case FrameType::push_promise:
    case FrameType::ping: break;
  }
  return std::unexpected(FrameError::unknown_frame(*type));
}

}  // namespace corvex::xpc::http2
