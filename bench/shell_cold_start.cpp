// Cold start to first paint of the application's real window against a bare
// WebKitGTK window showing the same page, both under a private Xvfb.
//
// Each run starts the program with an empty data folder (no web storage
// from before) and measures from the fork to the moment the program
// says the page's first frame after loading was painted: the shell's
// "page shown" debug line, and the baseline's "page shown" line, taken at the
// same point (two animation frames after the load finished). The two kinds
// of run alternate so both see the same machine state; the median of each
// is printed with the ratio. The desktop's own caches (fontconfig's above
// all, which takes seconds to build) live in one folder for all runs, filled
// by a first run of each that is not counted: they belong to the machine,
// not to either program.
//
//   bench_shell_cold_start [runs]      (default 7)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// Milliseconds from start to the "page shown" line, or a negative number.
double time_to_first_paint(const std::vector<std::string>& argv, const std::string& display,
                           const std::filesystem::path& cache) {
  char dir_template[] = "/tmp/tov-cold-start-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(dir_template);
  std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + cache.string(), "MORVANE_LOG=platform::shell=debug",
                                  "NO_COLOR=1", "ASAN_OPTIONS=detect_leaks=0"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const auto started = Clock::now();
  const pid_t pid = spawn(argv, env, pipe_fds[1]);
  ::close(pipe_fds[1]);
  FILE* out = ::fdopen(pipe_fds[0], "r");
  double ms = -1;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::string(line).find("page shown") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      break;
    }
  }
  stop(pid);
  std::fclose(out);
  std::filesystem::remove_all(home);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  // A private display: Xvfb writes its number to the descriptor we give it.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t xvfb = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                            "-nolisten", "tcp"},
                           {}, -1);
  ::close(fds[1]);
  char number[32] = {};
  const auto n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  if (n <= 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + std::string(number, static_cast<std::size_t>(n - 1));

  char cache_template[] = "/tmp/tov-cold-cache-XXXXXX";
  const std::filesystem::path cache = ::mkdtemp(cache_template);
  (void)time_to_first_paint({TOV_APP_BINARY}, display, cache);  // fills the desktop caches
  (void)time_to_first_paint({TOV_BARE_BINARY, TOV_PAGE_DIR}, display, cache);
  std::vector<double> app;
  std::vector<double> bare;
  for (int i = 0; i < runs; ++i) {
    app.push_back(time_to_first_paint({TOV_APP_BINARY}, display, cache));
    bare.push_back(time_to_first_paint({TOV_BARE_BINARY, TOV_PAGE_DIR}, display, cache));
    std::printf("run %d: tovrelanda %.0f ms, bare WebKitGTK %.0f ms\n", i + 1, app.back(), bare.back());
  }
  stop(xvfb);
  std::filesystem::remove_all(cache);
  if (std::any_of(app.begin(), app.end(), [](double v) { return v < 0; }) ||
      std::any_of(bare.begin(), bare.end(), [](double v) { return v < 0; })) {
    std::fprintf(stderr, "a run never showed its page\n");
    return 1;
  }
  const double a = median(app);
  const double b = median(bare);
  std::printf("cold start to first paint (median of %d): tovrelanda %.0f ms, bare WebKitGTK window %.0f ms, ratio %.2f\n",
              runs, a, b, a / b);
  return 0;
}
