// The world overview refresh against a manifest and an archive served on
// 127.0.0.1 (the archive over https, with a CA of the test's own).
#include "morvane_app/overview/overview.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "block_on.hpp"
#include "folder_server.hpp"
#include "platform/http/http.hpp"
#include "platform/pmtiles/pmtiles.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::overview {
namespace {

namespace fs = std::filesystem;

// Writes two lower-case hex digits per byte, so the 32-byte digest becomes 64 characters. The
// {:02x} padding matters: without it a byte below 16 would yield one digit and shift the rest.
std::string sha256(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// A valid header followed by 500 bytes of filler. That is enough for refresh to accept the file as
// an archive, so the tests need no real tiles.
std::string archive_bytes() {
  platform::pmtiles::Header h;
  h.internal_compression = 1;
  h.max_zoom = 6;
  const auto b = platform::pmtiles::encode_header(h);
  return std::string(platform::as_chars(b)) + std::string(500, 'x');
}

// Gives each test its own temporary folder, a plain and a TLS server, and a running runtime. A
// test typically puts old builds on disk, publishes a manifest with its archive, calls run and
// then looks at the outcome, the folder and the archive server's request log.
class Overview : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plain_.ok() && secure_.ok());
    // Makes the HTTP client accept the test server's own CA, without which the https downloads
    // would fail. TearDown calls it again with an empty argument so the setting doesn't carry over
    // into later tests.
    platform::http::testing::trust_only(secure_.ca());
    std::string t = (fs::temp_directory_path() / "tov-overview-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so t must be a writable string, and it holds the
    // real folder name only after this call.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    // Only the path is set; the folder isn't created. Tests that start with nothing on disk
    // therefore also check that refresh makes it.
    packs_ = root_ / "packs";
    rt_.start();
  }
  // The runtime is stopped and joined before the folder is deleted, so no worker thread can still
  // be writing into it.
  void TearDown() override {
    platform::http::testing::trust_only({});
    rt_.stop();
    rt_.join();
    fs::remove_all(root_);
  }

  // Serves a manifest (over http, as a setting may name) for `build` with
  // an archive of `body` over https.
  void publish(const std::string& build, const std::string& body, std::optional<std::uint64_t> bytes = {},
               std::optional<std::string> digest = {}, std::optional<std::string> url = {}) {
    // The manifest's size, digest and address are derived from body unless a test overrides them,
    // which is how a manifest that disagrees with its archive is made. build goes into the JSON
    // unescaped, so a special character must arrive already escaped. The extra key checks that
    // unknown members are tolerated.
    secure_.put("archive.pmtiles", body);
    plain_.put("manifest.json",
               fmt::format(R"({{"build":"{}","url":"{}","bytes":{},"sha256":"{}","extra":1}})", build,
                           url.value_or(secure_.url("archive.pmtiles")), bytes.value_or(body.size()),
                           digest.value_or(sha256(body))));
  }
  Outcome run() {
    Outcome out;
    Options o{.manifest_url = plain_.url("manifest.json"), .manifest_from_setting = true};
    // The coroutine writes to out and reads o by reference, which works because block_on returns
    // only once it has finished.
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await refresh(packs_, o); });
    return out;
  }
  // Searches the whole log, which keeps growing across runs. A test with several rows has to
  // delete requests.log before each run, or an earlier row's download would count for a later one.
  bool archive_requested() const { return secure_.requests().find("archive.pmtiles") != std::string::npos; }
  void on_disk(const std::string& build) {
    fs::create_directories(packs_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and complete when the next step reads it.
    std::ofstream(packs_ / fmt::format("world-overview-{}.pmtiles", build)) << archive_bytes();
  }

  tov_test::FolderServer plain_{false};
  tov_test::FolderServer secure_{true};
  platform::runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
  fs::path root_, packs_;
};

// Flattens the three possible outcomes into one text, so table rows can compare them directly; a
// refusal already is its own reason.
std::string reason(const Outcome& o) {
  if (auto* s = std::get_if<std::string>(&o)) return *s;
  if (std::holds_alternative<Current>(o)) return "current";
  return "installed";
}

TEST_F(Overview, DownloadsANewerBuild) {
  publish("2026-05", archive_bytes());
  auto o = run();
  ASSERT_EQ(reason(o), "installed");
  EXPECT_EQ(std::get<Installed>(o).path, packs_ / "world-overview-2026-05.pmtiles");
  EXPECT_TRUE(fs::exists(packs_ / "world-overview-2026-05.pmtiles"));
  EXPECT_FALSE(fs::exists(packs_ / "world-overview-2026-05.part"));
  // Again: current, and the archive is not fetched a second time.
  secure_.put("archive.pmtiles", archive_bytes());
  // Comparing the entire log before and after shows that the second run sent the archive server no
  // request of any kind, not merely no full download.
  const auto before = secure_.requests();
  EXPECT_EQ(reason(run()), "current");
  EXPECT_EQ(secure_.requests(), before);
}

// Builds are ordered as text, character by character, not as numbers: "9" beats "10" because '9'
// is above '1', and "abcd" beats its own prefix "abc". The offer is compared with the newest build
// on disk, so "c" is refused when "b" and "d" are present.
TEST_F(Overview, BuildRule) {
  struct Row {
    const char* name;
    std::vector<std::string> on_disk;
    std::string build;
    bool downloads;
  };
  const Row rows[] = {
      {"nothing on disk", {}, "a", true},
      {"the same build", {"b"}, "b", false},
      {"an older build than the newest", {"b", "d"}, "c", false},
      {"9 is newer than 10", {"10"}, "9", true},
      {"an extension is newer", {"abc"}, "abcd", true},
  };
  for (const auto& row : rows) {
    fs::remove_all(packs_);
    for (const auto& b : row.on_disk) on_disk(b);
    publish(row.build, archive_bytes());
    // Clears the log after publishing and before the run, so archive_requested answers for this
    // row alone.
    fs::remove(secure_.folder() / "requests.log");
    auto o = run();
    EXPECT_EQ(reason(o), row.downloads ? "installed" : "current") << row.name;
    EXPECT_EQ(archive_requested(), row.downloads) << row.name;
  }
}

TEST_F(Overview, RefusalsLeaveNothingBehind) {
  const std::string good = archive_bytes();
  std::string upper = sha256(good);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty bytes, digest or url lets publish derive the true value. fetched tells refusals made
  // from the manifest alone apart from those that need the archive's bytes.
  struct Row {
    const char* name;
    std::string build;
    std::string body;
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> digest;
    std::optional<std::string> url;
    std::string want;  // "installed" or the start of the reason
    bool fetched;
  };
  // The limit is 67108864 bytes, or 64 MiB. One byte more is refused before any download, while
  // exactly the limit gets through and fails only on the count that arrives. In the last row the
  // JSON escapes decode to a quote and a line break, and the reason must show them escaped again.
  const Row rows[] = {
      {"upper-case digest", "u", good, std::nullopt, upper, std::nullopt, "installed", true},
      {"over the limit", "l", good, 67'108'865, std::nullopt, std::nullopt, "manifest says 67108865 bytes, over the limit",
       false},
      {"exactly the limit is not over it", "m", good, 67'108'864, std::nullopt, std::nullopt,
       fmt::format("{} bytes arrived, the manifest says 67108864", good.size()), true},
      {"one byte short", "s", good.substr(1), good.size(), sha256(good), std::nullopt,
       fmt::format("{} bytes arrived, the manifest says {}", good.size() - 1, good.size()), true},
      {"one byte long", "g", good + "x", good.size(), sha256(good), std::nullopt, "more than", true},
      {"wrong digest", "w", good, std::nullopt, std::string(64, '0'), std::nullopt,
       "checksum does not match the manifest", true},
      {"not an archive", "n", std::string(300, 'z'), std::nullopt, std::nullopt, std::nullopt,
       "the download is not a readable PMTiles archive", true},
      {"plain http archive", "h", good, std::nullopt, std::nullopt, plain_.url("archive.pmtiles"),
       "manifest names an address that is not https", false},
      {"unusable build", "Bad\\\"x\\n", good, std::nullopt, std::nullopt, std::nullopt,
       "manifest names an unusable build \"Bad\\\"x\\n\"", false},
  };
  for (const auto& row : rows) {
    fs::remove_all(packs_);
    fs::remove(secure_.folder() / "requests.log");
    publish(row.build, row.body, row.bytes, row.digest, row.url);
    auto got = reason(run());
    EXPECT_TRUE(got.starts_with(row.want)) << row.name << ": " << got;
    EXPECT_EQ(archive_requested(), row.fetched) << row.name;
    // refresh may or may not have created the folder before refusing, and both are accepted; what
    // matters is that it holds no file, finished or partial.
    if (row.want != "installed" && fs::exists(packs_)) {
      for (const auto& e : fs::directory_iterator(packs_)) ADD_FAILURE() << row.name << " left " << e.path();
    }
  }
  // A manifest that cannot be had.
  plain_.put("manifest.json", "{}", R"({"status": 404})");
  // The streamed run() is evaluated only when the expectation fails, so a passing test makes a
  // single request here.
  EXPECT_TRUE(reason(run()).starts_with("manifest: ")) << reason(run());
  // sha256 is absent, which must fail as a manifest error rather than lead to a download without a
  // checksum.
  plain_.put("manifest.json", R"({"build":"x","url":"https://a/b","bytes":1})");
  EXPECT_TRUE(reason(run()).starts_with("manifest: ")) << reason(run());
}

// A build name may hold lower-case letters, digits and hyphens, must not be empty and has a length
// limit: the last row's 33 characters are too many. The extension is matched with its case.
TEST_F(Overview, NamesNewestAndTidy) {
  struct Row {
    const char* name;
    bool is_overview;
  };
  const Row rows[] = {{"world-overview-0a-b.pmtiles", true}, {"world-overview-.pmtiles", false},
                      {"world-overview-Abc.pmtiles", false}, {"world-overview-a.b.pmtiles", false},
                      {"world-overview-abc.part", false},    {"world-overview-abc.PMTILES", false},
                      {"region.pmtiles", false},             {"world-overview-012345678901234567890123456789012.pmtiles", false}};
  for (const auto& row : rows) EXPECT_EQ(build_of(row.name).has_value(), row.is_overview) << row.name;
  fs::create_directories(packs_);
  // The rejected names are put on disk too, so newest and tidy have to pass over them in a mixed
  // folder.
  for (const auto& row : rows) std::ofstream(packs_ / row.name) << "x";
  on_disk("9");
  on_disk("10");
  auto best = newest(packs_);
  ASSERT_TRUE(best.has_value());
  // Three valid builds compete here, "0a-b", "9" and "10", and "9" wins by its first character.
  EXPECT_EQ(best->filename(), "world-overview-9.pmtiles");
  tidy(packs_, *best);
  EXPECT_FALSE(fs::exists(packs_ / "world-overview-10.pmtiles"));
  EXPECT_FALSE(fs::exists(packs_ / "world-overview-0a-b.pmtiles"));
  EXPECT_TRUE(fs::exists(packs_ / "world-overview-9.pmtiles"));
  for (const auto& row : rows) {
    // tidy may delete only files that build_of recognises. Other archives in the same folder, and
    // even the .part file, must survive.
    if (!row.is_overview) EXPECT_TRUE(fs::exists(packs_ / row.name)) << row.name;
  }
  // A folder that doesn't exist counts as having no overview instead of raising an error.
  EXPECT_FALSE(newest(root_ / "missing").has_value());
}

// Build 1 is the newest at the start, so tidying removes 0 and keeps 1, and the refresh then adds
// 2 beside it. The older file isn't replaced within the same run.
TEST_F(Overview, SpawnedTaskTidiesAndInstalls) {
  on_disk("1");
  on_disk("0");
  publish("2", archive_bytes());
  Options o{.manifest_url = plain_.url("manifest.json"), .manifest_from_setting = true};
  // The folder is supplied by a callable, which captures the path by value so that the task,
  // running on another thread, doesn't refer to this test's locals.
  spawn(rt_.executor(), [dir = packs_] { return std::optional<fs::path>(dir); }, std::chrono::milliseconds(10), o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The test polls for the file because it has nothing to wait on. The 20 seconds are only an
  // upper bound that turns a hang into a failure; the loop ends as soon as the file appears.
  while (!fs::exists(packs_ / "world-overview-2.pmtiles") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(packs_ / "world-overview-2.pmtiles"));
  EXPECT_TRUE(fs::exists(packs_ / "world-overview-1.pmtiles"));  // the newest at the start stays
  // Checked without further waiting, so it relies on the tidying being done before the new build
  // appears.
  EXPECT_FALSE(fs::exists(packs_ / "world-overview-0.pmtiles"));
}

}  // namespace
}  // namespace morvane_app::overview
