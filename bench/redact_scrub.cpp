// The fixed pattern pass of redaction (`scrub`) over log text, against the
// same rules on Python's `re` (tests/diagnostics/redact_reference.py, the
// pattern texts as written, run by Debian's /usr/bin/python3).
//
// Two texts, each at 16, 32 and 64 KiB: realistic log lines (sessions,
// device errors, URLs, paths, addresses, coordinates, backtrace frames) and
// an adversarial one made of the shapes that make a backtracking engine
// rescan a run from every start inside it (dotted letters before no "://",
// address characters before no '@', token runs without the second dot, long
// runs of path characters, unterminated quoted values after a key, long
// hexadecimal and colon runs), in 2 KiB lines so that Python finishes.
// Prints the time per scrub of each side (the fastest of several runs, the
// one least disturbed by other work on the machine), the ratio and the
// growth from 16 to 64 KiB (4.0 is linear), and whether both sides wrote the
// same text. Given a folder (the redaction fuzz corpus), it also cleans
// every file in it, as it is and repeated beyond the input cap, and prints
// the slowest.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane_app/diagnostics/redact.hpp"
#include "test_paths.hpp"

namespace {

using morvane_app::diagnostics::redact::scrub;
using Clock = std::chrono::steady_clock;

std::string realistic(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "2025-03-09T12:00:01.123Z INFO morvane_core::session: connect walk started udid=00008030-001A2B3C4D5E6F70 "
      "attempt=3",
      "2025-03-09T12:00:01.456Z WARN corvex::lockdown: pairing record read from "
      "/var/lib/lockdown/00008030-001A2B3C4D5E6F70.plist failed: No such file or directory (os error 2)",
      "2025-03-09T12:00:02.001Z INFO morvane_app::ddi_download: GET "
      "https://downloads.example.com/ddi/index.json?build=21E236 took 231 ms",
      "device_name=\"Ann's iPhone\", ProductType=iPhone15,2, ProductVersion=17.4.1, SerialNumber: F2LXK0ABCD",
      "2025-03-09T12:00:02.500Z DEBUG corvex::tunnel: fe80::1c2a:3b4c%utun4 -> fd00::2 mtu 1500",
      "thread 'session-3' panicked at /home/alice/src/tovrelanda/morvane-core/src/session/session.cpp:412:9",
      "  frame #3: 0x00005555555a1b2c morvane_core::session::run(SessionConfig const&) + 156",
      "2025-03-09T12:00:03.010Z INFO morvane_core::route: location 48.8566, 2.3522 pushed in 12 ms",
      "2025-03-09T12:00:03.200Z ERROR corvex::usbmuxd: connect to 127.0.0.1:27015 refused; retry 2 of 5",
      "user bob (bob.smith@example.org) opened C:\\Users\\bob\\AppData\\Local\\Tovrelanda\\log.txt",
      "heartbeat answered after 1500 ms; the phone's clock is 1741521603 s; session id "
      "123e4567-e89b-12d3-a456-426614174000",
      "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U "
      "expired",
      "<key>UniqueDeviceID</key><string>00008030001A2B3C4D5E6F7000008030001A2B3C</string>",
      "wifi a4:83:e7:12:34:56 at 192.168.1.20; build version 21.3.0.1; ecid=0x1A2B3C4D5E6F7",
      "The developer disk image couldn't be mounted: the phone answered ImageMountFailed after 3 tries.",
      "Route of 12 waypoints planned in 35 ms over 48213 edges; remaining 1234.5 m at walking pace.",
  };
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < bytes) {
    out += lines[rng() % lines.size()];
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

std::string adversarial(std::size_t bytes) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    while (s.size() + unit.size() <= n) s += unit;
    return s;
  };
  const std::size_t line = 2'048;
  const std::vector<std::string> lines = {
      repeat("a.", line),                          // scheme characters before no "://"
      repeat("a", line - 1) + ".",                 // address characters before no '@'
      repeat("eyJ-", line),                        // token starts without the second dot
      repeat("x/", line),                          // path characters
      "udid=\"" + repeat("x\\\"", line - 6),       // an unterminated quoted value after a key
      repeat("0123456789abcdef", line),            // one long hexadecimal run
      repeat("ab:", line),                         // colon runs: an address candidate at every step
      repeat("1.11,", line),                       // number pairs back to back
      repeat("device_name=", line),                // keys without values
      repeat("0x", line),                          // prefixes without digits
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += lines[i % lines.size()];
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

// Seconds per scrub: the best of several rounds of enough calls to take a
// while (the best round is the one least disturbed by other work).
double time_ours(const std::string& text, std::string& result) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    int calls = 0;
    const auto start = Clock::now();
    do {
      result = scrub(text);
      benchmark::DoNotOptimize(result);
      ++calls;
    } while (Clock::now() - start < std::chrono::milliseconds(200));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
  }
  return best;
}

struct Theirs {
  double seconds = -1;
  std::string result;
};

Theirs time_python(const std::string& text, int iterations) {
  const auto dir = std::filesystem::temp_directory_path() / ("tov-bench-redact-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "text.txt";
  std::ofstream(input, std::ios::binary) << text;
  const std::string cmd = "/usr/bin/python3 '" + tov_test::source_path("/morvane-app/tests/diagnostics/redact_reference.py") + "' time '" +
                          input.string() + "' " + std::to_string(iterations);
  Theirs t;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string out;
    char buf[65'536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) == 0) {
      const std::size_t nl = out.find('\n');
      t.seconds = std::stod(out.substr(0, nl));
      t.result = out.substr(nl + 1);
    }
  }
  std::filesystem::remove_all(dir);
  return t;
}

}  // namespace

// With a folder of inputs (the fuzz corpus): each file cleaned as it is and
// repeated to beyond the input cap, by a redactor set up as in the fuzz
// target; prints the slowest.
void slowest_in(const std::filesystem::path& folder) {
  using morvane_app::diagnostics::redact::kInputCap;
  using morvane_app::diagnostics::redact::Redactor;
  const Redactor redactor("/home/fuzzuser", "fuzzuser", "/home/fuzzuser/.local/share/tovrelanda");
  const std::vector<std::string> names = {"Fuzz's iPhone", "Ann"};
  struct Slow {
    double ms = 0;
    std::size_t bytes = 0;
    std::string file;
  };
  std::vector<Slow> all;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string repeated;
    while (!unit.empty() && repeated.size() <= kInputCap + 4096) repeated += unit;
    for (const std::string* text : {&unit, static_cast<const std::string*>(&repeated)}) {
      double best = 1e9;
      for (int k = 0; k < 3; ++k) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(redactor.clean(*text, names, 1u << 20));
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
      }
      all.push_back({best, text->size(), entry.path().filename().string()});
    }
  }
  std::sort(all.begin(), all.end(), [](const Slow& a, const Slow& b) { return a.ms > b.ms; });
  std::printf("\n%zu inputs of %s, each also repeated beyond the input cap; the slowest cleans:\n", files,
              folder.c_str());
  for (std::size_t i = 0; i < std::min<std::size_t>(3, all.size()); ++i) {
    std::printf("  %8.3f ms  %7zu bytes  %s\n", all[i].ms, all[i].bytes, all[i].file.c_str());
  }
}

int main(int argc, char** argv) {
  std::printf("%-12s %6s %12s %12s %9s %s\n", "text", "KiB", "ours ms", "python ms", "ratio", "same output");
  for (const auto& [name, make] : {std::pair<const char*, std::string (*)(std::size_t)>{"realistic", realistic},
                                   {"adversarial", adversarial}}) {
    double ours16 = 0, theirs16 = 0;
    for (std::size_t kib : {16, 32, 64}) {
      const std::string text = make(kib * 1024);
      std::string result;
      const double ours = time_ours(text, result);
      const Theirs theirs = time_python(text, 7);
      std::printf("%-12s %6zu %12.3f %12.3f %8.1fx %s\n", name, kib, ours * 1e3, theirs.seconds * 1e3,
                  theirs.seconds / ours, theirs.seconds < 0 ? "python failed" : result == theirs.result ? "yes" : "NO");
      if (kib == 16) {
        ours16 = ours;
        theirs16 = theirs.seconds;
      } else if (kib == 64) {
        std::printf("%-12s growth from 16 to 64 KiB: ours %.2fx, python %.2fx (4.00 is linear)\n", name, ours / ours16,
                    theirs.seconds / theirs16);
      }
    }
  }
  if (argc > 1) slowest_in(argv[1]);
  return 0;
}
