/*
 * Connects the session layer to a real phone. PipelineConnector::connect calls open_pipeline,
 * which runs walk over DeviceSteps, an adapter that gives the walk the provider, image directories
 * and options it needs. The resulting Connection is wrapped in a PipelineLink, through which the
 * session opens the location channel, then sets and clears the position and watches the heartbeat.
 * Device errors are noted in observe and then mapped to MorvaneError, while a failed stream
 * through the tunnel becomes tunnel_failed. spawn_session ties these together by giving a session
 * its connector.
 */
#include "morvane_core/pipeline/pipeline.hpp"

#include <optional>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "corvex/amfi/amfi.hpp"
#include "corvex/dvt/location_simulation.hpp"
#include "keyed_archive/keyed_archive.hpp"
#include "morvane_core/pipeline/ddi_step.hpp"
#include "morvane_core/pipeline/deadline.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_core::pipeline {

namespace {

using corvex::core::CorvexError;
using error::MorvaneError;
template <typename T>
using Result = std::expected<T, MorvaneError>;

// The walk's steps over a real phone.
class DeviceSteps {
 public:
  using Tunnel = pipeline::Tunnel;
  using Instruments = corvex::dvt::RemoteServerClient;
  using Heartbeat = pipeline::Heartbeat;

  // Options are kept by reference, so the caller's object must outlive the steps and every task
  // they return.
  DeviceSteps(std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::vector<std::filesystem::path> dirs,
              std::shared_ptr<ddi::Source> source, const PipelineOptions& options)
      : provider_(std::move(provider)), dirs_(std::move(dirs)), source_(std::move(source)), options_(options) {}

  // The pipeline:: prefix is needed in these wrappers: inside the class the bare name finds the
  // member, which hides the free function.
  asio::awaitable<Result<bool>> developer_mode() { return pipeline::developer_mode(*provider_); }
  asio::awaitable<Result<void>> reveal_developer_mode() { return pipeline::reveal_developer_mode(*provider_); }
  asio::awaitable<Result<Tunnel>> open_tunnel() { return pipeline::open_tunnel(*provider_, options_.tunnel); }
  static bool has_developer_services(const Tunnel& tunnel) { return tunnel.has_developer_services(); }
  // Empty when the phone does not list the service over this tunnel, which lets the caller tell
  // that apart from a failed connection.
  static std::optional<std::uint16_t> service_port(const Tunnel& tunnel, std::string_view name) {
    auto found = tunnel.rsd.services.find(std::string(name));
    if (found == tunnel.rsd.services.end()) return std::nullopt;
    return found->second.port;
  }
  // The members are copied and not moved, so the step can run more than once.
  asio::awaitable<Result<DdiState>> ensure_ddi() {
    return ensure_ddi_with(provider_, dirs_, source_, options_.mounter);
  }
  asio::awaitable<Result<Instruments>> open_dvt_once(Tunnel& tunnel, std::uint16_t port) {
    return pipeline::open_dvt_once(tunnel, port);
  }
  // The free function returns the raw library error, so this wrapper notes and maps it; most of
  // the others forward a result that is already mapped.
  asio::awaitable<Result<Heartbeat>> start_heartbeat() {
    auto started = co_await pipeline::start_heartbeat(*provider_, options_.heartbeat);
    if (!started) co_return std::unexpected(device::map_device_error(observe::noted(std::move(started.error()))));
    co_return std::move(*started);
  }

 private:
  std::shared_ptr<const corvex::provider::CorvexProvider> provider_;
  std::vector<std::filesystem::path> dirs_;
  std::shared_ptr<ddi::Source> source_;
  // Refers to the options held in open_pipeline's frame, which stays alive until the walk has
  // finished.
  const PipelineOptions& options_;
};

// A link over a real `Connection`, with the location channel once opened.
class PipelineLink final : public session::LiveLink {
 public:
  PipelineLink(Connection connection, std::chrono::nanoseconds channel_timeout)
      : connection_(std::move(connection)), channel_timeout_(channel_timeout) {}

  asio::awaitable<Result<void>> open_location_channel() override {
    // The last request of a connect walk, bounded like the walk's own steps:
    // a hub that never answers it would leave the session at "Connecting".
    auto channel = co_await within(channel_timeout_, request_channel());
    // Covers both a refused request and a passed time limit; location_ is left as it was.
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    // A repeated call replaces the earlier channel.
    location_.emplace(std::move(*channel));
    co_return Result<void>{};
  }
  // Needs a successful open_location_channel first, because location_ is dereferenced without a
  // check. The same holds for release_location.
  asio::awaitable<Result<void>> push_location(geo::Coordinate at) override {
    co_return co_await pipeline::push_location(*location_, at);
  }
  asio::awaitable<Result<void>> release_location() override {
    co_return co_await pipeline::release_location(*location_);
  }
  bool heartbeat_alive() const override { return connection_.heartbeat.alive(); }
  // The heartbeat belongs to this link, so the link must stay alive while this is awaited. It
  // returns at once if the heartbeat task has already been joined.
  asio::awaitable<void> heartbeat_stopped() override { co_await connection_.heartbeat.stopped(); }

 private:
  // Kept apart from open_location_channel so that the whole request can be put under one time
  // limit.
  asio::awaitable<Result<corvex::dvt::LocationSimulationClient>> request_channel() {
    auto channel = co_await corvex::dvt::LocationSimulationClient::create(connection_.instruments);
    if (!channel) co_return std::unexpected(device::map_device_error(observe::noted(std::move(channel.error()))));
    co_return std::move(*channel);
  }

  // The channel goes before the connection it lives on.
  Connection connection_;
  std::chrono::nanoseconds channel_timeout_;
  // Empty until the channel is opened. Members are destroyed in reverse order of declaration, so
  // this must stay below connection_ for the channel to go first.
  std::optional<corvex::dvt::LocationSimulationClient> location_;
};

}  // namespace

// Opens its own connection for this one question and drops it on return; reveal_developer_mode
// does the same.
asio::awaitable<Result<bool>> developer_mode(const corvex::provider::CorvexProvider& provider) {
  auto client = co_await corvex::amfi::AmfiClient::connect(provider);
  if (!client) co_return std::unexpected(device::map_device_error(observe::noted(std::move(client.error()))));
  auto status = co_await client->get_developer_mode_status();
  if (!status) co_return std::unexpected(device::map_device_error(observe::noted(std::move(status.error()))));
  co_return *status;
}

asio::awaitable<Result<void>> reveal_developer_mode(const corvex::provider::CorvexProvider& provider) {
  auto client = co_await corvex::amfi::AmfiClient::connect(provider);
  if (!client) co_return std::unexpected(device::map_device_error(observe::noted(std::move(client.error()))));
  auto revealed = co_await client->reveal_developer_mode_option_in_ui();
  if (!revealed) co_return std::unexpected(device::map_device_error(observe::noted(std::move(revealed.error()))));
  co_return Result<void>{};
}

// Makes a single attempt and leaves any retry to the caller. The client is handed out only after
// its capabilities were announced, so callers need not do that themselves.
asio::awaitable<Result<corvex::dvt::RemoteServerClient>> open_dvt_once(Tunnel& tunnel, std::uint16_t port) {
  auto stream = co_await tunnel.stack.connect_to_service_port(port);
  // A failure here lies in the tunnel and not in the service, hence the different error from the
  // one below.
  if (!stream) co_return std::unexpected(MorvaneError::tunnel_failed(std::move(stream.error())));
  // The client is bound to the executor of the awaiting coroutine.
  corvex::dvt::RemoteServerClient client(co_await asio::this_coro::executor, std::move(*stream));

  auto sent = co_await client.announce_capabilities();
  if (!sent) co_return std::unexpected(device::map_device_error(observe::noted(std::move(sent.error()))));
  co_return std::move(client);
}

asio::awaitable<Result<Connection>> open_pipeline(std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                                  std::vector<std::filesystem::path> ddi_dirs,
                                                  std::shared_ptr<ddi::Source> ddi_source,
                                                  session::StagePublisher publish, PipelineOptions options) {
  // Options must not be moved here: steps keeps a reference to them, and the walk settings are
  // read from them on the next line.
  DeviceSteps steps(std::move(provider), std::move(ddi_dirs), std::move(ddi_source), options);
  co_return co_await walk(steps, publish, options.walk);
}

asio::awaitable<Result<std::unique_ptr<session::LiveLink>>> PipelineConnector::connect(
    session::StagePublisher publish) {
  // The members are passed as copies, so the connector can be used for a later connect as well.
  // Only the publisher belongs to this one call.
  auto connection = co_await open_pipeline(provider_, ddi_dirs_, ddi_source_, std::move(publish), options_);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // The location channel gets the same limit as a step of the walk.
  co_return make_live_link(std::move(*connection), options_.walk.step_timeout);
}

namespace {

// A device call's failure noted as the cause and mapped; success passes.
Result<void> noted_device_result(std::expected<void, CorvexError> done) {
  if (!done) return std::unexpected(device::map_device_error(observe::noted(std::move(done.error()))));
  return {};
}

}  // namespace

asio::awaitable<Result<void>> push_location(corvex::dvt::LocationSimulationClient& client, geo::Coordinate at) {
  co_return noted_device_result(co_await client.set(at.latitude, at.longitude));
}

asio::awaitable<Result<void>> release_location(corvex::dvt::LocationSimulationClient& client) {
  co_return noted_device_result(co_await client.clear());
}

// PipelineLink is local to this file, so callers get one here and see only the LiveLink interface.
std::unique_ptr<session::LiveLink> make_live_link(Connection connection, std::chrono::nanoseconds channel_timeout) {
  return std::make_unique<PipelineLink>(std::move(connection), channel_timeout);
}

session::SessionHandle spawn_session(const asio::any_io_executor& executor,
                                     std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                     session::SessionConfig config, PipelineOptions options,
                                     session::SessionTimings timings) {
  // The directories and the source are copied out of config before the next statement moves it
  // into the session. Swapping the two would read a moved-from config.
  auto connector =
      std::make_shared<PipelineConnector>(std::move(provider), config.ddi_dirs, config.ddi_source, std::move(options));
  return session::SessionHandle::spawn(executor, std::move(connector), std::move(config), std::move(timings));
}

}  // namespace morvane_core::pipeline

namespace morvane_core::session {

// The short form, with default pipeline options and default timings.
SessionHandle SessionHandle::spawn(const asio::any_io_executor& executor,
                                   std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                   SessionConfig config) {
  return pipeline::spawn_session(executor, std::move(provider), std::move(config), {});
}

}  // namespace morvane_core::session
