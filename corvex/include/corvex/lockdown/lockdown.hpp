// The lockdown client, and the common way a lockdown-started service is
// connected.
//
// Lockdown is the phone's gatekeeper on device port 62078: it answers device
// values, opens an authenticated TLS session with the pairing record and
// starts the other services, each on a port of its own. Requests are framed
// property-list dictionaries (corvex/corvex.hpp); a reply carrying "Error" is
// a failure, so the phone's refusals arrive as `CorvexError` variants.
//
// A client is used by one task at a time; each request is one send and one
// read on its connection, on the calling task, without time-outs of its own.
// Log target: `corvex::services::lockdown`.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/pairing_file/pairing_file.hpp"
#include "corvex/provider/provider.hpp"
#include "platform/plist/value.hpp"

namespace corvex::lockdown {

// The port and TLS wish of a started service.
struct ServicePort {
  std::uint16_t port = 0;
  bool ssl = false;
  friend bool operator==(const ServicePort&, const ServicePort&) = default;
};

// Whether a phone's "ProductVersion" marks it as legacy (iOS below 5): the
// text before the first "." read as an unsigned 8-bit number (an optional
// leading "+"), below 5. Anything that does not read so is not legacy.
[[nodiscard]] bool is_legacy_version(std::string_view product_version);

class LockdownClient {
 public:
  static constexpr std::uint16_t kPort = 62078;
  static constexpr std::string_view service_name() { return "com.apple.mobile.lockdown"; }

  explicit LockdownClient(connection::Corvex connection) : connection_(std::move(connection)) {}

  // A client on a new connection to port 62078; starts no session. The
  // provider's failure is returned as it is.
  [[nodiscard]] static asio::awaitable<std::expected<LockdownClient, core::CorvexError>> connect(
      const provider::CorvexProvider& provider);
  [[nodiscard]] static asio::awaitable<std::expected<LockdownClient, core::CorvexError>> from_stream(connection::Corvex connection);

  // GetValue: "Label", "Request", then "Key" and "Domain" only when given.
  // Returns the reply's "Value"; without one, `UnexpectedResponse`
  // "missing Value in GetValue response".
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Value, core::CorvexError>> get_value(
      std::optional<std::string> key, std::optional<std::string> domain);

  // StartSession with the record's HostID and SystemBUID, then the TLS
  // upgrade of this connection. Returns the `legacy` flag that service
  // connections need for their own upgrade. Fails with
  // `NoEstablishedConnection` before sending anything when the connection has
  // no stream.
  [[nodiscard]] asio::awaitable<std::expected<bool, core::CorvexError>> start_session(const pairing_file::PairingFile& pairing_file);

  // StartService ("Request", "Service", and "EscrowBag" as data when given;
  // no "Label"). A "Port" outside 0..65535 is refused, never truncated.
  [[nodiscard]] asio::awaitable<std::expected<ServicePort, core::CorvexError>> start_service(std::string service);
  [[nodiscard]] asio::awaitable<std::expected<ServicePort, core::CorvexError>> start_service_with_escrow(
      std::string service, std::optional<platform::Bytes> escrow_bag);

  [[nodiscard]] connection::Corvex& connection() { return connection_; }

 private:
  connection::Corvex connection_;
};

// A client of one lockdown-started service: a fixed service name and a way to
// build the client on an opened connection.
template <typename T>
concept CorvexService = requires(connection::Corvex c) {
  { T::service_name() } -> std::convertible_to<std::string_view>;
  { T::from_stream(std::move(c)) } -> std::same_as<asio::awaitable<std::expected<T, core::CorvexError>>>;
};

// The connect sequence of every service client except lockdown itself:
// lockdown connection, pairing record, lockdown session (keeping `legacy`),
// "UniqueDeviceID" (failure ignored), StartService, a new connection to the
// service's port, TLS on it when the service asks (with the pairing record
// fetched again), the udid recorded on it. The lockdown connection is dropped
// at the end in every case. `provider` must outlive the awaited operation.
[[nodiscard]] asio::awaitable<std::expected<connection::Corvex, core::CorvexError>> connect_service_stream(const provider::CorvexProvider& provider,
                                                                                         std::string service_name);

// `CorvexService::connect`: the sequence above, then `T::from_stream`.
template <CorvexService T>
[[nodiscard]] asio::awaitable<std::expected<T, core::CorvexError>> connect_service(const provider::CorvexProvider& provider) {
  auto stream = co_await connect_service_stream(provider, std::string(T::service_name()));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return co_await T::from_stream(std::move(*stream));
}

}  // namespace corvex::lockdown

