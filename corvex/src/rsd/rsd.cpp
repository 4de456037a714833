/*
 * Performs the RSD handshake over a stream and turns the answer into a table of services plus the
 * protocol version, UUID and properties. create runs the exchange and hands the answer to
 * parse_answer, which does no I/O. A faulty service entry is logged and skipped, while a missing
 * top-level field fails the whole handshake.
 */
#include "corvex/rsd/rsd.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvex/xpc/remote_xpc.hpp"
#include "platform/log/log.hpp"

namespace corvex::rsd {

namespace {

constexpr std::string_view kTarget = "corvex::services::rsd";

namespace plist = platform::plist;

core::CorvexError missing(std::string_view what) {
  return core::CorvexError::unexpected_response(fmt::format("missing {} in RSD handshake", what));
}

}  // namespace

// Accepts decimal digits with at most one leading '+', so "+80" and "0080" both give 80, while "",
// "+", "-1" and " 80" give nothing. Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, which also keeps the arithmetic in range: value is at most 65535
    // before the next step, so it never exceeds 655359. "65536" reaches 6553 * 10 + 6 and is
    // refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<RsdHandshake, core::CorvexError> RsdHandshake::parse_answer(const plist::Value& answer) {
  const auto* top = answer.as_dict();
  const auto* services_value = top ? top->find("Services") : nullptr;
  const auto* services = services_value ? services_value->as_dict() : nullptr;
  // Also covers an answer that is not a dictionary, so top is known to be non-null in the lookups
  // further down.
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
    // The port has to be text; one stored as an integer is treated as missing and the service is
    // skipped.
    if (port_value && port_value->as_string()) port = parse_port(*port_value->as_string());
    if (!port) {
      TOV_WARN(kTarget, "Service did not contain port string");
      continue;
    }
    // Starts with the values that hold when Properties is absent: no remote XPC, no feature list,
    // no version. None of these is needed for the service to be kept.
    RsdService entry{*entitlement->as_string(), *port, false, std::nullopt, std::nullopt};
    const auto* properties_value = service->find("Properties");
    if (const auto* properties = properties_value ? properties_value->as_dict() : nullptr) {
      if (const auto* remote = properties->find("UsesRemoteXPC")) entry.uses_remote_xpc = remote->as_bool().value_or(false);
      if (const auto* features = properties->find("Features"); features && features->as_array()) {
        std::vector<std::string> list;
        for (const auto& f : *features->as_array()) {
          // Entries that are not strings are dropped. An array without strings still gives an
          // empty list, which differs from having no Features array at all.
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

// The order is fixed by the protocol: the XPC handshake first, then the device handshake message,
// and only then the root message with the answer. The first failing step ends the call. The client
// owns the stream and is local, so the result carries parsed data and no open connection.
asio::awaitable<std::expected<RsdHandshake, core::CorvexError>> RsdHandshake::create(core::BoxedReadWrite stream) {
  auto client = co_await xpc::RemoteXpcClient::create(std::move(stream));
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto r = co_await client->do_handshake(); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await client->send_device_handshake(); !r) co_return std::unexpected(std::move(r.error()));
  auto answer = co_await client->recv_root();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_answer(*answer);
}

}  // namespace corvex::rsd
