// The connect walk over scripted steps: stage order, the probe tunnel kept or
// closed, the disk-image step, the instruments attempts and their pauses,
// the heartbeat last, and what is closed (and in which order) when the walk
// fails or is dropped.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/scope.hpp"
#include "morvane_core/pipeline/walk.hpp"
#include "platform/log/log.hpp"

namespace morvane_core::pipeline {
namespace {

using namespace std::chrono_literals;
using error::MorvaneError;
using observe::Step;
using session::Stage;
using Log = std::vector<std::string>;

// Runs the walk against a FakeSteps object whose fields script each answer and whose log notes
// each call. run_walk drives the coroutine to its end on a private io_context and returns the
// result with the published stages, the observed shelf and the time taken. Tunnels, instruments
// and heartbeats are Parts pointing into that same log, so their closings appear in order among
// the calls. The log belongs to the steps, which therefore have to outlive the outcome; each test
// declares them first.
MorvaneError device_error(std::string text) {
  return MorvaneError::device(corvex::core::CorvexError(
      corvex::core::IoError::with_kind(corvex::core::IoError::Kind::ConnectionRefused, std::move(text))));
}

// A move-only part of a link that notes its closing.
struct Part {
  std::string name;
  Log* log = nullptr;
  Part(std::string n, Log* l) : name(std::move(n)), log(l) {}
  // Takes the log pointer away from the source, so a moved-from part stays silent. However often a
  // part is moved through results and coroutines, its closing is noted once.
  Part(Part&& o) noexcept : name(std::move(o.name)), log(std::exchange(o.log, nullptr)) {}
  // A part cannot be overwritten, so only its destruction closes it. Declaring the move
  // constructor rules out copies as well.
  Part& operator=(Part&&) = delete;
  ~Part() {
    if (log) log->push_back(name + " closed");
  }
};

// The implicit move constructor goes through Part's, so a moved tunnel hands on its log in the
// same way.
struct FakeTunnel : Part {
  bool developer_services = false;
  bool hub_listed = true;
  FakeTunnel(std::string n, Log* l, bool dev, bool hub)
      : Part(std::move(n), l), developer_services(dev), hub_listed(hub) {}
};

struct FakeDdiState {
  // The walk's log line carries this text after "mounted=", and the mount test searches for it
  // there.
  std::string debug() const { return "Mounted { from: \"/images/17.4\" }"; }
};

// Everything the steps are asked and answer, scripted per test.
struct FakeSteps {
  using Tunnel = FakeTunnel;
  using Instruments = Part;
  using Heartbeat = Part;
  template <typename T>
  using Result = std::expected<T, MorvaneError>;

  Log log;
  // The defaults from here on script a walk that succeeds with its first tunnel; a test changes
  // only what it is about.
  Result<bool> mode = true;
  Result<void> reveal;
  std::vector<bool> tunnels_have_services{true};  // per tunnel opened, the last repeats
  bool hub_listed = true;
  std::optional<MorvaneError> tunnel_error;
  std::optional<MorvaneError> ddi_error;
  bool ddi_hangs = false;
  std::vector<std::optional<MorvaneError>> dvt;  // per attempt; missing entries succeed
  std::optional<MorvaneError> heartbeat_error;
  int tunnels = 0;
  int dvt_attempts = 0;

  asio::awaitable<Result<bool>> developer_mode() {
    log.push_back("developer_mode");
    co_return mode;
  }
  asio::awaitable<Result<void>> reveal_developer_mode() {
    log.push_back("reveal");
    co_return reveal;
  }
  asio::awaitable<Result<Tunnel>> open_tunnel() {
    // Counted and logged before the scripted error is returned, so a failed opening leaves an
    // "opened" entry with no "closed" to match.
    ++tunnels;
    log.push_back(fmt::format("tunnel {} opened", tunnels));
    if (tunnel_error) co_return std::unexpected(*tunnel_error);
    // Clamps the tunnel's number to the list: with {false, true}, tunnel 1 reads false and tunnels
    // 2 and 3 read true. The list needs at least one entry, or the subtraction would wrap.
    const bool dev = tunnels_have_services[std::min<std::size_t>(tunnels, tunnels_have_services.size()) - 1];
    co_return Tunnel(fmt::format("tunnel {}", tunnels), &log, dev, hub_listed);
  }
  static bool has_developer_services(const Tunnel& t) { return t.developer_services; }
  static std::optional<std::uint16_t> service_port(const Tunnel& t, std::string_view name) {
    // Only the hub's name resolves. hub_listed is separate from developer_services, so a tunnel
    // can claim the services and still lack the hub's port.
    if (name != corvex::dvt::kInstrumentsHubService || !t.hub_listed) return std::nullopt;
    return 49200;
  }
  asio::awaitable<Result<FakeDdiState>> ensure_ddi() {
    log.push_back("ddi");
    // Entered inside the fake, so ImageLookup shows up on the shelf only when the mount step was
    // really called.
    observe::enter(Step::ImageLookup);
    if (ddi_hangs) {
      // Lives in the suspended coroutine's frame. Cancelling the wait unwinds that frame and logs
      // "mounter closed"; the one-hour timer is far longer than the test waits.
      Part mounter("mounter", &log);
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (ddi_error) co_return std::unexpected(*ddi_error);
    co_return FakeDdiState{};
  }
  asio::awaitable<Result<Instruments>> open_dvt_once(Tunnel& tunnel, std::uint16_t port) {
    ++dvt_attempts;
    log.push_back(fmt::format("dvt {} via {} to {}", dvt_attempts, tunnel.name, port));
    // Attempts count from 1, so attempt n reads dvt[n - 1]. An empty entry or an attempt past the
    // end succeeds: with a single error listed, attempt 1 fails and attempt 2 passes.
    if (static_cast<std::size_t>(dvt_attempts) <= dvt.size() && dvt[dvt_attempts - 1]) {
      co_return std::unexpected(*dvt[dvt_attempts - 1]);
    }
    co_return Part("instruments", &log);
  }
  asio::awaitable<Result<Heartbeat>> start_heartbeat() {
    log.push_back("heartbeat");
    if (heartbeat_error) co_return std::unexpected(*heartbeat_error);
    co_return Part("heartbeat", &log);
  }
};

// Log lines of the walk, captured from the process-wide logger.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    // The logger is shared by the whole process, so captures must not overlap. The sink holds a
    // pointer to this object, which has to stay where it is until the destructor has run.
    platform::log::reset_for_tests();
    (void)platform::log::install(*platform::log::Filter::parse("morvane_core=debug"),
                                 platform::log::Output{.color = false, .sink = [this](std::string_view line) {
                                                         std::lock_guard lock(mutex);
                                                         lines.emplace_back(line);
                                                       }});
  }
  // The destructor's body runs before the members go, so the sink is detached while the mutex and
  // the lines still exist.
  ~LogCapture() { platform::log::reset_for_tests(); }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

struct Outcome {
  // After a successful walk this holds the live parts, which close when it is destroyed or
  // overwritten.
  std::expected<ConnectionOf<FakeSteps>, MorvaneError> result;
  std::vector<Stage> stages;
  observe::Shelf shelf;
  std::chrono::steady_clock::duration took;
};

Outcome run_walk(FakeSteps& steps, WalkTimings timings = {.dvt_pause = 20ms}) {
  asio::io_context io;
  auto stages = std::make_shared<std::vector<Stage>>();
  const auto start = std::chrono::steady_clock::now();
  // The lambda takes its data as parameters, not captures: the closure is a temporary that is gone
  // before io.run() resumes the coroutine. The parameters live in the coroutine's frame, and steps
  // refers to the caller's object.
  auto future = asio::co_spawn(
      io,
      [](FakeSteps& steps, std::shared_ptr<std::vector<Stage>> stages, WalkTimings timings)
          -> asio::awaitable<std::optional<observe::Captured<std::expected<ConnectionOf<FakeSteps>, MorvaneError>>>> {
        // Wrapped: co_spawn's result must be default-constructible.
        session::StagePublisher publish = [stages](Stage s) { stages->push_back(s); };
        // Returns the walk's own result together with the shelf of what it reported while running.
        // publish sits in this frame, so it lasts as long as the walk.
        co_return co_await observe::capture(walk(steps, publish, timings));
      }(steps, stages, timings),
      asio::use_future);
  // Returns once no work is left, so the future below is ready and get() does not block. An
  // exception from the coroutine is rethrown there.
  io.run();
  auto captured = std::move(*future.get());
  return Outcome{std::move(captured.value), *stages, std::move(captured.shelf),
                 std::chrono::steady_clock::now() - start};
}

// DiskImage belongs here even for a walk that skips the mount, since the stage is published before
// the probe tunnel is opened.
const std::vector<Stage> kAllStages{Stage::DeveloperMode, Stage::DiskImage, Stage::Tunnel, Stage::Dvt, Stage::Location};

TEST(Walk, DeveloperModeOff) {
  struct Case {
    const char* name;
    FakeSteps::Result<void> reveal;
    std::size_t warnings;
  } cases[] = {
      {"reveal accepted", {}, 0},
      {"reveal fails", std::unexpected(device_error("refused")), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeSteps steps;
    steps.mode = false;
    // A failed reveal costs one warning and nothing else; both cases end with the same error,
    // calls and stage.
    steps.reveal = c.reveal;
    auto out = run_walk(steps);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), MorvaneError::Kind::DeveloperModeDisabled);
    EXPECT_EQ(steps.log, (Log{"developer_mode", "reveal"}));
    EXPECT_EQ(out.stages, std::vector{Stage::DeveloperMode});
    EXPECT_EQ(out.shelf.developer_mode, "off");
    EXPECT_EQ(logs.count("could not reveal the Developer Mode row in Settings"), c.warnings);
  }
}

TEST(Walk, StatusFailureEndsTheWalkWithoutReveal) {
  FakeSteps steps;
  steps.mode = std::unexpected(MorvaneError::device(corvex::core::CorvexError::unexpected_response("missing status")));
  auto out = run_walk(steps);
  ASSERT_FALSE(out.result);
  // The error passes through unchanged. Unlike a mode that is off, a failed query triggers no
  // reveal and leaves the shelf's developer_mode empty.
  EXPECT_EQ(out.result.error(), steps.mode.error());
  EXPECT_EQ(steps.log, Log{"developer_mode"});
  EXPECT_FALSE(out.shelf.developer_mode);
}

TEST(Walk, DeveloperServicesPresentKeepTheProbeTunnel) {
  LogCapture logs;
  FakeSteps steps;
  auto out = run_walk(steps);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.stages, kAllStages);
  // There is one tunnel and no "ddi" entry: the instruments run over the tunnel that served as the
  // probe.
  EXPECT_EQ(steps.log, (Log{"developer_mode", "tunnel 1 opened", "dvt 1 via tunnel 1 to 49200", "heartbeat"}));
  EXPECT_EQ(out.shelf.disk_image, "mounted");
  EXPECT_EQ(out.shelf.developer_mode, "on");
  EXPECT_EQ(out.shelf.passed,
            (std::vector{Step::Provider, Step::DeveloperMode, Step::TunnelProbe, Step::DeveloperServices}));
  // The heartbeat is the step the walk was last in, so it appears here and not among the passed
  // ones.
  EXPECT_EQ(out.shelf.step, Step::Heartbeat);
  EXPECT_EQ(logs.count("developer services already present, skipping the mount"), 1u);
  EXPECT_EQ(logs.count("developer disk image ready"), 0u);

  // The link closes its parts in order: instruments, heartbeat, tunnel.
  steps.log.clear();
  // Assigning an error destroys the connection held in the result, which is what closes the parts.
  // The log was cleared first, so only the closings remain in it.
  out.result = std::unexpected(MorvaneError::session_closed());
  EXPECT_EQ(steps.log, (Log{"instruments closed", "heartbeat closed", "tunnel 1 closed"}));
}

TEST(Walk, WithoutDeveloperServicesTheProbeClosesBeforeTheMount) {
  LogCapture logs;
  FakeSteps steps;
  // Tunnel 1 answers without developer services, which forces the mount; tunnel 2 has them.
  steps.tunnels_have_services = {false, true};
  auto out = run_walk(steps);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.stages, kAllStages);
  // "tunnel 1 closed" must stand before "ddi", so the probe is not held open during the mount, and
  // the second tunnel opens only after it.
  EXPECT_EQ(steps.log, (Log{"developer_mode", "tunnel 1 opened", "tunnel 1 closed", "ddi", "tunnel 2 opened",
                            "dvt 1 via tunnel 2 to 49200", "heartbeat"}));
  EXPECT_EQ(out.shelf.passed, (std::vector{Step::Provider, Step::DeveloperMode, Step::TunnelProbe, Step::ImageLookup,
                                           Step::Tunnel, Step::DeveloperServices}));
  EXPECT_EQ(logs.count("developer disk image ready"), 1u);
  EXPECT_EQ(logs.count(R"(mounted=Mounted { from: "/images/17.4" })"), 1u);
}

TEST(Walk, FailuresOfTheTunnelAndTheMountEndTheWalk) {
  {
    SCOPED_TRACE("tunnel");
    FakeSteps steps;
    steps.tunnel_error = MorvaneError::tunnel_failed(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout));
    auto out = run_walk(steps);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error(), *steps.tunnel_error);
    // DiskImage is already published when the probe is opened, so a tunnel failure ends there and
    // not at Stage::Tunnel.
    EXPECT_EQ(out.stages, (std::vector{Stage::DeveloperMode, Stage::DiskImage}));
  }
  {
    SCOPED_TRACE("mount");
    FakeSteps steps;
    steps.tunnels_have_services = {false};
    steps.ddi_error = MorvaneError::ddi_not_found();
    auto out = run_walk(steps);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), MorvaneError::Kind::DdiNotFound);
    // After a failed mount no second tunnel is opened, and the probe has been closed already.
    EXPECT_EQ(steps.log, (Log{"developer_mode", "tunnel 1 opened", "tunnel 1 closed", "ddi"}));
  }
}

TEST(Walk, HubMissingFailsAtOnce) {
  LogCapture logs;
  FakeSteps steps;
  steps.hub_listed = false;
  // With a ten-second pause a single retry would push the time past the 5 s limit checked below.
  auto out = run_walk(steps, {.dvt_pause = 10s});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), MorvaneError::Kind::Device);
  EXPECT_EQ(morvane_core::device::device_error(out.result.error())->kind(), corvex::core::CorvexError::Kind::ServiceNotFound);
  EXPECT_EQ(steps.dvt_attempts, 0);
  EXPECT_EQ(logs.count("dvt attempt failed"), 0u);
  EXPECT_LT(out.took, 5s);
  // The probe tunnel was kept until the port lookup failed, so its closing is the last thing
  // logged.
  EXPECT_EQ(steps.log.back(), "tunnel 1 closed");
}

TEST(Walk, InstrumentsAttempts) {
  const auto refused = [](int n) { return device_error(fmt::format("refused {}", n)); };
  struct Case {
    const char* name;
    std::vector<std::optional<MorvaneError>> dvt;
    std::size_t events;
    bool linked;
  } cases[] = {
      {"second attempt succeeds", {refused(1)}, 1, true},
      {"third attempt succeeds", {refused(1), refused(2)}, 2, true},
      {"all three fail", {refused(1), refused(2), refused(3)}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeSteps steps;
    steps.dvt = c.dvt;
    auto out = run_walk(steps, {.dvt_pause = 30ms});
    EXPECT_EQ(out.result.has_value(), c.linked);
    // The third attempt's error is the one returned, which is why the errors are numbered.
    if (!c.linked) EXPECT_EQ(out.result.error(), refused(3));
    EXPECT_EQ(logs.count("dvt attempt failed"), c.events);
    for (std::size_t i = 1; i <= c.events; ++i) EXPECT_EQ(logs.count(fmt::format("attempt={}", i)), 1u);
    // A pause after every failed attempt but the third.
    const auto pauses = std::min<std::size_t>(c.events, 2);
    // After three failures there are two pauses, so the walk takes at least 60 ms and less than 90
    // ms plus 2 s of slack for a slow machine.
    EXPECT_GE(out.took, pauses * 30ms);
    EXPECT_LT(out.took, (pauses + 1) * 30ms + 2s);
    // One attempt more than the failures, capped at three: 1 failure gives 2 attempts, while 2 and
    // 3 failures both give 3.
    EXPECT_EQ(steps.dvt_attempts, static_cast<int>(std::min<std::size_t>(c.events + 1, 3)));
    // Location is published only once the instruments are linked; otherwise the walk ends in Dvt.
    EXPECT_EQ(out.stages.back(), c.linked ? Stage::Location : Stage::Dvt);
  }
}

TEST(Walk, HeartbeatFailureClosesInstrumentsThenTunnel) {
  FakeSteps steps;
  steps.heartbeat_error = device_error("no heartbeat");
  auto out = run_walk(steps);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), *steps.heartbeat_error);
  // The failed heartbeat produced no part, so only the instruments and the tunnel close, in that
  // order.
  EXPECT_EQ(steps.log, (Log{"developer_mode", "tunnel 1 opened", "dvt 1 via tunnel 1 to 49200", "heartbeat",
                            "instruments closed", "tunnel 1 closed"}));
  // Location is the last stage even here, because it is published before the heartbeat is started.
  EXPECT_EQ(out.stages, kAllStages);
}

TEST(Walk, DroppingTheWalkDuringTheMountClosesItsConnections) {
  using namespace asio::experimental::awaitable_operators;
  FakeSteps steps;
  steps.tunnels_have_services = {false};
  steps.ddi_hangs = true;
  asio::io_context io;
  auto future = asio::co_spawn(
      io,
      [](FakeSteps& steps) -> asio::awaitable<std::size_t> {
        session::StagePublisher publish = [](Stage) {};
        // The mount never answers: the walk is dropped long after it reached it.
        asio::steady_timer give_up(co_await asio::this_coro::executor, 2s);
        // The operator cancels the side that loses and waits for it to finish, so the walk's frame
        // has unwound and its parts are closed before the index is returned.
        auto raced = co_await (walk(steps, publish) || give_up.async_wait(asio::use_awaitable));
        co_return raced.index();
      }(steps),
      asio::use_future);
  io.run();
  // Index 1 is the timer, which shows that the walk did not end by itself.
  EXPECT_EQ(future.get(), 1u);
  // The probe had closed before the mount began, so the mounter is the only part left for the
  // cancellation to close.
  EXPECT_EQ(steps.log, (Log{"developer_mode", "tunnel 1 opened", "tunnel 1 closed", "ddi", "mounter closed"}));
}

}  // namespace
}  // namespace morvane_core::pipeline
