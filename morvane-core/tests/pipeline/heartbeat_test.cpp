// The heartbeat client and its task against the simulated phone's
// "heartbeat" service (tests/sim/tovsim/heartbeat.py), which sends scripted
// keep-alives, checks each answer and logs it. Waits are scaled: the task
// asks for whole protocol seconds, the test notes each request and turns
// every second into a few milliseconds.
#include "morvane_core/pipeline/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "corvex/usbmuxd/usbmuxd.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "sim_process.hpp"

namespace morvane_core::pipeline {
namespace {

namespace core = corvex::core;
namespace provider = corvex::provider;
namespace usbmuxd = corvex::usbmuxd;
using corvex::heartbeat::kMaxWaitSecs;
using corvex::heartbeat::next_wait_secs;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kService = "com.apple.mobile.heartbeat";

// The wait after a keep-alive: interval + 5, never wrapping, never above a day.
static_assert(next_wait_secs(0) == 5);
static_assert(next_wait_secs(10) == 15);
static_assert(next_wait_secs(kMaxWaitSecs - 6) == kMaxWaitSecs - 1);
static_assert(next_wait_secs(kMaxWaitSecs - 5) == kMaxWaitSecs);
static_assert(next_wait_secs(std::numeric_limits<std::uint64_t>::max() - 4) == kMaxWaitSecs);
static_assert(next_wait_secs(std::numeric_limits<std::uint64_t>::max()) == kMaxWaitSecs);

// The waits the task asked for, in protocol seconds. Each second lasts
// `unit`; waits above `cap` seconds last `cap` units, so a clamped day-long
// wait still ends in the test's time.
struct Waits {
  explicit Waits(std::chrono::milliseconds u, std::uint64_t c = 20) : unit(u), cap(c) {}
  std::chrono::milliseconds unit;
  std::uint64_t cap;
  std::mutex mutex;
  std::vector<std::uint64_t> asked;

  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

HeartbeatOptions scaled(const std::shared_ptr<Waits>& waits) {
  return {[waits](std::uint64_t seconds) -> std::chrono::nanoseconds {
    std::lock_guard lock(waits->mutex);
    waits->asked.push_back(seconds);
    return waits->unit * static_cast<std::int64_t>(std::min(seconds, waits->cap));
  }};
}

// The task's DEBUG events, as (message, error field).
class LogCapture {
 public:
  LogCapture() {
    platform::log::reset_for_tests();
    auto filter = platform::log::Filter::parse("morvane_core::pipeline=debug");
    EXPECT_TRUE(filter.has_value());
    EXPECT_TRUE(platform::log::install(*filter, {false, [this](std::string_view line) {
                                                   std::lock_guard lock(mutex_);
                                                   lines_.emplace_back(line);
                                                 }}));
  }
  ~LogCapture() { platform::log::reset_for_tests(); }

  struct Event {
    std::string message;
    std::string error;
  };
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& line : lines_) {
      const std::string target = "morvane_core::pipeline: ";
      auto at = line.find(target);
      if (at == std::string::npos) continue;
      auto rest = line.substr(at + target.size());
      auto field = rest.find(" error=");
      if (field == std::string::npos) {
        out.push_back({rest, ""});
      } else {
        out.push_back({rest.substr(0, field), rest.substr(field + 7)});
      }
    }
    lines_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  HeartbeatTest() : rt_(platform::runtime::RuntimeOptions{.io_threads = 2}) { rt_.start(); }

  // Runs `make()` on the runtime and waits for its result.
  template <typename F>
  auto run(F make) {
    using T = typename decltype(make())::value_type;
    // Asio needs a default-constructible result; ours often is not.
    auto wrapped = [](decltype(make()) inner) -> asio::awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*asio::co_spawn(rt_.executor(), wrapped(make()), asio::use_future).get());
  }

  static tovsim::SimProcess start_sim(const std::vector<json>& heartbeat_services) {
    json phones = json::array();
    for (const auto& s : heartbeat_services) {
      json svc = {{"kind", "heartbeat"}, {"ssl", false}};
      svc.update(s);
      phones.push_back({{"services", {{kService, svc}}}});
    }
    auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", phones}});
    if (!sim) {
      ADD_FAILURE() << sim.error();
      std::abort();
    }
    return std::move(*sim);
  }

  static provider::UsbmuxdProvider provider_for(const tovsim::SimProcess& sim, std::size_t index) {
    const auto& phone = sim.ready()["phones"][index];
    usbmuxd::UsbmuxdDevice device{usbmuxd::Connection::usb(), phone["udid"].get<std::string>(),
                         phone["device_id"].get<std::uint32_t>()};
    return device.to_provider(usbmuxd::UsbmuxdAddr::UnixSocket{sim.socket_path()}, std::string(provider::kClientLabel));
  }

  // The heartbeat records of one phone with the given event.
  static std::vector<json> events(const tovsim::SimProcess& sim, std::size_t index, std::string_view event) {
    const auto udid = sim.ready()["phones"][index]["udid"];
    std::vector<json> out;
    for (auto& r : sim.requests()) {
      if (r.value("service", json()) == kService && r.value("event", json()) == event &&
          r.value("phone", json()) == udid) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Polls until the phone has logged `count` records of `event`.
  static bool wait_for_events(const tovsim::SimProcess& sim, std::size_t index, std::string_view event,
                              std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (events(sim, index, event).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Waits for the task to end, at most `limit`; true when it did.
  static asio::awaitable<bool> stopped_within(Heartbeat& heartbeat, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (heartbeat.stopped() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
  }

  platform::runtime::Runtime rt_;
  LogCapture log_;
};

struct Row {
  const char* name;
  json service;                      // the phone's heartbeat script
  std::vector<std::uint64_t> waits;  // the waits the task asks for, in order
  std::size_t answers;               // answers the phone receives (each checked)
  std::string error;                 // the error of the one log event
};

TEST_F(HeartbeatTest, EndsOnTheFirstFailureAndSaysWhy) {
  const std::string unexpected = "unexpected response from device: ";
  const std::vector<Row> rows = {
      {"phone sends nothing", {{"count", 0}}, {15}, 0, "heartbeat timeout"},
      {"interval 10", {{"interval", 10}, {"period_ms", 0}, {"count", 1}}, {15, 15}, 1, "heartbeat timeout"},
      {"interval 0", {{"interval", 0}, {"period_ms", 0}, {"count", 1}}, {15, 5}, 1, "heartbeat timeout"},
      {"interval -1",
       {{"interval", -1}, {"period_ms", 0}, {"count", 1}},
       {15},
       0,
       unexpected + "heartbeat Interval is not a valid unsigned integer"},
      {"interval as text",
       {{"interval", "10"}, {"command", nullptr}, {"period_ms", 0}, {"count", 1}},
       {15},
       0,
       unexpected + "heartbeat response missing both Interval and Command"},
      {"interval as real",
       {{"interval", 10.0}, {"command", nullptr}, {"period_ms", 0}, {"count", 1}},
       {15},
       0,
       unexpected + "heartbeat response missing both Interval and Command"},
      {"sleepy time",
       {{"script", {{{"message", {{"Command", "SleepyTime"}}}}}}, {"count", 0}},
       {15},
       0,
       "device went to sleep"},
      {"sleepy time with an interval is a keep-alive",
       {{"command", "SleepyTime"}, {"interval", 10}, {"period_ms", 0}, {"count", 1}},
       {15, 15},
       1,
       "heartbeat timeout"},
      {"command without interval",
       {{"interval", nullptr}, {"command", "Marco"}, {"period_ms", 0}, {"count", 1}},
       {15},
       0,
       unexpected + "unexpected heartbeat Command: Marco"},
      // interval + 5 would wrap around to 4; the wait is clamped to a day.
      {"largest interval",
       {{"interval", std::numeric_limits<std::uint64_t>::max()}, {"period_ms", 0}, {"count", 1}},
       {15, kMaxWaitSecs},
       1,
       "heartbeat timeout"},
      {"phone closes",
       {{"interval", 1}, {"period_ms", 0}, {"count", 2}, {"then", "close"}},
       {15, 6, 6},
       2,
       "device socket io failed"},
      {"phone reports an error",
       {{"script", {{{"message", {{"Error", "SessionInactive"}}}}}}, {"count", 0}},
       {15},
       0,
       "no SSL session is active"},
  };
  std::vector<json> services;
  for (const auto& row : rows) services.push_back(row.service);
  auto sim = start_sim(services);

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    auto waits = std::make_shared<Waits>(5ms);
    auto provider = provider_for(sim, i);
    auto ended = run([&]() -> asio::awaitable<std::optional<bool>> {
      auto heartbeat = co_await start_heartbeat(provider, scaled(waits));
      EXPECT_TRUE(heartbeat.has_value()) << heartbeat.error().debug();
      if (!heartbeat) co_return std::nullopt;
      EXPECT_TRUE(co_await stopped_within(*heartbeat, 10s));
      co_return heartbeat->alive();
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended) << "the alive flag must be false once the task has ended";
    EXPECT_EQ(waits->seen(), row.waits);

    auto logged = log_.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "heartbeat stopped waiting for marco");
    EXPECT_EQ(logged[0].error, row.error);

    auto answers = events(sim, i, "answer");
    EXPECT_EQ(answers.size(), row.answers);
    for (const auto& a : answers) EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
    // The task closed its connection as it ended.
    EXPECT_TRUE(wait_for_events(sim, i, "closed", 1));
  }
}

// A phone that keeps sending stays answered; once it falls silent the flag
// turns false within the announced interval + 5 s (here scaled to 100 ms a
// second), and `stopped()` wakes a waiting session at that moment.
TEST_F(HeartbeatTest, AnswersUntilThePhoneFallsSilent) {
  auto sim = start_sim({{{"ssl", true}, {"interval", 2}, {"period_ms", 50}, {"count", 4}}});
  auto waits = std::make_shared<Waits>(100ms);
  auto provider = provider_for(sim, 0);

  std::optional<Heartbeat> heartbeat;
  auto started = run([&]() -> asio::awaitable<bool> {
    auto made = co_await start_heartbeat(provider, scaled(waits));
    EXPECT_TRUE(made.has_value()) << made.error().debug();
    if (made) heartbeat.emplace(std::move(*made));
    co_return made.has_value();
  });
  ASSERT_TRUE(started);

  ASSERT_TRUE(wait_for_events(sim, 0, "answer", 2));
  EXPECT_TRUE(heartbeat->alive());
  // A wait for the end that gives up leaves it awaitable again.
  EXPECT_FALSE(run([&]() -> asio::awaitable<bool> { co_return co_await stopped_within(*heartbeat, 20ms); }));

  ASSERT_TRUE(wait_for_events(sim, 0, "answer", 4));
  const auto last_answer = std::chrono::steady_clock::now();
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return co_await stopped_within(*heartbeat, 10s); }));
  const auto noticed = std::chrono::steady_clock::now() - last_answer;
  EXPECT_FALSE(heartbeat->alive());
  // The wait after each keep-alive is its interval 2 + 5 = 7 s (700 ms here);
  // 15 s would mean the announced interval was ignored.
  EXPECT_LT(noticed, 7 * 100ms + 700ms);
  EXPECT_EQ(waits->seen(), (std::vector<std::uint64_t>{15, 7, 7, 7, 7}));

  auto answers = events(sim, 0, "answer");
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) {
    EXPECT_TRUE(a["ok"].get<bool>());
    EXPECT_TRUE(a["tls"].get<bool>());
    EXPECT_EQ(a["body"], json({{"Command", "Polo"}}));
  }
  auto logged = log_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].error, "heartbeat timeout");
}

TEST_F(HeartbeatTest, DroppingTheHandleStopsTheTaskQuietly) {
  auto sim = start_sim({{{"count", 0}}, {{"interval", 1}, {"period_ms", 20}}});
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "waiting for the first keep-alive" : "answering");
    // Waits far longer than the test: only the abort can end them.
    auto waits = std::make_shared<Waits>(2s, 60);
    auto provider = provider_for(sim, i);
    std::optional<Heartbeat> heartbeat;
    ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
      auto made = co_await start_heartbeat(provider, scaled(waits));
      if (made) heartbeat.emplace(std::move(*made));
      co_return made.has_value();
    }));
    if (i == 1) ASSERT_TRUE(wait_for_events(sim, i, "answer", 2));
    EXPECT_TRUE(heartbeat->alive());
    heartbeat.reset();
    EXPECT_TRUE(wait_for_events(sim, i, "closed", 1, 5s)) << "the aborted task must close its connection";
    EXPECT_TRUE(log_.take().empty());
  }
}

TEST_F(HeartbeatTest, StartFailsWithoutTheService) {
  auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", {json::object()}}});
  ASSERT_TRUE(sim) << sim.error();
  auto provider = provider_for(*sim, 0);
  auto got = run([&]() -> asio::awaitable<std::expected<Heartbeat, core::CorvexError>> {
    co_return co_await start_heartbeat(provider);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::UnknownErrorType) << got.error().debug();
  EXPECT_TRUE(log_.take().empty());
}

// A stream that delivers scripted bytes and refuses every write: the phone's
// keep-alive arrives, our answer cannot leave.
class OneWayStream final : public core::ReadWrite {
 public:
  explicit OneWayStream(std::string incoming) : incoming_(incoming.begin(), incoming.end()) {}
  asio::awaitable<core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    std::size_t n = 0;
    while (n < buffer.size() && !incoming_.empty()) {
      buffer[n++] = static_cast<std::byte>(incoming_.front());
      incoming_.pop_front();
    }
    co_return n;
  }
  asio::awaitable<core::IoResult<std::size_t>> write(std::span<const std::byte>) override {
    co_return std::unexpected(core::IoError::with_kind(core::IoError::Kind::BrokenPipe, "broken pipe"));
  }
  asio::awaitable<core::IoResult<void>> flush() override { co_return core::IoResult<void>{}; }
  asio::awaitable<core::IoResult<void>> shutdown() override { co_return core::IoResult<void>{}; }
  std::string describe() const override { return "one-way test stream"; }

 private:
  std::deque<char> incoming_;
};

TEST_F(HeartbeatTest, AFailedAnswerEndsTheTask) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>Command</key><string>Marco</string><key>Interval</key><integer>10</integer></dict></plist>";
  std::string frame = {static_cast<char>(0), static_cast<char>(0), static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xff)};
  frame += body;
  auto waits = std::make_shared<Waits>(5ms);
  auto heartbeat = Heartbeat::spawn(
      rt_.executor(), corvex::heartbeat::HeartbeatClient(corvex::connection::Corvex(std::make_unique<OneWayStream>(frame), "Tovrelanda")),
      scaled(waits));
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> { co_return co_await stopped_within(heartbeat, 10s); }));
  EXPECT_FALSE(heartbeat.alive());
  EXPECT_EQ(waits->seen(), std::vector<std::uint64_t>{15});
  auto logged = log_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "heartbeat failed to answer");
  EXPECT_EQ(logged[0].error, "device socket io failed");
}

}  // namespace
}  // namespace morvane_core::pipeline
