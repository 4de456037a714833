// Self-update against a local https manifest and a package signed by
// Debian's minisign: the version order, the status JSON byte for byte, the
// check's transitions and progress pacing, refusals, staged install into a
// temporary prefix and a failed install shown in the status.
#include "morvane_app/updates/updates.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "block_on.hpp"
#include "https_peer.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = morvane_app::updates;
using namespace tov_test;
using State = u::UpdateStatus::State;

// A loopback port that nothing listens on: one the kernel handed out and
// that was closed again at once.
int closed_port() {
  // The port field stays 0 from the value-initialised address, and binding port 0 makes the kernel
  // choose a free one; getsockname then reads that choice back. Nothing calls listen, so a
  // connection to the port is refused once the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In-out argument: getsockname reads the buffer size from it and writes back the size of the
  // address it stored.
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    // Callers get a port number even when no socket could be bound; 1 lies in the privileged
    // range, which ordinary programs cannot bind by default.
    return 1;
  }
  ::close(fd);
  // The kernel reports the port in network byte order. The number isn't reserved after the close,
  // so use it soon.
  return ntohs(address.sin_port);
}

TEST(UpdateVersions, OfferedOnlyWhenStrictlyNewer) {
  struct Case {
    const char* running;
    const char* remote;
    bool offered;
  };
  // Pre-release parts compare number by number: beta.11 is newer than beta.2 because 11 > 2,
  // although "11" sorts before "2" as text. A release beats its own pre-releases. Build metadata
  // counts too: none < +1 < +01 < +001 < +a < +a.b, so equal numbers are decided by the extra
  // leading zeros. A remote text that isn't a full version (two components, or a leading zero as
  // in 01.2.4) is never offered.
  const Case cases[] = {
      {"1.2.3", "1.2.3", false},           {"1.2.3", "1.2.4", true},
      {"1.2.3", "1.3.0", true},            {"1.2.3", "2.0.0", true},
      {"1.2.3", "1.2.2", false},           {"1.2.3", "1.2.3-beta.1", false},
      {"1.2.3-beta.11", "1.2.3-beta.2", false}, {"1.2.3-beta.11", "1.2.3", true},
      {"1.2.3-beta.2", "1.2.3-beta.11", true},  {"1.2.3-alpha", "1.2.3-alpha.1", true},
      {"1.2.3-1", "1.2.3-alpha", true},    {"1.2.3+1", "1.2.3+2", true},
      {"1.2.3", "1.2.3+build", true},      {"1.2.3+build", "1.2.3", false},
      {"1.2.3+1", "1.2.3+01", true},       {"1.2.3+01", "1.2.3+001", true},
      {"1.2.3+001", "1.2.3+1", false},     {"1.2.3+1", "1.2.3+a", true},
      {"1.2.3+a", "1.2.3+a.b", true},      {"1.2.3", "not a version", false},
      {"1.2.3", "1.2", false},             {"1.2.3", "01.2.4", false},
      {"0.3.5", "0.4.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(u::offered(c.running, c.remote), c.offered) << c.running << " vs " << c.remote;
}

TEST(UpdateStatusJson, AllEightKeysInOrder) {
  // The comparison is on text, so key order and explicit nulls are part of the contract: absent
  // values appear as null rather than being left out, while downloaded starts as the number 0.
  EXPECT_EQ(u::UpdateStatus{}.to_json().dump(),
            R"({"state":"idle","trigger":"background","version":null,"notes":null,"downloaded":0,"total":null,)"
            R"("checked_at":null,"reason":null})");
  u::UpdateStatus failed;
  failed.state = State::failed;
  failed.trigger = u::UpdateTrigger::manual;
  failed.checked_at = 1700000000;
  failed.reason = morvane_core::error::ErrorReport{"update_check_failed", "Couldn't check for updates: x",
                                                   "This retries on its own. Check again once the machine is online.",
                                                   true};
  EXPECT_EQ(failed.to_json().dump(),
            R"({"state":"failed","trigger":"manual","version":null,"notes":null,"downloaded":0,"total":null,)"
            R"("checked_at":1700000000,"reason":{"kind":"update_check_failed","message":"Couldn't check for )"
            R"(updates: x","hint":"This retries on its own. Check again once the machine is online.",)"
            R"("transient":true}})");
  // The trigger isn't set here, so the expected text also pins background as the default.
  u::UpdateStatus downloading;
  downloading.state = State::downloading;
  downloading.version = "0.4.0";
  downloading.notes = "n";
  downloading.downloaded = 10;
  downloading.total = 20;
  downloading.checked_at = 5;
  EXPECT_EQ(downloading.to_json().dump(),
            R"({"state":"downloading","trigger":"background","version":"0.4.0","notes":"n","downloaded":10,)"
            R"("total":20,"checked_at":5,"reason":null})");
}

// Each test gets its own scratch folder, https peer, signing key and runtime. A test publishes a
// release on the peer, runs a check through host_, then compares the returned status, the one
// stored in state_ and the sequence recorded in events_.
class UpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "peer");
    peer_.emplace(scratch_.path() / "peer");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // peer without a port.
    ASSERT_NE(peer_->port(), 0);
    signer_.emplace(scratch_.path());
    fs::create_directories(program_.parent_path());
    write_text(program_, "old program");
    host_.state = state_;
    // Stamps each status on arrival, which the pacing test measures. The lock is needed because a
    // check can publish from a runtime thread while the test thread reads events_.
    host_.emit = [this](const u::UpdateStatus& s) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::chrono::steady_clock::now(), s});
    };
    host_.updater.pubkey = signer_->key();
    host_.updater.user_agent = "Tovrelanda/0.3.5";
    host_.updater.program = program_;
    host_.manifest_url = peer_->base() + "/full/updates/latest.json";
    host_.running_version = "0.3.5";
    rt_.start();
  }
  // The emit callback captures this, so the runtime's threads must have ended before the fixture's
  // members go away.
  void TearDown() override {
    rt_.stop();
    rt_.join();
  }

  // The package is what the peer serves and signed_text is what the signature covers; passing
  // different texts produces a package that fails verification. Keys in tweak are merged into the
  // package route, for example to slow the transfer down.
  void publish(const std::string& version, const std::string& package, const std::string& signed_text,
               nlohmann::json tweak = nlohmann::json::object()) {
    nlohmann::json route{{"text", package}};
    route.update(tweak);
    // Set before the manifest, so a scheduled check that already sees the new manifest also finds
    // its package.
    peer_->route("/pkg", route);
    const nlohmann::json manifest{
        {"version", version},
        {"notes", "what changed"},
        {"platforms",
         {{"linux-x86_64", {{"url", peer_->base() + "/pkg"}, {"signature", signer_->sign(signed_text)}}}}}};
    peer_->route("/full/updates/latest.json", {{"text", manifest.dump()}});
  }

  // Blocks the test thread until the coroutine has finished, which is why capturing locals by
  // reference works and why out holds a value afterwards.
  u::UpdateStatus check(u::UpdateTrigger trigger = u::UpdateTrigger::manual) {
    std::optional<u::UpdateStatus> out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await u::check(host_, trigger); });
    return *out;
  }
  // Takes the lock and returns a copy, so it can be polled while checks run in the background.
  // Don't call it with mutex_ held: the mutex isn't recursive.
  std::vector<State> states() {
    std::lock_guard lock(mutex_);
    std::vector<State> out;
    for (const auto& e : events_) out.push_back(e.second.state);
    return out;
  }

  Scratch scratch_;
  // Initialised from scratch_, so it must stay declared after it.
  fs::path program_ = scratch_.path() / "prefix" / "bin" / "tovrelanda";
  std::optional<Peer> peer_;
  std::optional<Signer> signer_;
  std::shared_ptr<u::UpdateState> state_ = std::make_shared<u::UpdateState>();
  u::UpdatesHost host_;
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, u::UpdateStatus>> events_;
  // Declared last and therefore destroyed first, before the state and the mutex that its tasks
  // use.
  platform::runtime::Runtime rt_{{.io_threads = 2}};
};

TEST_F(UpdatesTest, NothingNewerEndsIdle) {
  publish("0.3.5", "p", "p");
  auto s = check();
  EXPECT_EQ(s.state, State::idle);
  EXPECT_EQ(s.trigger, u::UpdateTrigger::manual);
  EXPECT_TRUE(s.checked_at);
  // Exactly two events: with 0.3.5 both running and published, the check never enters downloading.
  EXPECT_EQ(states(), (std::vector<State>{State::checking, State::idle}));
  // "checking" carried the checked_at of the status before it (none yet).
  EXPECT_FALSE(events_.front().second.checked_at);
  EXPECT_EQ(state_->status(), s);
}

TEST_F(UpdatesTest, NewerVersionIsDownloadedWithPacedProgressStagedAndInstalled) {
  // 1 MiB in 64 KiB chunks makes 16 chunks; at 60 ms apiece the transfer lasts nearly a second,
  // long enough for several 250 ms progress intervals.
  const std::string package(1 << 20, 'n');
  publish("0.4.0", package, package, {{"chunk", 64 * 1024}, {"pace_ms", 60}});
  auto s = check();
  ASSERT_EQ(s.state, State::ready) << s.to_json().dump();
  EXPECT_EQ(s.version, "0.4.0");
  EXPECT_EQ(s.notes, "what changed");
  EXPECT_EQ(s.downloaded, package.size());
  EXPECT_EQ(s.total, package.size());
  EXPECT_TRUE(state_->is_staged());

  // Held to the end of the test because events_ is read directly from here on.
  std::lock_guard lock(mutex_);
  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_[0].second.state, State::checking);
  EXPECT_EQ(events_[1].second.state, State::downloading);
  EXPECT_EQ(events_.back().second.state, State::ready);
  // Progress: at least one publication, each at least 250 ms after the
  // previous (the first after the download began), with the announced total.
  // The pacing reads its clock before it publishes and the events here are
  // stamped as they arrive, so an earlier event that arrived late makes the
  // gap look shorter by that delay: a few milliseconds are allowed for it
  // (unpaced chunks, 60 ms apart, still fail).
  constexpr auto kArrivalSlack = std::chrono::milliseconds(5);
  std::size_t progress = 0;
  // Skips checking (0) and the first downloading (1), and stops before the closing ready. At i = 2
  // the gap is measured from the start of the download.
  for (std::size_t i = 2; i + 1 < events_.size(); ++i) {
    ++progress;
    EXPECT_EQ(events_[i].second.state, State::downloading);
    EXPECT_EQ(events_[i].second.total, package.size());
    EXPECT_GE(events_[i].first - events_[i - 1].first, std::chrono::milliseconds(250) - kArrivalSlack);
  }
  // Stricter than the size check above, which four events, and so a single progress report, would
  // satisfy.
  EXPECT_GE(progress, 2u);
  events_.clear();
}

TEST_F(UpdatesTest, StagedUpdateStopsLaterChecksAndInstallsAtomically) {
  publish("0.4.0", "new program", "new program");
  ASSERT_EQ(check().state, State::ready);
  const auto before = events_.size();
  // Asks with the other trigger on purpose: had the check run again, the status would now say
  // background.
  auto again = check(u::UpdateTrigger::background);
  EXPECT_EQ(again.state, State::ready);
  EXPECT_EQ(again.trigger, u::UpdateTrigger::manual);  // unchanged
  EXPECT_EQ(events_.size(), before);                   // nothing published

  EXPECT_TRUE(u::install_staged(host_));
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_FALSE(state_->is_staged());
  EXPECT_FALSE(u::install_staged(host_));  // nothing staged any more
  // Installing uses up the staged package but leaves the shown state at ready, so is_staged(), not
  // the state, tells whether something is left to install.
  EXPECT_EQ(state_->status().state, State::ready);
}

TEST_F(UpdatesTest, FailedInstallIsShownInTheStatus) {
  publish("0.4.0", "new program", "new program");
  ASSERT_EQ(check().state, State::ready);
  fs::remove(program_);
  // Turns the program's path into a non-empty directory, which a file cannot be renamed over.
  fs::create_directories(program_ / "in-the-way");
  EXPECT_FALSE(u::install_staged(host_));
  const auto s = state_->status();
  EXPECT_EQ(s.state, State::failed);
  ASSERT_TRUE(s.reason);
  EXPECT_EQ(s.reason->kind, "update_install_failed");
  // A failed install also drops the staged package; if it stayed, later checks would stop early as
  // they do after ready.
  EXPECT_FALSE(state_->is_staged());
  // The next check starts afresh.
  fs::remove_all(program_);
  write_text(program_, "old");
  EXPECT_EQ(check().state, State::ready);
}

// The three failures run in sequence on the same state, so each check starts from the status the
// previous one left; the checked_at comparison relies on that order.
TEST_F(UpdatesTest, FailuresEndInFailedWithTheirKind) {
  publish("0.4.0", "new program, tampered", "new program");
  auto tampered = check();
  ASSERT_EQ(tampered.state, State::failed);
  EXPECT_EQ(tampered.reason->kind, "update_download_failed");
  EXPECT_EQ(tampered.reason->message, "Couldn't download the update: the package signature does not verify");
  EXPECT_TRUE(tampered.reason->transient);
  EXPECT_FALSE(state_->is_staged());
  EXPECT_EQ(read_text(program_), "old program");

  peer_->route("/full/updates/latest.json", {{"status", 500}, {"text", "down"}});
  auto unreachable = check();
  EXPECT_EQ(unreachable.reason->kind, "update_check_failed");
  // The last two events are checking and failed, so size - 2 is the checking event of this second
  // check.
  EXPECT_EQ(events_[events_.size() - 2].second.checked_at, tampered.checked_at);  // checking kept it

  host_.updater.pubkey = "not a key";
  auto unconfigured = check(u::UpdateTrigger::background);
  EXPECT_EQ(unconfigured.reason->kind, "update_unconfigured");
  EXPECT_EQ(unconfigured.reason->message, "This build has no updater.");
  EXPECT_EQ(unconfigured.reason->hint, "Download the current version from tovrelanda.app/download.");
  // Unlike the two failures before it, a missing updater isn't marked as transient.
  EXPECT_FALSE(unconfigured.reason->transient);
}

// The status shows what went wrong in plain words; the transport's own text
// (the address, the library's message) goes only to the log.
TEST_F(UpdatesTest, FailedCheckSaysWhatWentWrongAndLogsTheDetail) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  platform::log::reset_for_tests();
  // Colour is off so that escape sequences cannot split the texts searched for below.
  ASSERT_TRUE(platform::log::install(*platform::log::Filter::parse("morvane_app::updates=debug"),
                                     platform::log::Output{.color = false, .sink = [&](std::string_view line) {
                                       std::lock_guard lock(lines_mutex);
                                       lines.emplace_back(line);
                                     }}));
  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port()) + "/full/updates/latest.json";
  struct Case {
    const char* name;
    std::string manifest_url;
    nlohmann::json route;
    const char* message;
  } cases[] = {
      {"nothing listens", closed, nullptr, "Couldn't check for updates: the server could not be reached"},
      {"the manifest answers 503", host_.manifest_url, {{"status", 503}, {"text", "down for maintenance"}},
       "Couldn't check for updates: the server refused the request"},
      {"the manifest is not JSON", host_.manifest_url, {{"text", "<html>captive portal</html>"}},
       "Couldn't check for updates: the release manifest is not usable"},
  };
  for (auto& c : cases) {
    // The table copied the original address before the loop began, so the second and third cases
    // restore it after the first has replaced it with the closed port.
    host_.manifest_url = c.manifest_url;
    // A null route marks the case that never reaches the peer.
    if (!c.route.is_null()) peer_->route("/full/updates/latest.json", c.route);
    const auto s = check();
    ASSERT_EQ(s.state, State::failed) << c.name;
    EXPECT_EQ(s.reason->kind, "update_check_failed") << c.name;
    EXPECT_EQ(s.reason->message, c.message) << c.name;
    EXPECT_EQ(s.reason->hint, "This retries on its own. Check again once the machine is online.") << c.name;
  }
  std::lock_guard lock(lines_mutex);
  // Both texts must occur in the same line, so an address logged by some other message doesn't
  // count.
  const auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("update check failed") != std::string::npos && l.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("127.0.0.1")) << "the unreachable address is in the log";
  // The status only said that the server refused the request; the exact code has to be found in
  // the log.
  EXPECT_TRUE(logged("HTTP 503"));
  platform::log::reset_for_tests();
}

TEST_F(UpdatesTest, ScheduleEndsAtTheFirstReadyCheck) {
  peer_->route("/full/updates/latest.json", {{"status", 503}});
  u::spawn(rt_.executor(), host_, {std::chrono::milliseconds(1), std::chrono::milliseconds(100)});
  // Four states are two failed checks, each publishing checking and failed, which shows that the
  // schedule goes on after a failure. The wait gives up after 200 x 20 ms, about 4 s.
  for (int i = 0; i < 200 && states().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  publish("0.4.0", "new", "new");
  for (int i = 0; i < 200 && !state_->is_staged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(state_->is_staged());
  // Lets the last event arrive before counting, since the package may be staged shortly before
  // ready is published. The second pause is several times the 100 ms given to spawn, so a schedule
  // still running would add events.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto n = states().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(states().size(), n);  // no check after "ready"
  EXPECT_EQ(states().back(), State::ready);
  EXPECT_EQ(state_->status().trigger, u::UpdateTrigger::background);
}

}  // namespace
