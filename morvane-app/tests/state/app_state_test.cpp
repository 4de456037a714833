/*
 * Tests the shared application state: the phone sessions, the configuration, the epoch counter and
 * the slot for the watch task. The fixture keeps a runtime going around each test, and its
 * sessions use a connector that waits instead of connecting, so no device is needed. The
 * configuration and epoch tests let several threads work on one state, where a lost update or a
 * repeated number would show in the final values. The watch test uses tasks that signal when their
 * frame is destroyed.
 */
#include "morvane_app/state/app_state.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <future>
#include <set>
#include <thread>

namespace morvane_app::state {
namespace {

using namespace std::chrono_literals;

// A phone that never answers: its session stays in its first walk.
class SilentConnector final : public morvane_core::session::Connector {
 public:
  asio::awaitable<std::expected<std::unique_ptr<morvane_core::session::LiveLink>, morvane_core::error::MorvaneError>>
  connect(morvane_core::session::StagePublisher /*publish*/) override {
    // Cancelling the wait makes use_awaitable throw, so the return below is reached only if the 24
    // hours run out.
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::unexpected(morvane_core::error::MorvaneError::session_closed());
  }
};

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  // Runs after the test body, so the test's AppState is already destroyed while the runtime was
  // still running.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  ActiveSession session(std::string udid, std::uint64_t epoch) {
    auto handle = SessionHandle::spawn(runtime_.executor(), std::make_shared<SilentConnector>(), SessionConfig{});
    return ActiveSession{std::move(udid), std::move(handle), {}, epoch};
  }

  // Reduces sessions to comparable pairs and keeps their order, so the tests check the order too.
  static std::vector<std::pair<std::uint64_t, std::string>> listed(const AppState& st) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& s : st.sessions()) out.emplace_back(s.epoch, s.udid);
    return out;
  }

  platform::runtime::Runtime runtime_{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
};

TEST_F(AppStateTest, SessionsInstallTakeAndReplace) {
  AppState st;
  EXPECT_TRUE(st.take_sessions().empty());
  EXPECT_FALSE(st.install_session(session("A", 1)));
  EXPECT_FALSE(st.install_session(session("b", 2)));
  EXPECT_FALSE(st.install_session(session("a", 3)));  // another phone: case matters
  // Installing for a phone already listed hands back the session it displaces. The new one goes to
  // the end of the list, not to the place epoch 1 held.
  auto old = st.install_session(session("A", 4));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->epoch, 1U);
  EXPECT_EQ(listed(st), (std::vector<std::pair<std::uint64_t, std::string>>{{2, "b"}, {3, "a"}, {4, "A"}}));

  EXPECT_EQ(st.session_for("A")->first, 4U);
  EXPECT_FALSE(st.session_for("B"));
  EXPECT_FALSE(st.take_session("unknown"));
  // The watch's take by epoch leaves a newer session of the same phone.
  EXPECT_FALSE(st.take_session_if(1));
  EXPECT_EQ(st.take_session_if(3)->udid, "a");
  EXPECT_EQ(st.take_session("b")->epoch, 2U);
  auto rest = st.take_sessions();
  ASSERT_EQ(rest.size(), 1U);
  EXPECT_EQ(rest[0].epoch, 4U);
  EXPECT_TRUE(st.sessions().empty());
}

TEST_F(AppStateTest, ConfigIsCopiedAndChangedUnderOneHold) {
  AppState st;
  auto copy = st.config();
  EXPECT_EQ(copy.tick, 1s);
  EXPECT_EQ(copy.attempts_before_fault, 3U);
  EXPECT_FALSE(copy.clear_on_connect);
  EXPECT_TRUE(copy.clear_on_quit);
  copy.ddi_dirs.push_back("/elsewhere");
  EXPECT_TRUE(st.config().ddi_dirs.empty());  // until stored

  // Two writers each changing their own part: neither change is lost, as a
  // read-then-set_config pair on each side could lose one.
  std::thread dirs([&] {
    // Each writer touches one field only, so its last value must survive whatever the other thread
    // stores afterwards: "1999" here, and 200 + 1999 = 2199 ms for the tick.
    for (int i = 0; i < 2000; ++i) st.update_config([i](SessionConfig& c) { c.ddi_dirs = {std::to_string(i)}; });
  });
  std::thread ticks([&] {
    for (int i = 0; i < 2000; ++i) st.update_config([i](SessionConfig& c) { c.tick = std::chrono::milliseconds(200 + i); });
  });
  dirs.join();
  ticks.join();
  const auto done = st.config();
  EXPECT_EQ(done.ddi_dirs, std::vector<std::filesystem::path>{"1999"});
  EXPECT_EQ(done.tick, std::chrono::milliseconds(2199));
}

TEST_F(AppStateTest, EpochsStartAtOneAndNeverRepeat) {
  AppState st;
  EXPECT_EQ(st.next_epoch(), 1U);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each can fill its own element without a lock.
  std::vector<std::vector<std::uint64_t>> drawn(4);
  for (std::size_t t = 0; t < drawn.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) drawn[t].push_back(st.next_epoch());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // The set would swallow repeats, so 4000 entries mean that all draws differ. Epoch 1 was drawn
  // above, which leaves 2 to 4001 for the threads, without gaps.
  EXPECT_EQ(all.size(), 4000U);
  EXPECT_EQ(*all.begin(), 2U);
  EXPECT_EQ(*all.rbegin(), 4001U);
}

TEST_F(AppStateTest, WatchSlotCancelsTheTaskItReplaces) {
  // A task that reports when it has ended: its frame, holding the only
  // reference to `Ended`, is gone (also when aborted before it first ran).
  struct Ended {
    explicit Ended(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() { done->set_value(); }
    std::shared_ptr<std::promise<void>> done;
  };
  // The outer lambda is no coroutine: it creates Ended at once and passes it as a parameter into
  // the inner coroutine's frame. Destroying that frame therefore signals even if the body never
  // ran.
  auto forever = [](std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
    return [](std::shared_ptr<Ended> ended) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 24h);
      co_await t.async_wait(asio::use_awaitable);
      (void)ended;
    }(std::make_shared<Ended>(std::move(done)));
  };
  // A promise gives out its future only once, so this works once per promise. The second task is
  // waited on twice and keeps its future in a variable instead.
  auto ended = [](const std::shared_ptr<std::promise<void>>& p) {
    return p->get_future().wait_for(5s) == std::future_status::ready;
  };

  AppState st;
  st.set_watch(std::nullopt);
  EXPECT_FALSE(st.is_watching());

  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<void>>();
  st.set_watch(runtime_.spawn(forever(first)));
  EXPECT_TRUE(st.is_watching());
  st.set_watch(runtime_.spawn(forever(second)));
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(st.is_watching());
  auto second_future = second->get_future();
  // The timeout is the wanted result: replacing the first task must leave the second running until
  // the slot is cleared.
  EXPECT_EQ(second_future.wait_for(100ms), std::future_status::timeout);
  st.set_watch(std::nullopt);
  EXPECT_FALSE(st.is_watching());
  EXPECT_EQ(second_future.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace morvane_app::state
