// The updater against an https server on 127.0.0.1 with a package signed by
// Debian's minisign: check, download with progress, verification, and the
// atomic replacement of a program file in a temporary prefix.
#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/ranges.h>

#include "block_on.hpp"
#include "https_peer.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace tov_test;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "peer");
    peer_.emplace(scratch_.path() / "peer");
    ASSERT_NE(peer_->port(), 0);
    signer_.emplace(scratch_.path());
    fs::create_directories(program_.parent_path());
    write_text(program_, "old program");
    fs::permissions(program_, fs::perms(0750));
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    rt_.join();
  }

  // Serves `package` signed as `signed_text` (the same unless tampering).
  void publish(const std::string& version, const std::string& package, const std::string& signed_text,
               const char* target = "linux-x86_64") {
    peer_->route("/pkg", {{"text", package}});
    const nlohmann::json manifest{
        {"version", version},
        {"notes", "faster"},
        {"platforms", {{target, {{"url", peer_->base() + "/pkg"}, {"signature", signer_->sign(signed_text)}}}}}};
    peer_->route("/full/updates/latest.json", {{"text", manifest.dump()}});
  }

  up::Updater updater(std::size_t cap = up::kMaxPackageBytes) {
    up::Config c;
    c.pubkey = signer_->key();
    c.user_agent = "Tovrelanda/0.3.5";
    c.program = program_;
    c.max_package_bytes = cap;
    auto u = up::Updater::build(c, {peer_->base() + "/full/updates/latest.json"},
                                [](std::string_view current, const up::Release& r) { return r.version != current; });
    EXPECT_TRUE(u) << u.error().describe();
    return std::move(*u);
  }

  std::expected<std::optional<up::Release>, up::Error> check(up::Updater& u, std::string current) {
    std::optional<std::expected<std::optional<up::Release>, up::Error>> out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await u.check(current); });
    return std::move(*out);
  }
  std::expected<platform::Bytes, up::Error> download(up::Updater& u, const up::Release& r, std::size_t* chunks) {
    std::optional<std::expected<platform::Bytes, up::Error>> out;
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> {
      out = co_await u.download(r, [chunks](std::size_t, std::optional<std::uint64_t>) { ++*chunks; });
    });
    return std::move(*out);
  }

  Scratch scratch_;
  fs::path program_ = scratch_.path() / "prefix" / "bin" / "tovrelanda";
  std::optional<Peer> peer_;
  std::optional<Signer> signer_;
  platform::runtime::Runtime rt_{{.io_threads = 2}};
};

TEST_F(UpdaterTest, ChecksDownloadsVerifiesAndReplacesTheProgram) {
  const std::string package(3 << 20, 'n');
  publish("0.4.0", package, package);
  auto u = updater();
  auto none = check(u, "0.4.0");
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(*none);

  auto offered = check(u, "0.3.5");
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.4.0");
  EXPECT_EQ((*offered)->notes, "faster");
  std::size_t chunks = 0;
  auto bytes = download(u, **offered, &chunks);
  ASSERT_TRUE(bytes) << bytes.error().describe();
  EXPECT_EQ(bytes->size(), package.size());
  EXPECT_GT(chunks, 1u);

  // The program is replaced whole; its permission bits stay; nothing is
  // left beside it.
  ASSERT_TRUE(u.install(*bytes));
  EXPECT_EQ(read_text(program_), package);
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, RefusesTamperedOversizeAndForeignPackages) {
  publish("0.4.0", "the package, changed", "the package");
  auto u = updater();
  auto offered = check(u, "0.3.5");
  ASSERT_TRUE(offered && *offered);
  std::size_t chunks = 0;
  auto tampered = download(u, **offered, &chunks);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), up::Error::Kind::signature);

  publish("0.4.0", std::string(5000, 'p'), std::string(5000, 'p'));
  auto small = updater(4096);
  auto big = check(small, "0.3.5");
  ASSERT_TRUE(big && *big);
  auto refused = download(small, **big, &chunks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), up::Error::Kind::too_large);

  publish("0.4.0", "p", "p", "darwin-aarch64");
  auto foreign = check(u, "0.3.5");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), up::Error::Kind::manifest);
  EXPECT_EQ(read_text(program_), "old program");
}

TEST(UpdaterBuild, RefusesUnusableConfiguration) {
  up::Config c;
  c.pubkey = "not a key";
  c.program = "/tmp/x";
  auto bad_key = up::Updater::build(c, {"https://h/full/updates/latest.json"}, {});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind(), up::Error::Kind::config);
}

TEST(ReplaceFile, FailureLeavesTheTargetAndNoTemporaryFile) {
  Scratch s;
  const auto target = s.path() / "tovrelanda";
  write_text(target, "old");
  // A folder where the program should be cannot be renamed over.
  const auto blocked = s.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto r = up::replace_file(blocked, platform::as_bytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), up::Error::Kind::install);
  EXPECT_TRUE(fs::is_directory(blocked));
  ASSERT_TRUE(up::replace_file(target, platform::as_bytes("new")));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.path()), fs::directory_iterator()), 2);
}

// The system's file operations with every call written down under a short
// name, and a look at the file that is about to take the program's name at
// the moment of the rename. `fail_at` makes the call with that index fail
// with EIO (a failing close still releases its descriptor, as on Linux).
class RecordingFiles : public up::FileOps {
 public:
  struct AtRename {
    std::string content;  // what the file being renamed holds on disk
    bool synced = false;  // flushed to the storage device since its last write
    bool closed = false;
  };

  explicit RecordingFiles(std::optional<std::size_t> fail_at = std::nullopt) : fail_at_(fail_at) {}

  int open(const char* path, int flags, mode_t mode) const override {
    const bool folder = (flags & O_DIRECTORY) != 0;
    if (failing(folder ? "open folder" : "open file")) return -1;
    const int fd = FileOps::open(path, flags, mode);
    if (fd >= 0) open_[fd] = {path, folder};
    return fd;
  }
  bool write_all(int fd, platform::ByteSpan bytes) const override {
    if (failing("write")) return false;
    files_[open_.at(fd).path] = {};  // written, so no longer synced
    return FileOps::write_all(fd, bytes);
  }
  int fchmod(int fd, mode_t mode) const override {
    if (failing("fchmod")) return -1;
    return FileOps::fchmod(fd, mode);
  }
  int fsync(int fd) const override {
    const Open& o = open_.at(fd);
    if (failing(o.folder ? "fsync folder" : "fsync file")) return -1;
    const int r = FileOps::fsync(fd);
    if (r == 0 && !o.folder) files_[o.path].synced = true;
    return r;
  }
  int close(int fd) const override {
    const Open o = open_.at(fd);
    const bool fail = failing(o.folder ? "close folder" : "close file");
    open_.erase(fd);
    const int r = FileOps::close(fd);
    if (!o.folder) files_[o.path].closed = true;
    if (fail) return -1;
    return r;
  }
  int rename(const char* from, const char* to) const override {
    const auto f = files_.find(from);
    at_rename = AtRename{read_text(from), f != files_.end() && f->second.synced, f != files_.end() && f->second.closed};
    if (failing("rename")) return -1;
    return FileOps::rename(from, to);
  }
  int unlink(const char* path) const override {
    if (failing("unlink")) return -1;
    return FileOps::unlink(path);
  }

  // The index of the first call named `name`; the number of calls when there
  // was none.
  [[nodiscard]] std::size_t index(std::string_view name) const {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), name) - calls.begin());
  }

  mutable std::vector<std::string> calls;
  mutable std::optional<AtRename> at_rename;

 private:
  struct Open {
    std::string path;
    bool folder = false;
  };
  struct FileState {
    bool synced = false;
    bool closed = false;
  };

  bool failing(std::string name) const {
    calls.push_back(std::move(name));
    if (fail_at_ != calls.size() - 1) return false;
    errno = EIO;
    return true;
  }

  std::optional<std::size_t> fail_at_;
  mutable std::map<int, Open> open_;
  mutable std::map<std::string, FileState> files_;
};

// A new program appears under the program's name only whole and flushed to
// the storage device: written, synced and closed before the rename, the
// folder synced after it. Renaming first would leave a crash a truncated
// program to start.
TEST(ReplaceFile, TheNewProgramIsCompleteAndSyncedBeforeItTakesTheName) {
  Scratch s;
  const auto target = s.path() / "tovrelanda";
  write_text(target, "old program");
  std::string package;
  for (int i = 0; i < (1 << 20); ++i) package.push_back(static_cast<char>('a' + i % 26));

  const RecordingFiles files;
  ASSERT_TRUE(up::replace_file(target, platform::as_bytes(package), files));
  EXPECT_EQ(read_text(target), package);
  SCOPED_TRACE(fmt::format("calls: {}", fmt::join(files.calls, ", ")));
  ASSERT_TRUE(files.at_rename);
  EXPECT_EQ(files.at_rename->content, package);
  EXPECT_TRUE(files.at_rename->synced);
  EXPECT_TRUE(files.at_rename->closed);
  EXPECT_LT(files.index("write"), files.index("fsync file"));
  EXPECT_LT(files.index("fsync file"), files.index("rename"));
  EXPECT_LT(files.index("close file"), files.index("rename"));
  EXPECT_LT(files.index("rename"), files.index("fsync folder"));
}

// Each step failed in turn: up to the rename the old program stays and no
// temporary file is left; after it (the folder's flush) the new one is in
// place and the replacement stands.
TEST(ReplaceFile, AFailureAtEachStep) {
  const std::string package = "new program";
  const RecordingFiles clean_run;
  {
    Scratch s;
    write_text(s.path() / "tovrelanda", "old program");
    ASSERT_TRUE(up::replace_file(s.path() / "tovrelanda", platform::as_bytes(package), clean_run));
  }
  const std::size_t renamed_at = clean_run.index("rename");
  ASSERT_LT(renamed_at, clean_run.calls.size());
  for (std::size_t k = 0; k < clean_run.calls.size(); ++k) {
    SCOPED_TRACE(fmt::format("failing {} (call {})", clean_run.calls[k], k));
    Scratch s;
    const auto target = s.path() / "tovrelanda";
    write_text(target, "old program");
    const RecordingFiles files(k);
    const auto r = up::replace_file(target, platform::as_bytes(package), files);
    if (k <= renamed_at) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), up::Error::Kind::install);
      EXPECT_EQ(read_text(target), "old program");
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(read_text(target), package);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(s.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
