// The host callbacks of a `Download` recording what it reports, and file
// listings for the index, for the download tests and the download
// benchmark (the https peer and the signer are in tests/support).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "https_peer.hpp"
#include "morvane_app/ddi_download/download.hpp"
#include "platform/bytes/base64.hpp"
#include "platform/http/http.hpp"

namespace morvane_app::ddi_download::testing {

using namespace tov_test;

namespace fs = std::filesystem;

// A file's listing as Python's hashlib sees it.
inline nlohmann::json listed(const fs::path& file, const std::string& path) {
  const auto cmd = fmt::format(
      "/usr/bin/python3 -c \"import hashlib,sys; b=open(sys.argv[1],'rb').read(); "
      "print(len(b), hashlib.sha256(b).hexdigest())\" '{}'",
      file.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[160] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  std::istringstream in(out);
  std::uint64_t size = 0;
  std::string sha;
  in >> size >> sha;
  return {{"path", path}, {"size", size}, {"sha256", sha}};
}

// What a `Download` reported to its host.
struct Reports {
  std::mutex mutex;
  std::vector<std::optional<int>> progress;
  std::vector<std::vector<fs::path>> dirs;

  std::vector<std::optional<int>> progress_copy() {
    std::lock_guard lock(mutex);
    return progress;
  }
};

inline DownloadHost host_for(const fs::path& data_dir, Reports& reports) {
  DownloadHost host;
  host.data_dir = [data_dir] { return ddi_cache::DataDir(data_dir); };
  host.emit_progress = [&reports](std::optional<std::uint8_t> p) {
    std::lock_guard lock(reports.mutex);
    reports.progress.push_back(p ? std::optional<int>(*p) : std::nullopt);
  };
  host.set_ddi_dirs = [&reports](std::vector<fs::path> dirs) {
    std::lock_guard lock(reports.mutex);
    reports.dirs.push_back(std::move(dirs));
  };
  host.client = [] { return http_client("Tovrelanda/0.3.5"); };
  return host;
}

}  // namespace morvane_app::ddi_download::testing
