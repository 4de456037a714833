// Remote service discovery: the handshake over remote XPC that lists the
// services reachable inside the CoreDevice tunnel, with their ports.
//
// `RemoteXpcClient` frames remote XPC messages onto two HTTP/2 streams of one
// connection: the root stream (1), which carries the set-up messages, our
// handshake and the phone's answer, and the reply stream (3), which carries
// one set-up message and is never read. `RsdHandshake::create` runs the whole
// exchange over a stream to the phone's discovery port and parses the answer.
//
// Executor: everything runs on the calling task, which holds the discovery
// stream exclusively; nothing is shared. There are no time limits here (the
// tunnel step that calls it bounds and retries the whole tunnel).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvex/errors.hpp"
#include "corvex/read_write.hpp"
#include "corvex/rsd/http2_client.hpp"
#include "corvex/xpc/format.hpp"
#include "platform/plist/value.hpp"

namespace corvex::xpc {

class RemoteXpcClient {
 public:
  // Starts the HTTP/2 connection (the preface) over `stream`.
  [[nodiscard]] static asio::awaitable<std::expected<RemoteXpcClient, CorvexError>> create(BoxedReadWrite stream);

  RemoteXpcClient(RemoteXpcClient&&) noexcept = default;
  RemoteXpcClient& operator=(RemoteXpcClient&&) noexcept = default;

  // The set-up exchange: settings and the connection window, the root stream
  // with an empty dictionary, the reply stream with the init-handshake flag,
  // and the root message with flags 0x201.
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> do_handshake();

  // Encode `message` with identifier 1 and send it on the root / reply stream.
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> send_root(const XPCMessage& message);
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> send_reply(const XPCMessage& message);
  // Sends `object` as a message body with flags AlwaysSet | DataFlag (plus
  // WantingReply when a reply is expected) on the root stream.
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> send_object(XPCObject object, bool expects_reply);
  // Sends the device handshake (a fresh random version-4 UUID), no reply expected.
  [[nodiscard]] asio::awaitable<std::expected<void, CorvexError>> send_device_handshake();

  // The next message on the root stream that has a body other than an empty
  // dictionary, converted into a property-list value. A message may span
  // several DATA frames and several may share one; bytes after a message stay
  // for the next call.
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Value, CorvexError>> recv_root();

 private:
  explicit RemoteXpcClient(http2::Http2Client client) : client_(std::move(client)) {}

  http2::Http2Client client_;
  std::map<std::uint32_t, platform::Bytes> pending_;
  // Every message of the exchange carries identifier 1.
  std::uint64_t outgoing_id_ = 1;
};

// The one conversion of the XPC codec's error into the device error.
[[nodiscard]] CorvexError to_corvex_error(const FormatError& error);

}  // namespace corvex::xpc

namespace corvex::rsd {

inline constexpr std::string_view kInstrumentsService = "com.apple.instruments.dtservicehub";

// One service the phone lists.
struct RsdService {
  std::string entitlement;
  // The service's TCP port inside the tunnel.
  std::uint16_t port = 0;
  bool uses_remote_xpc = false;
  std::optional<std::vector<std::string>> features;
  std::optional<std::int64_t> service_version;
  friend bool operator==(const RsdService&, const RsdService&) = default;
};

// The phone's discovery answer. A plain value, owned by the tunnel step.
struct RsdHandshake {
  // By exact, case-sensitive name.
  std::map<std::string, RsdService> services;
  std::int64_t protocol_version = 0;
  std::string uuid;
  // The phone's device properties, as sent.
  std::map<std::string, platform::plist::Value> properties;

  // Runs the discovery exchange over `stream` (connected to the phone's
  // discovery port) and parses the answer. Consumes the stream, which is
  // closed when this returns, on success and on failure.
  [[nodiscard]] static asio::awaitable<std::expected<RsdHandshake, CorvexError>> create(BoxedReadWrite stream);

  // Reads the answer value. Services that are not dictionaries, lack a
  // string "Entitlement" or a valid string "Port" are left out with a
  // warning; a missing "Services" dictionary, "MessagingProtocolVersion",
  // "UUID" or "Properties" dictionary fails, checked in that order.
  [[nodiscard]] static std::expected<RsdHandshake, CorvexError> parse_answer(const platform::plist::Value& answer);
};

// A port as the phone writes it: an optional "+", then ASCII digits, at most
// 65,535; nothing else.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace corvex::rsd
