// HTTP/2 frames as remote XPC uses them: packing and unpacking only.
//
// Remote XPC runs over cleartext HTTP/2 and needs a sliver of it: SETTINGS,
// WINDOW_UPDATE, HEADERS with an empty header block (no HPACK is ever used)
// and DATA. This header holds the frame records, their byte layouts and the
// parser of one frame; all connection state (windows, stream queues) belongs
// to the client that feeds it. Everything here is pure and thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace corvex::xpc::http2 {

// The client connection preface, written once before any frame.
inline constexpr std::string_view kConnectionPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline constexpr std::size_t kFrameHeaderLength = 9;

// The largest DATA chunk a sender writes: the protocol's default
// SETTINGS_MAX_FRAME_SIZE, and no other maximum is ever negotiated.
inline constexpr std::size_t kMaxChunk = 16384;

// The largest payload the parser accepts. We never advertise
// SETTINGS_MAX_FRAME_SIZE, so the peer is bound by the protocol default of
// 16,384 bytes; a header announcing more is refused as soon as its nine bytes
// are present, before the caller buffers the announced payload.
inline constexpr std::size_t kDefaultMaxFramePayload = 16384;

enum class FrameType : std::uint8_t {
  data = 0,
  headers = 1,
  priority = 2,
  rst_stream = 3,
  settings = 4,
  push_promise = 5,
  ping = 6,
  goaway = 7,
  window_update = 8,
};

inline constexpr std::uint8_t kFlagAck = 0x1;         // SETTINGS
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;  // HEADERS

// The error of frame parsing. Its kinds map one to one onto the device
// error's vocabulary: the first four are the HTTP/2 kinds of the XPC error,
// `window_update_length` is the "unexpected response" about the 4-byte body,
// and `frame_too_large` is the parser's own cap.
class FrameError {
 public:
  enum class Kind : std::uint8_t {
    unknown_frame,         // frame_type(): a type above 8, or PRIORITY, PUSH_PROMISE, PING
    unknown_http_setting,  // setting_id(): a setting other than 3 or 4
    http_stream_reset,     // RST_STREAM, whatever the stream
    http_go_away,          // go_away_text(): GOAWAY's debug data, or "<MISSING>"
    window_update_length,  // WINDOW_UPDATE whose payload is not 4 bytes
    frame_too_large,       // length() above limit()
  };

  [[nodiscard]] static FrameError unknown_frame(std::uint8_t type);
  [[nodiscard]] static FrameError unknown_http_setting(std::uint16_t id);
  [[nodiscard]] static FrameError http_stream_reset();
  [[nodiscard]] static FrameError http_go_away(std::string text);
  [[nodiscard]] static FrameError window_update_length(std::size_t length);
  [[nodiscard]] static FrameError frame_too_large(std::size_t length, std::size_t limit);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint8_t frame_type() const { return static_cast<std::uint8_t>(number_); }
  [[nodiscard]] std::uint16_t setting_id() const { return static_cast<std::uint16_t>(number_); }
  [[nodiscard]] std::size_t length() const { return static_cast<std::size_t>(number_); }
  [[nodiscard]] std::size_t limit() const { return static_cast<std::size_t>(limit_); }
  [[nodiscard]] const std::string& go_away_text() const { return text_; }

  // The error's text, with its payload filled in: "unknown http frame type: 6".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  FrameError(Kind kind, std::uint64_t number, std::uint64_t limit, std::string text)
      : kind_(kind), number_(number), limit_(limit), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t number_;
  std::uint64_t limit_;
  std::string text_;
};

// One setting. Only the two this system speaks exist: any other identifier
// fails parsing (a peer's SETTINGS_MAX_FRAME_SIZE included).
struct Setting {
  enum class Id : std::uint16_t { max_concurrent_streams = 3, initial_window_size = 4 };
  Id id;
  std::uint32_t value;

  [[nodiscard]] static Setting max_concurrent_streams(std::uint32_t v) { return {Id::max_concurrent_streams, v}; }
  [[nodiscard]] static Setting initial_window_size(std::uint32_t v) { return {Id::initial_window_size, v}; }
  friend bool operator==(const Setting&, const Setting&) = default;
};

// Each frame record appends its bytes (header and payload) to a buffer the
// caller owns with `serialize(out)`; `serialize()` returns a fresh buffer.
struct SettingsFrame {
  std::vector<Setting> settings;
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;

  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  [[nodiscard]] bool is_ack() const { return flags == kFlagAck; }
  friend bool operator==(const SettingsFrame&, const SettingsFrame&) = default;
};

// `increment` is 31 bits; the reserved top bit is written as 0 and cleared on
// receipt.
struct WindowUpdateFrame {
  std::uint32_t increment = 0;
  std::uint32_t stream_id = 0;

  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  friend bool operator==(const WindowUpdateFrame&, const WindowUpdateFrame&) = default;
};

// Opens a stream: flags END_HEADERS and an empty header block.
struct HeadersFrame {
  std::uint32_t stream_id = 0;

  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  friend bool operator==(const HeadersFrame&, const HeadersFrame&) = default;
};

// DATA without flags (END_STREAM is never sent). On receipt the payload is
// kept whole: flags, padding included, are not examined. The caller keeps a
// payload at or below 16,384 bytes when writing (`kMaxChunk`).
struct DataFrame {
  std::uint32_t stream_id = 0;
  platform::Bytes payload;

  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

using Frame = std::variant<SettingsFrame, WindowUpdateFrame, HeadersFrame, DataFrame>;

void serialize(const Frame& frame, platform::Bytes& out);

// Appends a DATA frame holding `payload` without first copying it into a
// `DataFrame`, for a sender that cuts a large buffer into chunks.
void append_data_frame(std::uint32_t stream_id, platform::ByteSpan payload, platform::Bytes& out);

struct ParsedFrame {
  Frame frame;
  std::size_t used;  // 9 + payload length: the bytes to drop from the buffer
};

// Parses one frame from the start of `buffer`. Returns an empty optional when
// the buffer does not yet hold a whole frame (fewer than 9 bytes, or fewer
// than 9 + the announced length), whatever the type byte says; the caller
// reads more and calls again. A header announcing more than `max_payload`
// bytes fails at once. Bytes after the frame are not looked at.
[[nodiscard]] std::expected<std::optional<ParsedFrame>, FrameError> parse_frame(
    platform::ByteSpan buffer, std::size_t max_payload = kDefaultMaxFramePayload);

}  // namespace corvex::xpc::http2
