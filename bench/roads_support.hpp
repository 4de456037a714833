#pragma once
// Shared by the routing benchmarks: the generated million-edge pack (made
// once by tests/roadpack/gen_network.py into the build tree and reused), and
// a reporter that keeps each benchmark's time so a binary can print ratios
// after its run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/bytes/bytes.hpp"
#include "test_paths.hpp"

namespace roads_bench {

// A generated city of about `millions` million edges at 330 m spacing with its
// ring motorway, made once into the build tree (some minutes and some 830 MB
// of generator memory per million edges).
inline std::filesystem::path city_pack(int millions) {
  const auto dir = std::filesystem::path(tov_test::binary_dir()) / "bench-data";
  const auto path = dir / ("city-" + std::to_string(millions) + "m-330m-seed1.mgraph");
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  std::fprintf(stderr, "generating %s (about %d minute(s), once)\n", path.c_str(), millions);
  const std::string cmd = std::string("/usr/bin/python3 '") + tov_test::source_dir() +
                          "/tests/roadpack/gen_network.py' --edges " + std::to_string(millions) +
                          "000000 --spacing 330 --seed 1 '" + path.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "pack generation failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return path;
}

// About a million edges over some 220 km square, wide enough for 200 km routes.
inline std::filesystem::path big_pack() { return city_pack(1); }

inline platform::Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::to_bytes(s);
}

// Console output as usual, plus the real time per iteration (ns) of every
// benchmark by name; with --benchmark_repetitions the fastest repetition,
// which is the least disturbed by whatever else the machine is doing.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0 && r.run_type == Run::RT_Iteration) {
        std::string name = r.benchmark_name();
        if (auto cut = name.find("/repeats:"); cut != std::string::npos) name.resize(cut);
        const double t = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
        auto [it, fresh] = ns.emplace(name, t);
        if (!fresh && t < it->second) it->second = t;
        const double c = r.cpu_accumulated_time * 1e9 / static_cast<double>(r.iterations);
        auto [jt, cpu_fresh] = cpu_ns.emplace(name, c);
        if (!cpu_fresh && c < jt->second) jt->second = c;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
  // The same for the CPU time of the benchmark's thread: on a machine shared
  // with other work the wall clock also counts the time spent waiting for a core.
  std::map<std::string, double> cpu_ns;
};

}  // namespace roads_bench
