#pragma once
// The connection pipeline over a real phone: the connect walk (walk.hpp)
// made of the device steps (Developer Mode through lockdown, the CoreDevice
// tunnel, the disk-image step, the instruments hub inside the tunnel, the
// heartbeat), the live `Connection` it yields, and the connector the session
// task drives.
//
//   auto session = SessionHandle::spawn(executor, provider, config);   // walks with these
//
// Everything runs on the session task except the tasks a link owns (the
// tunnel's TCP stack, the instruments reader, the heartbeat), which end when
// the `Connection` is dropped.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/dvt/location_simulation.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "morvane_core/pipeline/heartbeat.hpp"
#include "corvex/mobile_image_mounter/image_mounter.hpp"
#include "corvex/provider/provider.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/pipeline/walk.hpp"
#include "morvane_core/session/connector.hpp"
#include "morvane_core/session/session.hpp"
#include "morvane_core/pipeline/tunnel.hpp"

namespace morvane_core::pipeline {

// The live link of one session: the instruments client (with its reader
// task), the heartbeat task and the tunnel (with its TCP stack task),
// dropped in that order.
using Connection = BasicConnection<Tunnel, corvex::dvt::RemoteServerClient, Heartbeat>;

// Every wait below the session that has a length, injectable for tests.
struct PipelineOptions {
  WalkTimings walk;
  TunnelOptions tunnel;
  HeartbeatOptions heartbeat;
  corvex::mobile_image_mounter::MounterOptions mounter;
};

// One connect walk for the phone behind `provider`, publishing its stages
// through `publish`. On failure everything opened so far is closed.
[[nodiscard]] asio::awaitable<std::expected<Connection, error::MorvaneError>> open_pipeline(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::vector<std::filesystem::path> ddi_dirs,
    std::shared_ptr<ddi::Source> ddi_source, session::StagePublisher publish, PipelineOptions options = {});

// The walk's steps, one operation each (used by `open_pipeline`).
// Developer Mode status: an AMFI connection, one request, closed again.
[[nodiscard]] asio::awaitable<std::expected<bool, error::MorvaneError>> developer_mode(
    const corvex::provider::CorvexProvider& provider);
// Asks the phone to show the Developer Mode row in Settings.
[[nodiscard]] asio::awaitable<std::expected<void, error::MorvaneError>> reveal_developer_mode(
    const corvex::provider::CorvexProvider& provider);
// One attempt to reach the instruments hub at `port` inside `tunnel`: a TCP
// stream (its failure is `TunnelFailed`), the instruments client over it and
// our capabilities announced on the root channel (a failed send is mapped).
[[nodiscard]] asio::awaitable<std::expected<corvex::dvt::RemoteServerClient, error::MorvaneError>> open_dvt_once(
    Tunnel& tunnel, std::uint16_t port);

// The session's view of a live `Connection`: the location channel opened on
// its instruments client, pushes and releases on that channel, and its
// heartbeat. The channel request fails with `Device` holding `Timeout` when
// the hub has not answered it within `channel_timeout`.
[[nodiscard]] std::unique_ptr<session::LiveLink> make_live_link(Connection connection,
                                                                std::chrono::nanoseconds channel_timeout = kStepTimeout);

// The link's location operations on its location-simulation channel. Each
// makes exactly one call, notes its device error as the cause on the
// session's diagnostic shelf and turns it into the core error
// (`map_device_error`). Neither retries nor has a time limit of its own: a
// call ends when the phone answers it, when the phone cancels the channel, or
// when the instruments connection ends, whichever comes first. They run on
// the session task, which owns the client and lends it for the whole call.
//
// `push_location` asks the phone to report `at` (latitude and longitude sent
// unchanged, latitude first) and returns once the phone's answer to this call
// has arrived; an answer that reports a failure, a write failure, a cancelled
// channel or an ended connection fails it with `Device` holding the device
// error (which the session treats as transient). `release_location` asks the
// phone to stop simulating, so it reports its real position again; failures
// as for `push_location`.
[[nodiscard]] asio::awaitable<std::expected<void, error::MorvaneError>> push_location(
    corvex::dvt::LocationSimulationClient& client, geo::Coordinate at);
[[nodiscard]] asio::awaitable<std::expected<void, error::MorvaneError>> release_location(
    corvex::dvt::LocationSimulationClient& client);

// The session's way to the phone: each `connect` runs `open_pipeline` with
// the provider and the disk-image settings it was made with.
class PipelineConnector final : public session::Connector {
 public:
  PipelineConnector(std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::vector<std::filesystem::path> ddi_dirs,
                    std::shared_ptr<ddi::Source> ddi_source, PipelineOptions options = {})
      : provider_(std::move(provider)),
        ddi_dirs_(std::move(ddi_dirs)),
        ddi_source_(std::move(ddi_source)),
        options_(std::move(options)) {}

  [[nodiscard]] asio::awaitable<std::expected<std::unique_ptr<session::LiveLink>, error::MorvaneError>> connect(
      session::StagePublisher publish) override;

 private:
  std::shared_ptr<const corvex::provider::CorvexProvider> provider_;
  std::vector<std::filesystem::path> ddi_dirs_;
  std::shared_ptr<ddi::Source> ddi_source_;
  PipelineOptions options_;
};

// `SessionHandle::spawn` with the pipeline's and the session's waits given.
[[nodiscard]] session::SessionHandle spawn_session(const asio::any_io_executor& executor,
                                                   std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                                   session::SessionConfig config, PipelineOptions options,
                                                   session::SessionTimings timings = {});

}  // namespace morvane_core::pipeline
