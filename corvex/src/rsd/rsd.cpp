#include "corvex/rsd/rsd.hpp"

#include <sys/random.h>

#include <utility>

#include <fmt/format.h>

#include "corvex/xpc/handshake_messages.hpp"
#include "platform/log/log.hpp"

namespace corvex::xpc {

namespace {

constexpr std::string_view kTarget = "corvex::xpc";
constexpr std::string_view kFormatTarget = "corvex::xpc::format";

using Result = std::expected<void, CorvexError>;

// A random (version 4) UUID from the operating system's generator.
XPCUuid random_uuid() {
  XPCUuid u;
  std::size_t filled = 0;
  while (filled < u.bytes.size()) {
    auto n = ::getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

bool empty_dictionary(const XPCObject& o) {
  const auto* d = o.get_if<XPCDictionary>();
  return d && d->empty();
}

}  // namespace

CorvexError to_corvex_error(const FormatError& e) {
  using K = FormatError::Kind;
  switch (e.kind()) {
    case K::short_header:
    case K::short_body: return CorvexError::not_enough_bytes(e.first(), e.second());
    case K::malformed_xpc: return XpcError(XpcError::Kind::MalformedXpc);
    case K::size_mismatch: return CdTunnelError(CdTunnelError::Kind::SizeMismatch);
    case K::invalid_xpc_magic: return XpcError(XpcError::Kind::InvalidXpcMagic);
    case K::unexpected_xpc_version: return XpcError(XpcError::Kind::UnexpectedXpcVersion);
    case K::unknown_xpc_type: return XpcError::unknown_xpc_type(static_cast<std::uint32_t>(e.first()));
    case K::invalid_c_string: return XpcError(XpcError::Kind::InvalidCString);
    case K::unexpected_eof: return IoError::with_kind(IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    case K::body_too_large:
    case K::too_deep:
    case K::too_many_entries: return CorvexError::unexpected_response(e.message());
  }
  return CorvexError::unexpected_response(e.message());
}

asio::awaitable<std::expected<RemoteXpcClient, CorvexError>> RemoteXpcClient::create(BoxedReadWrite stream) {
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
  co_return co_await send_object(device_handshake(random_uuid()), false);
}

asio::awaitable<Result> RemoteXpcClient::do_handshake() {
  if (auto r = co_await client_.set_settings(handshake_settings(), 0); !r) co_return r;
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

asio::awaitable<std::expected<platform::plist::Value, CorvexError>> RemoteXpcClient::recv_root() {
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
        TOV_DEBUG(kFormatTarget, fmt::format("Body length is {}, but received bytes is {}",
                                             e.second() - kMessageHeaderLength, e.first()));
      }
      auto more = co_await client_.read(kRootStream);
      if (!more) co_return std::unexpected(std::move(more.error()));
      pending.insert(pending.end(), more->begin(), more->end());
      continue;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(decoded->used));
    TOV_DEBUG(kFormatTarget, fmt::format("Decoded {}", debug_string(decoded->message)));
    const auto& body = decoded->message.message;
    if (!body || empty_dictionary(*body)) continue;
    co_return body->to_plist();
  }
}

}  // namespace corvex::xpc

namespace corvex::rsd {

namespace {

constexpr std::string_view kTarget = "corvex::services::rsd";

namespace plist = platform::plist;

CorvexError missing(std::string_view what) {
  return CorvexError::unexpected_response(fmt::format("missing {} in RSD handshake", what));
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<RsdHandshake, CorvexError> RsdHandshake::parse_answer(const plist::Value& answer) {
  const auto* top = answer.as_dict();
  const auto* services_value = top ? top->find("Services") : nullptr;
  const auto* services = services_value ? services_value->as_dict() : nullptr;
  if (!services) return std::unexpected(missing("Services dictionary"));

  RsdHandshake out;
  for (const auto& [name, value] : *services) {
    const auto* service = value.as_dict();
    if (!service) {
      TOV_WARN(kTarget, "Service is not a dictionary!");
      continue;
    }
    const auto* entitlement = service->find("Entitlement");
    if (!entitlement || !entitlement->as_string()) {
      TOV_WARN(kTarget, "Service did not contain entitlement string");
      continue;
    }
    const auto* port_value = service->find("Port");
    std::optional<std::uint16_t> port;
    if (port_value && port_value->as_string()) port = parse_port(*port_value->as_string());
    if (!port) {
      TOV_WARN(kTarget, "Service did not contain port string");
      continue;
    }
    RsdService entry{*entitlement->as_string(), *port, false, std::nullopt, std::nullopt};
    const auto* properties_value = service->find("Properties");
    if (const auto* properties = properties_value ? properties_value->as_dict() : nullptr) {
      if (const auto* remote = properties->find("UsesRemoteXPC")) entry.uses_remote_xpc = remote->as_bool().value_or(false);
      if (const auto* features = properties->find("Features"); features && features->as_array()) {
        std::vector<std::string> list;
        for (const auto& f : *features->as_array()) {
          if (const auto* s = f.as_string()) list.push_back(*s);
        }
        entry.features = std::move(list);
      }
      if (const auto* version = properties->find("ServiceVersion")) entry.service_version = version->as_int();
    }
    out.services.insert_or_assign(name, std::move(entry));
  }

  const auto* version = top->find("MessagingProtocolVersion");
  auto protocol_version = version ? version->as_int() : std::nullopt;
  if (!protocol_version) return std::unexpected(missing("MessagingProtocolVersion"));
  out.protocol_version = *protocol_version;

  const auto* uuid = top->find("UUID");
  if (!uuid || !uuid->as_string()) return std::unexpected(missing("UUID"));
  out.uuid = *uuid->as_string();

  const auto* properties_value = top->find("Properties");
  const auto* properties = properties_value ? properties_value->as_dict() : nullptr;
  if (!properties) return std::unexpected(missing("Properties dictionary"));
  for (const auto& [key, value] : *properties) out.properties.insert_or_assign(key, value);
  return out;
}

asio::awaitable<std::expected<RsdHandshake, CorvexError>> RsdHandshake::create(BoxedReadWrite stream) {
  auto client = co_await xpc::RemoteXpcClient::create(std::move(stream));
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto r = co_await client->do_handshake(); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await client->send_device_handshake(); !r) co_return std::unexpected(std::move(r.error()));
  auto answer = co_await client->recv_root();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_answer(*answer);
}

}  // namespace corvex::rsd
