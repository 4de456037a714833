/*
 * Talks to the usbmuxd multiplexer over a Unix or TCP socket. An address taken from the
 * environment opens a connection, which wraps each property-list request in a small binary header
 * and reads one reply back before the next request goes out. Requests and replies are paired
 * purely by that order, so two operations must not overlap on one connection. Listing devices and
 * reading pair records leave the connection usable, whereas connecting to a device consumes it,
 * because the same socket then carries the device's own stream.
 */
#include "corvex/usbmuxd/usbmuxd.hpp"

#include <bit>
#include <cstdlib>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/core/socket_stream.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::usbmuxd {
namespace {

namespace plist = platform::plist;
constexpr std::string_view kTarget = "corvex::usbmuxd";
// Makes an asio operation return its error code as a value instead of throwing, so connect can
// pass failures on through std::expected.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// An empty string is refused, which rules out an address with nothing after its last colon.
// Comparing characters directly also keeps out the signs and leading spaces that strtoul would
// accept.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". No name lookup.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon divides host from port, since an IPv6 host has colons of its own: "[::1]:27015"
  // splits into "[::1]" and "27015".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  // Five digits are enough for the largest port and keep strtoul far from overflow. Values such as
  // 99999 still get through and are stopped by the next range check.
  if (!all_digits(port_text) || port_text.size() > 5) return std::nullopt;
  unsigned long port = std::strtoul(std::string(port_text).c_str(), nullptr, 10);
  if (port > 65535) return std::nullopt;
  std::error_code ec;
  asio::ip::address address;
  // The size test comes first because front and back need a non-empty string, and because a lone
  // "[" would make the length below wrap.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    // Only a numeric scope id may follow the address.
    if (auto pct = inner.find('%'); pct != std::string_view::npos && !all_digits(inner.substr(pct + 1))) {
      return std::nullopt;
    }
    address = asio::ip::make_address_v6(std::string(inner), ec);
  } else {
    // A host without brackets is parsed as IPv4 only, so "::1:80" is refused instead of being
    // split at a doubtful colon. An empty host fails here too.
    address = asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Whether `s` is well-formed UTF-8 (no overlong forms or surrogates).
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. Zero marks a byte that cannot start a sequence,
    // either a stray continuation byte or 0xF8 and above.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2,
    // 3 and 4. For C3 A9 that gives 3, and the loop then makes (3 << 6) | 0x29, which is U+00E9.
    char32_t cp = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, which
    // is below 0x80, and is refused as overlong. Slot 0 is a filler, as a length of 0 has already
    // returned.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

core::CorvexError socket_error(core::IoError e) {
  return core::CorvexError::socket(std::move(e));
}

}  // namespace

// ---- address ------------------------------------------------------------------

std::expected<UsbmuxdAddr, core::CorvexError> UsbmuxdAddr::from_env_value(const char* value) {
  // A value that is not text counts as unset.
  if (value == nullptr || !is_utf8(value)) return default_unix();
  std::string_view text(value);
  // A colon anywhere selects TCP, so a Unix path must not contain one: "/tmp/a:b" is reported as a
  // bad socket address and is not tried as a path.
  if (text.find(':') != std::string_view::npos) {
    auto endpoint = parse_socket_address(text);
    if (!endpoint) return std::unexpected(core::CorvexError::addr_parse("invalid socket address syntax"));
    return TcpSocket{*endpoint};
  }
  return UnixSocket{std::string(text)};
}

// An unset variable arrives as a null pointer, which from_env_value turns into the default Unix
// socket.
std::expected<UsbmuxdAddr, core::CorvexError> UsbmuxdAddr::from_env_var() {
  return from_env_value(std::getenv("USBMUXD_SOCKET_ADDRESS"));
}

std::string UsbmuxdAddr::debug() const {
  if (const auto* u = unix_socket()) return fmt::format("UnixSocket({})", platform::text::quoted(u->path));
  // Dereferenced without a test because an address that is not a Unix socket is taken to be a TCP
  // one; a third kind of address would need its own branch here and in connect.
  const auto& ep = tcp_socket()->endpoint;
  if (ep.address().is_v6()) return fmt::format("TcpSocket([{}]:{})", ep.address().to_string(), ep.port());
  return fmt::format("TcpSocket({}:{})", ep.address().to_string(), ep.port());
}

// Opens the socket on the executor of the calling coroutine. The tag is kept by the connection and
// stamped on every packet it sends. On failure the local socket closes as it goes out of scope.
asio::awaitable<std::expected<UsbmuxdConnection, core::CorvexError>> UsbmuxdAddr::connect(std::uint32_t tag) const {
  auto ex = co_await asio::this_coro::executor;
  if (const auto* u = unix_socket()) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(u->path), use_tuple);
    if (ec) co_return std::unexpected(socket_error(core::IoError::from_code(ec)));
    co_return UsbmuxdConnection(core::make_unix_stream(std::move(socket)), tag);
  }
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(tcp_socket()->endpoint, use_tuple);
  if (ec) co_return std::unexpected(socket_error(core::IoError::from_code(ec)));
  co_return UsbmuxdConnection(core::make_tcp_stream(std::move(socket)), tag);
}

// ---- packet codec -------------------------------------------------------------

PacketHeader parse_header(std::span<const std::byte, kHeaderSize> bytes) {
  // The header's size is fixed, so each field's bounds are checked when this compiles.
  using platform::load;
  constexpr auto le = platform::Endian::little;
  PacketHeader h;
  h.size = load<std::uint32_t, 0>(bytes, le);
  h.version = load<std::uint32_t, 4>(bytes, le);
  h.message_type = load<std::uint32_t, 8>(bytes, le);
  h.tag = load<std::uint32_t, 12>(bytes, le);
  return h;
}

// The size field counts the header as well, so with its sixteen bytes a size of 116 means a body
// of 100. The lower bound must be tested before the subtraction, which would otherwise wrap to a
// huge length.
std::expected<std::size_t, core::IoError> body_length(const PacketHeader& header) {
  if (header.size < kHeaderSize) {
    return std::unexpected(core::IoError::with_kind(
        core::IoError::Kind::InvalidData, fmt::format("multiplexer packet size {} is below the header size", header.size)));
  }
  const std::size_t body = header.size - kHeaderSize;
  // read_plist allocates the body from this result, so the limit bounds what a single header can
  // make it reserve.
  if (body > kMaxPacketBody) {
    return std::unexpected(core::IoError::with_kind(
        core::IoError::Kind::InvalidData,
        fmt::format("multiplexer packet body of {} bytes exceeds the limit of {} bytes", body, kMaxPacketBody)));
  }
  return body;
}

std::expected<plist::Dictionary, core::CorvexError> parse_body(platform::ByteSpan body) {
  auto value = plist::parse(body);
  if (!value) return std::unexpected(core::CorvexError::plist(value.error().describe()));
  auto* dict = value->as_dict();
  if (!dict) {
    return std::unexpected(core::CorvexError::plist(
        fmt::format("expected a dictionary at top level, found {}", plist::kind_name(value->kind()))));
  }
  // Moves the dictionary out of the local value, which is about to be destroyed, so a large reply
  // is not copied.
  return std::move(*dict);
}

std::expected<platform::Bytes, core::CorvexError> encode_packet(const plist::Dictionary& body, std::uint32_t tag) {
  // The buffer starts with room for the header and the XML is appended after it. The header is
  // filled in last because its size field depends on the length of the XML.
  platform::Bytes out(kHeaderSize);
  if (auto written = plist::write_xml(plist::Value(body), out); !written) {
    return std::unexpected(core::CorvexError::plist(written.error().describe()));
  }
  // Must come before the cast below, which would silently drop the upper bits of a larger size.
  if (out.size() > UINT32_MAX) return std::unexpected(core::CorvexError(core::CorvexError::Kind::IntegerOverflow));
  platform::ByteWriter w(out);
  w.patch_u32le(0, static_cast<std::uint32_t>(out.size()));
  w.patch_u32le(4, 1);  // version
  w.patch_u32le(8, 8);  // property-list message
  w.patch_u32le(12, tag);
  return out;
}

// ---- connection -----------------------------------------------------------------

asio::awaitable<std::expected<void, core::CorvexError>> UsbmuxdConnection::write_plist(const plist::Dictionary& body) {
  auto packet = encode_packet(body, tag_);
  if (!packet) co_return std::unexpected(std::move(packet.error()));
  if (auto r = co_await core::write_all(*socket_, *packet); !r) co_return std::unexpected(socket_error(r.error()));
  co_return std::expected<void, core::CorvexError>{};
}

// Reads exactly one reply, first the fixed header and then as many bytes as it announces. Nothing
// beyond the packet is taken from the socket, which is what lets connect_to_device hand the socket
// on with the next byte still unread.
asio::awaitable<std::expected<plist::Dictionary, core::CorvexError>> UsbmuxdConnection::read_plist() {
  std::array<std::byte, kHeaderSize> header{};
  if (auto r = co_await core::read_exact(*socket_, header); !r) co_return std::unexpected(socket_error(r.error()));
  // Version, type and tag of replies are not examined: replies follow
  // requests in order.
  auto length = body_length(parse_header(header));
  if (!length) co_return std::unexpected(socket_error(length.error()));
  TOV_DEBUG(kTarget, "reading body from muxer", {"bytes", *length});
  platform::Bytes body(*length);
  if (auto r = co_await core::read_exact(*socket_, body); !r) co_return std::unexpected(socket_error(r.error()));
  auto dict = parse_body(body);
  if (!dict) co_return std::unexpected(std::move(dict.error()));
  TOV_DEBUG(kTarget, "Read from muxer", {"plist", connection::plist_for_log(plist::Value(*dict))});
  co_return std::move(*dict);
}

// Failures come at two levels: a failed exchange or a badly shaped list fails the call, while an
// entry whose address cannot be decoded is left out. The result may therefore be shorter than the
// list received.
asio::awaitable<std::expected<std::vector<UsbmuxdDevice>, core::CorvexError>> UsbmuxdConnection::get_devices() {
  plist::Dictionary request;
  request.insert("MessageType", "ListDevices");
  request.insert("ClientVersionString", std::string(kClientVersionString));
  request.insert("kLibUSBMuxVersion", 3);
  if (auto w = co_await write_plist(request); !w) co_return std::unexpected(std::move(w.error()));
  auto reply = co_await read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto record = parse_list_devices(*reply);
  if (!record) co_return std::unexpected(std::move(record.error()));
  std::vector<UsbmuxdDevice> devices;
  devices.reserve(record->device_list.size());
  for (const auto& entry : record->device_list) {
    // A malformed entry has logged its warning; the other phones still count.
    if (auto device = UsbmuxdDevice::try_from(entry)) devices.push_back(std::move(*device));
  }
  co_return devices;
}

asio::awaitable<std::expected<pairing_file::PairingFile, core::CorvexError>> UsbmuxdConnection::get_pair_record(std::string udid) {
  // Logged before the request is built, because udid is moved into it below.
  TOV_DEBUG(kTarget, "Getting pair record", {"udid", udid});
  plist::Dictionary request;
  request.insert("MessageType", "ReadPairRecord");
  request.insert("PairRecordID", std::move(udid));
  if (auto w = co_await write_plist(request); !w) co_return std::unexpected(std::move(w.error()));
  auto reply = co_await read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // "Number" is not examined: a refusal simply lacks the record.
  const auto* data = reply->find("PairRecordData");
  if (!data || !data->as_data()) {
    co_return std::unexpected(core::CorvexError::unexpected_response("missing PairRecordData in pair record response"));
  }
  co_return pairing_file::PairingFile::from_bytes(*data->as_data());
}

// Number 0 in the reply means that from then on the socket carries the byte stream of the device's
// port, so it moves into the returned Corvex along with the label. Any other outcome returns an
// error, and the connection cannot be used again.
asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> UsbmuxdConnection::connect_to_device(std::uint32_t device_id,
                                                                                         std::uint16_t port,
                                                                                         std::string label) && {
  // Consumed: whatever happens, this connection's socket leaves it now and is
  // closed on every path that does not hand it to the Corvex.
  UsbmuxdConnection self(std::move(*this));
  TOV_DEBUG(kTarget, "Connecting to device", {"device_id", device_id}, {"port", port});
  plist::Dictionary request;
  request.insert("MessageType", "Connect");
  request.insert("DeviceID", device_id);
  // The multiplexer takes the port in network byte order read as a
  // little-endian number: 62078 (0xF27E) goes out as 32498 (0x7EF2).
  request.insert("PortNumber", static_cast<std::uint16_t>(std::byteswap(port)));
  if (auto w = co_await self.write_plist(request); !w) co_return std::unexpected(std::move(w.error()));
  auto reply = co_await self.read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto* number = reply->find("Number");
  // A missing Number and one that is not an integer end in the same error.
  const auto* integer = number ? number->as_integer() : nullptr;
  if (!integer) {
    co_return std::unexpected(core::CorvexError::unexpected_response("missing Number field in usbmuxd connect response"));
  }
  using E = core::UsbmuxdError::Kind;
  auto code = integer->as_u64();
  if (code == 0u) co_return connection::Corvex(std::move(self.socket_), std::move(label));
  if (code == 1u) co_return std::unexpected(core::CorvexError(core::UsbmuxdError(E::BadCommand)));
  if (code == 2u) co_return std::unexpected(core::CorvexError(core::UsbmuxdError(E::BadDevice)));
  if (code == 3u) co_return std::unexpected(core::CorvexError(core::UsbmuxdError(E::ConnectionRefused)));
  if (code == 6u) co_return std::unexpected(core::CorvexError(core::UsbmuxdError(E::BadVersion)));
  // Codes without a case above, such as 4 or 5, end here as an unexpected response.
  co_return std::unexpected(core::CorvexError::unexpected_response("unknown usbmuxd connect error code"));
}

}  // namespace corvex::usbmuxd
