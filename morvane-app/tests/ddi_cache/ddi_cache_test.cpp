// The disk-image cache: content-addressed folders checked against an
// independent digest (Python's hashlib), repair of damaged files, listing
// rules, and a kill -9 at random points of an import never leaving a listed
// folder with wrong content.
#include "morvane_app/ddi_cache/ddi_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cache_support.hpp"
#include "ddi_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cache = morvane_app::ddi_cache;
using morvane_core::ddi::testing::make_ddi;
using morvane_core::ddi::testing::TempDir;
using morvane_app::ddi_cache::testing::python_name;
using morvane_app::ddi_cache::testing::slurp;

TEST(DdiCache, ImportIsContentAddressedAndIdempotent) {
  TempDir tmp;
  make_ddi(tmp.path() / "src");
  const auto root = tmp.path() / "data" / "ddi";
  auto first = cache::import_blocking(tmp.path() / "src", root);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->filename().string(), python_name(tmp.path() / "src"));
  EXPECT_EQ(slurp(*first / "Restore/Image.dmg"), slurp(tmp.path() / "src/Restore/Image.dmg"));
  const auto written = fs::last_write_time(*first / "Restore/Image.dmg");

  auto second = cache::import_blocking(tmp.path() / "src", root);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(*first / "Restore/Image.dmg"), written);  // nothing rewritten
  // The source inside the cache imports onto itself.
  auto itself = cache::import_blocking(*first, root);
  ASSERT_TRUE(itself);
  EXPECT_EQ(*itself, *first);
  // No temporary file is left beside the files.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(cache::paths(root), std::vector<fs::path>{*first});
}

TEST(DdiCache, LengthPrefixesSeparateThePartsAndSubfoldersAreMade) {
  TempDir tmp;
  // Same bytes overall, split differently between image and trust cache.
  make_ddi(tmp.path() / "a", {{"files", {{"Image.dmg", {{"text", "abcdef"}}}, {"Image.dmg.trustcache", {{"text", "gh"}}}}}});
  make_ddi(tmp.path() / "b", {{"files", {{"Image.dmg", {{"text", "abcde"}}}, {"Image.dmg.trustcache", {{"text", "fgh"}}}}}});
  make_ddi(tmp.path() / "c", {{"image", "Sub/Dir/Image.dmg"}, {"trust_cache", "Sub/Image.dmg.trustcache"}});
  auto a = cache::import_blocking(tmp.path() / "a", tmp.path() / "ddi");
  auto b = cache::import_blocking(tmp.path() / "b", tmp.path() / "ddi");
  auto c = cache::import_blocking(tmp.path() / "c", tmp.path() / "ddi");
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_regular_file(*c / "Restore/Sub/Dir/Image.dmg"));
  EXPECT_EQ(c->filename().string(), python_name(tmp.path() / "c", "Sub/Dir/Image.dmg", "Sub/Image.dmg.trustcache"));
}

TEST(DdiCache, DamagedFilesAreIgnoredThenRepairedAndObstaclesConflict) {
  TempDir tmp;
  make_ddi(tmp.path() / "src");
  const auto root = tmp.path() / "ddi";
  auto folder = cache::import_blocking(tmp.path() / "src", root);
  ASSERT_TRUE(folder);
  // One byte changed behind the cache's back: the folder is no longer served.
  {
    std::fstream f(*folder / "Restore/Image.dmg", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  EXPECT_TRUE(cache::paths(root).empty());
  // Importing the image again puts the right bytes back.
  auto again = cache::import_blocking(tmp.path() / "src", root);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(slurp(*folder / "Restore/Image.dmg"), slurp(tmp.path() / "src/Restore/Image.dmg"));
  EXPECT_EQ(cache::paths(root), std::vector<fs::path>{*folder});

  // A folder where a file should be cannot be replaced: a conflict.
  fs::remove(*folder / "Restore/Image.dmg.trustcache");
  fs::create_directories(*folder / "Restore/Image.dmg.trustcache");
  auto blocked = cache::import_blocking(tmp.path() / "src", root);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "ddi_cache_conflict");
  EXPECT_EQ(blocked.error().message,
            fmt::format("A different file already exists at {}.", (*folder / "Restore/Image.dmg.trustcache").string()));
  EXPECT_EQ(blocked.error().hint, "Contact support before changing the cached developer disk image.");
}

TEST(DdiCache, ImportFailuresReportTheirKind) {
  TempDir tmp;
  auto missing = cache::import_blocking(tmp.path() / "nothing", tmp.path() / "ddi");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "ddi_unreadable");
  EXPECT_FALSE(fs::exists(tmp.path() / "ddi"));

  make_ddi(tmp.path() / "src");
  std::ofstream(tmp.path() / "file") << "x";
  auto blocked = cache::import_blocking(tmp.path() / "src", tmp.path() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "ddi_cache_unavailable");
  EXPECT_TRUE(blocked.error().message.starts_with("The developer disk image couldn't be stored at ")) << blocked.error().message;

  auto root = cache::cache_root(std::unexpected(std::string("no home")));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "The developer disk image folder is unavailable: no home");
  EXPECT_EQ(*cache::cache_root(fs::path("/data")), fs::path("/data/ddi"));
  EXPECT_TRUE(cache::paths(cache::DataDir(std::unexpected(std::string("none")))).empty());
}

// A refused folder says what it lacks in words, never the system's "No such
// file or directory", and its hint says what a folder must hold instead of
// sending the person to the chooser they are using.
TEST(DdiCache, RefusedFoldersNameWhatIsMissing) {
  TempDir tmp;
  const fs::path t = tmp.path();
  std::ofstream(t / "plain-file") << "x";
  fs::create_directories(t / "downloads" / "Restore");
  std::ofstream(t / "downloads" / "Restore" / "notes.txt") << "not a disk image";
  make_ddi(t / "no-image", {{"files", {{"Image.dmg.trustcache", {{"size", 300}}}}}});
  make_ddi(t / "no-trust-cache", {{"image", "sub/Image.dmg"}, {"files", {{"sub/Image.dmg", {{"size", 3000}}}}}});
  make_ddi(t / "broken", {{"manifest_raw", "<plist><dict>"}});
  const struct {
    const char* folder;
    std::string message;  // empty: the loader's own words
  } cases[] = {
      {"gone", fmt::format("There's no folder at {}.", (t / "gone").string())},
      {"plain-file", fmt::format("{} isn't a folder.", (t / "plain-file").string())},
      {"downloads", fmt::format("The folder {} holds no Restore/BuildManifest.plist.", (t / "downloads").string())},
      {"no-image",
       fmt::format("The folder {} holds no Restore/Image.dmg, which its build manifest names.", (t / "no-image").string())},
      {"no-trust-cache", fmt::format("The folder {} holds no Restore/Image.dmg.trustcache, which its build manifest names.",
                                     (t / "no-trust-cache").string())},
      {"broken", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto refused = cache::import_blocking(t / c.folder, t / "ddi");
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().kind), "ddi_unreadable");
    if (!c.message.empty()) EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().message.find("No such file"), std::string::npos) << refused.error().message;
    EXPECT_EQ(std::string(refused.error().hint),
              "Choose a folder that holds Restore/BuildManifest.plist and the image and trust cache it names.");
  }
  EXPECT_NE(cache::import_blocking(t / "broken", t / "ddi").error().message.find("not a plist"), std::string::npos);
  EXPECT_FALSE(fs::exists(t / "ddi"));
}

TEST(DdiCache, BuildOfNamesTheManifestsBuild) {
  TempDir tmp;
  make_ddi(tmp.path() / "good");
  EXPECT_EQ(cache::build_of(tmp.path() / "good"), "21E219");
  make_ddi(tmp.path() / "unnamed", {{"manifest", {{"BuildIdentities", nlohmann::json::array()}}}});
  EXPECT_EQ(cache::build_of(tmp.path() / "unnamed"), std::nullopt);
  EXPECT_EQ(cache::build_of(tmp.path() / "missing"), std::nullopt);
}

TEST(DdiCache, PathsListsOnlyWholeImageFoldersNewestFirst) {
  TempDir tmp;
  const auto root = tmp.path() / "ddi";
  make_ddi(tmp.path() / "one");
  make_ddi(tmp.path() / "two", {{"files", {{"Image.dmg", {{"size", 900}}}, {"Image.dmg.trustcache", {{"size", 20}}}}}});
  auto one = cache::import_blocking(tmp.path() / "one", root);
  auto two = cache::import_blocking(tmp.path() / "two", root);
  ASSERT_TRUE(one && two);
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(*one, now - std::chrono::hours(2));
  fs::last_write_time(*two, now - std::chrono::hours(1));
  EXPECT_EQ(cache::paths(root), (std::vector<fs::path>{*two, *one}));
  fs::last_write_time(*one, now);
  EXPECT_EQ(cache::paths(root), (std::vector<fs::path>{*one, *two}));

  // Upper-case names are listed too (copied, so their content still matches).
  const auto upper_name = [&] {
    auto n = two->filename().string();
    for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  }();
  fs::rename(*two, root / upper_name);
  EXPECT_EQ(cache::paths(root), (std::vector<fs::path>{*one, root / upper_name}));

  // Not listed: 63 digits, no manifest, a plain file, a manifest without the
  // image (an import cut short).
  TempDir other;
  const auto r2 = other.path() / "ddi";
  make_ddi(r2 / std::string(63, 'a'));
  fs::create_directories(r2 / std::string(64, 'b') / "Restore");
  std::ofstream(r2 / std::string(64, 'c')) << "x";
  make_ddi(tmp.path() / "three");
  auto three = cache::import_blocking(tmp.path() / "three", r2);
  ASSERT_TRUE(three);
  fs::remove(*three / "Restore/Image.dmg");
  EXPECT_TRUE(cache::paths(r2).empty());
  EXPECT_TRUE(cache::paths(other.path() / "missing").empty());
}

// A child imports the image over and over, each time into an emptied cache;
// the parent kills it at a random moment. Whatever the moment, every folder
// the cache lists holds exactly the image its name promises, and every file
// under its final name is whole.
TEST(DdiCache, KillNineAtAnyPointNeverLeavesAListedWrongFolder) {
  TempDir tmp;
  make_ddi(tmp.path() / "src", {{"files", {{"Image.dmg", {{"size", 8 << 20}}}, {"Image.dmg.trustcache", {{"size", 4000}}}}}});
  const auto expected_name = python_name(tmp.path() / "src");
  const auto image = slurp(tmp.path() / "src/Restore/Image.dmg");
  const auto root = tmp.path() / "ddi";
  std::mt19937 rng(7);
  int listed = 0;
  for (int round = 0; round < 25; ++round) {
    fs::remove_all(root);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        (void)cache::import_blocking(tmp.path() / "src", root);
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60'000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    for (const auto& folder : cache::paths(root)) {
      ++listed;
      EXPECT_EQ(folder.filename().string(), expected_name);
      EXPECT_EQ(python_name(folder), expected_name);
    }
    std::error_code ec;
    const auto final_image = root / expected_name / "Restore/Image.dmg";
    if (fs::exists(final_image, ec)) EXPECT_EQ(slurp(final_image).size(), image.size()) << "round " << round;
    // The next import after the crash completes the folder.
    auto healed = cache::import_blocking(tmp.path() / "src", root);
    ASSERT_TRUE(healed) << healed.error().message;
    EXPECT_EQ(cache::paths(root), std::vector<fs::path>{*healed});
  }
  RecordProperty("listed_after_kill", listed);
}

}  // namespace
