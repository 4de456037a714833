// Cold start to a rendered map of the application's real window against a
// bare WebKitGTK window showing the same page with the same map, both under
// a private Xvfb.
//
// Each run starts with an empty data folder (no web storage from before)
// whose packs folder holds one small map archive (the window tests' town),
// and measures from the fork to the page's "map-rendered" mark: the map's
// first idle frame after its first load, when every tile of the start view
// is drawn. The program's shell logs the mark as "page mark" and the bare
// window (bench_bare_webkit_window: the page's files from disk, the same
// archive through the same reader, an in-page stand-in answering the page's
// start-up commands with the same map source record) prints it; both give
// the page's own wall-clock time of the mark. The program runs as a person
// starts it, with no setting of its own: it asks the tiles host for its
// tile description and the approximate location as it always does.
//
// The two kinds of run alternate so both see the same machine state; the
// median of each is printed with the ratio. The desktop's own caches
// (fontconfig's above all, which takes seconds to build) live in one folder
// for all runs, filled by a first run of each that is not counted: they
// belong to the machine, not to either program.
//
// Settings, each in a child process of its own (all three by default):
//   online      the machine's own network;
//   offline     a private network namespace with only loopback (no route to
//               any host, names do not resolve);
//   silent-dns  the same, with a name server that never answers (a private
//               /etc/resolv.conf naming a local socket that swallows every
//               query), so every name lookup waits for the resolver.
// The last two need a user namespace or root.
//
//   bench_shell_cold_start [runs] [online|offline|silent-dns ...]   (default 7, all)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "private_network.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAppId = "app.tovrelanda.Tovrelanda";
constexpr std::string_view kMarkLine = "page mark";
constexpr std::string_view kMark = "map-rendered";
constexpr auto kRunLimit = std::chrono::seconds(60);

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double unix_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wall-clock time of the mark in a "page mark" line, or 0.
double mark_time(std::string_view line) {
  constexpr std::string_view kAt = "at_unix_ms=";
  const auto at = line.find(kAt);
  if (at == std::string_view::npos) return 0;
  return std::strtod(std::string(line.substr(at + kAt.size())).c_str(), nullptr);
}

// Milliseconds from the start to the page's map-rendered mark, or a negative
// number when none came within the run's limit.
double time_to_rendered_map(const std::vector<std::string>& argv, const std::string& display, const fs::path& cache,
                            const fs::path& archive) {
  char dir_template[] = "/tmp/tov-cold-start-XXXXXX";
  const fs::path home = ::mkdtemp(dir_template);
  const fs::path packs = home / "data" / kAppId / "packs";
  fs::create_directories(packs);
  fs::copy_file(archive, packs / archive.filename());
  std::vector<std::string> env = {"DISPLAY=" + display,
                                  "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + cache.string(),
                                  "MORVANE_LOG=platform::shell=debug",
                                  "NO_COLOR=1",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const double started_unix = unix_ms();
  const auto started = Clock::now();
  const pid_t pid = spawn(argv, env, pipe_fds[1]);
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  double ms = -1;
  std::string pending;
  while (ms < 0 && Clock::now() - started < kRunLimit) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    const auto n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find(kMarkLine) == std::string::npos || line.find(kMark) == std::string::npos) continue;
      const double at = mark_time(line);
      ms = at > 0 ? at - started_unix : std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
  }
  stop(pid);
  ::close(pipe_fds[0]);
  fs::remove_all(home);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Display {
  pid_t xvfb = -1;
  std::string name;
};

// A private display: Xvfb writes its number to the descriptor we give it.
Display start_display() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t xvfb =
      spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
            {}, -1);
  ::close(fds[1]);
  char number[32] = {};
  const auto n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  if (n <= 0) {
    stop(xvfb);
    return {};
  }
  return Display{xvfb, ":" + std::string(number, static_cast<std::size_t>(n - 1))};
}

// The runs of one setting, in the process that is in it; answers the
// summary line (or why there is none).
std::string measure(std::string_view setting, int runs, const fs::path& archive) {
  const Display display = start_display();
  if (display.xvfb < 0) return "Xvfb did not start";
  char cache_template[] = "/tmp/tov-cold-cache-XXXXXX";
  const fs::path cache = ::mkdtemp(cache_template);
  const std::vector<std::string> app = {TOV_APP_BINARY};
  const std::vector<std::string> bare = {TOV_BARE_BINARY, TOV_PAGE_DIR, archive.string()};
  (void)time_to_rendered_map(app, display.name, cache, archive);  // fills the desktop caches
  (void)time_to_rendered_map(bare, display.name, cache, archive);
  std::vector<double> app_ms;
  std::vector<double> bare_ms;
  for (int i = 0; i < runs; ++i) {
    app_ms.push_back(time_to_rendered_map(app, display.name, cache, archive));
    bare_ms.push_back(time_to_rendered_map(bare, display.name, cache, archive));
    std::printf("%.*s run %d: tovrelanda %.0f ms, bare WebKitGTK %.0f ms\n", static_cast<int>(setting.size()),
                setting.data(), i + 1, app_ms.back(), bare_ms.back());
    std::fflush(stdout);
  }
  stop(display.xvfb);
  fs::remove_all(cache);
  const auto failed = [](double v) { return v < 0; };
  if (std::any_of(app_ms.begin(), app_ms.end(), failed) || std::any_of(bare_ms.begin(), bare_ms.end(), failed)) {
    return std::string(setting) + ": a run never rendered its map";
  }
  const double a = median(app_ms);
  const double b = median(bare_ms);
  char line[256];
  std::snprintf(line, sizeof line,
                "cold start to a rendered map, %.*s (median of %d): tovrelanda %.0f ms, bare WebKitGTK window %.0f "
                "ms, ratio %.2f",
                static_cast<int>(setting.size()), setting.data(), runs, a, b, a / b);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<std::string> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "online" || arg == "offline" || arg == "silent-dns") {
      settings.emplace_back(arg);
    } else if (const int n = std::atoi(argv[i]); n > 0) {
      runs = n;
    } else {
      std::fprintf(stderr, "usage: bench_shell_cold_start [runs] [online|offline|silent-dns ...]\n");
      return 2;
    }
  }
  if (settings.empty()) settings = {"online", "offline", "silent-dns"};

  // The map archive of every run, made once.
  char work_template[] = "/tmp/tov-cold-archive-XXXXXX";
  const fs::path work = ::mkdtemp(work_template);
  const fs::path archive = work / "testville.pmtiles";
  if (std::system(("/usr/bin/python3 " TOV_TOWN_SCRIPT " " + archive.string()).c_str()) != 0) {
    std::fprintf(stderr, "the map archive could not be made\n");
    fs::remove_all(work);
    return 1;
  }

  int status = 0;
  std::vector<std::string> summary;
  for (const auto& setting : settings) {
    const auto body = [&] { return measure(setting, runs, archive); };
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit * (2 * runs + 2));
    std::string line;
    if (setting == "online") {
      // In a child as well, so every setting starts from the same state.
      line = tovtest::in_private_network(tovtest::Network::none, body, limit).answer;
    } else {
      const auto network = setting == "offline" ? tovtest::Network::no_route : tovtest::Network::silent_resolver;
      const auto run = tovtest::in_private_network(network, body, limit);
      line = run.unavailable ? setting + ": skipped, " + *run.unavailable : run.answer;
    }
    if (line.find("ratio") == std::string::npos) status = 1;
    summary.push_back(line);
  }
  fs::remove_all(work);
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  return status;
}
