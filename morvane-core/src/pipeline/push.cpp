/*
 * Sets or clears the simulated position over a location client that is already open, noting a
 * device error in observe before mapping it.
 */
#include "morvane_core/pipeline/push.hpp"

#include <utility>

#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_core::pipeline {

asio::awaitable<std::expected<void, error::MorvaneError>> push_location(corvex::dvt::LocationSimulationClient& client,
                                                                        geo::Coordinate at) {
  // Latitude goes first; the coordinate is passed on unchanged.
  auto done = co_await client.set(at.latitude, at.longitude);
  if (!done) co_return std::unexpected(device::map_device_error(observe::noted(std::move(done.error()))));
  co_return std::expected<void, error::MorvaneError>{};
}

asio::awaitable<std::expected<void, error::MorvaneError>> release_location(
    corvex::dvt::LocationSimulationClient& client) {
  // Takes no position: it ends the simulation instead of moving it.
  auto done = co_await client.clear();
  if (!done) co_return std::unexpected(device::map_device_error(observe::noted(std::move(done.error()))));
  co_return std::expected<void, error::MorvaneError>{};
}

}  // namespace morvane_core::pipeline
