/*
 * Asks a device service whether developer mode is on, or to reveal its option in the UI. Both
 * calls go through request, which sends a dictionary holding the action number and then reads one
 * reply; nothing ties a reply to its request but order, so calls on one client must not overlap.
 * Send and read errors pass through unchanged, while a reply without the expected keys becomes an
 * unexpected-response error.
 */
#include "corvex/amfi/amfi.hpp"

#include "corvex/lockdown/lockdown.hpp"

namespace corvex::amfi {
namespace {

namespace plist = platform::plist;

}  // namespace

asio::awaitable<std::expected<AmfiClient, core::CorvexError>> AmfiClient::connect(const provider::CorvexProvider& provider) {
  co_return co_await lockdown::connect_service<AmfiClient>(provider);
}

asio::awaitable<std::expected<AmfiClient, core::CorvexError>> AmfiClient::from_stream(connection::Corvex connection) {
  co_return AmfiClient(std::move(connection));
}

asio::awaitable<std::expected<plist::Dictionary, core::CorvexError>> AmfiClient::request(std::int64_t action) {
  // The action must travel as a property-list integer: the service does not
  // accept the same number as a string.
  plist::Dictionary message;
  message.insert("action", plist::Value(action));
  if (auto sent = co_await connection_.send_plist(plist::Value(std::move(message))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await connection_.read_plist();
}

asio::awaitable<std::expected<bool, core::CorvexError>> AmfiClient::get_developer_mode_status() {
  auto reply = co_await request(kActionDeveloperModeStatus);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto* success = reply->find("success");
  // A missing key, an empty optional from as_bool and false all fail here, since an empty optional
  // compares unequal to true.
  if (!success || success->as_bool() != true) {
    co_return std::unexpected(
        core::CorvexError::unexpected_response("missing or false success key in developer mode status response"));
  }
  const auto* status = reply->find("status");
  auto on = status ? status->as_bool() : std::nullopt;
  // Tests whether a boolean was found, not its value: a status of false is returned as a result,
  // not an error.
  if (!on) {
    co_return std::unexpected(
        core::CorvexError::unexpected_response("missing status boolean in developer mode status response"));
  }
  co_return *on;
}

asio::awaitable<std::expected<void, core::CorvexError>> AmfiClient::reveal_developer_mode_option_in_ui() {
  auto reply = co_await request(kActionRevealDeveloperMode);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the key's presence counts here; its value is not read.
  if (!reply->contains("success")) {
    co_return std::unexpected(
        core::CorvexError::unexpected_response("missing success key in reveal developer mode response"));
  }
  co_return std::expected<void, core::CorvexError>{};
}

}  // namespace corvex::amfi
