// Test support: a network namespace holding a TUN device with the phone's
// address, a bridge that carries our stack's packet stream to and from that
// TUN device (optionally dropping and reordering packets), and child
// processes started inside the namespace. The kernel's TCP in the namespace
// is then the peer of our user-space stack.
//
// Needs root (CAP_NET_ADMIN), network namespaces and TUN devices:
// `netns_unavailable` says when this machine cannot give them, the only
// reason such a test skips. Once it can, any failure to build a namespace or
// start a peer in it is the test's failure (`TOV_SKIP_WITHOUT_NETNS`).
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tovtest {

// Why this machine cannot give a test a network namespace holding a TUN
// device (not root, no network namespaces, no TUN driver), or nothing when
// it can. Asked of the kernel itself, once, in a child process that makes a
// namespace and a TUN device in it and ends: a broken `ip` command or peer
// script is then never mistaken for a machine that lacks something.
inline const std::optional<std::string>& netns_unavailable() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to create a network namespace and a TUN device";
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;  // not the machine's lack: the test goes on and fails
    if (pid == 0) {
      // Only system calls here: the test process may have threads.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) ::_exit(11);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::memcpy(ifr.ifr_name, "tovprobe0", sizeof "tovprobe0");
      ::_exit(::ioctl(fd, TUNSETIFF, &ifr) == 0 ? 0 : 12);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return std::nullopt;
    switch (WEXITSTATUS(status)) {
      case 10: return "this kernel gives no network namespaces (unshare(CLONE_NEWNET) failed)";
      case 11: return "this machine has no TUN driver (/dev/net/tun cannot be opened)";
      case 12: return "this kernel cannot create a TUN device in a network namespace";
      default: return std::nullopt;
    }
  }();
  return why;
}

// Skips the calling test when (and only when) the machine cannot give it a
// network namespace; see `netns_unavailable`. (For GoogleTest tests; this
// header leaves the including of gtest to them, so benchmarks can use it.)
#define TOV_SKIP_WITHOUT_NETNS()                                          \
  if (const auto& tov_netns_why = ::tovtest::netns_unavailable()) {      \
    GTEST_SKIP() << *tov_netns_why;                                       \
  }                                                                       \
  static_assert(true)

// Runs a shell command quietly; true on exit status 0.
inline bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard input and output on pipes. Closing its
// input is how our peers learn to exit; the destructor does that, then
// waits a little and kills.
class Child {
 public:
  static std::expected<std::unique_ptr<Child>, std::string> start(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto child = std::unique_ptr<Child>(new Child(pid, in[1], out[0]));
    return child;
  }

  // The next line of the child's output (without the newline), or nothing
  // when it ends or `timeout` passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes the child's input, then asks it to stop (not every peer reads
  // its input), then kills it.
  ~Child() {
    ::close(in_);
    if (!exited_within(std::chrono::milliseconds(200))) {
      ::kill(pid_, SIGTERM);
      if (!exited_within(std::chrono::seconds(2))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::close(out_);
  }

 private:
  Child(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}

  bool exited_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
};

// A namespace "tovtcp-<pid>-<n>" with a TUN device "tovtun0" holding the
// phone's address; the client's address is routed to the TUN device.
class Netns {
 public:
  struct Options {
    bool ipv6 = true;
    std::uint16_t mtu = 16000;
    // Open the TUN device here (the bridge reads it), or leave it a
    // persistent device for another process to attach to.
    bool attach = true;
  };

  // Fails with the reason; a test calls TOV_SKIP_WITHOUT_NETNS first, so
  // any failure here is a fault of the set-up, not a lack of the machine.
  static std::expected<std::unique_ptr<Netns>, std::string> create(Options options) {
    if (auto why = netns_unavailable()) return std::unexpected(*why);
    static std::atomic<int> counter{0};
    static std::once_flag swept;
    std::call_once(swept, remove_stale);
    auto name = fmt::format("tovtcp-{}-{}", ::getpid(), counter++);
    if (!sh(fmt::format("ip netns add {}", name))) {
      return std::unexpected("cannot create a network namespace (ip netns add failed)");
    }
    auto ns = std::unique_ptr<Netns>(new Netns(name, options));
    if (options.attach) {
      int fd = open_tun_in(name, "tovtun0");
      if (fd < 0) {
        return std::unexpected(fmt::format("cannot create a TUN device in the namespace: {}", std::strerror(-fd)));
      }
      ns->tun_fd_ = fd;
    } else if (!sh(fmt::format("ip -n {} tuntap add dev tovtun0 mode tun", name))) {
      return std::unexpected("cannot create a TUN device in the namespace");
    }
    bool ok = sh(fmt::format("ip -n {} link set lo up", name)) &&
              sh(fmt::format("ip -n {} link set tovtun0 mtu {} up", name, options.mtu));
    if (options.ipv6) {
      ok = ok && sh(fmt::format("ip -n {} addr add {}/64 dev tovtun0 nodad", name, ns->phone_address()));
    } else {
      ok = ok && sh(fmt::format("ip -n {} addr add {}/24 dev tovtun0", name, ns->phone_address()));
    }
    if (!ok) return std::unexpected("cannot configure the TUN device");
    return ns;
  }

  ~Netns() {
    children_.clear();
    if (tun_fd_ >= 0) ::close(tun_fd_);
    sh(fmt::format("ip netns del {}", name_));
  }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int tun_fd() const { return tun_fd_; }
  [[nodiscard]] std::string phone_address() const { return options_.ipv6 ? "fd00:7465:7374::1" : "10.77.0.1"; }
  [[nodiscard]] std::string client_address() const { return options_.ipv6 ? "fd00:7465:7374::2" : "10.77.0.2"; }
  [[nodiscard]] std::uint16_t mtu() const { return options_.mtu; }

  // Starts a program inside the namespace and keeps it until the namespace
  // goes. Returns its first output line.
  std::expected<std::string, std::string> start(std::vector<std::string> argv) {
    std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto child = Child::start(full);
    if (!child) return std::unexpected(child.error());
    auto line = (*child)->read_line(std::chrono::seconds(20));
    if (!line) return std::unexpected("the program printed no ready line");
    children_.push_back(std::move(*child));
    return *line;
  }

  // Sets the floor of the kernel's retransmission timer for the phone's
  // connections (a route metric; the kernel's default is 200 ms).
  bool set_peer_rto_min(std::chrono::milliseconds floor) {
    auto route = options_.ipv6 ? fmt::format("-6 route change fd00:7465:7374::/64 dev tovtun0 proto kernel metric 256")
                               : fmt::format("-4 route change 10.77.0.0/24 dev tovtun0 proto kernel scope link src {}",
                                             phone_address());
    return sh(fmt::format("ip -n {} {} rto_min {}ms", name_, route, floor.count()));
  }

  // A counter of the namespace's TCP ("RetransSegs", for one) from the
  // kernel's SNMP table; nothing when it cannot be read.
  std::optional<std::uint64_t> tcp_counter(const std::string& counter) const {
    std::FILE* out = ::popen(fmt::format("ip netns exec {} cat /proc/net/snmp", name_).c_str(), "r");
    if (out == nullptr) return std::nullopt;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    ::pclose(out);
    // Two "Tcp:" lines: the counters' names, then their values.
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0; (at = text.find("Tcp:", at)) != std::string::npos;) {
      auto end = text.find('\n', at);
      std::vector<std::string> fields;
      std::string line = text.substr(at, end - at);
      for (std::size_t i = 0, j; i < line.size(); i = j + 1) {
        j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        fields.push_back(line.substr(i, j - i));
      }
      rows.push_back(std::move(fields));
      at = end == std::string::npos ? text.size() : end;
    }
    if (rows.size() != 2 || rows[0].size() != rows[1].size()) return std::nullopt;
    for (std::size_t i = 1; i < rows[0].size(); ++i) {
      if (rows[0][i] == counter) return std::stoull(rows[1][i]);
    }
    return std::nullopt;
  }

  // Adds a netem queueing discipline to the TUN device; false when the
  // kernel has no netem.
  bool add_netem(const std::string& params) {
    return sh(fmt::format("ip netns exec {} tc qdisc add dev tovtun0 root netem {}", name_, params));
  }

 private:
  Netns(std::string name, Options options) : name_(std::move(name)), options_(options) {}

  // Namespaces left by a test process that died without cleaning up.
  static void remove_stale() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      auto name = entry.path().filename().string();
      int pid = 0;
      int n = 0;
      if (std::sscanf(name.c_str(), "tovtcp-%d-%d", &pid, &n) != 2 || pid <= 0) continue;
      if (::kill(pid, 0) != 0 && errno == ESRCH) sh(fmt::format("ip netns del {}", name));
    }
  }

  // The TUN device must be made from inside the namespace: its network
  // namespace is the one of the thread that opens /dev/net/tun. A helper
  // thread enters the namespace, opens it and ends; the descriptor stays.
  static int open_tun_in(const std::string& ns, const char* dev) {
    int result = -EINVAL;
    std::thread t([&] {
      int nsfd = ::open(fmt::format("/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) {
        result = -errno;
        return;
      }
      if (::setns(nsfd, CLONE_NEWNET) != 0) {
        result = -errno;
        ::close(nsfd);
        return;
      }
      ::close(nsfd);
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        result = -errno;
        return;
      }
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        result = -errno;
        ::close(fd);
        return;
      }
      result = fd;
    });
    t.join();
    return result;
  }

  std::string name_;
  Options options_;
  int tun_fd_ = -1;
  std::vector<std::unique_ptr<Child>> children_;
};

// What the bridge does to packets, each direction on its own: drop with a
// probability, hold one back behind the next with a probability, or drop
// everything going up to the phone (an unanswered connect).
struct Impairment {
  double loss = 0.0;
  double reorder = 0.0;
  std::uint32_t seed = 1;
};

// Splits a stream of back-to-back IP packets by their header lengths; a
// separate, minimal reading of the formats for the test side.
inline std::optional<std::size_t> test_packet_length(const std::uint8_t* p, std::size_t n) {
  if (n < 6) return std::nullopt;
  if ((p[0] >> 4) == 6) return 40 + ((std::size_t{p[4]} << 8) | p[5]);
  if ((p[0] >> 4) == 4) return (std::size_t{p[2]} << 8) | p[3];
  return std::size_t{0};
}

// What the bridge needs of a TCP segment inside an IP packet; a separate,
// minimal reading for the test side.
struct TcpView {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // as on the wire, before any scaling: zero is zero
  std::size_t payload = 0;
};
inline std::optional<TcpView> tcp_view(const std::uint8_t* p, std::size_t n) {
  std::size_t ip_header = 0;
  std::size_t ip_total = 0;
  if (n >= 40 && (p[0] >> 4) == 6 && p[6] == 6) {
    ip_header = 40;
    ip_total = 40 + ((std::size_t{p[4]} << 8) | p[5]);
  } else if (n >= 20 && (p[0] >> 4) == 4 && p[9] == 6) {
    ip_header = std::size_t{p[0] & 0x0Fu} * 4;
    ip_total = (std::size_t{p[2]} << 8) | p[3];
  } else {
    return std::nullopt;
  }
  if (ip_total > n || ip_total < ip_header + 20) return std::nullopt;
  const std::uint8_t* t = p + ip_header;
  const std::size_t tcp_header = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (tcp_header < 20 || ip_header + tcp_header > ip_total) return std::nullopt;
  return TcpView{static_cast<std::uint16_t>((t[0] << 8) | t[1]), static_cast<std::uint16_t>((t[2] << 8) | t[3]),
                 t[13], static_cast<std::uint16_t>((t[14] << 8) | t[15]), ip_total - ip_header - tcp_header};
}

// Carries packets between one end of a socket pair (the stack's tunnel
// stream) and the TUN device, one thread per direction.
class TunBridge {
 public:
  TunBridge(int tun_fd, Impairment up, Impairment down) : tun_fd_(tun_fd), up_(up), down_(down) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    stack_fd_ = sv[0];
    ours_ = sv[1];
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    up_thread_ = std::thread([this] { run_up(); });
    down_thread_ = std::thread([this] { run_down(); });
  }

  ~TunBridge() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    up_thread_.join();
    down_thread_.join();
    ::close(ours_);
    if (stack_fd_ >= 0) ::close(stack_fd_);
    ::close(stop_fd_);
  }

  // The descriptor the stack's tunnel stream is made from (ownership passes).
  int take_stack_fd() { return std::exchange(stack_fd_, -1); }

  void set_blackhole(bool on) { blackhole_ = on; }

  // Hides the phone's window updates: a segment without data that reopens a
  // window the phone had shut is dropped, unless it answers a probe (a
  // segment of ours carrying data, sent while the window was shut). Then
  // only our zero-window probes can learn that the window opened again.
  void hide_window_updates(bool on) { hide_updates_ = on; }

  // Ends the tunnel from the phone's side: the stack sees the end of its stream.
  void close_from_phone() { ::shutdown(ours_, SHUT_RDWR); }

  // Waits until the stack has closed its end of the tunnel.
  bool wait_tunnel_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return tunnel_closed_; });
  }

  std::atomic<std::uint64_t> packets_up{0};
  std::atomic<std::uint64_t> packets_down{0};
  std::atomic<std::uint64_t> dropped{0};
  // Windows the phone shut, window updates dropped by `hide_window_updates`,
  // and the probes of ours seen while a window was shut.
  std::atomic<std::uint64_t> windows_shut{0};
  std::atomic<std::uint64_t> window_updates_hidden{0};
  std::atomic<std::uint64_t> probes_seen{0};

 private:
  // Applies an impairment to `packet`; calls `deliver` for what goes on, in
  // the (possibly changed) order.
  template <typename Deliver>
  void pass(std::mt19937& rng, const Impairment& imp, std::vector<std::uint8_t> packet,
            std::optional<std::vector<std::uint8_t>>& held, Deliver deliver) {
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (imp.loss > 0 && coin(rng) < imp.loss) {
      ++dropped;
      return;
    }
    if (held) {
      deliver(packet);
      deliver(*held);
      held.reset();
      return;
    }
    if (imp.reorder > 0 && coin(rng) < imp.reorder) {
      held = std::move(packet);
      return;
    }
    deliver(packet);
  }

  // Waits until `fd` is readable; false once the bridge stops. Every 10 ms
  // without traffic lets a packet held back for reordering go on.
  template <typename Deliver>
  bool wait_readable(int fd, std::optional<std::vector<std::uint8_t>>& held, Deliver& deliver) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, 10);
      if (r < 0 || fds[1].revents) return false;
      if (r > 0) return true;
      if (held) {
        deliver(*held);
        held.reset();
      }
    }
  }

  // One connection's window as the phone last advertised it; keyed by the
  // phone's port and ours.
  struct WindowState {
    bool shut = false;
    bool probed = false;
  };
  static std::uint32_t connection_key(std::uint16_t phone_port, std::uint16_t our_port) {
    return (std::uint32_t{phone_port} << 16) | our_port;
  }

  // A packet of ours going up: data sent into a shut window is a probe.
  void note_up(const std::vector<std::uint8_t>& p) {
    if (!hide_updates_) return;
    auto t = tcp_view(p.data(), p.size());
    if (!t || t->payload == 0) return;
    std::lock_guard lock(mutex_);
    auto& w = windows_[connection_key(t->destination_port, t->source_port)];
    if (w.shut) {
      w.probed = true;
      ++probes_seen;
    }
  }

  // A packet of the phone's coming down; false when it is to be hidden.
  bool pass_down(const std::uint8_t* p, std::size_t n) {
    if (!hide_updates_) return true;
    auto t = tcp_view(p, n);
    if (!t) return true;
    constexpr std::uint8_t kSynFinRst = 0x02 | 0x01 | 0x04;
    std::lock_guard lock(mutex_);
    auto& w = windows_[connection_key(t->source_port, t->destination_port)];
    if (t->window == 0) {
      if (!w.shut) ++windows_shut;
      w = {.shut = true, .probed = false};
      return true;
    }
    if (w.shut && t->payload == 0 && (t->flags & kSynFinRst) == 0 && !w.probed) {
      ++window_updates_hidden;
      return false;
    }
    w = {};
    return true;
  }

  void run_up() {
    std::mt19937 rng(up_.seed);
    std::optional<std::vector<std::uint8_t>> held;
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> chunk(256 * 1024);
    auto deliver = [this](const std::vector<std::uint8_t>& p) {
      ++packets_up;
      if (blackhole_) return;
      note_up(p);
      (void)!::write(tun_fd_, p.data(), p.size());
    };
    while (wait_readable(ours_, held, deliver)) {
      auto n = ::read(ours_, chunk.data(), chunk.size());
      if (n <= 0) {
        std::lock_guard lock(mutex_);
        tunnel_closed_ = true;
        cv_.notify_all();
        break;
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
      std::size_t at = 0;
      for (;;) {
        auto len = test_packet_length(buf.data() + at, buf.size() - at);
        if (!len || *len > buf.size() - at) break;
        if (*len == 0) std::abort();  // our stack wrote something that is no packet
        pass(rng, up_, std::vector<std::uint8_t>(buf.begin() + at, buf.begin() + at + *len), held, deliver);
        at += *len;
      }
      buf.erase(buf.begin(), buf.begin() + at);
    }
  }

  void run_down() {
    std::mt19937 rng(down_.seed);
    std::optional<std::vector<std::uint8_t>> held;
    std::vector<std::uint8_t> packet(70000);
    bool broken = false;
    auto deliver = [this, &broken](const std::vector<std::uint8_t>& p) {
      ++packets_down;
      std::size_t done = 0;
      while (!broken && done < p.size()) {
        auto n = ::send(ours_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          broken = true;
          return;
        }
        done += static_cast<std::size_t>(n);
      }
    };
    while (wait_readable(tun_fd_, held, deliver)) {
      auto n = ::read(tun_fd_, packet.data(), packet.size());
      if (n <= 0) continue;
      if (!pass_down(packet.data(), static_cast<std::size_t>(n))) continue;
      pass(rng, down_, std::vector<std::uint8_t>(packet.begin(), packet.begin() + n), held, deliver);
    }
  }

  int tun_fd_;
  Impairment up_;
  Impairment down_;
  int stack_fd_ = -1;
  int ours_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> blackhole_{false};
  std::atomic<bool> hide_updates_{false};
  std::map<std::uint32_t, WindowState> windows_;  // under mutex_
  std::mutex mutex_;
  std::condition_variable cv_;
  bool tunnel_closed_ = false;
  std::thread up_thread_;
  std::thread down_thread_;
};

// The bytes tcp_peer.py's pattern() makes.
inline std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<std::byte>((x >> (8 * k)) & 0xff);
  }
  return out;
}

}  // namespace tovtest
