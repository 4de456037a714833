// One SetLocation round trip through the whole stack (the session's command
// channel and reply, the push on the location channel, DTX over a TCP stream
// of the user-space stack, the CoreDevice tunnel over the simulated phone's
// TLS connection, the kernel's TCP in the test namespace, the hub's answer
// and back), against a raw echo of 256 bytes on another stream of the same
// tunnel. The difference is what the session, the instruments client and
// the keyed archives add to the tunnel's own round trip.
//
// The hub is a Python peer whose own work per call would be counted as
// ours: it runs quiet (it records and decodes nothing it does not need to
// answer), and its own time per call, which it measures, is printed beside
// the figures (hub_us) as the part of added_us that is not ours.
//
// Needs root (the phone's services live in a network namespace); without it
// the benchmarks skip with a message.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "corvex/core/read_write.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "morvane_core/session/session.hpp"
#include "phone_rig.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using morvane_core::error::MorvaneError;
using morvane_core::pipeline::PipelineOptions;
using morvane_core::session::Command;
using morvane_core::session::LiveLink;
using morvane_core::session::SessionHandle;
using morvane_core::session::StagePublisher;

constexpr std::size_t kEchoBytes = 256;

// Walks the pipeline, then opens one more stream through the same tunnel to
// the echo peer before the connection goes to the session.
class EchoConnector final : public morvane_core::session::Connector {
 public:
  EchoConnector(std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::uint16_t echo_port)
      : provider_(std::move(provider)), echo_port_(echo_port) {}

  asio::awaitable<std::expected<std::unique_ptr<LiveLink>, MorvaneError>> connect(StagePublisher publish) override {
    auto connection = co_await morvane_core::pipeline::open_pipeline(provider_, {}, nullptr, std::move(publish));
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto stream = co_await connection->tunnel.stack.connect_to_service_port(echo_port_);
    if (stream) {
      static const char mode[] = "echo\n";
      if (co_await corvex::core::write_all(**stream, std::as_bytes(std::span(mode, sizeof mode - 1)))) {
        echo_ = std::move(*stream);
      }
    }
    co_return morvane_core::pipeline::make_live_link(std::move(*connection));
  }

  corvex::core::BoxedReadWrite echo_;

 private:
  std::shared_ptr<const corvex::provider::CorvexProvider> provider_;
  std::uint16_t echo_port_;
};

struct Fixture {
  std::unique_ptr<e2e::PhoneRig> rig;
  std::unique_ptr<platform::runtime::Runtime> runtime;
  std::shared_ptr<EchoConnector> connector;
  std::optional<SessionHandle> session;
  std::string skip;

  Fixture() {
    e2e::PhoneSetup phone;
    phone.hub = {{"quiet", true}};
    auto made = e2e::PhoneRig::start({phone});
    if (!made) {
      skip = made.error();
      return;
    }
    rig = std::move(*made);
    auto echo = rig->start_behind(
        0, {"/usr/bin/python3", tov_test::source_path("/tests/support/tcp_peer.py"), "--host", rig->phone_address()});
    if (!echo) {
      skip = "echo peer: " + echo.error();
      return;
    }
    const auto echo_port = nlohmann::json::parse(*echo).at("port").get<std::uint16_t>();
    runtime = std::make_unique<platform::runtime::Runtime>(platform::runtime::RuntimeOptions{.io_threads = 2});
    runtime->start();
    connector = std::make_shared<EchoConnector>(rig->provider(), echo_port);
    session.emplace(SessionHandle::spawn(runtime->executor(), connector, morvane_core::session::SessionConfig{}));
    // The first command waits for the link, so it also proves the walk.
    auto first = block_on(session->send(Command::set_location({0, 0})));
    if (!first) skip = "the session did not reach the phone: " + first.error().debug();
    if (!connector->echo_) skip = "no echo stream through the tunnel";
  }
  ~Fixture() {
    if (session) {
      (void)block_on(session->send(Command::shutdown()));
      session.reset();
    }
    if (runtime) {
      runtime->stop();
      runtime->join();
    }
  }

  template <typename T>
  T block_on(asio::awaitable<T> work) {
    return asio::co_spawn(asio::make_strand(runtime->executor()), std::move(work), asio::use_future).get();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SetLocationRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  f.block_on([](benchmark::State& state, SessionHandle session) -> asio::awaitable<bool> {
    double latitude = 10;
    for (auto _ : state) {
      latitude += 1e-6;
      auto done = co_await session.send(Command::set_location({latitude, 20}));
      if (!done) {
        state.SkipWithError("a push failed");
        break;
      }
    }
    co_return true;
  }(state, *f.session));
}

void BM_RawEchoSameTunnel(benchmark::State& state) {
  auto& f = fixture();
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  f.block_on([](benchmark::State& state, corvex::core::ReadWrite& echo) -> asio::awaitable<bool> {
    std::vector<std::byte> out(kEchoBytes, std::byte{0x5A});
    std::vector<std::byte> back(kEchoBytes);
    for (auto _ : state) {
      if (!co_await corvex::core::write_all(echo, out) || !co_await corvex::core::read_exact(echo, back)) {
        state.SkipWithError("the echo failed");
        break;
      }
    }
    co_return true;
  }(state, *f.connector->echo_));
}

// One push and one echo per iteration, timed apart, so both means come from
// the same moments of the machine; the counters give both, the time the
// session and the instruments client add, and the ratio.
void BM_SetLocationAgainstEcho(benchmark::State& state) {
  auto& f = fixture();
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  double push_total = 0;
  double echo_total = 0;
  f.block_on([](benchmark::State& state, SessionHandle session, corvex::core::ReadWrite& echo, double& push_total,
                double& echo_total) -> asio::awaitable<bool> {
    std::vector<std::byte> out(kEchoBytes, std::byte{0x5A});
    std::vector<std::byte> back(kEchoBytes);
    double latitude = 30;
    for (auto _ : state) {
      latitude += 1e-6;
      const auto t0 = Clock::now();
      auto done = co_await session.send(Command::set_location({latitude, 20}));
      const auto t1 = Clock::now();
      if (!done) {
        state.SkipWithError("a push failed");
        break;
      }
      if (!co_await corvex::core::write_all(echo, out) || !co_await corvex::core::read_exact(echo, back)) {
        state.SkipWithError("the echo failed");
        break;
      }
      const auto t2 = Clock::now();
      push_total += std::chrono::duration<double>(t1 - t0).count();
      echo_total += std::chrono::duration<double>(t2 - t1).count();
    }
    co_return true;
  }(state, *f.session, *f.connector->echo_, push_total, echo_total));
  const auto n = static_cast<double>(state.iterations());
  if (n == 0) return;
  const double push_s = push_total / n;
  const double echo_s = echo_total / n;
  // The hub's own time on the pushes of this run: its last n answers.
  const auto answered = f.rig->hub_records("answered");
  double hub_us = 0;
  const auto counted = std::min(answered.size(), static_cast<std::size_t>(n));
  for (auto it = answered.end() - static_cast<std::ptrdiff_t>(counted); it != answered.end(); ++it) {
    hub_us += it->value("busy_us", 0.0);
  }
  if (counted > 0) hub_us /= static_cast<double>(counted);
  state.counters["push_us"] = push_s * 1e6;
  state.counters["echo_us"] = echo_s * 1e6;
  state.counters["hub_us"] = hub_us;
  state.counters["added_us"] = (push_s - echo_s) * 1e6;
  state.counters["ratio"] = echo_s > 0 ? push_s / echo_s : 0;
  std::fprintf(stderr, "set location %.1f us, raw echo %.1f us, added %.1f us of which the hub's own %.1f us, ratio %.2f\n",
               push_s * 1e6, echo_s * 1e6, (push_s - echo_s) * 1e6, hub_us, echo_s > 0 ? push_s / echo_s : 0.0);
}

// The loops run on the runtime's threads: real time is the measure.
BENCHMARK(BM_SetLocationRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEchoSameTunnel)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetLocationAgainstEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
