// Every phone fault at every step, over the whole stack: one row per fault
// and step where it can happen (the connect walk's stages and after Ready),
// each against a simulated phone scripted to misbehave there.
//
// For each row the test asserts:
//   - the state the session shows for it (Retrying 1 of N, Fault or Blocked
//     with the report's kind, or Ready for a slow reply that still comes in
//     time), reported to the observer within the row's named bound;
//   - that a following command is answered, and then Shutdown;
//   - that afterwards nothing of the session is left: its task is gone, this
//     process holds no more descriptors than before, and every connection the
//     phone saw (multiplexer, lockdown, services, the tunnel that carries the
//     namespace's traffic) has been closed on the phone's side.
//
// Every wait below the session is shortened (fast_pipeline and `fast_rows`),
// so a silent phone costs a few seconds, not minutes. Each row is its own
// ctest entry (gtest_discover_tests), so the table runs in parallel.
// Skipped without root.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include "ddi_support.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "morvane_core/session/session.hpp"
#include "phone_rig.hpp"
#include "session_waits.hpp"

// Rows name only the fields where they differ from the defaults.
#pragma clang diagnostic ignored "-Wmissing-designated-field-initializers"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using morvane_core::error::ErrorReport;
using morvane_core::geo::Coordinate;
using morvane_core::observe::Failure;
using morvane_core::observe::Phase;
using morvane_core::observe::SessionObserver;
using morvane_core::observe::Shelf;
using morvane_core::observe::Trigger;
using morvane_core::pipeline::PipelineConnector;
using morvane_core::pipeline::PipelineOptions;
using morvane_core::session::Command;
using morvane_core::session::Link;
using morvane_core::session::SessionConfig;
using morvane_core::session::SessionHandle;
using morvane_core::session::SessionState;
using morvane_core::session::SessionTimings;
using morvane_core::session::testing::eventually;
using morvane_core::session::testing::link_is;
using morvane_core::session::testing::open_fds;
using morvane_core::session::testing::sleep_for;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;
using LinkKind = Link::Kind;

// Every wait and bound of the table is this many times what a quiet machine
// needs: CI's machine may run a test on every core beside other work, and
// every service connection is a TLS session with the simulated phone under
// ASan (longer still under TSan). Seen at twice the cores' load: a 4 s step
// timed out, a 15 s bound was passed by a second.
constexpr int kRoom = 2 * morvane_core::session::testing::kSlowdown;

// The short waits of every row: a step the phone never answers gives up
// after 4 s, a whole tunnel attempt after 8 s, a push after 3 s (each times
// the room above).
PipelineOptions fast_rows() {
  auto o = fast_pipeline();
  o.walk.step_timeout = 4s * kRoom;
  o.tunnel.attempt_timeout = 8s * kRoom;
  o.tunnel.stack.connect_timeout = 3s * kRoom;
  o.mounter.reply_timeout = 4s * kRoom;
  o.mounter.upload_timeout = 4s * kRoom;
  return o;
}
constexpr auto kAnswerTimeout = 3s * kRoom;

// What the session told its observer, with when; and the link each walk
// after the first found published when it started (a counted failure's
// Retrying lasts only until the next walk publishes its first stage, and
// that walk starts on the session's task right after it).
class Recorder final : public SessionObserver {
 public:
  struct Seen {
    Phase::Kind phase;
    std::string command;
    std::string outcome;
    std::string kind;
    std::string detail;
    Clock::time_point at;
  };

  void watch(platform::runtime::WatchReceiver<SessionState> rx) {
    std::lock_guard lock(mutex_);
    rx_.emplace(std::move(rx));
  }
  void walk_started(Trigger) override {
    std::lock_guard lock(mutex_);
    if (rx_) links_.push_back(rx_->borrow().link);
  }
  void walk_ready(const Shelf&) override {}
  void walk_abandoned(const Shelf&) override {}
  void failed(const Failure& f) override {
    std::lock_guard lock(mutex_);
    failures_.push_back({f.phase.kind, std::string(f.phase.command), std::string(f.outcome.value_or("")),
                         std::string(ErrorReport::from(f.error).kind), f.error.with_causes(), Clock::now()});
  }
  std::vector<Seen> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<Link> links_at_walk_start() const {
    std::lock_guard lock(mutex_);
    return links_;
  }
  // Every failure heard of, for a failing row's message.
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& f : failures_) out += fmt::format("\n  {} {}: {}", f.outcome, f.kind, f.detail);
    return out.empty() ? " (no failure reported)" : out;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::runtime::WatchReceiver<SessionState>> rx_;
  std::vector<Seen> failures_;
  std::vector<Link> links_;
};

// The signal that ends the phone's heartbeat once the link is ready (the
// heartbeats of the retry walks after it run on).
constexpr const char* kStopHeartbeat = "stop_heartbeat";

// What the test does once the link is ready; `None` for a fault of the walk.
enum class After : std::uint8_t {
  None,
  Push,          // a SetLocation, which the scripted hub mishandles
  Detach,        // the cable is pulled
  UnplugTunnel,  // the tunnel stops carrying packets, then a SetLocation
  MuxDies,       // the multiplexer process goes away
  StopHeartbeat,  // the phone's heartbeat ends (as its row's "then" says)
};

struct Row {
  std::string name;
  // Where the fault hits: a walk stage, "location_channel" or "ready".
  std::string stage;
  PhoneSetup setup;
  After after = After::None;
  // The first failure the observer hears of: its outcome ("fault",
  // "blocked", "retrying"; empty when the link must stay or become Ready),
  // its report's kind and its phase.
  std::string outcome;
  std::string kind;
  Phase::Kind phase = Phase::Kind::Connect;
  // From the walk's start (After::None) or the action to the failure.
  std::chrono::seconds bound = 15s;
  std::uint32_t attempts_before_fault = 3;
  // When set: the CoreDevice proxy was started exactly this often by then
  // (every tunnel attempt used up).
  std::size_t proxy_starts = 0;
  // A disk-image folder the phone's mounter accepts is configured.
  bool ddi = false;
  // The session's second failure, when the row expects one (the walk after a
  // lost link that cannot reach the phone any more).
  std::string then_outcome;
  std::string then_kind;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

json lockdown_on(std::string request, json r) { return {{"lockdown", {{"on", {{std::move(request), std::move(r)}}}}}}; }
json amfi_on(json r) { return {{"on", {{"status", std::move(r)}}}}; }

// A phone whose first discovery lacks the hub, with a mounter that holds the
// manifest of the image the test writes, so the walk uploads and mounts it.
PhoneSetup needs_image(json mounter_rules = json::object()) {
  PhoneSetup setup;
  setup.discoveries_without_hub = 1;
  setup.mounter = {{"manifest", {{"$hex", "5151"}}}, {"on", std::move(mounter_rules)}};
  return setup;
}

std::vector<Row> rows() {
  const std::string proxy(kProxyService);
  const std::string heartbeat(kHeartbeatService);
  std::vector<Row> r;

  // ---- lockdown, on the way to the Developer Mode question ----
  r.push_back({.name = "lockdown_locked", .stage = "developer_mode", .setup = {.phone = {{"locked", true}}},
               .outcome = "blocked", .kind = "device_locked"});
  // The phone's own name for this refusal maps to DeveloperModePending.
  r.push_back({.name = "lockdown_trust_pending", .stage = "developer_mode",
               .setup = {.phone = {{"trust", "pending"}}}, .outcome = "blocked", .kind = "devmode_pending"});
  r.push_back({.name = "lockdown_trust_denied", .stage = "developer_mode", .setup = {.phone = {{"trust", "denied"}}},
               .outcome = "blocked", .kind = "not_paired"});
  r.push_back({.name = "lockdown_invalid_host_id", .stage = "developer_mode",
               .setup = {.phone = {{"trust", "unknown_host"}}}, .outcome = "blocked", .kind = "not_paired"});
  // The phone presents a certificate its pairing record does not vouch for:
  // our side refuses the TLS session.
  r.push_back({.name = "lockdown_tls_refused", .stage = "developer_mode",
               .setup = {.phone = {{"pairing", {{"presented_cert", "foreign"}}}}}, .outcome = "fault",
               .kind = "device_error"});
  r.push_back({.name = "lockdown_closed", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartSession", {{"fault", "close"}})}, .outcome = "fault",
               .kind = "device_error"});
  r.push_back({.name = "lockdown_silent", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartSession", {{"fault", "silent"}})}, .outcome = "fault",
               .kind = "device_error"});
  r.push_back({.name = "lockdown_slow", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartSession", {{"delay_ms", 700}})}, .bound = 40s});
  r.push_back({.name = "lockdown_malformed", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartService", {{"fault", "garbage"}})}, .outcome = "fault",
               .kind = "device_error"});
  r.push_back({.name = "lockdown_truncated", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartService", {{"fault", "truncated"}})}, .outcome = "fault",
               .kind = "device_error"});
  // An announced length past any sane cap is refused at once, not waited for.
  r.push_back({.name = "lockdown_oversized", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartService", {{"fault", "oversized"}})}, .outcome = "fault",
               .kind = "device_error", .bound = 5s});
  r.push_back({.name = "lockdown_error_reply", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartService", {{"reply", {{"Request", "StartService"},
                                                                         {"Error", "ServiceProhibited"}}}})},
               .outcome = "fault", .kind = "device_error"});
  // Unplugged in the middle of the walk. The walk after it finds no phone:
  // the multiplexer answers "bad device", a device error (whose hint says to
  // reconnect the cable), so Fault again.
  r.push_back({.name = "lockdown_vanish", .stage = "developer_mode",
               .setup = {.phone = lockdown_on("StartSession", {{"fault", "vanish"}})}, .outcome = "fault",
               .kind = "device_error", .then_outcome = "fault", .then_kind = "device_error"});

  // ---- the Developer Mode service ----
  r.push_back({.name = "devmode_pending", .stage = "developer_mode",
               .setup = {.amfi = {{"developer_mode", "pending"}}}, .outcome = "blocked", .kind = "devmode_pending"});
  r.push_back({.name = "devmode_off", .stage = "developer_mode", .setup = {.amfi = {{"developer_mode", "off"}}},
               .outcome = "blocked", .kind = "devmode_disabled"});
  r.push_back({.name = "devmode_silent", .stage = "developer_mode", .setup = {.amfi = amfi_on({{"fault", "silent"}})},
               .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "devmode_closed", .stage = "developer_mode", .setup = {.amfi = amfi_on({{"fault", "close"}})},
               .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "devmode_malformed", .stage = "developer_mode",
               .setup = {.amfi = amfi_on({{"fault", "garbage"}})}, .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "devmode_error_reply", .stage = "developer_mode",
               .setup = {.amfi = amfi_on({{"reply", {{"Error", "InternalError"}}}})}, .outcome = "fault",
               .kind = "device_error"});
  r.push_back({.name = "devmode_slow", .stage = "developer_mode", .setup = {.amfi = amfi_on({{"delay_ms", 700}})}, .bound = 40s});

  // ---- the probe tunnel (stage disk_image): every attempt fails ----
  r.push_back({.name = "tunnel_start_refused", .stage = "disk_image",
               .setup = {.phone = lockdown_on("StartService:" + proxy, {{"reply", {{"Request", "StartService"},
                                                                                   {"Error", "InvalidService"}}}})},
               .outcome = "fault", .kind = "device_error", .proxy_starts = 3});
  r.push_back({.name = "tunnel_start_silent", .stage = "disk_image",
               .setup = {.phone = lockdown_on("StartService:" + proxy, {{"fault", "silent"}})}, .outcome = "fault",
               .kind = "device_error", .bound = 40s, .proxy_starts = 3});
  // The first two attempts are refused, the third gets through.
  r.push_back({.name = "tunnel_retry_then_ok", .stage = "disk_image",
               .setup = {.phone = lockdown_on("StartService:" + proxy, {{"fault", "close"}, {"times", 2}})}, .bound = 40s});
  r.push_back({.name = "tunnel_handshake_malformed", .stage = "disk_image",
               .setup = {.phone = {{"services", {{proxy, {{"reply_text", "not json"}}}}}}}, .outcome = "fault",
               .kind = "device_error", .proxy_starts = 3});
  r.push_back({.name = "tunnel_discovery_refused", .stage = "disk_image", .setup = {.rsd = {{"fail", "goaway"}}},
               .outcome = "fault", .kind = "tunnel_failed", .proxy_starts = 3});

  // ---- the disk image ----
  r.push_back({.name = "image_lookup_silent", .stage = "disk_image",
               .setup = needs_image({{"LookupImage", {{"fault", "silent"}}}}), .outcome = "fault",
               .kind = "device_error", .ddi = true});
  r.push_back({.name = "image_lookup_error_reply", .stage = "disk_image",
               .setup = needs_image({{"LookupImage", {{"reply", {{"Error", "InternalError"}}}}}}), .outcome = "fault",
               .kind = "device_error", .ddi = true});
  r.push_back({.name = "image_not_on_disk", .stage = "disk_image", .setup = needs_image(), .outcome = "blocked",
               .kind = "ddi_not_found"});
  // The image is taken and never confirmed.
  r.push_back({.name = "image_silent_after_upload", .stage = "disk_image",
               .setup = needs_image({{"ReceiveBytes:Complete", {{"fault", "silent"}}}}), .outcome = "fault",
               .kind = "ddi_mount_failed", .ddi = true});
  r.push_back({.name = "image_mount_refused", .stage = "disk_image",
               .setup = needs_image({{"MountImage", {{"reply", {{"Error", "ImageMountFailed"}}}}}}),
               .outcome = "fault", .kind = "ddi_mount_failed", .ddi = true});
  r.push_back({.name = "image_mount_locked", .stage = "disk_image",
               .setup = needs_image({{"MountImage", {{"reply", {{"Error", "DeviceLocked"}}}}}}), .outcome = "blocked",
               .kind = "device_locked", .ddi = true});
  r.push_back({.name = "image_mount_slow", .stage = "disk_image",
               .setup = needs_image({{"MountImage", {{"delay_ms", 700}}}}), .bound = 40s, .ddi = true});

  // ---- the second tunnel, after the mount (stage tunnel) ----
  {
    auto setup = needs_image();
    setup.mounter["mounted"] = true;
    setup.phone = lockdown_on("StartService:" + proxy, {{"fault", "close"}, {"skip", 1}});
    r.push_back({.name = "second_tunnel_closed", .stage = "tunnel", .setup = setup, .outcome = "fault",
                 .kind = "device_error", .proxy_starts = 4});
  }

  // ---- the instruments hub (stage dvt) ----
  // Listed by discovery, but nothing listens there: three attempts.
  r.push_back({.name = "dvt_hub_unreachable", .stage = "dvt",
               .setup = {.rsd = {{"services",
                                 {{std::string(kHubService),
                                   {{"Entitlement", "com.apple.private.dt.instruments"}, {"Port", "9"}}}}}}},
               .outcome = "fault", .kind = "tunnel_failed"});
  // The image is mounted but discovery never lists the hub.
  {
    auto setup = needs_image();
    setup.mounter["mounted"] = true;
    setup.discoveries_without_hub = 1000;
    r.push_back({.name = "dvt_hub_not_listed", .stage = "dvt", .setup = setup, .outcome = "fault",
                 .kind = "device_error"});
  }

  // ---- the location channel request ----
  r.push_back({.name = "channel_silent", .stage = "location_channel", .setup = {.hub = {{"channel", "silent"}}},
               .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "channel_closed", .stage = "location_channel", .setup = {.hub = {{"channel", "close"}}},
               .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "channel_malformed", .stage = "location_channel",
               .setup = {.hub = {{"channel_reply_payload", true}}}, .outcome = "fault", .kind = "device_error"});

  // ---- the heartbeat's start (stage location) ----
  r.push_back({.name = "heartbeat_start_refused", .stage = "location",
               .setup = {.phone = lockdown_on("StartService:" + heartbeat, {{"reply", {{"Request", "StartService"},
                                                                                       {"Error", "InvalidService"}}}})},
               .outcome = "fault", .kind = "device_error"});
  r.push_back({.name = "heartbeat_start_silent", .stage = "location",
               .setup = {.phone = lockdown_on("StartService:" + heartbeat, {{"fault", "silent"}})}, .outcome = "fault",
               .kind = "device_error"});

  // ---- after Ready ----
  const json first_ack = {{"reply", "ack"}};
  r.push_back({.name = "ready_push_closed", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"then", "close"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  r.push_back({.name = "ready_push_silent", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"reply", "none"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  // The phone refuses the location: not taken for success (the push fails
  // as a device error like any answer that is not the phone's "done").
  r.push_back({.name = "ready_push_error_reply", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"reply", "error"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  r.push_back({.name = "ready_push_slow", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"delay_ms", 700}}}}}}, .after = After::Push});
  r.push_back({.name = "ready_push_malformed", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"reply", "garbage"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  r.push_back({.name = "ready_push_oversized", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"reply", "oversized"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  r.push_back({.name = "ready_push_truncated", .stage = "ready",
               .setup = {.hub = {{"on_call", {first_ack, {{"reply", "truncated"}}}}}}, .after = After::Push,
               .outcome = "retrying", .kind = "device_error", .phase = Phase::Kind::Command});
  // Unplugged: the heartbeat's connection drops with it; the walk after it
  // finds no phone (as lockdown_vanish).
  r.push_back({.name = "ready_detach", .stage = "ready", .after = After::Detach, .outcome = "retrying",
               .kind = "tunnel_failed", .phase = Phase::Kind::Drive, .then_outcome = "fault",
               .then_kind = "device_error"});
  r.push_back({.name = "ready_tunnel_lost", .stage = "ready", .after = After::UnplugTunnel, .outcome = "retrying",
               .kind = "device_error", .phase = Phase::Kind::Command});
  r.push_back({.name = "ready_heartbeat_stops", .stage = "ready",
               .setup = {.heartbeat = {{"interval", 1}, {"period_ms", 50}, {"until", kStopHeartbeat}, {"then", "silent"}}},
               .after = After::StopHeartbeat, .outcome = "retrying", .kind = "tunnel_failed", .phase = Phase::Kind::Drive});
  r.push_back({.name = "ready_heartbeat_closed", .stage = "ready",
               .setup = {.heartbeat = {{"interval", 1}, {"period_ms", 50}, {"until", kStopHeartbeat}, {"then", "close"}}},
               .after = After::StopHeartbeat, .outcome = "retrying", .kind = "tunnel_failed", .phase = Phase::Kind::Drive});
  // No retries allowed: the first counted failure is a Fault.
  r.push_back({.name = "ready_retries_used_up", .stage = "ready",
               .setup = {.heartbeat = {{"interval", 1}, {"period_ms", 50}, {"until", kStopHeartbeat}, {"then", "close"}}},
               .after = After::StopHeartbeat, .outcome = "fault", .kind = "tunnel_failed", .phase = Phase::Kind::Drive,
               .attempts_before_fault = 0});
  // The multiplexer itself goes: the link is lost, and the walk after it
  // cannot reach the multiplexer.
  r.push_back({.name = "ready_mux_dies", .stage = "ready", .after = After::MuxDies, .outcome = "retrying",
               .kind = "tunnel_failed", .phase = Phase::Kind::Drive, .then_outcome = "fault",
               .then_kind = "device_error"});
  return r;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// This process's descriptors and what each one refers to.
std::map<int, std::string> fd_targets() {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code ignored;
    out[fd] = std::filesystem::read_symlink(entry.path(), ignored).string();
  }
  return out;
}

// The descriptors open now that were not open `before` (or now refer to
// something else).
std::string new_fds(const std::map<int, std::string>& before) {
  std::string out;
  for (const auto& [fd, target] : fd_targets()) {
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) out += fmt::format("\n  {} -> {}", fd, target);
  }
  return out.empty() ? " (none new)" : out;
}

class FaultTable : public ::testing::TestWithParam<Row> {};

// Connections the phone saw that it has not closed yet (by the sim's
// connection number); the tunnel's is among them while it carries traffic.
std::set<int> open_on_phone(tovsim::SimProcess& sim) {
  std::set<int> open;
  for (const auto& r : sim.requests()) {
    if (!r.contains("conn")) continue;
    const auto event = r.value("event", "");
    if (event == "connected") open.insert(r["conn"].get<int>());
    if (event == "closed") open.erase(r["conn"].get<int>());
  }
  return open;
}

std::string still_open(tovsim::SimProcess& sim) {
  const auto open = open_on_phone(sim);
  std::string out = fmt::format("{} connections still open on the phone:", open.size());
  for (const auto& r : sim.requests()) {
    if (r.contains("conn") && open.contains(r["conn"].get<int>())) out += "\n  " + r.dump();
  }
  return out;
}

// Sends `command`, and says whether an answer came within `limit`.
awaitable<std::optional<morvane_core::session::Reply>> answered(const SessionHandle& session, Command command,
                                                                std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto raced = co_await (session.send(std::move(command)) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

TEST_P(FaultTable, ClearStateInBoundedTimeAndNothingLeft) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name + " at " + row.stage);
  const auto bound = row.bound * kRoom;
  // Skips only on a machine that cannot give a namespace; any other
  // failure to start the phone fails the row.
  TOV_SKIP_WITHOUT_NETNS();
  auto started = PhoneRig::start({row.setup});
  ASSERT_TRUE(started) << started.error();
  auto rig = std::move(*started);

  std::optional<morvane_core::ddi::testing::TempDir> images;
  std::vector<std::filesystem::path> dirs;
  if (row.ddi) {
    images.emplace();
    morvane_core::ddi::testing::make_ddi(images->path());
    dirs.push_back(images->path());
  }
  auto connector = std::make_shared<PipelineConnector>(rig->provider(), dirs, nullptr, fast_rows());
  auto recorder = std::make_shared<Recorder>();
  SessionConfig config;
  config.tick = 20ms;
  config.attempts_before_fault = row.attempts_before_fault;
  config.observer = recorder;
  SessionTimings timings;
  timings.answer_timeout = kAnswerTimeout;

  auto dump_on_failure = [&] {
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "what the session reported:" << recorder->dump();
  };
  morvane_core::session::testing::run_test(
      [&](Executor ex) -> awaitable<void> {
        co_await sleep_for(1ms);  // the runtime's own descriptors exist from here on
        auto fds = open_fds();
        const auto fds_before = fd_targets();
        auto from = Clock::now();
        std::optional<SessionHandle> session_slot(SessionHandle::spawn(ex, connector, config, timings));
        auto& session = *session_slot;
        recorder->watch(session.state_receiver());

        std::optional<morvane_core::session::Reply> pushed;
        if (row.after != After::None) {
          CO_ASSERT(co_await morvane_core::session::testing::wait_state(session, link_is(LinkKind::Ready), 60s));
          // A first push the hub answers, so the row's fault meets the second.
          if (row.after == After::Push) CO_ASSERT(co_await session.send(Command::set_location({1, 2})));
          from = Clock::now();
          switch (row.after) {
            case After::Push: pushed = co_await answered(session, Command::set_location({3, 4}), bound); break;
            case After::Detach: EXPECT_TRUE(rig->sim().command({{"cmd", "detach"}, {"device_id", 1}})["ok"]); break;
            case After::UnplugTunnel:
              CO_ASSERT(rig->unplug_tunnel_address());
              pushed = co_await answered(session, Command::set_location({3, 4}), bound);
              break;
            case After::MuxDies:
              rig->sim().stop();
              // The sim's control socket (one end of a socket pair) in this
              // process goes with it.
              fds -= 1;
              break;
            case After::StopHeartbeat:
              EXPECT_TRUE(rig->sim().command({{"cmd", "signal"}, {"name", kStopHeartbeat}})["ok"]);
              break;
            case After::None: break;
          }
        }

        if (row.outcome.empty()) {
          // The slow reply came in time: the link is (still) Ready, no failure.
          EXPECT_TRUE(
              co_await morvane_core::session::testing::wait_state(session, link_is(LinkKind::Ready), bound));
          if (row.after == After::Push) {
            CO_ASSERT(pushed.has_value());
            EXPECT_TRUE(pushed->has_value()) << (pushed->has_value() ? "" : pushed->error().with_causes());
          }
          EXPECT_TRUE(recorder->failures().empty()) << recorder->dump();
        } else {
          EXPECT_TRUE(co_await eventually([&] { return !recorder->failures().empty(); }, bound + 5s))
              << "no failure within the bound";
          CO_ASSERT(!recorder->failures().empty());
          const auto first = recorder->failures()[0];
          EXPECT_EQ(first.outcome, row.outcome) << first.detail;
          EXPECT_EQ(first.kind, row.kind) << first.detail;
          EXPECT_EQ(first.phase, row.phase) << first.detail;
          EXPECT_LE(first.at - from, bound) << "the failure came after the bound";
          if (row.proxy_starts != 0) EXPECT_EQ(rig->service_starts(kProxyService), row.proxy_starts);
          if (row.outcome == "retrying") {
            // The walk after a counted failure found Retrying 1 of N published.
            CO_ASSERT(co_await eventually([&] { return recorder->links_at_walk_start().size() >= 1; }, 10s));
            const Link link = recorder->links_at_walk_start()[0];
            EXPECT_EQ(link.kind(), LinkKind::Retrying);
            EXPECT_EQ(link.attempt(), 1u);
            EXPECT_EQ(link.of(), row.attempts_before_fault);
            CO_ASSERT(link.reason() != nullptr);
            EXPECT_EQ(link.reason()->kind, row.kind);
            if (row.after == After::Push || row.after == After::UnplugTunnel) {
              // The command that met the fault was answered with it.
              CO_ASSERT(pushed.has_value());
              EXPECT_FALSE(pushed->has_value());
            }
          } else if (row.phase == Phase::Kind::Connect) {
            // After a failed walk the session waits for the user: the state
            // (published right after the observer hears of it) stays until a
            // command comes.
            const auto failed_link = row.outcome == "fault" ? LinkKind::Fault : LinkKind::Blocked;
            EXPECT_TRUE(co_await morvane_core::session::testing::wait_state(session, link_is(failed_link), 5s));
            co_await sleep_for(100ms);
            const auto state = session.state();
            EXPECT_EQ(state.link.kind(), row.outcome == "fault" ? LinkKind::Fault : LinkKind::Blocked);
            CO_ASSERT(state.link.reason() != nullptr);
            EXPECT_EQ(state.link.reason()->kind, row.kind);
          }
        }

        // A following command is answered (after a failed walk at once, and
        // it starts a new walk), and then Shutdown.
        auto next = co_await answered(session, Command::set_location({5, 6}), 40s);
        EXPECT_TRUE(next.has_value()) << "a command after the fault was not answered";
        if (!row.then_outcome.empty()) {
          // The walk after the fault (by itself after a counted failure, else
          // for that command) meets the phone as the fault left it.
          CO_ASSERT(co_await eventually([&] { return recorder->failures().size() >= 2; }, 30s));
          const auto second = recorder->failures()[1];
          EXPECT_EQ(second.outcome, row.then_outcome) << second.detail;
          EXPECT_EQ(second.kind, row.then_kind) << second.detail;
        }
        auto shut = co_await answered(session, Command::shutdown(), 30s);
        CO_ASSERT(shut.has_value());
        EXPECT_TRUE(*shut) << "shutdown";
        EXPECT_TRUE(
            co_await morvane_core::session::testing::wait_state(session, link_is(LinkKind::Closed), 10s));
        session_slot.reset();

        // Nothing of the session is left: its task (which holds the
        // connector) has ended, every descriptor it opened is closed, and
        // the phone has seen every connection close, the tunnel's included.
        EXPECT_TRUE(co_await eventually([&] { return connector.use_count() == 1; }, 10s)) << "the task lives on";
        // On a loaded machine a descriptor may close a little after the task
        // has ended: the count is awaited, and one still open is named.
        const std::string open_at_end = open_fds() == fds ? std::string() : new_fds(fds_before);
        EXPECT_TRUE(co_await eventually([&] { return open_fds() == fds; }, 60s))
            << open_fds() << " vs " << fds << "; open besides those before:" << new_fds(fds_before);
        if (!open_at_end.empty()) std::printf("open when the session had ended:%s\n", open_at_end.c_str());
        if (row.after != After::MuxDies) {
          EXPECT_TRUE(co_await eventually([&] { return open_on_phone(rig->sim()).empty(); }, 10s))
              << still_open(rig->sim());
        }
      },
      240s * morvane_core::session::testing::kSlowdown, {.io_threads = 3, .blocking_threads = 2});
  dump_on_failure();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(rows()), row_name);

}  // namespace
}  // namespace e2e
