// Arbitrary bytes as the path of a "pack" request, against a packs folder
// with archives, links pointing in and out and a file beside it. Whatever
// the decoding makes of the bytes, a permitted archive lies inside the packs
// folder, and every answer carries the cross-origin headers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvane_app/packs/packs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane_app;

struct World {
  World() {
    std::string t = "/tmp/fuzz-packs-XXXXXX";
    root = ::mkdtemp(t.data());
    fs::create_directories(root / "packs" / "sub");
    std::ofstream(root / "packs" / "a.pmtiles") << std::string(100, 'a');
    std::ofstream(root / "packs" / "sub" / "b.pmtiles") << "b";
    std::ofstream(root / "outside.pmtiles") << "secret";
    fs::create_symlink(root / "outside.pmtiles", root / "packs" / "out.pmtiles");
    fs::create_symlink(root / "packs" / "a.pmtiles", root / "packs" / "in.pmtiles");
    fs::create_symlink(root, root / "packs" / "up");
    sources.packs_dir = root / "packs";
    packs = fs::canonical(root / "packs");
  }
  ~World() { fs::remove_all(root); }
  fs::path root;
  fs::path packs;
  packs::Sources sources;
  packs::Archives archives;
  tiles::Readers readers;
};

bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The request as given, and with the packs folder in front, so that
  // mutations explore paths near the real archives too.
  for (const std::string& path : {raw, "/" + world.packs.string() + "/" + raw}) {
    const std::string decoded = packs::percent_decode(path);
    const auto address = tiles::route(decoded);
    const std::string_view archive = address ? std::string_view(address->archive) : std::string_view(decoded);
    if (auto ok = packs::permitted_pack(archive, world.sources, world.archives)) {
      if (!inside(*ok, world.packs)) std::abort();
      if (fs::canonical(*ok) != *ok) std::abort();
    }
    packs::Request req{.method = "GET", .path = path, .range = std::nullopt};
    auto answer = packs::serve(req, world.archives, world.readers, world.sources);
    if (answer.header("Access-Control-Allow-Origin") != "*") std::abort();
    if (answer.status == 200 || answer.status == 206) {
      // Only the archives inside may ever be read.
      if (auto* body = std::get_if<platform::Bytes>(&answer.body)) {
        if (platform::as_chars(*body).find("secret") != std::string_view::npos) std::abort();
      }
    }
  }
  return 0;
}
