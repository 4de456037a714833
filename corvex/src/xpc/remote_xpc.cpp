/*
 * Exchanges RemoteXPC messages over an HTTP/2 client on two streams, root and reply. create sets
 * up only the HTTP/2 connection; do_handshake then opens both streams, which has to happen before
 * objects are sent on them. Outgoing objects are wrapped as messages, encoded with outgoing_id_
 * and sent on the root stream. recv_root works on the root stream alone and gathers its payloads
 * in pending_, since message boundaries need not match DATA boundaries.
 */
#include "corvex/xpc/remote_xpc.hpp"

#include <sys/random.h>

#include <utility>

#include <fmt/format.h>

#include "corvex/xpc/handshake_messages.hpp"
#include "platform/log/log.hpp"

namespace corvex::xpc {

namespace {

constexpr std::string_view kTarget = "corvex::xpc";
constexpr std::string_view kFormatTarget = "corvex::xpc::format";

using Result = std::expected<void, core::CorvexError>;

// A random (version 4) UUID from the operating system's generator.
XPCUuid random_uuid() {
  XPCUuid u;
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, or fail; either way the loop asks again for
  // the rest, so a partly filled UUID is never returned.
  while (filled < u.bytes.size()) {
    auto n = ::getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // Only the version and variant bits are overwritten: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// An object of another type gives false, so a non-dictionary body is never mistaken for an empty
// one.
bool empty_dictionary(const XPCObject& o) {
  const auto* d = o.get_if<XPCDictionary>();
  return d && d->empty();
}

}  // namespace

core::CorvexError to_corvex_error(const FormatError& e) {
  using K = FormatError::Kind;
  switch (e.kind()) {
    case K::short_header:
    case K::short_body: return core::CorvexError::not_enough_bytes(e.first(), e.second());
    case K::malformed_xpc: return core::XpcError(core::XpcError::Kind::MalformedXpc);
    case K::size_mismatch: return core::CdTunnelError(core::CdTunnelError::Kind::SizeMismatch);
    case K::invalid_xpc_magic: return core::XpcError(core::XpcError::Kind::InvalidXpcMagic);
    case K::unexpected_xpc_version: return core::XpcError(core::XpcError::Kind::UnexpectedXpcVersion);
    case K::unknown_xpc_type: return core::XpcError::unknown_xpc_type(static_cast<std::uint32_t>(e.first()));
    case K::invalid_c_string: return core::XpcError(core::XpcError::Kind::InvalidCString);
    case K::unexpected_eof: return core::IoError::with_kind(core::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    case K::body_too_large:
    case K::too_deep:
    case K::too_many_entries: return core::CorvexError::unexpected_response(e.message());
  }
  return core::CorvexError::unexpected_response(e.message());
}

asio::awaitable<std::expected<RemoteXpcClient, core::CorvexError>> RemoteXpcClient::create(core::BoxedReadWrite stream) {
  auto client = co_await http2::Http2Client::create(std::move(stream));
  if (!client) co_return std::unexpected(std::move(client.error()));
  co_return RemoteXpcClient(std::move(*client));
}

asio::awaitable<Result> RemoteXpcClient::send_root(const XPCMessage& message) {
  auto bytes = message.encode(outgoing_id_);
  co_return co_await client_.send(bytes, kRootStream);
}

asio::awaitable<Result> RemoteXpcClient::send_reply(const XPCMessage& message) {
  auto bytes = message.encode(outgoing_id_);
  co_return co_await client_.send(bytes, kReplyStream);
}

asio::awaitable<Result> RemoteXpcClient::send_object(XPCObject object, bool expects_reply) {
  co_return co_await send_root(object_message(std::move(object), expects_reply));
}

asio::awaitable<Result> RemoteXpcClient::send_device_handshake() {
  // The UUID is drawn anew on every call, so repeated handshakes do not share one.
  co_return co_await send_object(device_handshake(random_uuid()), false);
}

// The order matters: HTTP/2 wants SETTINGS first after the preface, and each stream is opened
// before its first message. The first failure ends the sequence, leaving earlier steps already
// sent. No XPC answer is awaited here.
asio::awaitable<Result> RemoteXpcClient::do_handshake() {
  if (auto r = co_await client_.set_settings(handshake_settings(), 0); !r) co_return r;
  // The initial window setting applies to single streams only; the connection's own window, stream
  // 0, can be raised only by a window update.
  if (auto r = co_await client_.window_update(kHandshakeWindowIncrement, 0); !r) co_return r;
  if (auto r = co_await client_.open_stream(kRootStream); !r) co_return r;
  TOV_DEBUG(kTarget, "Sending empty dictionary");
  if (auto r = co_await send_root(root_setup_message()); !r) co_return r;
  TOV_DEBUG(kTarget, "Opening reply stream");
  if (auto r = co_await client_.open_stream(kReplyStream); !r) co_return r;
  if (auto r = co_await send_reply(reply_setup_message()); !r) co_return r;
  TOV_DEBUG(kTarget, "Sending weird flags");
  co_return co_await send_root(weird_flags_message());
}

asio::awaitable<std::expected<platform::plist::Value, core::CorvexError>> RemoteXpcClient::recv_root() {
  // Kept in the client rather than in a local, so bytes of a following message that arrived early
  // survive until the next call.
  auto& pending = pending_[kRootStream];
  for (;;) {
    auto decoded = XPCMessage::decode_prefix(pending);
    if (!decoded) {
      const auto& e = decoded.error();
      if (e.kind() == FormatError::Kind::malformed_xpc) TOV_WARN(kFormatTarget, "XPCMessage magic is invalid.");
      // Only a prefix of a message that more bytes can complete waits for
      // the next DATA payload; a whole message that is malformed (a body too
      // short to hold its header, say) fails at once instead of waiting for
      // bytes that would never mend it.
      if (!e.incomplete()) co_return std::unexpected(to_corvex_error(e));
      if (e.kind() == FormatError::Kind::size_mismatch) {
        // The error's second number includes the message header, which is taken off to log the
        // body length alone.
        TOV_DEBUG(kFormatTarget, fmt::format("Body length is {}, but received bytes is {}",
                                             e.second() - kMessageHeaderLength, e.first()));
      }
      auto more = co_await client_.read(kRootStream);
      if (!more) co_return std::unexpected(std::move(more.error()));
      pending.insert(pending.end(), more->begin(), more->end());
      continue;
    }
    // Removes just the decoded message. If the same payload held another one, the next pass
    // decodes it without reading.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(decoded->used));
    TOV_DEBUG(kFormatTarget, fmt::format("Decoded {}", debug_string(decoded->message)));
    const auto& body = decoded->message.message;
    // Messages with no body or an empty dictionary, the shapes used in the setup exchange, hold
    // nothing for the caller, so the loop goes on to the next message.
    if (!body || empty_dictionary(*body)) continue;
    co_return body->to_plist();
  }
}

}  // namespace corvex::xpc
