/*
 * Opens a tunnel over an existing stream by a single JSON request and reply, each framed as a
 * magic, a 16-bit big-endian length and a body. CdTunnel::handshake writes the request, reads the
 * reply frame and has parse_handshake_response turn its body into a TunnelInfo. On success that
 * info and the stream move together into the returned CdTunnel; any failure ends the handshake
 * with an error.
 */
#include "corvex/tunnel/cd_tunnel.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.hpp"

namespace corvex::tunnel {
namespace {

constexpr std::string_view kTarget = "corvex::tunnel";
constexpr std::string_view kRequestBody = R"({"mtu":16000,"type":"clientHandshakeRequest"})";

// A non-negative integer member, by its low 16 bits. Fractions, exponents
// and negative numbers are values of another kind: nlohmann reads every
// non-negative integer text as an unsigned number, and nothing else as one.
std::optional<std::uint16_t> low16(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  // Larger numbers wrap instead of being refused: 65537 becomes 1.
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xffff);
}

// The result points into the JSON object and is valid only while that object lives; null stands
// for both a missing member and one of another type.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::string TunnelInfo::debug() const {
  return fmt::format(
      "TunnelInfo {{ client_address: \"{}\", netmask: \"{}\", server_address: \"{}\", mtu: {}, server_rsd_port: {} "
      "}}",
      client_address, netmask, server_address, mtu, server_rsd_port);
}

std::string_view handshake_request_body() { return kRequestBody; }

// Yields the same bytes that CdTunnel::handshake sends in three parts, so a change to the framing
// has to be made in both places.
platform::Bytes handshake_request_frame() {
  platform::Bytes out;
  platform::ByteWriter w(out);
  w.chars(kMagic);
  w.u16be(static_cast<std::uint16_t>(kRequestBody.size()));
  w.chars(kRequestBody);
  return out;
}

std::expected<TunnelInfo, core::CorvexError> parse_handshake_response(std::string_view body) {
  nlohmann::json value;
  // The parser reports bad text by throwing; it is turned into a Json error here, a kind that
  // handshake tells apart from a reply with members missing.
  try {
    // Trailing white space (space, tab, line feed, carriage return) is
    // accepted; anything else after the value is a parse error.
    value = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(core::CorvexError::json(e.what()));
  }
  // The member has to be known to exist before value is indexed below, because operator[] on a
  // mutable JSON object would insert a null for a missing key.
  if (!value.is_object() || !value.contains("clientParameters")) {
    return std::unexpected(
        core::CorvexError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
  }
  const auto& params = value["clientParameters"];
  const std::string* address = params.is_object() ? text_member(params, "address") : nullptr;
  if (!address) {
    return std::unexpected(core::CorvexError::unexpected_response("missing client address in CDTunnel handshake response"));
  }
  TunnelInfo info;
  info.client_address = *address;
  // An absent or unusable MTU falls back to the default, and the port below falls back to 0,
  // whereas the two addresses are required.
  info.mtu = low16(params, "mtu").value_or(kDefaultMtu);
  const std::string* server = text_member(value, "serverAddress");
  if (!server) {
    return std::unexpected(core::CorvexError::unexpected_response("missing serverAddress in CDTunnel handshake response"));
  }
  info.server_address = *server;
  info.server_rsd_port = low16(value, "serverRSDPort").value_or(0);
  // The netmask is optional: without it the field keeps its initial value and the handshake still
  // succeeds.
  if (const std::string* netmask = text_member(params, "netmask")) info.netmask = *netmask;
  return info;
}

asio::awaitable<std::expected<CdTunnel, core::CorvexError>> CdTunnel::handshake(core::BoxedReadWrite stream) {
  auto& s = *stream;
  std::array<std::byte, 2> length{};
  // High byte first: the 45-byte request body gives 00 2D. The same two bytes are reused for the
  // reply's length, which is fine once the writes below have finished.
  length[0] = static_cast<std::byte>(kRequestBody.size() >> 8);
  length[1] = static_cast<std::byte>(kRequestBody.size() & 0xff);
  for (auto part : {platform::as_bytes(kMagic), platform::ByteSpan(length), platform::as_bytes(kRequestBody)}) {
    if (auto w = co_await core::write_all(s, part); !w) co_return std::unexpected(core::CorvexError(std::move(w.error())));
  }
  // A stream that buffers could otherwise hold the request back while the code below waits for a
  // reply to it.
  if (auto f = co_await s.flush(); !f) co_return std::unexpected(core::CorvexError(std::move(f.error())));
  TOV_DEBUG(kTarget, "Sent CDTunnel handshake request");

  std::array<std::byte, 8> magic{};
  if (auto r = co_await core::read_exact(s, magic); !r) co_return std::unexpected(core::CorvexError(std::move(r.error())));
  // The magic is checked before the length is read, so bytes from some other protocol are not
  // taken for a body size.
  if (platform::as_chars(magic) != kMagic) {
    co_return std::unexpected(core::CorvexError::unexpected_response("invalid CDTunnel magic in handshake response"));
  }
  if (auto r = co_await core::read_exact(s, length); !r) co_return std::unexpected(core::CorvexError(std::move(r.error())));
  // At most 65,535 bytes: the 16-bit length field is its own cap.
  platform::Bytes body(platform::load<std::uint16_t, 0>(std::span<const std::byte, 2>(length), platform::Endian::big));
  // Waits for the whole announced body. A length of zero reads nothing, and the empty text then
  // fails as JSON.
  if (auto r = co_await core::read_exact(s, body); !r) co_return std::unexpected(core::CorvexError(std::move(r.error())));

  auto info = parse_handshake_response(platform::as_chars(body));
  // Invalid JSON has to leave here, since the debug log below parses the body again outside any
  // try block. Other errors wait until after the log, so that a well-formed but incomplete reply
  // can still be seen.
  if (!info && info.error().kind() == core::CorvexError::Kind::Json) co_return std::unexpected(std::move(info.error()));
  // The level is tested first to spare the second parse when debug output is off.
  if (platform::log::enabled(platform::log::Level::debug, kTarget)) {
    // The body parsed as JSON above; shown re-serialised.
    TOV_DEBUG(kTarget, "CDTunnel handshake response",
              {"response", nlohmann::json::parse(platform::as_chars(body)).dump()});
  }
  if (!info) co_return std::unexpected(std::move(info.error()));
  TOV_DEBUG(kTarget, "CDTunnel established", {"info", info->debug()});
  co_return CdTunnel(std::move(*info), std::move(stream));
}

}  // namespace corvex::tunnel
