#include "corvex/dvt/location_simulation.hpp"

#include <fmt/format.h>

#include "keyed_archive/keyed_archive.hpp"
#include "platform/log/log.hpp"

namespace corvex::dvt {

namespace {

constexpr std::string_view kTarget = "corvex::services::dvt::remote_server";

// The selector's archive, encoded once: every push sends the same bytes.
const platform::Bytes& archived_set_selector() {
  static const platform::Bytes bytes = [] {
    auto archived = keyed_archive::encode_to_bytes(platform::plist::Value(std::string(kSelectorSimulateLocation)));
    // A string always archives.
    return archived ? std::move(*archived) : platform::Bytes{};
  }();
  return bytes;
}

// Appends the keyed archive of a real; a real always archives (only a UID
// value cannot), so nothing is appended only on a bug.
void append_archived_real(double value, platform::Bytes& out) {
  const std::size_t before = out.size();
  if (!keyed_archive::encode_to_bytes(platform::plist::Value(value), out)) out.resize(before);
}

// What a push's message takes: headers, two archived reals, the selector.
constexpr std::size_t kPushMessageReserve = 1024;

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
  co_return answered(std::move(reply));
}

std::expected<void, core::CorvexError> LocationSimulationClient::answered(
    std::expected<dtx::Message, core::CorvexError> reply) const {
  drop_unsolicited();
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto failure = reply_error(*reply)) return std::unexpected(std::move(*failure));
  return {};
}

// The push is the hot call of a walk: its message is written straight into
// the buffer that goes to the connection's writer, with the selector's
// archive made once and each real archived in place.
asio::awaitable<std::expected<void, core::CorvexError>> LocationSimulationClient::set(double latitude, double longitude) {
  drop_unsolicited();
  const std::uint32_t identifier = channel_.next_identifier();
  platform::Bytes message;
  message.reserve(kPushMessageReserve);
  dtx::MethodCallWriter writer(message, identifier, channel_.code(), true);
  writer.array_argument([&](platform::Bytes& out) { append_archived_real(latitude, out); });
  writer.array_argument([&](platform::Bytes& out) { append_archived_real(longitude, out); });
  writer.finish(archived_set_selector());
  auto reply = co_await channel_.call_written_with_reply(identifier, std::move(message));
  co_return answered(std::move(reply));
}

asio::awaitable<std::expected<void, core::CorvexError>> LocationSimulationClient::clear() {
  co_return co_await call(kSelectorStopLocationSimulation, std::nullopt);
}

}  // namespace corvex::dvt
