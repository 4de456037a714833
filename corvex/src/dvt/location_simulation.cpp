#include "corvex/dvt/location_simulation.hpp"

#include <fmt/format.h>

#include "keyed_archive/keyed_archive.hpp"
#include "platform/log/log.hpp"

namespace corvex::dvt {

namespace {

constexpr std::string_view kTarget = "corvex::services::dvt::remote_server";

dtx::AuxValue archived_real(double value) {
  auto bytes = keyed_archive::encode_to_bytes(platform::plist::Value(value));
  // A real always archives; only a UID value cannot.
  return dtx::AuxValue{dtx::aux::Array{bytes ? std::move(*bytes) : platform::Bytes{}}};
}

}  // namespace

asio::awaitable<std::expected<LocationSimulationClient, core::CorvexError>> LocationSimulationClient::create(
    RemoteServerClient& client) {
  auto channel = co_await client.make_channel(std::string(kLocationSimulationService));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return LocationSimulationClient(std::move(*channel));
}

// The service answers only our calls; anything else the hub puts on the
// channel (a notification, a reply nobody waits for) has no reader in this
// system. It is dropped here so the channel's queue never fills with it.
void LocationSimulationClient::drop_unsolicited() const {
  while (auto m = channel_.try_read_message()) {
    TOV_DEBUG(kTarget, "dropping unsolicited message on location channel", {"channel", channel_.code()},
              {"message", dtx::debug_text(*m)});
  }
}

asio::awaitable<std::expected<void, core::CorvexError>> LocationSimulationClient::call(std::string_view selector,
                                                                                 std::optional<Arguments> args) {
  drop_unsolicited();
  auto reply = co_await channel_.call_method_with_reply(std::string(selector), std::move(args));
  drop_unsolicited();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto failure = reply_error(*reply)) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, core::CorvexError>{};
}

asio::awaitable<std::expected<void, core::CorvexError>> LocationSimulationClient::set(double latitude, double longitude) {
  Arguments args;
  args.push_back(archived_real(latitude));
  args.push_back(archived_real(longitude));
  co_return co_await call(kSelectorSimulateLocation, std::move(args));
}

asio::awaitable<std::expected<void, core::CorvexError>> LocationSimulationClient::clear() {
  co_return co_await call(kSelectorStopLocationSimulation, std::nullopt);
}

}  // namespace corvex::dvt
