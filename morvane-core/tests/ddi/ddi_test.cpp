// The disk-image lookup against folders written by plistlib.
#include "morvane_core/ddi/ddi.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "ddi_support.hpp"

namespace morvane_core::ddi {
namespace {

namespace fs = std::filesystem;
using testing::make_ddi;
using testing::TempDir;
using Kind = MorvaneError::Kind;

// Every test starts without the variable and leaves it so.
class DdiLookup : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, and the lookup consults this variable ahead of
  // the folders a test passes in. A leftover value would slip an extra candidate into the search.
  void SetUp() override { ::unsetenv("TOVRELANDA_DDI"); }
  // GoogleTest runs this even after a failed ASSERT, so a test that stops early doesn't leak its
  // value into the next one.
  void TearDown() override { ::unsetenv("TOVRELANDA_DDI"); }
  TempDir tmp;
};

// Reads in binary mode so that no byte is translated. A file that can't be opened yields no bytes
// instead of an error, so a comparison with it needs a separate size check to mean much.
platform::Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::to_bytes(s);
}

TEST_F(DdiLookup, CandidatesAreVariableThenFoldersThenBuiltIn) {
  // The repeated folder is deliberate: candidates are expected in the given order with duplicates
  // kept, so "/a" appears twice in the result.
  const std::vector<fs::path> dirs{"/a", "/b", "/a"};
  EXPECT_EQ(candidate_paths(std::string("/env"), dirs),
            (std::vector<fs::path>{"/env", "/a", "/b", "/a", std::string(kBuiltinDir)}));
  EXPECT_EQ(candidate_paths(std::string(""), {}), (std::vector<fs::path>{"", std::string(kBuiltinDir)}));
  EXPECT_EQ(candidate_paths(std::nullopt, {}), (std::vector<fs::path>{std::string(kBuiltinDir)}));
  // Relies on SetUp having removed the variable; an unset variable is reported as nullopt.
  EXPECT_EQ(env_value(), std::nullopt);
  ::setenv("TOVRELANDA_DDI", "", 1);
  EXPECT_EQ(env_value(), std::string());
}

TEST_F(DdiLookup, LoadsTheNamedFilesWhole) {
  const auto dir = tmp.path() / "good";
  // Both names differ from the Image.dmg and Image.dmg.trustcache used elsewhere, so the files can
  // only be found by following the manifest. The image also sits in a subfolder.
  make_ddi(dir, {{"format", "binary"},
                 {"image", "./Sub/Image.dmg"},
                 {"trust_cache", "Image.tc"},
                 {"files", {{"Sub/Image.dmg", {{"size", 70000}, {"seed", 1}}}, {"Image.tc", {{"size", 300}}}}}});
  // The first folder doesn't exist, so success also shows that the search moves past an absent
  // candidate.
  auto found = find_and_load_from(std::vector<fs::path>{tmp.path() / "absent", dir});
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(found->dir, dir);
  // The path is kept as the manifest spells it. Path comparison goes component by component
  // without normalizing, so dropping the leading "./" would fail here.
  EXPECT_EQ(found->image_path, fs::path("./Sub/Image.dmg"));
  EXPECT_EQ(found->trust_cache_path, fs::path("Image.tc"));
  // Manifest paths are relative to the Restore folder, not to the disk-image folder itself.
  EXPECT_EQ(found->image, file_bytes(dir / "Restore/Sub/Image.dmg"));
  // The fixed size rules out a match between two empty or equally shortened reads.
  EXPECT_EQ(found->image.size(), 70000u);
  EXPECT_EQ(found->trust_cache, file_bytes(dir / "Restore/Image.tc"));
  EXPECT_EQ(found->manifest, file_bytes(dir / "Restore/BuildManifest.plist"));
  // Locating applies the same search but yields just the folder, without the file contents.
  auto located = locate_from(std::vector<fs::path>{dir});
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, dir);
}

TEST_F(DdiLookup, TheVariableWinsOverConfiguredFolders) {
  const auto env_dir = tmp.path() / "env";
  const auto configured = tmp.path() / "configured";
  make_ddi(env_dir, {{"files", {{"Image.dmg", {{"size", 10}, {"seed", 5}}}, {"Image.dmg.trustcache", {{"size", 1}}}}}});
  // This folder could be loaded too, so only precedence can explain the result below.
  make_ddi(configured);
  ::setenv("TOVRELANDA_DDI", env_dir.c_str(), 1);
  auto found = find_and_load_from(std::vector<fs::path>{configured});
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(found->dir, env_dir);
  // Ten bytes is the size given to the image in the variable's folder, so the contents came from
  // there as well as the reported path.
  EXPECT_EQ(found->image.size(), 10u);
}

TEST_F(DdiLookup, ABrokenFolderDoesNotStopTheSearchButIsReportedLast) {
  const auto broken = tmp.path() / "broken";
  const auto good = tmp.path() / "good";
  // The XML stops inside an open dict, so the manifest exists but can't be parsed.
  make_ddi(broken, {{"manifest_raw", "<?xml version=\"1.0\"?><plist><dict><key>x</key>"}});
  make_ddi(good);
  // The broken folder comes first, so the search has to fail on it and carry on to reach the good
  // one.
  auto found = find_and_load_from(std::vector<fs::path>{broken, good});
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  EXPECT_EQ(found->dir, good);

  // With no usable folder left, the earlier parse failure is what the caller gets. The absent
  // folder after it must not turn the result into DdiNotFound.
  auto only_broken = find_and_load_from(std::vector<fs::path>{broken, tmp.path() / "absent"});
  ASSERT_FALSE(only_broken.has_value());
  EXPECT_EQ(only_broken.error().kind(), Kind::DdiUnreadable);
  EXPECT_EQ(only_broken.error().first_text(), (broken / "Restore/BuildManifest.plist").string());
  // Only the prefix is compared, because the rest of the text depends on what the parser says.
  EXPECT_TRUE(only_broken.error().second_text().starts_with("not a plist: ")) << only_broken.error().second_text();

  // A manifest "file" that is a folder is no candidate at all.
  const auto folder = tmp.path() / "folder";
  make_ddi(folder, {{"manifest_dir", true}});
  // The result is DdiNotFound and not DdiUnreadable: a folder counts as broken only once it has a
  // manifest file to read.
  auto none = find_and_load_from(std::vector<fs::path>{folder});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::DdiNotFound);
  EXPECT_EQ(locate_from(std::vector<fs::path>{folder}).error().kind(), Kind::DdiNotFound);
  EXPECT_EQ(find_and_load_from({}).error().kind(), Kind::DdiNotFound);
}

TEST_F(DdiLookup, UnreadableFolders) {
  // Wraps a manifest dictionary in a build identity with board and chip numbers, so that a failing
  // row fails because of its entries and not because the identity looks incomplete.
  auto identity = [](nlohmann::json manifest) {
    return nlohmann::json{{"ApBoardID", "0x0C"}, {"ApChipID", "0x8110"}, {"Manifest", std::move(manifest)}};
  };
  auto entry = [](std::string path) {
    return nlohmann::json{{"Info", {{"Path", std::move(path)}}}, {"Trusted", true}};
  };
  // The offending path follows this text exactly as the manifest wrote it.
  const std::string outside = "manifest names a path outside the image: ";
  struct Row {
    const char* name;
    nlohmann::json plan;
    std::string file;    // under the folder
    std::string reason;  // exact, or a prefix when it ends with "*"
  };
  // Each row spoils one thing. A path with ".." is refused even where it would stay inside, as
  // "a/.." does. In no_identity_with_both one identity has the image, another the trust cache, and
  // a plain string sits between them: halves from different identities must not be combined. The
  // oversized image is one byte above kMaxFileBytes.
  const Row rows[] = {
      {"absolute_image", {{"image", "/etc/passwd"}}, "Restore/BuildManifest.plist", outside + "/etc/passwd"},
      {"climbing_trust_cache", {{"trust_cache", "a/../../x"}}, "Restore/BuildManifest.plist", outside + "a/../../x"},
      {"trailing_dotdot", {{"image", "a/.."}}, "Restore/BuildManifest.plist", outside + "a/.."},
      {"missing_image",
       {{"files", {{"Image.dmg.trustcache", {{"size", 3}}}}}},
       "Restore/Image.dmg",
       "No such file or directory"},
      {"missing_trust_cache",
       {{"files", {{"Image.dmg", {{"size", 3}}}}}},
       "Restore/Image.dmg.trustcache",
       "No such file or directory"},
      {"empty_path_names_the_folder", {{"image", ""}}, "Restore/", "Is a directory"},
      {"no_identities",
       {{"manifest", {{"BuildIdentities", {{"x", 1}}}}}},
       "Restore/BuildManifest.plist",
       "no BuildIdentities array"},
      {"top_level_array",
       {{"manifest", nlohmann::json::array({1})}},
       "Restore/BuildManifest.plist",
       "no BuildIdentities array"},
      {"no_identity_with_both",
       {{"manifest",
         {{"BuildIdentities",
           {identity({{"PersonalizedDMG", entry("Image.dmg")}}), "x",
            identity({{"LoadableTrustCache", entry("t")}})}}}}},
       "Restore/BuildManifest.plist",
       "no build identity names both PersonalizedDMG and LoadableTrustCache"},
      {"not_a_plist", {{"manifest_raw", "{ unterminated"}}, "Restore/BuildManifest.plist", "not a plist: *"},
      {"image_too_large",
       {{"files", {{"Image.dmg", {{"sparse", kMaxFileBytes + 1}}}, {"Image.dmg.trustcache", {{"size", 3}}}}}},
       "Restore/Image.dmg",
       "the file is larger than 512 MiB"},
  };
  for (const auto& row : rows) {
    // A folder per row keeps files made for one case from satisfying a later one.
    const auto dir = tmp.path() / row.name;
    make_ddi(dir, row.plan);
    // Loads this one folder directly, so the error of the row comes back without a candidate
    // search around it.
    auto got = load(dir);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), Kind::DdiUnreadable) << row.name;
    EXPECT_EQ(got.error().first_text(), (dir / row.file).string()) << row.name;
    if (row.reason.ends_with("*")) {
      // Cuts off the star before comparing: "not a plist: *" is checked as the prefix "not a
      // plist: ".
      EXPECT_TRUE(got.error().second_text().starts_with(row.reason.substr(0, row.reason.size() - 1)))
          << row.name << ": " << got.error().second_text();
    } else {
      EXPECT_EQ(got.error().second_text(), row.reason) << row.name;
    }
    // Built from the actual reason and not from the row's, so the full message can be compared
    // exactly for prefix rows too.
    EXPECT_EQ(got.error().message(), fmt::format("The developer disk image at {} couldn't be read: {}",
                                                 (dir / row.file).string(), got.error().second_text()))
        << row.name;
  }
}

TEST_F(DdiLookup, TheFirstIdentityNamingBothEntriesGivesThePaths) {
  // These entries have no Trusted flag, and the identities below have no board or chip numbers.
  // The load still succeeds, so the lookup depends on Info and Path alone.
  auto entry = [](std::string path) { return nlohmann::json{{"Info", {{"Path", std::move(path)}}}}; };
  // The first identity lacks a trust cache and the second has no dictionary, so both are skipped
  // without an error. The third and fourth are complete, and the earlier of them must win.
  const nlohmann::json manifest = {
      {"BuildIdentities",
       {{{"Manifest", {{"PersonalizedDMG", entry("first.dmg")}}}},
        {{"Manifest", "not a dictionary"}},
        {{"Manifest", {{"PersonalizedDMG", entry("second.dmg")}, {"LoadableTrustCache", entry("second.tc")}}}},
        {{"Manifest", {{"PersonalizedDMG", entry("third.dmg")}, {"LoadableTrustCache", entry("third.tc")}}}}}}};
  const auto dir = tmp.path() / "second";
  // Only the files of the expected identity are created; picking any other would fail on a missing
  // image.
  make_ddi(dir, {{"manifest", manifest}, {"files", {{"second.dmg", {{"size", 5}}}, {"second.tc", {{"size", 6}}}}}});
  auto got = load(dir);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->image_path, fs::path("second.dmg"));
  EXPECT_EQ(got->trust_cache_path, fs::path("second.tc"));
}

TEST(CheckedRelative, OnlyOrdinaryAndDotComponents) {
  const fs::path manifest = "/m/Restore/BuildManifest.plist";
  // Names such as "..a" and "a.." merely contain dots. A component is refused for being exactly
  // "..", not for having two dots in it.
  for (const char* ok : {"Image.dmg", "./Image.dmg", "a/./b", "a/b/", ".", "", "..a/b", "a..", "C:x"}) {
    auto got = checked_relative(ok, manifest);
    ASSERT_TRUE(got.has_value()) << ok;
    // The text comes back unchanged: "a/./b" isn't shortened and "a/b/" keeps its trailing slash.
    EXPECT_EQ(got->string(), ok);
  }
  // The check looks at components and doesn't resolve them, so "a/../b" is refused although it
  // would end up inside the folder.
  for (const char* bad : {"/Image.dmg", "//x", "..", "../x", "a/../b", "a/..", "./.."}) {
    auto got = checked_relative(bad, manifest);
    ASSERT_FALSE(got.has_value()) << bad;
    // The manifest path plays its part in the error, which names the file that holds the bad
    // entry.
    EXPECT_EQ(got.error().first_text(), manifest.string());
    EXPECT_EQ(got.error().second_text(), std::string("manifest names a path outside the image: ") + bad);
  }
}

// The lookup goes from the entry's name to Info and then to Path, and a wrong type at any step
// gives nullopt instead of an error.
TEST(EntryPath, OnlyTheExpectedShape) {
  namespace plist = platform::plist;
  const plist::Dictionary manifest{
      {"Good", plist::Dictionary{{"Info", plist::Dictionary{{"Path", "x/y"}}}}},
      {"PathNotText", plist::Dictionary{{"Info", plist::Dictionary{{"Path", 3}}}}},
      {"InfoNotDict", plist::Dictionary{{"Info", "x"}}},
      {"NotDict", "x"},
  };
  EXPECT_EQ(entry_path(manifest, "Good"), "x/y");
  // Each name breaks a different step: a number as Path, text as Info, text as the entry itself,
  // and a key that isn't there.
  for (const char* name : {"PathNotText", "InfoNotDict", "NotDict", "Absent"}) {
    EXPECT_EQ(entry_path(manifest, name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace morvane_core::ddi
