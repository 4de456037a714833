/*
 * Exchanges property lists with a device over one owned stream, each framed as a 4-byte big-endian
 * length followed by the body, and can switch that stream to TLS in place. Reading turns a reply
 * that holds an Error key into a CorvexError, so callers get a dictionary only from a reply
 * without one. The methods share socket_, which becomes empty after take_socket or a failed
 * handshake; from then on sends and reads return NoEstablishedConnection. After start_session
 * succeeds, the same calls run over the encrypted stream.
 */
#include "corvex/connection/corvex.hpp"

#include <array>

#include <fmt/format.h>

#include "corvex/sni/sni.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"

namespace corvex::connection {
namespace {

namespace plist = platform::plist;

constexpr std::string_view kTarget = "corvex";
// Raw transfers are cut into pieces of this size, which also sets how often progress is reported.
constexpr std::size_t kRawChunk = 64 * 1024;

// String values under these keys identify the computer's pairing and must
// not reach logs.
constexpr std::array<std::string_view, 3> kSecretKeys = {"HostID", "SystemBUID", "WiFiMACAddress"};

core::CorvexError io_error(core::IoError e) {
  return core::CorvexError::socket(std::move(e));
}

}  // namespace

// Plists logged in this file pass through here so that the secret keys go to the formatter every
// time; a new log line should do the same.
std::string plist_for_log(const plist::Value& value) { return plist::debug_text(value, kSecretKeys); }

// DetailedError counts only when it is a string; a value of another type is treated as absent.
std::optional<core::CorvexError> from_device_error_type(std::string_view error_text, const plist::Dictionary& reply) {
  std::optional<std::string_view> detail;
  if (const auto* v = reply.find("DetailedError")) {
    if (const auto* s = v->as_string()) detail = *s;
  }
  return core::CorvexError::from_device_error_type(error_text, detail);
}

asio::awaitable<std::expected<void, core::CorvexError>> Corvex::send_plist(plist::Value value) {
  if (!socket_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  TOV_DEBUG(kTarget, "Sending plist", {"plist", plist_for_log(value)});

  platform::Bytes body;
  body.reserve(8 * 1024);
  // Serialising comes before any socket write, so a value that cannot be encoded leaves the stream
  // untouched and still in step.
  if (auto written = plist::write_xml(value, body); !written) {
    if (written.error().kind() == plist::Error::Kind::invalid_utf8) {
      co_return std::unexpected(core::CorvexError::utf8(written.error().describe()));
    }
    co_return std::unexpected(core::CorvexError::plist(written.error().describe()));
  }
  // The length prefix has 32 bits, so a larger body could not be described by it.
  if (body.size() > UINT32_MAX) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::IntegerOverflow));

  std::array<std::byte, 4> length{};
  platform::Bytes tmp;
  // A body of 300 bytes gives the prefix 00 00 01 2C.
  platform::ByteWriter(tmp).u32be(static_cast<std::uint32_t>(body.size()));
  std::copy(tmp.begin(), tmp.end(), length.begin());

  if (auto r = co_await core::write_all(*socket_, length); !r) co_return std::unexpected(io_error(r.error()));
  if (auto r = co_await core::write_all(*socket_, body); !r) co_return std::unexpected(io_error(r.error()));
  // A stream may hold written bytes back until it is flushed, and the device cannot answer a
  // request it has not received.
  if (auto r = co_await socket_->flush(); !r) co_return std::unexpected(io_error(r.error()));
  co_return std::expected<void, core::CorvexError>{};
}

asio::awaitable<std::expected<plist::Dictionary, core::CorvexError>> Corvex::read_plist() {
  if (!socket_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  TOV_DEBUG(kTarget, "Reading response size");

  std::array<std::byte, 4> header{};
  if (auto r = co_await core::read_exact(*socket_, header); !r) co_return std::unexpected(io_error(r.error()));
  const std::uint32_t length =
      platform::load<std::uint32_t, 0>(std::span<const std::byte, 4>(header), platform::Endian::big);
  // The length comes from the peer, so it is checked before the buffer is allocated. The body
  // stays unread after this error, and a further read would take its first bytes for a length.
  if (length > kMaxServiceFrame) {
    co_return std::unexpected(io_error(core::IoError::with_kind(
        core::IoError::Kind::InvalidData,
        fmt::format("service frame of {} bytes exceeds the limit of {} bytes", length, kMaxServiceFrame))));
  }
  platform::Bytes body(length);
  if (auto r = co_await core::read_exact(*socket_, body); !r) co_return std::unexpected(io_error(r.error()));

  auto parsed = plist::parse(body);
  if (!parsed) co_return std::unexpected(core::CorvexError::plist(parsed.error().describe()));
  // This points into parsed, which has to outlive it.
  auto* dict = parsed->as_dict();
  if (!dict) {
    co_return std::unexpected(core::CorvexError::plist(
        fmt::format("expected a dictionary at top level, found {}", plist::kind_name(parsed->kind()))));
  }
  TOV_DEBUG(kTarget, "Received plist", {"plist", plist_for_log(*parsed)});

  const auto* error = dict->find("Error");
  if (!error) co_return std::move(*dict);

  std::string text;
  if (const auto* s = error->as_string()) {
    text = *s;
  } else if (const auto* i = error->as_integer()) {
    // For a numeric error the ErrorString text is preferred, and the number's own digits are the
    // fallback: Error 5 without ErrorString gives "5".
    const auto* described = dict->find("ErrorString");
    text = described && described->as_string() ? *described->as_string() : i->to_string();
  } else {
    TOV_ERROR(kTarget, "Error is not a string or integer from read_plist", {"error", plist_for_log(*error)});
    co_return std::unexpected(core::CorvexError::unexpected_response("error value is not a string or integer"));
  }
  if (auto mapped = from_device_error_type(text, *dict)) co_return std::unexpected(std::move(*mapped));
  // An unrecognised error keeps the device's description in parentheses, as in "Foo (bar)".
  if (const auto* description = dict->find("ErrorDescription"); description && description->as_string()) {
    co_return std::unexpected(core::CorvexError::unknown_error_type(fmt::format("{} ({})", text, *description->as_string())));
  }
  co_return std::unexpected(core::CorvexError::unknown_error_type(std::move(text)));
}

asio::awaitable<std::expected<void, core::CorvexError>> Corvex::send_raw_with_progress(platform::ByteSpan bytes,
                                                                                 Progress progress) {
  if (!socket_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  // Rounds up so that a short tail gets its own chunk: 150000 bytes make 3 chunks of 65536, 65536
  // and 18928 bytes, and last is 2.
  const std::size_t chunks = (bytes.size() + kRawChunk - 1) / kRawChunk;
  // Without the zero case an empty input would wrap last to the largest size_t.
  const std::size_t last = chunks == 0 ? 0 : chunks - 1;
  for (std::size_t i = 0; i < chunks; ++i) {
    TOV_TRACE(kTarget, "Writing", {"chunk", fmt::format("{}/{}", i, last)});
    auto chunk = bytes.subspan(i * kRawChunk, std::min(kRawChunk, bytes.size() - i * kRawChunk));
    if (auto r = co_await core::write_all(*socket_, chunk); !r) co_return std::unexpected(io_error(r.error()));
    // The callback gets zero-based indexes, so the final call has i equal to last. It is awaited,
    // which means a slow callback delays the next chunk.
    if (progress) co_await progress(i, last);
  }
  if (auto r = co_await socket_->flush(); !r) co_return std::unexpected(io_error(r.error()));
  co_return std::expected<void, core::CorvexError>{};
}

asio::awaitable<std::expected<void, core::CorvexError>> Corvex::start_session(const pairing_file::PairingFile& pairing_file, bool legacy) {
  if (legacy) {
    TOV_WARN(kTarget,
             "legacy device: its old SSL protocol is not supported by the TLS library, the connection will fail");
  }
  sni::ensure_default_crypto_provider();
  // The configuration is built before the socket is moved, so an unusable pairing file leaves the
  // plain connection in place.
  auto config = sni::create_client_config(pairing_file);
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (!socket_) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));

  // The handshake takes ownership of the plain stream. If it fails, socket_ stays empty and the
  // connection cannot fall back to plain text.
  auto plain = std::move(socket_);
  auto tls = co_await sni::handshake(std::move(*config), std::string(sni::kServerName), std::move(plain));
  if (!tls) co_return std::unexpected(io_error(std::move(tls.error())));
  socket_ = std::move(*tls);
  co_return std::expected<void, core::CorvexError>{};
}

// Callable only on an rvalue, because it hands the stream to the caller and leaves this object
// without a connection.
std::expected<core::BoxedReadWrite, core::CorvexError> Corvex::take_socket() && {
  if (!socket_) return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));
  return std::move(socket_);
}

}  // namespace corvex::connection
