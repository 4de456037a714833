// Remembered phones: fingerprints, the file byte for byte, the 32-entry
// window, which files are read, overlapping writers, and a writer killed
// mid-write never leaving a file that cannot be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_app/known_devices/known_devices.hpp"
#include "platform/fs/fs.hpp"

namespace morvane_app::known_devices {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tov-known-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(KnownDevicesTest, FingerprintIsTaggedSha256) {
  // Pinned: a changed tag would silently forget every phone users have.
  EXPECT_EQ(fingerprint("00008110-001A2B3C4D5E0001"),
            "1fa6707e4df15c543a51147c2850daffabcde203324c073f85f09d10e3173e2d");
  // Not the plain SHA-256 of the udid.
  EXPECT_NE(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(fingerprint("abc"), fingerprint("ABC"));
}

TEST(KnownDevicesTest, RememberWritesFileByteForByteAndSurvivesRestart) {
  TempDir dir;
  const fs::path data = dir.path() / "nested" / "app";  // created on the first write
  auto known = KnownDevices::load(data);
  EXPECT_FALSE(known->knows("u1"));
  known->remember("u1");
  known->remember("u2");
  const fs::path file = data / "known-devices.json";
  EXPECT_EQ(slurp(file), R"({"v":1,"devices":[")" + fingerprint("u1") + R"(",")" + fingerprint("u2") + R"("]})");

  // Known again: the file is not written.
  fs::remove(file);
  known->remember("u1");
  EXPECT_FALSE(fs::exists(file));
  known->remember("u3");

  auto again = KnownDevices::load(data);
  EXPECT_TRUE(again->knows("u1"));
  EXPECT_TRUE(again->knows("u3"));
  EXPECT_FALSE(again->knows("U1"));
  EXPECT_FALSE(again->knows("u1 "));
}

TEST(KnownDevicesTest, KeepsTheLast32OldestFirst) {
  TempDir dir;
  auto known = KnownDevices::load(dir.path());
  for (int i = 0; i < 33; ++i) known->remember("phone-" + std::to_string(i));
  EXPECT_FALSE(known->knows("phone-0"));
  EXPECT_TRUE(known->knows("phone-1"));
  EXPECT_TRUE(known->knows("phone-32"));
  auto stored = parse(slurp(dir.path() / "known-devices.json"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->devices.size(), 32u);
  EXPECT_EQ(stored->devices.front(), fingerprint("phone-1"));
  EXPECT_EQ(stored->devices.back(), fingerprint("phone-32"));
}

TEST(KnownDevicesTest, WhichFilesAreRead) {
  const std::string f1 = fingerprint("a");
  const std::string f2 = fingerprint("b");
  struct Case {
    const char* name;
    std::string text;
    bool knows_a;
  };
  const Case cases[] = {
      {"version_1", R"({"v":1,"devices":[")" + f1 + R"("]})", true},
      {"array_form", R"([1,[")" + f1 + R"("]])", true},
      {"unknown_key_ignored", R"({"v":1,"x":0,"devices":[")" + f1 + R"("]})", true},
      {"whitespace_after", R"({"v":1,"devices":[")" + f1 + "\"]}\n  ", true},
      {"version_2_ignored", R"({"v":2,"devices":[")" + f1 + R"("]})", false},
      {"trailing_text", R"({"v":1,"devices":[")" + f1 + R"("]} x)", false},
      {"repeated_key", R"({"v":1,"devices":[],"devices":[")" + f1 + R"("]})", false},
      {"v_too_large", R"({"v":256,"devices":[")" + f1 + R"("]})", false},
      {"device_not_text", R"({"v":1,"devices":[1]})", false},
      {"not_json", "garbage", false},
      {"not_utf8", "{\"v\":1,\"devices\":[\"\xff\"]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    spit(dir.path() / "known-devices.json", c.text);
    auto known = KnownDevices::load(dir.path());
    EXPECT_EQ(known->knows("a"), c.knows_a);
    known->remember("b");
    // An ignored file is replaced by a version-1 list of the new phone.
    const std::string want =
        c.knows_a ? R"({"v":1,"devices":[")" + f1 + R"(",")" + f2 + R"("]})" : R"({"v":1,"devices":[")" + f2 + R"("]})";
    EXPECT_EQ(slurp(dir.path() / "known-devices.json"), want);
  }
  // A stored list is taken as it is: not deduplicated, not cut.
  TempDir dir;
  std::string many = R"({"v":1,"devices":[)";
  for (int i = 0; i < 40; ++i) many += (i ? ",\"" : "\"") + f1 + "\"";
  spit(dir.path() / "known-devices.json", many + "]}");
  EXPECT_EQ(KnownDevices::load(dir.path())->record().devices.size(), 40u);
}

TEST(KnownDevicesTest, WithoutDataDirectoryOrWritableFolderStaysInMemory) {
  auto memory = KnownDevices::load(std::nullopt);
  memory->remember("u");
  EXPECT_TRUE(memory->knows("u"));
  EXPECT_EQ(memory->record().v, 1);

  TempDir dir;
  spit(dir.path() / "blocker", "a file where a folder should be");
  auto blocked = KnownDevices::load(dir.path() / "blocker" / "app");
  blocked->remember("u");
  EXPECT_TRUE(blocked->knows("u"));
}

TEST(KnownDevicesTest, OverlappingRemembersLeaveTheLatestList) {
  TempDir dir;
  auto known = KnownDevices::load(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&known, t] {
      for (int i = 0; i < 10; ++i) known->remember("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  auto stored = parse(slurp(dir.path() / "known-devices.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->devices, known->record().devices);
  EXPECT_EQ(stored->devices.size(), 32u);
}

// A process that remembers new phones as fast as it can is killed with
// SIGKILL at random moments; whatever it left, the file reads back whole.
TEST(KnownDevicesTest, KilledWriterNeverLeavesAnUnreadableFile) {
  TempDir dir;
  std::mt19937 rng(7);
  int rounds_with_file = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto known = KnownDevices::load(dir.path());
      for (long i = 0;; ++i) known->remember(std::to_string(round) + "-" + std::to_string(i));
    }
    // The first writer must have written once (a loaded machine may take a
    // while to flush), so that every later kill lands on a file in use.
    const fs::path file = dir.path() / "known-devices.json";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(file)) continue;
    ++rounds_with_file;
    auto stored = parse(slurp(file));
    ASSERT_TRUE(stored.has_value()) << "round " << round << ": " << slurp(file);
    EXPECT_EQ(stored->v, 1);
    EXPECT_LE(stored->devices.size(), 32u);
    EXPECT_TRUE(KnownDevices::load(dir.path())->record().v == 1);
  }
  EXPECT_GT(rounds_with_file, 0);
}

}  // namespace
}  // namespace morvane_app::known_devices
