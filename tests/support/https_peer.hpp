// An https server on 127.0.0.1 for download tests (https_peer.py beside
// this file: Python's http.server and ssl with a CA made per run, trusted
// through the HTTP layer's test seam) and a signer of texts with Debian's
// minisign and a key made per run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/bytes/base64.hpp"
#include "platform/http/http.hpp"
#include "test_paths.hpp"

namespace tov_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline int shell(const std::string& cmd) {
  const int status = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of its own under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "tov-download-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The https server. Routes are written to its folder and read per request.
class Peer {
 public:
  explicit Peer(fs::path dir)
      : dir_(std::move(dir)),
        child_({"/usr/bin/python3", tov_test::source_dir() + "/tests/support/https_peer.py",
                dir_.string()}) {
    const auto line = child_.first_line();
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
    platform::http::testing::trust_only((dir_ / "ca.pem").string());
  }
  ~Peer() { platform::http::testing::trust_only(""); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  void route(const std::string& path, nlohmann::json answer) {
    routes_[path] = std::move(answer);
    write_text(dir_ / "routes.json.tmp", routes_.dump());
    fs::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
  }
  void clear_routes() {
    routes_ = nlohmann::json::object();
    route("/", {{"status", 404}});
  }
  // Request paths served so far, in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
  tov_test::ChildProcess child_;
  int port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
};

// Signs index texts with a minisign key made for the run.
class Signer {
 public:
  explicit Signer(fs::path dir, const std::string& name = "signer") : dir_(std::move(dir)), name_(name) {
    shell(fmt::format("/usr/bin/minisign -G -W -p {0}/{1}.pub -s {0}/{1}.key", dir_.string(), name_));
  }
  // The public-key file as base64, as the application builds its key in.
  [[nodiscard]] std::string key() const {
    return platform::base64_encode(platform::as_bytes(read_text(dir_ / (name_ + ".pub"))));
  }
  // The signature file of `text`, as base64.
  [[nodiscard]] std::string sign(const std::string& text, bool legacy = false) const {
    write_text(dir_ / "index.txt", text);
    shell(fmt::format("/usr/bin/minisign -S {2} -s {0}/{1}.key -m {0}/index.txt -x {0}/index.sig -t 'ddi index'",
                      dir_.string(), name_, legacy ? "-l" : ""));
    return platform::base64_encode(platform::as_bytes(read_text(dir_ / "index.sig")));
  }
  // The envelope of `index` signed by this key.
  [[nodiscard]] std::string envelope(const nlohmann::json& index, bool legacy = false) const {
    const auto text = index.dump();
    return nlohmann::json{{"index", text}, {"signature", sign(text, legacy)}}.dump();
  }

 private:
  fs::path dir_;
  std::string name_;
};

}  // namespace tov_test
