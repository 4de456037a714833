#pragma once
// The tiles-host stand-in (pack_host.py) run for one test: https on
// 127.0.0.1 with a CA of its own, answering each path as the test last
// described it, and recording every request.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/http/http.hpp"
#include "roadpack_support.hpp"
#include "test_paths.hpp"

namespace graphs_test {

class PackHost {
 public:
  PackHost()
      : dir_(prepare(roadpack_test::scratch("pack-host"))),
        child_({"/usr/bin/python3", script(), (dir_ / "certs").string(), (dir_ / "state").string()}) {
    port_ = std::atoi(child_.first_line().c_str());
    platform::http::testing::trust_only((dir_ / "certs" / "ca.pem").string());
  }
  ~PackHost() { platform::http::testing::trust_only({}); }
  PackHost(const PackHost&) = delete;
  PackHost& operator=(const PackHost&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A scratch file of the host's own (pack bodies).
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  // Replaces how every path is answered (see pack_host.py).
  void routes(const nlohmann::json& r) const {
    const auto tmp = dir_ / "state" / "routes.json.tmp";
    std::ofstream(tmp) << r.dump();
    std::filesystem::rename(tmp, dir_ / "state" / "routes.json");
  }

  // The requests received so far, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "state" / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  [[nodiscard]] std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path ? 1 : 0;
    return n;
  }

 private:
  // The folders the host writes into, and no routes yet, before it starts.
  static std::filesystem::path prepare(std::filesystem::path dir) {
    std::filesystem::create_directories(dir / "certs");
    std::filesystem::create_directories(dir / "state");
    std::ofstream(dir / "state" / "routes.json") << "{}";
    return dir;
  }
  static std::string script() {
    return tov_test::source_dir() + "/morvane-app/tests/graphs/pack_host.py";
  }
  std::filesystem::path dir_;
  tov_test::ChildProcess child_;
  int port_ = 0;
};

}  // namespace graphs_test
