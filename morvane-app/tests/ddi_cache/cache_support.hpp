// Helpers of the disk-image cache and download tests: whole-file reads and
// the cache folder name of an image as Python's hashlib computes it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace morvane_app::ddi_cache::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder name computed by Python from the three files of `dir`.
inline std::string python_name(const fs::path& dir, const std::string& image = "Image.dmg",
                        const std::string& trust = "Image.dmg.trustcache") {
  const auto cmd = fmt::format(
      "/usr/bin/python3 -c \"import hashlib,struct,sys\n"
      "h=hashlib.sha256()\n"
      "for p in sys.argv[1:]:\n"
      "  b=open(p,'rb').read(); h.update(struct.pack('<Q',len(b))); h.update(b)\n"
      "print(h.hexdigest())\" '{0}/Restore/BuildManifest.plist' '{0}/Restore/{1}' '{0}/Restore/{2}'",
      dir.string(), image, trust);
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace morvane_app::ddi_cache::testing
