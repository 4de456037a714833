// Remote service discovery: the handshake over remote XPC that lists the
// services reachable inside the CoreDevice tunnel, with their ports.
// `RsdHandshake::create` runs the whole exchange over a stream to the phone's
// discovery port and parses the answer.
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

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "platform/plist/value.hpp"

namespace corvex::rsd {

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
  [[nodiscard]] static asio::awaitable<std::expected<RsdHandshake, core::CorvexError>> create(core::BoxedReadWrite stream);

  // Reads the answer value. Services that are not dictionaries, lack a
  // string "Entitlement" or a valid string "Port" are left out with a
  // warning; a missing "Services" dictionary, "MessagingProtocolVersion",
  // "UUID" or "Properties" dictionary fails, checked in that order.
  [[nodiscard]] static std::expected<RsdHandshake, core::CorvexError> parse_answer(const platform::plist::Value& answer);
};

// A port as the phone writes it: an optional "+", then ASCII digits, at most
// 65,535; nothing else.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace corvex::rsd
