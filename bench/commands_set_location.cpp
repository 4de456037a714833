// "set_location" as the page sends it (JSON text in, through the command
// handler, the broadcast to the one open session, the session, the phone's
// answer, JSON text out) against the same session handle's own SetLocation,
// on one simulated phone over the whole stack. One of each per iteration,
// timed apart from the benchmark thread, so both means come from the same
// moments of the machine; the counters give both, what the command layer
// adds and the ratio.
//
// Needs root (the phone's services live in a network namespace); without it
// the benchmark skips with a message.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "../morvane-app/tests/commands/app_rig.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "phone_rig.hpp"

namespace {

using namespace std::chrono_literals;
using morvane_app::testing::AppRig;
using morvane_app::testing::json;
using morvane_core::session::Command;
using morvane_core::session::SessionHandle;

struct Fixture {
  std::unique_ptr<e2e::PhoneRig> phones;
  std::unique_ptr<AppRig> app;
  std::optional<SessionHandle> session;
  std::string skip;

  Fixture() {
    auto rig = e2e::PhoneRig::start({e2e::PhoneSetup{}});
    if (!rig) {
      skip = rig.error();
      return;
    }
    phones = std::move(*rig);
    ::setenv("USBMUXD_SOCKET_ADDRESS", phones->sim().socket_path().c_str(), 1);
    app = std::make_unique<AppRig>();
    app->tuning().spawn_session = [](const asio::any_io_executor& ex,
                                     std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                     morvane_core::session::SessionConfig config) {
      morvane_core::pipeline::PipelineOptions o;
      o.tunnel.stack.linger = 200ms;
      return morvane_core::pipeline::spawn_session(ex, std::move(provider), std::move(config), o);
    };
    const auto udid = phones->sim().ready()["phones"][0]["udid"].get<std::string>();
    if (!app->call("session_open", {{"udid", udid}}).ok()) {
      skip = "session_open failed";
      return;
    }
    const bool ready = app->host().wait_event("session://state", [&](const json& p) {
      return !p["state"].is_null() && p["state"]["link"]["link"] == "ready";
    });
    if (!ready) {
      skip = "the session did not become ready";
      return;
    }
    session = app->state().session_for(udid)->second;
  }
  ~Fixture() {
    session.reset();
    app.reset();
    phones.reset();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SetLocationCommandAgainstHandle(benchmark::State& state) {
  auto& f = fixture();
  if (!f.skip.empty()) {
    state.SkipWithError(f.skip.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto strand = asio::make_strand(f.app->runtime().executor());
  double command_total = 0;
  double handle_total = 0;
  double latitude = 10;
  for (auto _ : state) {
    latitude += 1e-6;
    auto t0 = Clock::now();
    auto reply = f.app->call("set_location", {{"at", {{"latitude", latitude}, {"longitude", 20}}}});
    auto t1 = Clock::now();
    latitude += 1e-6;
    auto done = asio::co_spawn(strand, f.session->send(Command::set_location({latitude, 20})), asio::use_future).get();
    auto t2 = Clock::now();
    if (!reply.ok() || !done) {
      state.SkipWithError("a push failed");
      break;
    }
    command_total += std::chrono::duration<double, std::micro>(t1 - t0).count();
    handle_total += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["command_us"] = command_total / n;
  state.counters["handle_us"] = handle_total / n;
  state.counters["added_us"] = (command_total - handle_total) / n;
  state.counters["ratio"] = command_total / handle_total;
}

BENCHMARK(BM_SetLocationCommandAgainstHandle)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

}  // namespace
