// The sliver of an HTTP/2 client that remote XPC needs: the connection
// preface, SETTINGS and WINDOW_UPDATE with send-side flow control, HEADERS
// that open streams (empty header blocks: no header compression is ever
// used) and DATA that carries the XPC bytes. Frames are packed and unpacked
// by the codec in corvex/xpc/http2_frame.hpp; this is the state machine that
// owns the stream, the windows and the per-stream receive queues.
//
// Every received DATA byte is handed back to the peer at once (a
// WINDOW_UPDATE on the connection and on the stream), so the peer is never
// held up by us; what we have not read yet waits in the stream's queue, whose
// total is bounded (`Http2Limits`).
//
// Executor and threads: one task drives a client at a time; every operation
// runs on the calling task and holds no locks. `send` makes progress on
// received frames only through its own calls of `pump`. After an error the
// client is unusable in practice; callers abandon it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "corvex/xpc/http2_frame.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::xpc::http2 {

struct Http2Limits {
  // DATA payloads received and not yet read, summed over every stream. A
  // discovery answer is tens of kilobytes; the phone may also talk on the
  // reply stream, which nobody reads. Past this the connection fails instead
  // of buffering without end.
  std::size_t max_queued_bytes = std::size_t{16} << 20;
  // The same bound in payloads: an empty DATA frame adds nothing to the byte
  // count but still costs a queue entry (and, on a stream never seen before,
  // a whole queue), so 9-byte frames alone must not grow memory without end.
  // A discovery answer takes a handful of frames.
  std::size_t max_queued_payloads = 4096;
};

class Http2Client {
 public:
  // The window every stream and the connection start with (RFC 9113 6.9.2).
  static constexpr std::int64_t kInitialWindow = 65535;

  // Writes the client connection preface and flushes; returns the client
  // with both windows at 65,535 and no streams.
  [[nodiscard]] static asio::awaitable<std::expected<Http2Client, core::CorvexError>> create(core::BoxedReadWrite inner,
                                                                                       Http2Limits limits = {});

  Http2Client(Http2Client&&) noexcept = default;
  Http2Client& operator=(Http2Client&&) noexcept = default;

  // Writes a SETTINGS frame (flags 0) with `settings` on `stream_id`; flushes.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> set_settings(std::vector<Setting> settings,
                                                                              std::uint32_t stream_id);
  // Writes a WINDOW_UPDATE; flushes.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> window_update(std::uint32_t increment,
                                                                               std::uint32_t stream_id);
  // Creates the stream's receive queue when it has none (what a queue holds
  // stays), then writes HEADERS for it; flushes. Creates no send window.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> open_stream(std::uint32_t stream_id);

  // Sends `payload` as DATA on the stream in chunks of at most 16,384 bytes,
  // each written only when both the connection's and the stream's send
  // windows hold it (pumping incoming frames until they do); flushes once at
  // the end. An empty payload is one empty DATA frame, windows untouched.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> send(platform::ByteSpan payload,
                                                                      std::uint32_t stream_id);

  // The oldest DATA payload received on the stream (whole, possibly empty),
  // pumping frames until there is one.
  [[nodiscard]] asio::awaitable<std::expected<platform::Bytes, core::CorvexError>> read(std::uint32_t stream_id);

  // Reads and handles exactly one incoming frame: SETTINGS are applied and
  // acknowledged, WINDOW_UPDATE raises a window, DATA is queued on its stream
  // and its bytes handed back, HEADERS are ignored. The peer closing the
  // connection is `UnexpectedResponse` "HTTP/2 connection closed by peer".
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> pump();

  // State, for callers that report it and for tests.
  [[nodiscard]] std::int64_t connection_send_window() const { return connection_send_window_; }
  [[nodiscard]] std::int64_t initial_send_window() const { return initial_send_window_; }
  [[nodiscard]] std::optional<std::int64_t> stream_send_window(std::uint32_t stream_id) const;
  [[nodiscard]] bool has_stream(std::uint32_t stream_id) const { return streams_.contains(stream_id); }
  [[nodiscard]] std::size_t queued_payloads(std::uint32_t stream_id) const;

 private:
  Http2Client(core::BoxedReadWrite inner, Http2Limits limits) : inner_(std::move(inner)), limits_(limits) {}

  asio::awaitable<std::expected<void, core::CorvexError>> write(platform::ByteSpan bytes);
  asio::awaitable<std::expected<void, core::CorvexError>> flush();
  asio::awaitable<std::expected<void, core::CorvexError>> write_flushed(platform::ByteSpan bytes);
  asio::awaitable<std::expected<void, core::CorvexError>> handle(Frame frame);
  std::int64_t& stream_window(std::uint32_t stream_id);

  core::BoxedReadWrite inner_;
  Http2Limits limits_;
  platform::Bytes read_buffer_;
  std::map<std::uint32_t, std::deque<platform::Bytes>> streams_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_payloads_ = 0;
  std::map<std::uint32_t, std::int64_t> send_windows_;
  std::int64_t connection_send_window_ = kInitialWindow;
  std::int64_t initial_send_window_ = kInitialWindow;
};

// The one conversion of the frame codec's error into the device error:
// the HTTP/2 kinds of `XpcError`, and `UnexpectedResponse` for a
// WINDOW_UPDATE whose body is not 4 bytes or a frame over the size cap.
[[nodiscard]] core::CorvexError to_corvex_error(const FrameError& error);

}  // namespace corvex::xpc::http2
