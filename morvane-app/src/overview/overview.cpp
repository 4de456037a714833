/*
 * Keeps the world overview archive in the packs directory up to date. spawn waits, tidies away
 * older builds, then runs refresh, which fetches a small manifest, compares its build with those
 * on disk, downloads the archive, verifies it and renames it into place. The file name carries the
 * build, so build_of, newest and tidy need no other record of what is installed. refresh reports
 * through its Outcome: Current, Installed or a text saying why it stopped.
 */
#include "morvane_app/overview/overview.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "morvane_app/pmtiles/header.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/quoted.hpp"

namespace morvane_app::overview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "morvane_app::overview";
// refresh builds file names from this prefix and build_of takes them apart again, so packs written
// under a different prefix would no longer be found or tidied.
constexpr std::string_view kPrefix = "world-overview-";
constexpr std::string_view kUserAgent = "Tovrelanda/0.3.5";
// The downloads host, a setting.
constexpr std::string_view kManifestUrl = "https://downloads.tovrelanda.app/overview/manifest.json";
constexpr std::size_t kMaxManifestBytes = 64 << 10;

// The build becomes part of a file name, so it is held to 1 to 32 lower-case letters, digits and
// hyphens; a slash or a dot could change the path or the extension.
bool usable_build(std::string_view b) {
  if (b.empty() || b.size() > 32) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Two lower-case digits per byte, 64 characters in all; verify relies on the lower case.
std::string sha256_hex(platform::ByteSpan body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<Manifest, std::string> parse_manifest(platform::ByteSpan body) {
  auto doc = platform::json::parse(platform::as_chars(body));
  if (!doc) return std::unexpected(doc.error().describe());
  auto rec = platform::json::Node(*doc).record("struct Manifest");
  if (!rec) return std::unexpected(rec.error().describe());
  auto build = rec->required<std::string>("build");
  auto url = rec->required<std::string>("url");
  auto bytes = rec->required<std::uint64_t>("bytes");
  auto sha = rec->required<std::string>("sha256");
  // All four fields are read first, and the earliest failure in the order build, url, bytes,
  // sha256 is the one reported. The pointers refer to the results above, which outlive the loop.
  for (const auto* e : {build ? nullptr : &build.error(), url ? nullptr : &url.error(),
                        bytes ? nullptr : &bytes.error(), sha ? nullptr : &sha.error()}) {
    if (e != nullptr) return std::unexpected(e->describe());
  }
  return Manifest{std::move(*build), std::move(*url), *bytes, std::move(*sha)};
}

std::string errno_text(int code) { return std::strerror(code); }

// Writes the whole body and flushes it to disk before the rename makes it
// the archive, so a power cut never leaves a half archive under its name.
std::optional<std::string> write_part(const fs::path& part, platform::ByteSpan body) {
  // O_TRUNC lets a new attempt start over on a part file that an interrupted run left behind.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text(errno);
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what was accepted. A call
  // interrupted by a signal is repeated; a return of 0 counts as a failure, which keeps the loop
  // from spinning.
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is copied before close, which may overwrite it.
      const int code = errno;
      ::close(fd);
      return errno_text(code);
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // Copied before close for the same reason; the value means something only when fsync failed.
  const int code = errno;
  ::close(fd);
  if (!synced) return errno_text(code);
  return std::nullopt;
}

}  // namespace

// Reads the build out of a pack's file name, or gives none for any other file:
// "world-overview-20240601.pmtiles" gives "20240601". A ".part" file fails the extension test, so
// an unfinished download never counts as a build.
std::optional<std::string> build_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != "pmtiles") return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, dot);
  // The prefix has 15 characters, so a stem of 16 is the shortest that still holds a build.
  if (stem.size() < 16 || !stem.starts_with(kPrefix) || !platform::valid_utf8(platform::as_bytes(stem))) {
    return std::nullopt;
  }
  const std::string_view build = stem.substr(kPrefix.size());
  if (!usable_build(build)) return std::nullopt;
  return std::string(build);
}

// Builds are compared as text, so they must sort in order of age: "20240601" beats "20240519", but
// "9" would beat "10". A directory that cannot be read counts as holding no pack.
std::optional<fs::path> newest(const fs::path& dir) {
  std::optional<fs::path> best;
  std::string best_build;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The path is put together from the caller's own dir, here and in tidy alike. That is what
    // lets tidy recognise the file to keep with a plain comparison, provided both are given the
    // same dir.
    const fs::path p = dir / it->path().filename();
    auto build = build_of(p);
    if (build && (!best || *build > best_build)) {
      best = p;
      best_build = std::move(*build);
    }
  }
  return best;
}

void tidy(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = dir / it->path().filename();
    // Files that build_of does not recognise are left alone, so the directory may hold other packs
    // too.
    if (!build_of(p) || p == keep) continue;
    std::error_code rm;
    // A failed removal is only logged; the file is tried again the next time tidy runs.
    if (fs::remove(p, rm) && !rm) {
      TOV_INFO(kTarget, "older world overview pack removed", {"path", p.string()});
    } else {
      TOV_DEBUG(kTarget, "older overview still in use", {"path", p.string()}, {"error", rm.message()});
    }
  }
}

// The length is compared first because it is cheap and gives the clearer message; the checksum is
// worked out only when the length agrees. A manifest checksum in capitals is accepted by lowering
// it first.
std::optional<std::string> verify(platform::ByteSpan body, const Manifest& manifest) {
  if (body.size() != manifest.bytes) return fmt::format("{} bytes arrived, the manifest says {}", body.size(), manifest.bytes);
  std::string want = manifest.sha256;
  for (auto& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (sha256_hex(body) != want) return std::string("checksum does not match the manifest");
  return std::nullopt;
}

// The flag records that the address came from the environment, and refresh permits plain http for
// the manifest only then.
Options options_from_env() {
  Options o;
  const char* v = std::getenv("MORVANE_OVERVIEW_MANIFEST");
  if (v != nullptr && platform::valid_utf8(platform::as_bytes(std::string_view(v)))) {
    o.manifest_url = v;
    o.manifest_from_setting = true;
  } else {
    o.manifest_url = std::string(kManifestUrl);
  }
  return o;
}

// Each check comes before the step that depends on it: the build is tested before it enters a
// path, the size before the download, and the body before anything is written.
asio::awaitable<Outcome> refresh(fs::path packs_dir, Options options) {
  platform::http::Request ask;
  ask.url = options.manifest_url;
  ask.allow_http = options.manifest_from_setting;
  ask.user_agent = std::string(kUserAgent);
  ask.connect_timeout = options.manifest_timeout;
  ask.total_timeout = options.manifest_timeout;
  ask.max_response_bytes = kMaxManifestBytes;
  auto answer = co_await platform::http::fetch(std::move(ask));
  if (!answer) co_return "manifest: " + answer.error().describe();
  if (answer->status >= 400) co_return fmt::format("manifest: the server answered {}", answer->status);
  auto manifest = parse_manifest(answer->body);
  if (!manifest) co_return "manifest: " + manifest.error();
  if (!usable_build(manifest->build)) co_return "manifest names an unusable build " + platform::text::quoted(manifest->build);

  const fs::path target = packs_dir / (std::string(kPrefix) + manifest->build + ".pmtiles");
  std::error_code ec;
  // A build already on disk, or older than the newest there, is not
  // fetched: the map draws the newest anyway, and fetching an older one
  // would be undone by the next launch's tidy, then fetched again.
  const auto on_disk = newest(packs_dir);
  // With "20240601" on disk, a manifest naming "20240519" ends here as Current. build_of can be
  // dereferenced without a test because newest returns only paths it accepted.
  if (fs::exists(target, ec) || (on_disk && *build_of(*on_disk) >= manifest->build)) {
    TOV_DEBUG(kTarget, "world overview pack is current", {"build", manifest->build});
    co_return Current{};
  }
  // Checked before the request, since this number becomes the download's own limit below.
  if (manifest->bytes > kMaxBytes) co_return fmt::format("manifest says {} bytes, over the limit", manifest->bytes);
  // The archive's address comes from a downloaded document: https only.
  if (!manifest->url.starts_with("https://")) co_return std::string("manifest names an address that is not https");
  TOV_INFO(kTarget, "downloading world overview pack", {"build", manifest->build}, {"bytes", manifest->bytes});

  platform::http::Request get;
  get.url = manifest->url;
  get.user_agent = std::string(kUserAgent);
  get.connect_timeout = options.download_timeout;
  get.total_timeout = options.download_timeout;
  // One byte past the announced length is enough to know it is wrong.
  get.max_response_bytes = static_cast<std::size_t>(manifest->bytes);
  auto body = co_await platform::http::fetch(std::move(get));
  if (!body) {
    if (body.error().kind() == platform::http::Error::Kind::too_large) {
      co_return fmt::format("more than {} bytes arrived, the manifest says {}", manifest->bytes, manifest->bytes);
    }
    co_return "download: " + body.error().describe();
  }
  if (body->status >= 400) co_return fmt::format("download: the server answered {}", body->status);
  if (auto bad = verify(body->body, *manifest)) co_return std::move(*bad);

  fs::create_directories(packs_dir, ec);
  if (ec) co_return fmt::format("{}: {}", packs_dir.string(), ec.message());
  // The part file lies in the same directory as the target, so the rename stays within one file
  // system and swaps the name in one step.
  const fs::path part = packs_dir / (std::string(kPrefix) + manifest->build + ".part");
  if (auto bad = write_part(part, body->body)) co_return fmt::format("{}: {}", part.string(), *bad);
  // The archive must open as PMTiles while it still has its part name; otherwise newest could pick
  // a file the map cannot draw. A failed part is removed.
  if (!pmtiles::read(part)) {
    fs::remove(part, ec);
    co_return std::string("the download is not a readable PMTiles archive");
  }
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    co_return fmt::format("{}: {}", target.string(), ec.message());
  }
  co_return Installed{target};
}

void spawn(const asio::any_io_executor& executor, std::function<std::optional<fs::path>()> packs_dir,
           std::chrono::milliseconds delay, Options options) {
  // Detached on purpose: it runs once, owns what it uses and ends with the
  // process at the latest.
  (void)platform::runtime::spawn(
      executor, [](std::function<std::optional<fs::path>()> dir_of, std::chrono::milliseconds wait,
                   Options opts) -> asio::awaitable<void> {
        // What the coroutine uses arrives as parameters, not captures: parameters live in its
        // frame, while captures would vanish with the lambda object before the timer fires.
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        // The directory is asked for only after the wait, so the answer is the one valid then;
        // none ends the run quietly.
        auto dir = dir_of();
        if (!dir) co_return;
        // Tidying comes before the refresh, so a pack installed in this run leaves its predecessor
        // in place until the next one.
        if (auto current = newest(*dir)) tidy(*dir, *current);
        auto outcome = co_await refresh(*dir, std::move(opts));
        // Current falls through both branches, as there is nothing to report.
        if (auto* done = std::get_if<Installed>(&outcome)) {
          TOV_INFO(kTarget, "world overview pack installed; the map draws it from the next launch",
                   {"path", done->path.string()});
        } else if (auto* why = std::get_if<std::string>(&outcome)) {
          TOV_WARN(kTarget, "world overview pack not updated", {"reason", *why});
        }
      }(std::move(packs_dir), delay, std::move(options)));
}

}  // namespace morvane_app::overview
