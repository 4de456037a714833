// The phone's location-simulation service on an instruments connection.
//
// One channel to "com.apple.instruments.server.services.LocationSimulation":
// `set` makes the phone's location services report a position, `clear`
// stops the simulation. Each call waits for the hub's answer to that very
// call (matched by message identifier, so a stray message on the channel is
// never taken for it) and fails when the answer reports a failure.
//
// Executor: operations run on the calling task; one at a time per client
// (the session owns it). Errors come back as `CorvexError` values.
#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/dvt/remote_server.hpp"
#include "corvex/core/errors.hpp"

namespace corvex::dvt {

inline constexpr std::string_view kLocationSimulationService = "com.apple.instruments.server.services.LocationSimulation";
inline constexpr std::string_view kSelectorSimulateLocation = "simulateLocationWithLatitude:longitude:";
inline constexpr std::string_view kSelectorStopLocationSimulation = "stopLocationSimulation";

class LocationSimulationClient {
 public:
  // Opens the service channel on `client`; its errors are returned unchanged.
  [[nodiscard]] static asio::awaitable<std::expected<LocationSimulationClient, core::CorvexError>> create(
      RemoteServerClient& client);

  // Wraps a channel that is already open on the service.
  explicit LocationSimulationClient(Channel channel) : channel_(std::move(channel)) {}

  // Sends "simulateLocationWithLatitude:longitude:" with the latitude, then
  // the longitude, each as the keyed archive of a real (degrees, exact), and
  // waits for its answer. Fails with the write's error, with "remote server
  // connection closed" when the connection ends first, with
  // `DvtError::UnknownChannel` when the hub cancels the channel first, and
  // with the phone's own error when the answer reports one.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> set(double latitude, double longitude);

  // Sends "stopLocationSimulation" (no arguments) and waits for its answer;
  // failures as for `set`.
  [[nodiscard]] asio::awaitable<std::expected<void, core::CorvexError>> clear();

  [[nodiscard]] const Channel& channel() const { return channel_; }

 private:
  asio::awaitable<std::expected<void, core::CorvexError>> call(std::string_view selector, std::optional<Arguments> args);
  // The call's outcome from its reply, dropping what came meanwhile.
  [[nodiscard]] std::expected<void, core::CorvexError> answered(
      std::expected<dtx::Message, core::CorvexError> reply) const;
  void drop_unsolicited() const;

  Channel channel_;
};

}  // namespace corvex::dvt
