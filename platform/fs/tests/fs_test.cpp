/*
 * Runs the atomic writer and the capped readers against real files, since the outcomes under test
 * come from the kernel: modes, errno values, renames and size limits. Each fixture test works in
 * its own temporary folder, checks content through helpers built on the standard library, and
 * lists the folder to prove that no temporary file stayed behind. Conditions that would spoil the
 * test process, a file size limit or a changed user, are confined to a forked child that reports
 * back through its exit code.
 */
#include "platform/fs/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using Kind = Error::Kind;

// Reads back through the standard library, not through the code under test.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs `body` in a child process (for limits and identities the test
// process must not take on) and returns its exit code.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // `_exit` ends the child without running destructors or exit handlers, so it cannot remove the
  // folder the parent still uses.
  if (pid == 0) _exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal gives 100 plus the signal number, for example 109 for SIGKILL,
  // which stays clear of the small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class AtomicFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "tov-fs-XXXXXX").string();
    // `mkdtemp` replaces the X characters inside `tmpl` itself, so `tmpl` holds the real folder
    // name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Traversable by an unprivileged user, for the permission test.
    stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  }
  void TearDown() override {
    for (const auto& e : stdfs::recursive_directory_iterator(dir_)) {
      // Entries cannot be deleted from a folder without write permission. A folder left at 0555
      // becomes 0755 here, and this happens before the iterator descends into it.
      if (e.is_directory()) stdfs::permissions(e.path(), stdfs::perms::owner_all, stdfs::perm_options::add);
    }
    stdfs::remove_all(dir_);
  }
  stdfs::path dir_;
};

TEST_F(AtomicFiles, ReplacesTheContentWhole) {
  auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_atomic(target, std::string_view(R"({"v":1,"enabled":true,"notice_seen":false})")));
  EXPECT_EQ(slurp(target), R"({"v":1,"enabled":true,"notice_seen":false})");

  // A shorter replacement leaves no tail of the old content.
  ASSERT_TRUE(write_atomic(target, std::string_view("{}")));
  EXPECT_EQ(slurp(target), "{}");

  Bytes binary{std::byte{0}, std::byte{0xff}, std::byte{'\n'}, std::byte{0}};
  ASSERT_TRUE(write_atomic(target, ByteSpan(binary)));
  // The explicit length keeps the zero bytes; without it the string would end at the first one and
  // be empty.
  EXPECT_EQ(slurp(target), std::string("\0\xff\n\0", 4));

  ASSERT_TRUE(write_atomic(target, std::string_view()));
  EXPECT_EQ(stdfs::file_size(target), 0u);

  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFiles, NewFilesGet0644AndExistingFilesKeepTheirMode) {
  // The umask is fixed so that the expected 0644 does not depend on the environment the tests run
  // in.
  mode_t old_mask = ::umask(022);
  auto fresh = dir_ / "fresh.json";
  ASSERT_TRUE(write_atomic(fresh, std::string_view("1")));
  EXPECT_EQ(mode_of(fresh), 0644u);

  auto private_file = dir_ / "private.json";
  put(private_file, "old");
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  ASSERT_TRUE(write_atomic(private_file, std::string_view("new")));
  EXPECT_EQ(mode_of(private_file), 0600u);
  EXPECT_EQ(slurp(private_file), "new");
  ::umask(old_mask);
}

TEST_F(AtomicFiles, ARelativePathWritesInTheWorkingFolder) {
  auto cwd = stdfs::current_path();
  stdfs::current_path(dir_);
  auto done = write_atomic("relative.json", std::string_view("[1]"));
  // Restored before the assertion, which may leave the test early; otherwise the process would
  // stay in a folder that `TearDown` deletes.
  stdfs::current_path(cwd);
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(slurp(dir_ / "relative.json"), "[1]");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"relative.json"});
}

// Every failure leaves the target as it was and no temporary file behind.
TEST_F(AtomicFiles, FailuresLeaveTheOldFileAndNoLeftovers) {
  // `setup` is run just before its own case, and the cases share one folder, so the list of names
  // to compare with is taken after it.
  struct Case {
    const char* name;
    std::function<stdfs::path()> setup;  // returns the target
    Kind kind;
    int code;
  };
  const std::vector<Case> cases = {
      {"target_is_a_directory",
       [&] {
         // Here the temporary file is written in full and only the rename fails, so this case also
         // covers its removal.
         stdfs::create_directory(dir_ / "known-devices.json");
         put(dir_ / "known-devices.json" / "inside", "x");
         return dir_ / "known-devices.json";
       },
       Kind::rename, EISDIR},
      {"folder_missing", [&] { return dir_ / "missing" / "counts.json"; }, Kind::open, ENOENT},
      {"folder_is_a_file",
       [&] {
         put(dir_ / "plain", "x");
         return dir_ / "plain" / "queue.json";
       },
       Kind::open, ENOTDIR},
      {"no_file_name", [&] { return dir_ / ""; }, Kind::open, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = c.setup();
    auto before = names_in(dir_);
    auto done = write_atomic(target, std::string_view("new content"));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, c.kind) << done.error().describe();
    EXPECT_EQ(done.error().code, c.code) << done.error().describe();
    EXPECT_EQ(names_in(dir_), before);
  }
  EXPECT_EQ(slurp(dir_ / "known-devices.json" / "inside"), "x");
  EXPECT_EQ(slurp(dir_ / "plain"), "x");
}

// A write that fails half-way (here: the file size limit, standing in for a
// full disk) must not reach the target.
TEST_F(AtomicFiles, AWriteFailingHalfWayKeepsTheOldFile) {
  auto target = dir_ / "queue.json";
  put(target, R"({"entries":[]})");
  int rc = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, crossing the limit gives an error instead of killing the child. Of
    // the 65536 bytes the first 4096 fit, so `write_all` sees a short write, tries again and then
    // gets EFBIG.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    std::string big(64 * 1024, 'x');
    auto done = write_atomic(target, std::string_view(big));
    if (done) return 3;
    if (done.error().kind != Kind::write || done.error().code != EFBIG) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(target), R"({"entries":[]})");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"queue.json"});
}

TEST_F(AtomicFiles, AFolderWithoutWritePermissionKeepsTheOldFile) {
  auto locked = dir_ / "locked";
  stdfs::create_directory(locked);
  auto target = locked / "settings.json";
  put(target, "old");
  // The target is writable by everyone and the folder by no one, so the EACCES expected below can
  // only come from creating the temporary file beside it.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  // Root ignores permission bits: run the write as an unprivileged user.
  int rc = in_child([&] {
    // The group must change first: once the user id is given up, the process may no longer change
    // its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    auto done = write_atomic(target, std::string_view("new"));
    if (done) return 3;
    if (done.error().kind != Kind::open || done.error().code != EACCES) return 4;
    return 0;
  });
  if (rc == 2) GTEST_SKIP() << "cannot switch to an unprivileged user";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(locked), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicFiles, ReadFileRefusesFilesOverTheCap) {
  auto p = dir_ / "counts.json";
  put(p, std::string(100, 'a'));
  auto exact = read_file(p, 100);
  ASSERT_TRUE(exact) << exact.error().describe();
  EXPECT_EQ(exact->size(), 100u);
  EXPECT_EQ(read_text(p, 100).value(), std::string(100, 'a'));

  // One byte over the cap is already refused, by the size `fstat` reports.
  auto over = read_text(p, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::too_large);

  put(p, "");
  // A cap of zero still accepts an empty file, because the first read meets the end of the file.
  EXPECT_EQ(read_text(p, 0).value(), "");
}

TEST_F(AtomicFiles, ReadFileNamesWhatItCannotRead) {
  auto missing = read_file(dir_ / "absent.json", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::open);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().describe(), "could not open the file: No such file or directory");

  // Opening a folder for reading succeeds, so the refusal comes from the file type check and not
  // from `open`.
  auto folder = read_file(dir_, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::not_regular);

  // A pipe nobody writes to must be refused, not waited on.
  auto fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = read_file(fifo, 10);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind, Kind::not_regular);
}

// Files in /proc say size 0 and still have content: the cap holds while
// reading, not only against the announced size.
TEST(ReadFile, CapHoldsForFilesLongerThanTheyClaim) {
  const stdfs::path maps = "/proc/self/maps";
  if (!stdfs::exists(maps)) GTEST_SKIP() << "no /proc";
  auto whole = read_text(maps, 16 * 1024 * 1024);
  ASSERT_TRUE(whole) << whole.error().describe();
  ASSERT_GT(whole->size(), 64u);
  // With a cap of 64 the buffer grows from 1 byte to 65 and no further; filling the 65th proves
  // that the file is too long.
  auto capped = read_text(maps, 64);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, Kind::too_large);
}

}  // namespace
}  // namespace platform::fs
