// The client of the phone's developer-mode service, "com.apple.amfi.lockdown".
//
// It answers whether Developer Mode is switched on, and it asks the phone to
// reveal the Developer Mode row in Settings (Privacy & Security), where the
// user switches the mode on. Each request is a one-key dictionary
// {"action": <integer>} sent as a framed property list; each reply is one
// framed dictionary, and a reply carrying "Error" arrives as the
// `CorvexError` the phone's text maps to (a phone whose mode is waiting for
// its restart answers "PairingDialogResponsePending").
//
// Ownership: the client owns its one service connection; dropping it closes
// the connection. Used by one task at a time; every operation runs on the
// calling task, with no timers or locks of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/provider/provider.hpp"

namespace corvex::amfi {

// The request "action" values: the service knows more, we send only these.
inline constexpr std::int64_t kActionRevealDeveloperMode = 0;
inline constexpr std::int64_t kActionDeveloperModeStatus = 3;

class AmfiClient {
 public:
  static constexpr std::string_view service_name() { return "com.apple.amfi.lockdown"; }

  explicit AmfiClient(connection::Corvex connection) : connection_(std::move(connection)) {}

  // The service connect sequence (lockdown session, StartService, TLS when
  // the service asks for it). Fails with the `CorvexError` of the step that
  // failed. `provider` must outlive the awaited operation.
  [[nodiscard]] static asio::awaitable<std::expected<AmfiClient, core::CorvexError>> connect(const provider::CorvexProvider& provider);
  [[nodiscard]] static asio::awaitable<std::expected<AmfiClient, core::CorvexError>> from_stream(connection::Corvex connection);

  // True when Developer Mode is on. The reply must hold "success" as the
  // boolean true and "status" as a boolean; otherwise `UnexpectedResponse`.
  [[nodiscard]] asio::awaitable<std::expected<bool, core::CorvexError>> get_developer_mode_status();

  // Asks the phone to show the Developer Mode row in Settings. Any reply that
  // has a "success" key counts as accepted, whatever its value: the request is
  // only a hint to the user, and the caller reports Developer Mode as off
  // either way. A reply without it is `UnexpectedResponse`.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> reveal_developer_mode_option_in_ui();

  [[nodiscard]] connection::Corvex& connection() { return connection_; }

 private:
  [[nodiscard]] asio::awaitable<std::expected<platform::plist::Dictionary, core::CorvexError>> request(std::int64_t action);

  connection::Corvex connection_;
};

}  // namespace corvex::amfi

