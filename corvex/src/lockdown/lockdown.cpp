/*
 * Talks to the device's lockdown service to open a session and start other services by name. Each
 * request is a plist dictionary sent on the client's single connection, followed by one read for
 * its reply, so calls on a client must not overlap. connect_service_stream runs the whole
 * sequence: connect, start the session, ask for the service's port, then open a second connection
 * to that port and upgrade it if the reply says so. The legacy flag found while starting the
 * session is reused for that second upgrade.
 */
#include "corvex/lockdown/lockdown.hpp"

#include <charconv>

#include "platform/log/log.hpp"

namespace corvex::lockdown {
namespace {

namespace plist = platform::plist;
constexpr std::string_view kTarget = "corvex::services::lockdown";

}  // namespace

// Looks only at the text before the first dot, or at all of it when there is none: "4.3.5" gives 4
// and true, "15.1" gives 15 and false. Text that doesn't parse counts as not legacy.
bool is_legacy_version(std::string_view product_version) {
  auto major = product_version.substr(0, product_version.find('.'));
  // from_chars accepts no plus sign, so one is dropped by hand; a second sign, as in "+-4", is
  // refused below.
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty() || major.front() == '+' || major.front() == '-') return false;
  std::uint8_t value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // Both checks are needed: ec catches values over 255, such as "300", and the end pointer catches
  // trailing characters, as in "4b", where from_chars succeeds after the 4.
  if (ec != std::errc() || end != major.data() + major.size()) return false;
  return value < 5;
}

asio::awaitable<std::expected<LockdownClient, core::CorvexError>> LockdownClient::connect(const provider::CorvexProvider& provider) {
  auto connection = co_await provider.connect(kPort);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return LockdownClient(std::move(*connection));
}

asio::awaitable<std::expected<LockdownClient, core::CorvexError>> LockdownClient::from_stream(connection::Corvex connection) {
  co_return LockdownClient(std::move(connection));
}

// Without a key or domain the matching entry is left out of the request rather than sent empty.
asio::awaitable<std::expected<plist::Value, core::CorvexError>> LockdownClient::get_value(std::optional<std::string> key,
                                                                                    std::optional<std::string> domain) {
  plist::Dictionary request;
  request.insert("Label", connection_.label());
  request.insert("Request", "GetValue");
  if (key) request.insert("Key", std::move(*key));
  if (domain) request.insert("Domain", std::move(*domain));
  if (auto sent = co_await connection_.send_plist(plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Points into reply, so the value is moved out before reply goes away.
  auto* value = reply->find("Value");
  if (!value) co_return std::unexpected(core::CorvexError::unexpected_response("missing Value in GetValue response"));
  co_return std::move(*value);
}

// The bool in the result is the legacy flag, not success: false is the normal outcome for a newer
// device, and failure is only ever the error side.
asio::awaitable<std::expected<bool, core::CorvexError>> LockdownClient::start_session(const pairing_file::PairingFile& pairing_file) {
  if (!connection_.has_socket()) co_return std::unexpected(core::CorvexError(core::CorvexError::Kind::NoEstablishedConnection));

  // Any failure here only means "not legacy"; it never fails the session.
  bool legacy = false;
  // Has to come before StartSession, because the flag is needed for the upgrade at the end.
  if (auto version = co_await get_value(std::string("ProductVersion"), std::nullopt)) {
    if (const auto* text = version->as_string()) legacy = is_legacy_version(*text);
  }

  plist::Dictionary request;
  request.insert("Label", connection_.label());
  request.insert("Request", "StartSession");
  request.insert("HostID", pairing_file.host_id());
  request.insert("SystemBUID", pairing_file.system_buid());
  if (auto sent = co_await connection_.send_plist(plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto* ssl = reply->find("EnableSessionSSL");
  // An absent key and a value that is not a boolean both end up as nullopt and get the same error.
  auto enabled = ssl ? ssl->as_bool() : std::nullopt;
  if (!enabled) {
    co_return std::unexpected(core::CorvexError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  }
  // A session without SSL is refused, so a successful return means the connection was upgraded.
  if (!*enabled) {
    co_return std::unexpected(core::CorvexError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  }
  // The upgrade waits until the plain reply has been read, since it changes how later bytes on
  // this connection are exchanged.
  if (auto upgraded = co_await connection_.start_session(pairing_file, legacy); !upgraded) {
    co_return std::unexpected(std::move(upgraded.error()));
  }
  co_return legacy;
}

// Not a coroutine itself: it hands back the other method's awaitable, which takes its arguments by
// value and so doesn't depend on this call's locals.
asio::awaitable<std::expected<ServicePort, core::CorvexError>> LockdownClient::start_service(std::string service) {
  return start_service_with_escrow(std::move(service), std::nullopt);
}

asio::awaitable<std::expected<ServicePort, core::CorvexError>> LockdownClient::start_service_with_escrow(
    std::string service, std::optional<platform::Bytes> escrow_bag) {
  plist::Dictionary request;
  request.insert("Request", "StartService");
  request.insert("Service", std::move(service));
  if (escrow_bag) request.insert("EscrowBag", std::move(*escrow_bag));
  if (auto sent = co_await connection_.send_plist(plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto* ssl_value = reply->find("EnableServiceSSL");
  // A missing or non-boolean flag means no SSL, unlike in start_session, where it is an error.
  const bool ssl = ssl_value && ssl_value->as_bool().value_or(false);

  const auto* port_value = reply->find("Port");
  const auto* port = port_value ? port_value->as_integer() : nullptr;
  if (!port) {
    TOV_ERROR(kTarget, "Response didn't contain an integer port");
    co_return std::unexpected(core::CorvexError::unexpected_response("missing Port in StartService response"));
  }
  // Ruled out first because as_u64 is dereferenced unchecked from here on.
  if (port->is_negative()) {
    TOV_ERROR(kTarget, "Port isn't an unsigned integer!");
    co_return std::unexpected(
        core::CorvexError::unexpected_response("Port is not an unsigned integer in StartService response"));
  }
  // Truncating a larger value would connect to some unrelated port.
  if (*port->as_u64() > UINT16_MAX) {
    TOV_ERROR(kTarget, "port out of range", {"port", port->to_string()});
    co_return std::unexpected(core::CorvexError::unexpected_response("Port is out of range in StartService response"));
  }
  // The cast loses nothing, as only 0 to 65535 gets this far; 70000 would have become 4464.
  co_return ServicePort{static_cast<std::uint16_t>(*port->as_u64()), ssl};
}

// The lockdown client lives until this coroutine ends, so its session stays open while the service
// connection is made and upgraded.
asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect_service_stream(const provider::CorvexProvider& provider,
                                                                           std::string service_name) {
  auto lockdown = co_await LockdownClient::connect(provider);
  if (!lockdown) co_return std::unexpected(std::move(lockdown.error()));
  auto pairing = co_await provider.get_pairing_file();
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  auto legacy = co_await lockdown->start_session(*pairing);
  // Tests for an error, not for the flag; the flag itself is read later as *legacy.
  if (!legacy) co_return std::unexpected(std::move(legacy.error()));

  // The identifier is optional: if the query fails or returns something other than a string, the
  // connection is still delivered, just without it.
  std::optional<std::string> udid;
  if (auto value = co_await lockdown->get_value(std::string("UniqueDeviceID"), std::nullopt)) {
    if (const auto* text = value->as_string()) udid = *text;
  }

  auto service = co_await lockdown->start_service(std::move(service_name));
  if (!service) co_return std::unexpected(std::move(service.error()));
  auto connection = co_await provider.connect(service->port);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The session upgrade covered only the lockdown connection, so the new one needs its own, with a
  // pairing file requested again from the provider.
  if (service->ssl) {
    auto again = co_await provider.get_pairing_file();
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (auto upgraded = co_await connection->start_session(*again, *legacy); !upgraded) {
      co_return std::unexpected(std::move(upgraded.error()));
    }
  }
  if (udid) connection->set_udid(std::move(*udid));
  co_return std::move(*connection);
}

}  // namespace corvex::lockdown
