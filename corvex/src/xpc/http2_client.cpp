/*
 * Runs the client side of an HTTP/2 connection over one byte stream, with flow control in both
 * directions. There is no background reader: read and send call pump when they lack a payload or
 * window space, and pump parses one frame and passes it to handle, which adjusts windows, answers
 * SETTINGS or queues DATA. A pump may bring in a frame for a different stream than the caller's,
 * so payloads wait in per-stream queues in streams_, while queued_bytes_ and queued_payloads_
 * count across all of them.
 */
#include "corvex/xpc/http2_client.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace corvex::xpc::http2 {

namespace {

constexpr std::string_view kTarget = "corvex::xpc::http2";
// One read of the stream; frames are parsed out of the buffer in place.
constexpr std::size_t kReadChunk = 16384;

using Result = std::expected<void, core::CorvexError>;

}  // namespace

core::CorvexError to_corvex_error(const FrameError& e) {
  switch (e.kind()) {
    case FrameError::Kind::unknown_frame: return core::XpcError::unknown_frame(e.frame_type());
    case FrameError::Kind::unknown_http_setting: return core::XpcError::unknown_http_setting(e.setting_id());
    case FrameError::Kind::http_stream_reset: return core::XpcError(core::XpcError::Kind::HttpStreamReset);
    case FrameError::Kind::http_go_away: return core::XpcError::http_go_away(e.go_away_text());
    case FrameError::Kind::window_update_length:
    case FrameError::Kind::frame_too_large: return core::CorvexError::unexpected_response(e.message());
  }
  return core::CorvexError::unexpected_response(e.message());
}

asio::awaitable<std::expected<Http2Client, core::CorvexError>> Http2Client::create(core::BoxedReadWrite inner,
                                                                             Http2Limits limits) {
  Http2Client client(std::move(inner), limits);
  auto preface = platform::ByteSpan(reinterpret_cast<const std::byte*>(kConnectionPreface.data()),
                                    kConnectionPreface.size());
  // HTTP/2 requires the preface ahead of any frame, so a client is handed out only after it has
  // been written and flushed.
  auto written = co_await client.write_flushed(preface);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(client);
}

asio::awaitable<Result> Http2Client::write(platform::ByteSpan bytes) {
  auto r = co_await corvex::core::write_all(*inner_, bytes);
  if (!r) co_return std::unexpected(core::CorvexError(std::move(r.error())));
  co_return Result{};
}

asio::awaitable<Result> Http2Client::flush() {
  auto r = co_await inner_->flush();
  if (!r) co_return std::unexpected(core::CorvexError(std::move(r.error())));
  co_return Result{};
}

asio::awaitable<Result> Http2Client::write_flushed(platform::ByteSpan bytes) {
  auto w = co_await write(bytes);
  if (!w) co_return w;
  co_return co_await flush();
}

asio::awaitable<Result> Http2Client::set_settings(std::vector<Setting> settings, std::uint32_t stream_id) {
  auto bytes = SettingsFrame{std::move(settings), stream_id, 0}.serialize();
  co_return co_await write_flushed(bytes);
}

asio::awaitable<Result> Http2Client::window_update(std::uint32_t increment, std::uint32_t stream_id) {
  auto bytes = WindowUpdateFrame{increment, stream_id}.serialize();
  co_return co_await write_flushed(bytes);
}

asio::awaitable<Result> Http2Client::open_stream(std::uint32_t stream_id) {
  // try_emplace keeps payloads already queued if the stream is known. Registering the stream also
  // stops handle from warning about its DATA.
  streams_.try_emplace(stream_id);
  auto bytes = HeadersFrame{stream_id}.serialize();
  co_return co_await write_flushed(bytes);
}

// Creates the window on first use from the current initial size, so a stream first touched after a
// SETTINGS change starts at the new value.
std::int64_t& Http2Client::stream_window(std::uint32_t stream_id) {
  return send_windows_.try_emplace(stream_id, initial_send_window_).first->second;
}

std::optional<std::int64_t> Http2Client::stream_send_window(std::uint32_t stream_id) const {
  auto it = send_windows_.find(stream_id);
  // Looks up without creating: nullopt means the stream's window has not been used yet, not that
  // it is exhausted.
  if (it == send_windows_.end()) return std::nullopt;
  return it->second;
}

std::size_t Http2Client::queued_payloads(std::uint32_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? 0 : it->second.size();
}

// Splits the payload into DATA frames of at most kMaxChunk bytes. While a window is too small it
// pumps, so incoming DATA may be queued and SETTINGS acknowledged in the middle of a send. On an
// error, earlier chunks may already have been written.
asio::awaitable<Result> Http2Client::send(platform::ByteSpan payload, std::uint32_t stream_id) {
  platform::Bytes frame;
  // The loop below would write nothing for an empty payload. An empty DATA frame uses no window,
  // so it can go out without waiting.
  if (payload.empty()) {
    append_data_frame(stream_id, payload, frame);
    co_return co_await write_flushed(frame);
  }
  for (std::size_t offset = 0; offset < payload.size(); offset += kMaxChunk) {
    const auto chunk = payload.subspan(offset, std::min(kMaxChunk, payload.size() - offset));
    const auto n = static_cast<std::int64_t>(chunk.size());
    // The peer's window updates arrive as frames; read them until this chunk
    // fits both windows. (The stream's window is looked up afresh each time:
    // a SETTINGS frame may change it.)
    while (connection_send_window_ < n || stream_window(stream_id) < n) {
      auto pumped = co_await pump();
      if (!pumped) co_return pumped;
    }
    frame.clear();
    append_data_frame(stream_id, chunk, frame);
    auto written = co_await write(frame);
    if (!written) co_return written;
    // DATA counts against the connection and the stream alike, so the same amount comes off both.
    connection_send_window_ -= n;
    stream_window(stream_id) -= n;
  }
  co_return co_await flush();
}

// Returns the oldest payload queued for the stream, pumping until there is one. An empty payload
// is a result too, not an end marker.
asio::awaitable<std::expected<platform::Bytes, core::CorvexError>> Http2Client::read(std::uint32_t stream_id) {
  streams_.try_emplace(stream_id);
  while (streams_[stream_id].empty()) {
    auto pumped = co_await pump();
    if (!pumped) co_return std::unexpected(std::move(pumped.error()));
  }
  auto& queue = streams_[stream_id];
  platform::Bytes payload = std::move(queue.front());
  queue.pop_front();
  // Both totals shrink only when a payload is read, so unread data on one stream uses up limits
  // shared by the others.
  queued_bytes_ -= payload.size();
  --queued_payloads_;
  co_return payload;
}

asio::awaitable<Result> Http2Client::pump() {
  std::optional<ParsedFrame> parsed;
  for (;;) {
    // Parsing comes before reading because an earlier read may have brought in several frames; the
    // stream is read only when the buffer holds no whole frame.
    auto attempt = parse_frame(read_buffer_);
    if (!attempt) co_return std::unexpected(to_corvex_error(attempt.error()));
    if (*attempt) {
      parsed = std::move(**attempt);
      break;
    }
    std::array<std::byte, kReadChunk> chunk;
    auto n = co_await inner_->read(chunk);
    if (!n) co_return std::unexpected(core::CorvexError(std::move(n.error())));
    if (*n == 0) co_return std::unexpected(core::CorvexError::unexpected_response("HTTP/2 connection closed by peer"));
    read_buffer_.insert(read_buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The parsed frame holds its own copy of the payload, so its bytes can leave the buffer before
  // it is handled.
  read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(parsed->used));
  co_return co_await handle(std::move(parsed->frame));
}

asio::awaitable<Result> Http2Client::handle(Frame frame) {
  if (auto* settings = std::get_if<SettingsFrame>(&frame)) {
    // Answering an acknowledgement would start an endless exchange of them.
    if (settings->is_ack()) co_return Result{};
    for (const auto& s : settings->settings) {
      if (s.id != Setting::Id::initial_window_size) continue;
      const std::int64_t value = s.value;
      const std::int64_t delta = value - initial_send_window_;
      initial_send_window_ = value;
      // Existing windows move by the difference, which preserves what was already spent: with an
      // initial size of 65535 and 1000 bytes sent, 64535 becomes 1047576 when the size changes to
      // 1048576. A smaller size can push a window below zero, so windows are signed.
      for (auto& [id, window] : send_windows_) window += delta;
    }
    auto ack = SettingsFrame{{}, settings->stream_id, kFlagAck}.serialize();
    co_return co_await write_flushed(ack);
  }
  if (auto* update = std::get_if<WindowUpdateFrame>(&frame)) {
    if (update->stream_id == 0) {
      connection_send_window_ += update->increment;
    } else {
      stream_window(update->stream_id) += update->increment;
    }
    co_return Result{};
  }
  if (auto* data = std::get_if<DataFrame>(&frame)) {
    const std::uint32_t stream_id = data->stream_id;
    const std::size_t length = data->payload.size();
    TOV_DEBUG(kTarget, fmt::format("Got data frame for {} with {} bytes", stream_id, length));
    if (queued_bytes_ + length > limits_.max_queued_bytes) {
      co_return std::unexpected(core::CorvexError::unexpected_response(
          fmt::format("HTTP/2 receive queues exceed {} bytes", limits_.max_queued_bytes)));
    }
    // Empty payloads add no bytes and would never reach the byte limit, so the number of payloads
    // is capped as well.
    if (queued_payloads_ >= limits_.max_queued_payloads) {
      co_return std::unexpected(core::CorvexError::unexpected_response(
          fmt::format("HTTP/2 receive queues exceed {} payloads", limits_.max_queued_payloads)));
    }
    auto [queue, created] = streams_.try_emplace(stream_id);
    if (created) TOV_WARN(kTarget, fmt::format("Received message for stream ID {} not in cache", stream_id));
    queue->second.push_back(std::move(data->payload));
    queued_bytes_ += length;
    ++queued_payloads_;
    // Both windows are refilled as soon as a payload is queued, not when it is read, so the queue
    // limits are what bound memory. HTTP/2 forbids a zero increment, hence the early return.
    if (length == 0) co_return Result{};
    platform::Bytes updates;
    WindowUpdateFrame{static_cast<std::uint32_t>(length), 0}.serialize(updates);
    WindowUpdateFrame{static_cast<std::uint32_t>(length), stream_id}.serialize(updates);
    co_return co_await write_flushed(updates);
  }
  // HEADERS: nothing to do; no header block is ever read.
  co_return Result{};
}

}  // namespace corvex::xpc::http2
