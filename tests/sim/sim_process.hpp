// Starts the simulated multiplexer and phones (tests/sim/phone.py) for a
// device test and stops it again.
//
//   auto sim = tovsim::SimProcess::start({{"phones", {{{"trust", "pending"}}}}});
//   ASSERT_TRUE(sim) << sim.error();
//   ::setenv("USBMUXD_SOCKET_ADDRESS", sim->socket_path().c_str(), 1);
//   ...
//   auto starts = sim->requests("lockdown", "StartSession");
//
// Ownership: a SimProcess owns the child process, the control socket and the
// temporary directory holding the multiplexer socket, pairing records and
// request log. Destruction (or stop()) closes the sim's standard input, gives
// it a moment to exit, kills it if it does not, reaps it and removes the
// directory; nothing outlives the object. If the test process itself dies,
// the sim sees its standard input close and removes the directory itself.
//
// Not thread-safe: use one SimProcess from one thread at a time. Errors are
// returned as text (start) or as a JSON object with "ok": false (command).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include "test_paths.hpp"

namespace tovsim {

struct SimOptions {
  // Debian's interpreter: the sim needs its python3-cryptography.
  std::string python = "/usr/bin/python3";
  std::string script = tov_test::source_path("/tests/sim/phone.py");
  // Generous: RSA key generation for several phones on a loaded CI machine.
  std::chrono::milliseconds ready_timeout{60'000};
  std::chrono::milliseconds command_timeout{10'000};
  // How long stop() waits for a clean exit before SIGKILL.
  std::chrono::milliseconds exit_grace{5'000};
};

class SimProcess {
 public:
  [[nodiscard]] static std::expected<SimProcess, std::string> start(const nlohmann::json& config,
                                                                   SimOptions options = {}) {
    SimProcess sim;
    sim.options_ = std::move(options);
    if (auto error = sim.spawn(config)) {
      sim.stop();
      return std::unexpected(std::move(*error));
    }
    return sim;
  }

  SimProcess(SimProcess&& other) noexcept { take(std::move(other)); }
  SimProcess& operator=(SimProcess&& other) noexcept {
    if (this != &other) {
      stop();
      take(std::move(other));
    }
    return *this;
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { stop(); }

  // The sim's ready line: socket, tcp, workdir, requests_log, system_buid,
  // phones[] with udid, device_id, connection, host_id, system_buid,
  // wifi_mac and the file paths pair_record, root_cert, host_cert, host_key,
  // device_cert.
  [[nodiscard]] const nlohmann::json& ready() const { return ready_; }
  [[nodiscard]] std::string socket_path() const { return ready_.value("socket", ""); }
  [[nodiscard]] std::string workdir() const { return workdir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The ready line's entry for one phone, or null when there is none.
  [[nodiscard]] nlohmann::json phone(std::uint32_t device_id) const {
    for (const auto& p : ready_.value("phones", nlohmann::json::array())) {
      if (p.value("device_id", std::uint32_t{0}) == device_id) return p;
    }
    return nullptr;
  }

  [[nodiscard]] std::vector<std::byte> read_file(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    if (!chars.empty()) std::memcpy(out.data(), chars.data(), chars.size());
    return out;
  }

  // Every record of the request log in order. The sim writes a record
  // before it answers, so after a reply its request is already here.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(ready_.value("requests_log", ""));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
  }

  // The records of one channel ("mux", "lockdown", "service", "control")
  // and request name (the mux MessageType or the lockdown "Request"); an
  // empty name keeps every received request of the channel.
  [[nodiscard]] std::vector<nlohmann::json> requests(std::string_view channel,
                                                     std::string_view request = {}) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      if (r.value("channel", "") != channel || r.value("event", "") != "request") continue;
      if (!request.empty() && !(r.contains("request") && r["request"].is_string() &&
                                r["request"].get<std::string>() == request)) {
        continue;
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // Polls the log until a record satisfies `match` or `timeout` passes.
  // Needed for events the client can notice before the sim logs them: a
  // refused TLS handshake reaches the client as an alert first.
  template <class Match>
  [[nodiscard]] std::optional<nlohmann::json> wait_for_record(
      Match match, std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto& r : requests()) {
        if (match(r)) return std::move(r);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends one control command ({"cmd": "detach", "device_id": 1}, "attach",
  // "update" with "set", "requests", "ping") and returns the sim's answer.
  [[nodiscard]] nlohmann::json command(const nlohmann::json& cmd) {
    if (control_ < 0) return {{"ok", false}, {"error", "sim not running"}};
    std::string line = cmd.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      // MSG_NOSIGNAL: a sim that died must fail the test, not SIGPIPE it.
      ssize_t n = ::send(control_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {{"ok", false}, {"error", std::string("send: ") + std::strerror(errno)}};
      sent += static_cast<std::size_t>(n);
    }
    auto answer = read_line(options_.command_timeout);
    if (!answer) return {{"ok", false}, {"error", answer.error()}};
    auto value = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return {{"ok", false}, {"error", "unreadable answer"}};
    return value;
  }

  // Ends the sim (idempotent): closes its standard input, waits up to
  // exit_grace, then SIGKILL; always reaps it and removes the directory.
  // Returns the wait status (as waitpid reports it) of a process not yet
  // reported, or nothing.
  std::optional<int> stop() {
    if (control_ >= 0) ::shutdown(control_, SHUT_WR);
    if (pid_ > 0) (void)reap(options_.exit_grace);  // the status lands in reaped_
    std::optional<int> status = std::exchange(reaped_, std::nullopt);
    // Still running after the grace period. reap() clears pid_ once the child
    // is gone, and pid -1 or 0 must never reach kill() (that would signal
    // every process we may signal, or our whole group).
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      pid_t r = 0;
      while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
      }
      if (r == pid_) status = st;
      pid_ = -1;
    }
    if (control_ >= 0) {
      ::close(control_);
      control_ = -1;
    }
    if (!workdir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(workdir_, ec);
      workdir_.clear();
    }
    return status;
  }

 private:
  SimProcess() = default;

  void take(SimProcess&& other) {
    options_ = std::move(other.options_);
    ready_ = std::move(other.ready_);
    workdir_ = std::exchange(other.workdir_, {});
    buffer_ = std::exchange(other.buffer_, {});
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, std::nullopt);
    control_ = std::exchange(other.control_, -1);
  }

  // Returns an error text, or nothing on success.
  std::optional<std::string> spawn(const nlohmann::json& config) {
    if (options_.script.empty()) return "no sim script path";
    std::string dir_template = (std::filesystem::temp_directory_path() / "tovsim-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    workdir_ = dir_template;
    const std::string config_path = workdir_ + "/config.json";
    {
      std::ofstream out(config_path);
      out << config.dump();
      if (!out) return "cannot write " + config_path;
    }

    // One socket pair serves as the sim's standard input and output: unlike a
    // pipe it lets command() write with MSG_NOSIGNAL. SOCK_CLOEXEC keeps our
    // end out of every other child, so the sim sees EOF when we close it.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::string("socketpair: ") + std::strerror(errno);
    }
    control_ = fds[0];

    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are allowed (the test may run threads).
    std::vector<std::string> args = {options_.python, options_.script, "--config", config_path,
                                     "--workdir",     workdir_,        "--remove-workdir"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[1]);
      return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
      // dup2 clears close-on-exec on the copies.
      if (::dup2(fds[1], STDIN_FILENO) < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    ::close(fds[1]);

    auto line = read_line(options_.ready_timeout);
    if (!line) return "sim did not get ready: " + line.error();
    ready_ = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (!ready_.is_object() || !ready_.value("ready", false)) return "unreadable ready line: " + *line;
    return std::nullopt;
  }

  // Waits up to `grace` for the child to end; on success forgets its pid,
  // keeps the wait status for stop() and returns it.
  std::optional<int> reap(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        reaped_ = st;
        return st;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;  // not our child any more; nothing left to reap
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::expected<std::string, std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("timed out");
      pollfd p{control_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
      if (r == 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(control_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The sim closes its output only when it ends: reap it (briefly) so
        // the error can say how it ended.
        if (auto st = reap(options_.exit_grace)) {
          if (WIFEXITED(*st)) return std::unexpected("sim exited with status " + std::to_string(WEXITSTATUS(*st)));
          if (WIFSIGNALED(*st)) return std::unexpected("sim killed by signal " + std::to_string(WTERMSIG(*st)));
        }
        return std::unexpected("sim closed its output");
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SimOptions options_;
  nlohmann::json ready_;
  std::string workdir_;
  std::string buffer_;
  pid_t pid_ = -1;
  std::optional<int> reaped_;  // wait status of a child reaped but not yet reported by stop()
  int control_ = -1;
};

}  // namespace tovsim
