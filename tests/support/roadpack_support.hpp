#pragma once
// Road packs for tests, made by the independent Python writer under
// tests/roadpack/ into a scratch folder of the build tree.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bytes/bytes.hpp"
#include "test_paths.hpp"

namespace roadpack_test {

inline std::filesystem::path tool(const char* name) {
  return std::filesystem::path(tov_test::source_dir()) / "tests" / "roadpack" / name;
}

// A fresh folder per call; tests run as separate processes at once.
inline std::filesystem::path scratch(const std::string& name) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::path(tov_test::binary_dir()) / "roadpack-scratch" /
             (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs one of the Python tools with Debian's interpreter; throws on failure.
inline void python(const char* script, const std::string& args) {
  const std::string cmd = "/usr/bin/python3 " + quote(tool(script)) + " " + args;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

inline platform::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::to_bytes(s);
}

// Writes the pack a JSON plan describes (see roadpack.py) and returns its path.
inline std::filesystem::path write_pack(const nlohmann::json& plan, const std::string& name = "plan") {
  const auto dir = scratch(name);
  const auto json_path = dir / "plan.json";
  std::ofstream(json_path) << plan.dump();
  const auto out = dir / (name + ".mgraph");
  python("roadpack.py", "write " + quote(json_path) + " " + quote(out));
  return out;
}

// A generated city network of about `edges` edges.
inline std::filesystem::path city(int edges, int seed, const std::string& extra = "") {
  const auto dir = scratch("city");
  const auto out = dir / "city.mgraph";
  python("gen_network.py",
         "--edges " + std::to_string(edges) + " --seed " + std::to_string(seed) + " " + extra + " " + quote(out));
  return out;
}

}  // namespace roadpack_test
