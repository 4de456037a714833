// Test support: runs a piece of a test (or a benchmark) in a child process
// with a private network of one of two kinds, made with namespaces so that
// nothing of the machine's own network or files changes (or, with
// `Network::none`, in a child on the machine's own network):
//  - `Network::no_route`: a private network namespace in which only loopback
//    exists, as on a computer without any network;
//  - `Network::silent_resolver`: the same, with a private mount namespace in
//    which /etc/resolv.conf names 127.0.0.1, where a UDP socket takes every
//    query and answers none, so a name lookup waits for the resolver's own
//    time-outs (seconds), exactly as behind a name server gone silent.
//
// Needs a user namespace or root: `in_private_network` says so through
// `PrivateNetwork::unavailable` when the kernel refuses, the one reason a
// caller skips. Call it from a process without threads of its own (a plain
// TEST, no running runtime): the child is a fork of the caller and runs the
// body in it.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace tovtest {

enum class Network { none, no_route, silent_resolver };

struct PrivateNetwork {
  // Why the namespace could not be made (the caller skips), else empty.
  std::optional<std::string> unavailable;
  // What the body answered, or why the child gave no answer.
  std::string answer;
  bool answered = false;
};

namespace detail {

inline bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: the namespaces, loopback up and, for a silent resolver, the
// socket and the resolver file. Answers why it failed, or nothing.
inline std::optional<std::string> enter_private_network(Network network, const std::string& resolv_conf,
                                                        int* silent_socket) {
  if (network == Network::none) return std::nullopt;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      return std::string("unshare of a user namespace: ") + std::strerror(errno);
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return std::string("loopback flags: ") + std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return std::string("loopback up: ") + std::strerror(errno);
  if (network == Network::no_route) {
    ::close(s);
    return std::nullopt;
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
  }
  *silent_socket = s;  // kept open and never read: queries sit there unanswered
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount over /etc/resolv.conf: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace detail

// Runs `body` in the child and hands back its answer. The child is killed
// when `limit` passes without an answer.
inline PrivateNetwork in_private_network(Network network, const std::function<std::string()>& body,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  PrivateNetwork out;
  char dir_template[] = "/tmp/tov-private-net-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    out.answer = "no temporary folder";
    return out;
  }
  const std::filesystem::path dir = dir_template;
  const std::string resolv_conf = (dir / "resolv.conf").string();
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\n";

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(dir);
    out.answer = "no pipe";
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int silent = -1;
    auto send = [&](char tag, const std::string& text) {
      const std::string message = tag + text;
      (void)!::write(pipe_fds[1], message.data(), message.size());
    };
    if (auto why = detail::enter_private_network(network, resolv_conf, &silent)) {
      send('U', *why);
      ::_exit(0);
    }
    send('A', body());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const auto n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      ended = true;
    } else {
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  if (!ended) {
    out.answer = "the child gave no answer in time";
  } else if (received.empty()) {
    out.answer = "the child ended without an answer (status " + std::to_string(status) + ")";
  } else if (received.front() == 'U') {
    out.unavailable = "no private network namespace: " + received.substr(1);
  } else {
    out.answer = received.substr(1);
    out.answered = true;
  }
  return out;
}

}  // namespace tovtest
