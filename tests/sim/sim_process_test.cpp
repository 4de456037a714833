// Checks the C++ side of starting and stopping the sim: the ready line, the
// request log, control commands, and that nothing is left behind.
#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Every test here uses EC keys: key type does not matter for the helper and
// RSA generation would only slow the start.
json config(json phones) { return {{"key_type", "ec"}, {"phones", std::move(phones)}}; }

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a closed peer
// into a false return instead of a SIGPIPE that would end the test program.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Blocks until exactly `n` bytes have arrived, since one recv may return less than a full header
// or body. End of stream before that gives false; `n` of 0 succeeds without reading.
bool recv_all(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Appends the lowest byte first whatever the host's byte order: 300 (0x012C) becomes 2C 01 00 00.
void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Inverse of put_le32, starting from the highest byte. The cast to unsigned char matters where
// char is signed: a byte of 0x80 or more would otherwise sign-extend and overwrite the upper bits.
std::uint32_t get_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A hand-made ListDevices packet, so this test depends on no library of ours.
struct MuxReply {
  // Header fields in wire order, each a 32-bit little-endian number; `size` counts the 16 header
  // bytes as well as the body.
  std::uint32_t size, version, type, tag;
  std::string body;
};

// Opens a new connection for each call and does one exchange on it. A failure to connect, send or
// receive leaves `out` empty, and the socket is closed on those paths too.
std::optional<MuxReply> list_devices(const std::string& socket_path, std::uint32_t tag) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; `addr` was zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::optional<MuxReply> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>MessageType</key><string>ListDevices</string></dict></plist>\n";
    std::string packet;
    put_le32(packet, static_cast<std::uint32_t>(16 + body.size()));
    put_le32(packet, 1);
    put_le32(packet, 8);
    put_le32(packet, tag);
    packet += body;
    std::array<char, 16> header{};
    if (send_all(fd, packet) && recv_all(fd, header.data(), header.size())) {
      MuxReply r{get_le32(&header[0]), get_le32(&header[4]), get_le32(&header[8]), get_le32(&header[12]), {}};
      r.body.resize(r.size - 16);
      if (r.size >= 16 && recv_all(fd, r.body.data(), r.body.size())) out = std::move(r);
    }
  }
  ::close(fd);
  return out;
}

// True only when the child has already been waited for: a running child makes waitpid return 0,
// and an unreaped zombie returns its pid.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(SimProcess, ServesAndRecordsThenLeavesNothingBehind) {
  // Phone 4 starts unlisted so that the attach command further down has a visible effect.
  auto sim = tovsim::SimProcess::start(config({{{"device_id", 3}}, {{"device_id", 4}, {"listed", false}}}));
  ASSERT_TRUE(sim) << sim.error();
  const std::string dir = sim->workdir();
  const pid_t pid = sim->pid();
  EXPECT_TRUE(std::filesystem::exists(sim->socket_path()));
  const json phone = sim->phone(3);
  ASSERT_TRUE(phone.is_object());
  EXPECT_TRUE(sim->phone(99).is_null());
  const auto record = sim->read_file(phone["pair_record"].get<std::string>());
  ASSERT_GT(record.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()), 5), "<?xml");

  auto reply = list_devices(sim->socket_path(), 42);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->version, 1u);
  EXPECT_EQ(reply->type, 8u);
  EXPECT_EQ(reply->tag, 42u);
  EXPECT_NE(reply->body.find("<key>DeviceList</key>"), std::string::npos);
  EXPECT_NE(reply->body.find(phone["udid"].get<std::string>()), std::string::npos);

  const auto first = sim->wait_for_record([](const json& r) { return r.value("event", "") == "request"; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["request"], "ListDevices");
  // A predicate that never matches forces the timeout path, which must end in nullopt.
  EXPECT_FALSE(sim->wait_for_record([](const json&) { return false; }, std::chrono::milliseconds(30)));

  // Has to run before the second list_devices call, which would add another matching record.
  const auto seen = sim->requests("mux", "ListDevices");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["keys"], json::array({"MessageType"}));
  EXPECT_EQ(seen[0]["header"]["tag"], 42);

  EXPECT_EQ(sim->command({{"cmd", "ping"}}), json({{"ok", true}}));
  EXPECT_EQ(sim->command({{"cmd", "frobnicate"}})["ok"], false);
  EXPECT_EQ(sim->command({{"cmd", "attach"}, {"device_id", 4}})["ok"], true);
  reply = list_devices(sim->socket_path(), 1);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("<integer>4</integer>"), std::string::npos);

  const auto status = sim->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(sim->stop()) << "a second stop has nothing to do";
  EXPECT_EQ(sim->command({{"cmd", "ping"}})["ok"], false);
}

TEST(SimProcess, BadConfigFailsToStart) {
  // The sim exits during startup, so read_line meets end of stream, reaps the child and puts its
  // exit status in the error text.
  auto sim = tovsim::SimProcess::start(config({{{"trust", "maybe"}}}));
  ASSERT_FALSE(sim);
  EXPECT_NE(sim.error().find("status 2"), std::string::npos) << sim.error();
}

TEST(SimProcess, MissingInterpreterFailsToStart) {
  tovsim::SimOptions options;
  // The fork still succeeds; execv fails in the child, which then leaves with _exit(127).
  options.python = "/nonexistent/python3";
  auto sim = tovsim::SimProcess::start(config(json::array()), options);
  ASSERT_FALSE(sim);
  EXPECT_NE(sim.error().find("status 127"), std::string::npos) << sim.error();
}

TEST(SimProcess, KilledSimIsReapedAndCleanedUp) {
  auto sim = tovsim::SimProcess::start(config(json::array()));
  ASSERT_TRUE(sim) << sim.error();
  const pid_t pid = sim->pid();
  const std::string dir = sim->workdir();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(sim->command({{"cmd", "ping"}})["ok"], false) << "no SIGPIPE, just an error";
  // command() may already have reaped the child on seeing end of stream. The status is then kept
  // in `reaped_`, so stop() can still report it.
  const auto status = sim->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SimProcess, MoveHandsOverOwnership) {
  auto started = tovsim::SimProcess::start(config(json::array()));
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = started->pid();
  const std::string dir = started->workdir();
  {
    // The inner scope makes the destructor of `moved` run before the checks below, while `started`
    // still exists but holds pid -1 and so has nothing to stop.
    tovsim::SimProcess moved = std::move(*started);
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(started->pid(), -1);
    EXPECT_EQ(moved.command({{"cmd", "ping"}})["ok"], true);
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
