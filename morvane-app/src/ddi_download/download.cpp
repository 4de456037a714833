#include "morvane_app/ddi_download/download.hpp"

#include <unistd.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::ddi_download {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "morvane_app::ddi_download";

// {process id}-{nanoseconds since the epoch}; 0 for a clock before 1970.
std::string attempt_name() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), nanos);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // whatever is left is cleared by the next download
}

// Publishes null when the fetch ends, also when its caller abandons it.
class EndsWithNull {
 public:
  explicit EndsWithNull(const std::function<void(std::optional<std::uint8_t>)>& emit) : emit_(emit) {}
  ~EndsWithNull() {
    if (emit_) emit_(std::nullopt);
  }
  EndsWithNull(const EndsWithNull&) = delete;
  EndsWithNull& operator=(const EndsWithNull&) = delete;

 private:
  const std::function<void(std::optional<std::uint8_t>)>& emit_;
};

}  // namespace

Download::Download(DownloadHost host, DownloadSettings settings)
    : host_(std::move(host)), settings_(std::move(settings)) {}

std::string Download::debug() const { return fmt::format("Download {{ index: \"{}\", .. }}", settings_.index_url); }

asio::awaitable<std::expected<fs::path, MorvaneError>> Download::fetch() {
  auto guard = co_await lock_.lock();
  std::expected<fs::path, MorvaneError> result = std::unexpected(MorvaneError::ddi_not_found());
  {
    EndsWithNull ends(host_.emit_progress);
    result = co_await fetch_now();
  }
  if (result) {
    TOV_INFO(kTarget, "developer disk image ready", {"path", result->string()});
    auto data_dir = host_.data_dir;
    // The folder this fetch returns was loaded and matched against its name
    // moments ago (adopted, or found by the lookup): not read again.
    auto listed = co_await platform::runtime::spawn_blocking([&] { return ddi_cache::paths(data_dir(), *result); });
    if (host_.set_ddi_dirs) host_.set_ddi_dirs(std::move(listed));
  } else {
    TOV_WARN(kTarget, "developer disk image not downloaded", {"error", result.error().debug()});
  }
  co_return result;
}

asio::awaitable<std::expected<fs::path, MorvaneError>> Download::fetch_now() {
  const auto data_dir = host_.data_dir();
  // The cache (and the TOVRELANDA_DDI folder) first: a fetch that waited
  // behind another finds the image that one adopted.
  std::optional<fs::path> found;
  try {
    found = co_await platform::runtime::spawn_blocking([&]() -> std::optional<fs::path> {
      const auto cached = ddi_cache::paths(data_dir);
      auto image = morvane_core::ddi::find_and_load_from(cached);
      if (!image) return std::nullopt;
      return image->dir;
    });
  } catch (const std::exception&) {
    found.reset();  // a failed lookup only means downloading
  }
  if (found) co_return std::move(*found);

  auto root = ddi_cache::cache_root(data_dir);
  if (!root) co_return std::unexpected(MorvaneError::ddi_download_failed(root.error().message));
  if (!data_dir) co_return std::unexpected(MorvaneError::ddi_download_failed("no app data folder: " + data_dir.error()));
  const fs::path staging = *data_dir / kStagingDir;
  co_await platform::runtime::spawn_blocking([&] { remove_quietly(staging); });

  auto client = host_.client();
  if (!client) co_return std::unexpected(MorvaneError::ddi_download_failed("no HTTP client: " + client.error()));
  co_return co_await fetch_into(staging, *root, **client);
}

asio::awaitable<std::expected<fs::path, MorvaneError>> Download::fetch_into(const fs::path& staging,
                                                                           const fs::path& cache_root,
                                                                           Client& client) {
  auto index = co_await read_index(client, settings_.index_url, settings_.key, settings_.fetch.stall);
  if (!index) co_return std::unexpected(std::move(index.error()));

  std::optional<MorvaneError> kept;
  for (const auto& build : index->builds) {
    for (const auto& location : build.locations) {
      const fs::path attempt = staging / attempt_name();
      auto progress = [this](std::uint8_t percent) {
        if (host_.emit_progress) host_.emit_progress(percent);
      };
      auto got = co_await fetch_build(location, build, attempt, cache_root, client, progress, settings_.fetch);
      co_await platform::runtime::spawn_blocking([&] { remove_quietly(attempt); });
      if (got) co_return std::move(*got);
      TOV_WARN(kTarget, "image location failed", {"build", build.build}, {"location", location},
               {"error", got.error().debug()});
      // The first refusal of content is what the user most needs to hear
      // of; a later network failure does not hide it.
      if (!kept || kept->kind() != MorvaneError::Kind::DdiDownloadRejected) kept = std::move(got.error());
    }
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return std::unexpected(MorvaneError::ddi_download_rejected("the index lists no build with a location"));
}

}  // namespace morvane_app::ddi_download
