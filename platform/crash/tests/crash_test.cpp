// The crash layer within one process: records of survived failures, notes,
// the reader's strictness and naming frames from the symbol tables. Records
// of signals and std::terminate are tested from child processes with the
// application's diagnostics (morvane-app/tests/diagnostics).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crash/crash.hpp"

namespace {

namespace fs = std::filesystem;
using platform::crash::Frame;

// install() receives the address of this switch, so it has static storage and outlasts every test
// that flips it.
std::atomic<bool> g_on{true};

// The process's own temporary folder, removed when the process ends.
struct OwnFolder {
  fs::path root;
  OwnFolder() {
    std::string pattern = (fs::temp_directory_path() / "tov-crash-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string;
    // afterwards it holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
  }
  ~OwnFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One folder per test process: the handlers are installed once.
const fs::path& folder() {
  // The first call creates the root and installs the handlers, and later calls only return the
  // path. `own` must come before `dir`, whose initializer uses it. Tests that set notes or record
  // failures call this first, since the note names are registered here.
  static const OwnFolder own;
  static const fs::path dir = [] {
    platform::crash::install({.folder = own.root / "nested" / "crashes", .enabled = &g_on, .notes = {"surface", "phone"}});
    return own.root / "nested" / "crashes";
  }();
  return dir;
}

std::vector<fs::path> records() {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error_code, a folder that cannot be opened yields an empty list, which the tests read
  // as no records.
  for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path());
  return out;
}

void clear() {
  // The paths are gathered into a vector beforehand, so nothing is deleted while the directory is
  // still being iterated.
  for (const auto& p : records()) fs::remove(p);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Must keep a stack frame of its own, hence noinline. Its internal linkage puts its name in the
// full symbol table but not the dynamic one, so the symbolizer finds it only in a test binary that
// is not stripped.
[[gnu::noinline]] bool tov_marker_function_for_the_symbolizer(std::string_view message) {
  const bool stored = platform::crash::record_failure(message);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return stored;
}

TEST(CrashRecord, SurvivedFailureIsOneRecordWithNotesFramesAndAnEscapedMessage) {
  (void)folder();
  clear();
  // Note values are JSON text, so a string carries its own quotes; the reader later returns it as
  // plain onboarding.
  ASSERT_TRUE(platform::crash::set_note("surface", "\"onboarding\""));
  ASSERT_TRUE(platform::crash::set_note("phone", R"({"model":"iPhone 15"})"));
  // Two refusals: a name that was not given to install(), and a value one byte over the limit. The
  // accepted "phone" value must survive the second, as checked below.
  EXPECT_FALSE(platform::crash::set_note("nope", "1"));
  EXPECT_FALSE(platform::crash::set_note("phone", std::string(platform::crash::kMaxNoteBytes + 1, 'x')));

  // Quotes, a control character and a byte that starts no UTF-8 sequence.
  const std::string message = "bad \"path\"\n\xff end \xc3\xa9";
  // A second thread gives the record a thread name and main = false. The join makes sure the file
  // is complete before it is read, and keeps `message` alive while the lambda refers to it.
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "io-7");
    EXPECT_TRUE(tov_marker_function_for_the_symbolizer(message));
  });
  worker.join();

  const auto files = records();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.ends_with(".json")) << name;
  // Counts back from the end: 5 for ".json", 8 hex digits and 1 for the dash. In
  // "5-0123abcd.json", 15 characters long, the dash is at 15 - 5 - 8 - 1 = 1.
  EXPECT_EQ(name.find('-'), name.size() - 5 - 8 - 1) << name;  // <at_unix>-<8 hex>.json

  const std::string text = read(files[0]);
  EXPECT_LE(text.size(), platform::crash::kMaxRecordBytes);
  auto record = platform::crash::read_record(text);
  ASSERT_TRUE(record) << record.error() << "\n" << text;
  EXPECT_EQ(record->kind, "failure");
  // The stray 0xff comes back as U+FFFD, three bytes in UTF-8, while the valid two-byte sequence
  // at the end is unchanged.
  EXPECT_EQ(record->message, "bad \"path\"\n\xef\xbf\xbd end \xc3\xa9");
  EXPECT_EQ(record->thread, "io-7");
  EXPECT_FALSE(record->main);
  ASSERT_EQ(record->notes.size(), 2u);
  // The notes come back with "phone" before "surface", the reverse of the order given to
  // install().
  EXPECT_EQ(record->notes[1].first, "surface");
  EXPECT_EQ(record->notes[1].second, "onboarding");
  EXPECT_EQ(record->notes[0].first, "phone");
  EXPECT_EQ(record->notes[0].second["model"], "iPhone 15");
  ASSERT_FALSE(record->frames.empty());

  platform::crash::Symbolizer symbolizer;
  const auto names = symbolizer.names(record->frames);
  ASSERT_EQ(names.size(), record->frames.size());
  bool marker = false;
  // Searches for a substring because a demangled name also carries its namespace and parameter
  // list. Any frame may match, as the recorder's own frames can come before it.
  for (const auto& n : names) marker = marker || n.find("tov_marker_function_for_the_symbolizer") != std::string::npos;
  EXPECT_TRUE(marker) << testing::PrintToString(names);
  clear();
}

TEST(CrashRecord, NothingIsWrittenWhileTurnedOff) {
  (void)folder();
  clear();
  g_on = false;
  // EXPECT, not ASSERT: a failure here must not leave the test before the switch is turned back on
  // for the others.
  EXPECT_FALSE(platform::crash::record_failure("off"));
  g_on = true;
  EXPECT_TRUE(records().empty());
}

TEST(CrashRecord, AnUnsetNoteIsNullAndTheMainThreadIsNamedMain) {
  (void)folder();
  clear();
  // An empty value unsets the note but keeps its entry, so notes[0] is still "phone" and holds
  // null.
  ASSERT_TRUE(platform::crash::set_note("phone", ""));
  ASSERT_TRUE(platform::crash::record_failure("on main"));
  const auto files = records();
  ASSERT_EQ(files.size(), 1u);
  auto record = platform::crash::read_record(read(files[0]));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->thread, "main");
  EXPECT_TRUE(record->main);
  EXPECT_TRUE(record->notes[0].second.is_null());
  clear();
}

TEST(CrashRecord, TheReaderIsStrict) {
  const std::string good =
      R"({"v":1,"raw":true,"at_unix":5,"kind":"signal","message":"m","thread":null,"main":false,"uptime_s":2,)"
      R"("notes":{},"frames":[["/lib/x.so",16]]})";
  auto ok = platform::crash::read_record(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->frames, (std::vector<Frame>{{"/lib/x.so", 16}}));
  EXPECT_FALSE(ok->thread);
  // In order: raw is false, a key appears twice, a negative time meets an unsigned field, a frame
  // lacks its offset, text follows the document, and the top level is an array.
  const std::vector<std::string> bad = {
      R"({"raw":false})",
      R"({"v":1,"raw":true,"raw":true,"at_unix":5,"kind":"signal","message":"m","thread":null,"main":false,"uptime_s":2,"notes":{},"frames":[]})",
      R"({"v":1,"raw":true,"at_unix":-5,"kind":"signal","message":"m","thread":null,"main":false,"uptime_s":2,"notes":{},"frames":[]})",
      R"({"v":1,"raw":true,"at_unix":5,"kind":"signal","message":"m","thread":null,"main":false,"uptime_s":2,"notes":{},"frames":[["x"]]})",
      good + "x",
      "[]",
  };
  for (const auto& text : bad) EXPECT_FALSE(platform::crash::read_record(text)) << text;
}

TEST(CrashRecord, FramesOutsideAnyReadableFileAreNamedByFileAndOffset) {
  platform::crash::Symbolizer symbolizer;
  // Three ways to have no symbols: no module, a missing file, and a directory, which opens but is
  // not a regular file. The printed offset is the frame's own, 0x20 for the second, not the byte
  // before it that a lookup would use.
  const auto names = symbolizer.names({{"", 0x1234}, {"/nonexistent/lib/libgone.so.1", 0x20}, {"/proc", 0x10}});
  EXPECT_EQ(names, (std::vector<std::string>{"0x1234", "libgone.so.1+0x20", "proc+0x10"}));
}

}  // namespace
