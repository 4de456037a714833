// A 256 MiB developer disk image through the whole download path (signed
// index, https stream, SHA-256 while it streams, write and flush, adoption
// into the cache) against `curl -o` plus `sha256sum` of the same image file
// from the same loopback https server. Both sides read the image from the
// same Python server, whose own speed weighs on both alike; our side also
// fetches the small manifest and trust cache and verifies the index.
//
//   build/release/morvane-app/src/ddi_download/bench_ddi_download
//
// Prints both throughputs (image bytes per second of wall time) and their
// ratio; the goal is at least 0.8.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "download_support.hpp"
#include "morvane_app/ddi_download/download.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = morvane_app::ddi_download;
using namespace dl::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kImageBytes = std::uint64_t{256} << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DdiDownloadVsCurl(benchmark::State& state) {
  Scratch scratch;
  fs::create_directories(scratch.path() / "peer");
  Peer peer(scratch.path() / "peer");
  Signer signer(scratch.path());
  const fs::path image = scratch.path() / "image";
  // The image folder, written by the disk-image tests' plistlib writer.
  const nlohmann::json plan{
      {"dir", image.string()},
      {"files", {{"Image.dmg", {{"size", kImageBytes}}}, {"Image.dmg.trustcache", {{"size", 4096}}}}}};
  if (shell(fmt::format("/usr/bin/python3 {}/tests/support/make_ddi.py '{}'", tov_test::source_dir(), plan.dump())) != 0) {
    state.SkipWithError("make_ddi.py failed");
    return;
  }
  nlohmann::json files = nlohmann::json::array();
  for (const char* f : {"BuildManifest.plist", "Image.dmg", "Image.dmg.trustcache"}) {
    const std::string path = std::string("Restore/") + f;
    files.push_back(listed(image / path, path));
    peer.route("/b/" + path, {{"file", (image / path).string()}});
  }
  const nlohmann::json index{
      {"schema", 1}, {"builds", nlohmann::json::array({{{"build", "bench"}, {"locations", {peer.base() + "/b/"}}, {"files", files}}})}};
  peer.route("/ddi/index.json", {{"text", signer.envelope(index)}});

  dl::DownloadSettings settings;
  settings.index_url = peer.base() + "/ddi/index.json";
  settings.key = signer.key();
  platform::runtime::Runtime rt;
  rt.start();

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const fs::path data = scratch.path() / "data";
    fs::remove_all(data);
    Reports reports;
    dl::Download d(host_for(data, reports), settings);
    const auto t0 = Clock::now();
    auto got = asio::co_spawn(rt.executor(), d.fetch(), asio::use_future).get();
    const auto t1 = Clock::now();
    if (!got) {
      state.SkipWithError(got.error().debug().c_str());
      break;
    }
    ours += seconds(t1 - t0);

    const fs::path out = scratch.path() / "curl.out";
    fs::remove(out);
    const auto cmd = fmt::format("curl -s -f --cacert {} -o {} {}/b/Restore/Image.dmg && sha256sum {} >/dev/null",
                                 (scratch.path() / "peer" / "ca.pem").string(), out.string(), peer.base(), out.string());
    const auto t2 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
    theirs += seconds(Clock::now() - t2);
  }
  rt.stop();
  rt.join();
  const auto n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kImageBytes) / (1 << 20);
  state.counters["ours_MiBps"] = mib * n / ours;
  state.counters["curl_sha256sum_MiBps"] = mib * n / theirs;
  state.counters["ratio"] = theirs / ours;
}

BENCHMARK(BM_DdiDownloadVsCurl)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
