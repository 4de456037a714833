// The disk-image download end to end against an https server on 127.0.0.1
// and an index signed with Debian's minisign: the way through, the cache
// hit, one download for two concurrent fetches, the exact reason of every
// refusal, and kill -9 during a download never leaving a wrong cache folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "block_on.hpp"
#include "cache_support.hpp"
#include "ddi_support.hpp"
#include "download_support.hpp"
#include "morvane_app/ddi_cache/ddi_cache.hpp"
#include "morvane_app/ddi_download/download.hpp"
#include "morvane_app/ddi_download/fetch.hpp"
#include "morvane_app/ddi_download/index.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = morvane_app::ddi_download;
using namespace dl::testing;
using morvane_app::ddi_cache::testing::python_name;
using morvane_core::error::MorvaneError;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "peer");
    peer_.emplace(scratch_.path() / "peer");
    ASSERT_NE(peer_->port(), 0) << "the https peer did not start";
    signer_.emplace(scratch_.path());
    morvane_core::ddi::testing::make_ddi(image_);
    for (const auto& [path, file] : std::vector<std::pair<std::string, std::string>>{
             {"Restore/BuildManifest.plist", "BuildManifest.plist"},
             {"Restore/Image.dmg", "Image.dmg"},
             {"Restore/Image.dmg.trustcache", "Image.dmg.trustcache"}}) {
      files_.push_back(listed(image_ / "Restore" / file, path));
    }
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    rt_.join();
  }

  // Serves the image's files under `/<folder>/`.
  void serve_build(const std::string& folder, nlohmann::json tweak = nlohmann::json::object(),
                   const std::string& tweak_path = {}) {
    for (const auto& f : files_) {
      const std::string path = f["path"];
      nlohmann::json answer{{"file", (image_ / path).string()}};
      if (path == tweak_path) answer.update(tweak);
      peer_->route("/" + folder + "/" + path, answer);
    }
  }
  nlohmann::json build(const std::string& name, std::vector<std::string> locations,
                       std::optional<nlohmann::json> files = std::nullopt) {
    return {{"build", name}, {"locations", locations}, {"files", files ? *files : nlohmann::json(files_)}};
  }
  static nlohmann::json index_of(const std::vector<nlohmann::json>& builds) {
    return {{"schema", 1}, {"builds", nlohmann::json(builds)}};
  }
  void serve_index(const std::vector<nlohmann::json>& builds, bool legacy = false) {
    peer_->route("/ddi/index.json", {{"text", signer_->envelope(index_of(builds), legacy)}});
  }
  std::string loc(const std::string& folder) { return peer_->base() + "/" + folder + "/"; }

  dl::DownloadSettings settings(std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    dl::DownloadSettings s;
    s.index_url = peer_->base() + "/ddi/index.json";
    s.key = signer_->key();
    s.fetch.stall = stall;
    return s;
  }

  std::expected<fs::path, MorvaneError> fetch(dl::Download& d) {
    std::optional<std::expected<fs::path, MorvaneError>> out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await d.fetch(); });
    return std::move(*out);
  }

  long count(const std::string& path) {
    const auto all = peer_->requests();
    return std::count(all.begin(), all.end(), path);
  }

  Scratch scratch_;
  fs::path image_ = scratch_.path() / "image";
  fs::path data_ = scratch_.path() / "data";
  std::optional<Peer> peer_;
  std::optional<Signer> signer_;
  std::vector<nlohmann::json> files_;
  platform::runtime::Runtime rt_{{.io_threads = 2}};
};

TEST_F(DownloadTest, SecondLocationAfterAFailureIsVerifiedAdoptedAndServedFromCache) {
  serve_build("b");
  serve_index({build("first", {loc("missing")}), build("second", {loc("b")})});
  Reports reports;
  dl::Download d(host_for(data_, reports), settings());
  auto got = fetch(d);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->parent_path(), data_ / "ddi");
  EXPECT_EQ(got->filename().string(), python_name(image_));
  EXPECT_EQ(count("/missing/Restore/BuildManifest.plist"), 1);
  // The staging root holds no attempt folder afterwards.
  EXPECT_TRUE(fs::is_empty(data_ / "ddi-download"));

  // 0 for the failed try, then 0 .. 100 rising for the second, then null.
  auto progress = reports.progress_copy();
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress[progress.size() - 2], 100);
  EXPECT_EQ(progress.back(), std::nullopt);
  const auto second = std::find(progress.begin() + 1, progress.end(), std::optional<int>(0));
  ASSERT_NE(second, progress.end());
  for (auto it = second + 1; it + 1 != progress.end(); ++it) EXPECT_GT(**it, **(it - 1));
  ASSERT_EQ(reports.dirs.size(), 1u);
  EXPECT_EQ(reports.dirs[0], std::vector<fs::path>{*got});

  // A second fetch is a cache hit: no request, only null.
  const auto before = peer_->requests().size();
  reports.progress.clear();
  auto again = fetch(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
  EXPECT_EQ(peer_->requests().size(), before);
  EXPECT_EQ(reports.progress_copy(), std::vector<std::optional<int>>{std::nullopt});
  EXPECT_EQ(reports.dirs.size(), 2u);
  EXPECT_EQ(d.debug(), fmt::format("Download {{ index: \"{}\", .. }}", peer_->base() + "/ddi/index.json"));
}

TEST_F(DownloadTest, TwoConcurrentFetchesDownloadOnce) {
  serve_build("b");
  serve_index({build("only", {loc("b")})});
  Reports reports;
  dl::Download d(host_for(data_, reports), settings());
  std::optional<std::expected<fs::path, MorvaneError>> one, two;
  // Captureless, so the coroutine frames own their (pointer) arguments.
  auto run = [](dl::Download* from, std::optional<std::expected<fs::path, MorvaneError>>* into)
      -> asio::awaitable<void> { *into = co_await from->fetch(); };
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = platform::runtime::spawn(ex, run(&d, &one));
    auto b = platform::runtime::spawn(ex, run(&d, &two));
    (void)co_await a.join();
    (void)co_await b.join();
  });
  ASSERT_TRUE(one && *one && two && *two);
  EXPECT_EQ(**one, **two);
  EXPECT_EQ(count("/ddi/index.json"), 1);
  EXPECT_EQ(count("/b/Restore/Image.dmg"), 1);
  // The fetch that waited found the cache and published only null.
  const auto progress = reports.progress_copy();
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::nullopt), 2);
  EXPECT_EQ(progress.back(), std::nullopt);
}

TEST_F(DownloadTest, RefusalsCarryTheirExactReasons) {
  const std::string image_sha = files_[1]["sha256"];
  const std::uint64_t image_size = files_[1]["size"];
  const std::string image_url = loc("b") + "Restore/Image.dmg";
  Signer other(scratch_.path(), "other");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    MorvaneError::Kind kind;
    std::string reason;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  auto with_file = [&](std::size_t i, const char* key, nlohmann::json value) {
    auto files = nlohmann::json(files_);
    files[i][key] = std::move(value);
    return files;
  };
  const auto rejected = MorvaneError::Kind::DdiDownloadRejected;
  const std::vector<Case> cases = {
      {"one byte of the index changed",
       [&] {
         auto env = nlohmann::json::parse(signer_->envelope(index_of({build("b", {loc("b")})})));
         std::string text = env["index"];
         text[text.find("\"b\"") + 1] = 'c';
         env["index"] = text;
         peer_->route("/ddi/index.json", {{"text", env.dump()}});
       },
       rejected, "index signature: the signature does not verify"},
      {"legacy signature", [&] { serve_index({build("b", {loc("b")})}, /*legacy=*/true); }, rejected,
       "index signature: legacy signatures are not accepted"},
      {"wrong key",
       [&] {
         peer_->route("/ddi/index.json",
                      {{"text", other.envelope(index_of({build("b", {loc("b")})}))}});
       },
       rejected, "index signature: the signature was made with another key: signed by key ", true},
      {"oversize file", [&] { serve_index({build("b", {loc("b")}, with_file(1, "size", 536870913))}); }, rejected,
       "Restore/Image.dmg is listed at 536870913 bytes"},
      {"climbing path", [&] { serve_index({build("b", {loc("b")}, with_file(1, "path", "a/../x"))}); }, rejected,
       "index names a path outside its build: a/../x"},
      {"absolute path", [&] { serve_index({build("b", {loc("b")}, with_file(1, "path", "/x"))}); }, rejected,
       "index names a path outside its build: /x"},
      {"http location",
       [&] { serve_index({build("b", {"http://127.0.0.1:" + std::to_string(peer_->port()) + "/b/"})}); }, rejected,
       fmt::format("location http://127.0.0.1:{}/b/ is not an https folder", peer_->port())},
      {"wrong Content-Length",
       [&] {
         serve_build("b", {{"length", image_size + 5}}, "Restore/Image.dmg");
         serve_index({build("b", {loc("b")})});
       },
       rejected, fmt::format("{}: {} bytes on offer, {} listed", image_url, image_size + 5, image_size)},
      {"one byte too many",
       [&] {
         serve_build("b", {{"length", "none"}, {"extra", "X"}}, "Restore/Image.dmg");
         serve_index({build("b", {loc("b")})});
       },
       rejected, fmt::format("{}: more than the {} bytes listed", image_url, image_size)},
      {"one byte short",
       [&] {
         serve_build("b", {{"length", "none"}, {"cut", 1}}, "Restore/Image.dmg");
         serve_index({build("b", {loc("b")})});
       },
       rejected, fmt::format("{}: {} bytes arrived, {} listed", image_url, image_size - 1, image_size)},
      {"digest mismatch",
       [&] {
         serve_build("b");
         serve_index({build("b", {loc("b")}, with_file(1, "sha256", std::string(64, 'A')))});
       },
       rejected,
       fmt::format("{}: SHA-256 {}, listed {}", image_url, image_sha, std::string(64, 'A'))},
      {"stall past the limit",
       [&] {
         serve_build("b", {{"stall_after", 100}, {"stall_ms", 4000}}, "Restore/Image.dmg");
         serve_index({build("b", {loc("b")})});
       },
       MorvaneError::Kind::DdiDownloadFailed, fmt::format("{}: nothing for 1500 ms", image_url)},
      {"no build with a location", [&] { serve_index({build("b", {})}); }, rejected,
       "the index lists no build with a location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->clear_routes();
    c.arrange();
    Reports reports;
    fs::remove_all(data_);
    // Only the stall case waits for its limit; a busy machine must not make
    // the others stall.
    const bool stall_case = c.name == "stall past the limit";
    dl::Download d(host_for(data_, reports), settings(std::chrono::milliseconds(stall_case ? 1500 : 30'000)));
    auto got = fetch(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().debug();
    if (c.prefix) {
      EXPECT_TRUE(got.error().first_text().starts_with(c.reason)) << got.error().first_text();
    } else {
      EXPECT_EQ(got.error().first_text(), c.reason);
    }
    EXPECT_TRUE(morvane_app::ddi_cache::paths(data_ / "ddi").empty());
    EXPECT_EQ(reports.progress_copy().back(), std::nullopt);
    EXPECT_TRUE(reports.dirs.empty());
  }
}

TEST_F(DownloadTest, IndexBodyIsBoundedAtOneMebibyte) {
  serve_build("b");
  auto envelope = signer_->envelope(index_of({build("only", {loc("b")})}));
  auto client = dl::http_client("Tovrelanda/0.3.5");
  ASSERT_TRUE(client);
  const auto url = peer_->base() + "/ddi/index.json";
  auto read = [&](std::size_t size, const char* length) {
    std::string body = envelope + std::string(size - envelope.size(), ' ');
    peer_->route("/ddi/index.json", {{"text", body}, {"length", length}});
    std::optional<std::expected<dl::Index, MorvaneError>> got;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await dl::read_index(**client, url, signer_->key()); });
    return got->has_value() ? std::string("accepted") : got->error().first_text();
  };
  const auto too_large = url + ": larger than 1048576 bytes";
  EXPECT_EQ(read(1'048'576, "exact"), "accepted");
  EXPECT_EQ(read(1'048'577, "exact"), too_large);
  EXPECT_EQ(read(1'048'576, "none"), "accepted");
  EXPECT_EQ(read(1'048'577, "none"), too_large);
  peer_->route("/ddi/index.json", {{"status", 503}, {"text", "busy"}});
  std::optional<std::expected<dl::Index, MorvaneError>> got;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await dl::read_index(**client, url, signer_->key()); });
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), MorvaneError::Kind::DdiDownloadFailed);
  EXPECT_EQ(got->error().first_text(), url + ": HTTP 503 Service Unavailable");
}

TEST_F(DownloadTest, NothingPastTheListedSizeIsWritten) {
  serve_build("b", {{"length", "none"}, {"extra", std::string(5000, 'X')}}, "Restore/Image.dmg");
  dl::Build b{"b", {loc("b")}, {}};
  for (const auto& f : files_) b.files.push_back({f["path"], f["size"], f["sha256"]});
  auto client = dl::http_client("Tovrelanda/0.3.5");
  ASSERT_TRUE(client);
  const auto attempt = scratch_.path() / "attempt";
  std::optional<std::expected<fs::path, MorvaneError>> got;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
    got = co_await dl::fetch_build(loc("b"), b, attempt, data_ / "ddi", **client, [](std::uint8_t) {});
  });
  ASSERT_TRUE(got && !*got);
  // The chunk that would cross the listed size is refused whole.
  EXPECT_LE(fs::file_size(attempt / "Restore/Image.dmg"), files_[1]["size"].get<std::uint64_t>());
}

// A child process fetches over and over into an emptied data folder; the
// parent kills it at random moments. No cache folder that the cache lists
// ever holds other bytes than its name promises, and a fetch afterwards
// always completes.
TEST_F(DownloadTest, KillNineDuringDownloadOrAdoptionNeverLeavesAWrongListedFolder) {
  serve_build("b");
  serve_index({build("only", {loc("b")})});
  const auto expected = python_name(image_);
  const auto s = settings();
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    fs::remove_all(data_);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      platform::runtime::Runtime child_rt({.io_threads = 1});
      child_rt.start();
      Reports reports;
      for (;;) {
        dl::Download d(host_for(data_, reports), s);
        auto done = asio::co_spawn(child_rt.executor(), d.fetch(), asio::use_future);
        (void)done.get();
        std::error_code ec;
        fs::remove_all(data_, ec);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const auto& folder : morvane_app::ddi_cache::paths(data_ / "ddi")) {
      EXPECT_EQ(python_name(folder), folder.filename().string());
    }
    Reports reports;
    dl::Download d(host_for(data_, reports), s);
    auto healed = fetch(d);
    ASSERT_TRUE(healed) << healed.error().debug();
    EXPECT_EQ(healed->filename().string(), expected);
  }
}

}  // namespace
