/*
 * Downloads the files of one build into an attempt folder, checks them against the index and hands
 * the folder over for adoption into the cache. Files are fetched one after another and the first
 * error ends the build. The client's callbacks drive each file: the head opens it, and each chunk
 * is counted, hashed, written and turned into progress. Blocking disk work such as syncing and
 * adoption runs on the blocking pool.
 */
#include "morvane_app/ddi_download/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "morvane_app/ddi_cache/ddi_cache.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::ddi_download {
namespace {

namespace fs = std::filesystem;

MorvaneError failed(std::string reason) { return MorvaneError::ddi_download_failed(std::move(reason)); }
// Marks content that contradicts the index, as opposed to network or disk trouble. The distinction
// matters to Download::fetch_into, which keeps the first rejection over later failures.
MorvaneError rejected(std::string reason) { return MorvaneError::ddi_download_rejected(std::move(reason)); }
std::string os_text(int code) { return std::generic_category().message(code); }

// Progress across the whole build. The done count covers finished files only, the total is never 0
// because it is a divisor, and last holds the percentage published most recently.
struct Tally {
  std::uint64_t total = 1;
  std::uint64_t done = 0;
  std::uint8_t last = 0;
};

// Creates the parent folders of `dest` on the blocking pool.
asio::awaitable<std::expected<void, std::string>> make_parents(fs::path dest) {
  try {
    co_return co_await platform::runtime::spawn_blocking([&]() -> std::expected<void, std::string> {
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return std::unexpected(ec.message());
      return {};
    });
  } catch (const std::exception&) {
    co_return std::unexpected(std::string("background task failed"));
  }
}

asio::awaitable<std::expected<void, int>> sync_file(int fd) {
  try {
    co_return co_await platform::runtime::spawn_blocking([fd]() -> std::expected<void, int> {
      while (::fsync(fd) != 0) {
        // A signal can interrupt fsync, so EINTR means trying again and not a failed sync.
        if (errno != EINTR) return std::unexpected(errno);
      }
      return {};
    });
  } catch (const std::exception&) {
    // An exception from the pool has no errno, so EIO stands for it and the caller can format both
    // cases alike.
    co_return std::unexpected(EIO);
  }
}

asio::awaitable<std::expected<void, MorvaneError>> fetch_file(const std::string& location, const Listed& listed,
                                                             const fs::path& attempt, Client& client,
                                                             const Progress& progress, Tally& tally,
                                                             std::chrono::milliseconds stall) {
  // Must come before the joins below: an absolute path would replace the attempt folder
  // altogether, and ".." would climb out of it.
  if (!plain_relative(listed.path)) {
    co_return std::unexpected(rejected(fmt::format("index names a path outside its build: {}", listed.path)));
  }
  // Nothing is inserted between the two parts, so the location has to end with its own separator.
  const std::string url = location + listed.path;
  const fs::path dest = attempt / listed.path;
  if (auto made = co_await make_parents(dest); !made) {
    co_return std::unexpected(failed(fmt::format("{}: {}", dest.string(), made.error())));
  }

  // The callbacks run one at a time while this frame waits; the first
  // reason to stop is kept here and decides the outcome.
  std::optional<MorvaneError> stop;
  std::optional<platform::fs::Fd> file;
  Check check(listed);
  auto on_head = [&](const Head& head) {
    if (head.status < 200 || head.status > 299) {
      stop = failed(fmt::format("{}: HTTP {}", url, head.status_text));
      return false;
    }
    // A wrong announced length is refused before any file is created. A response without a length
    // passes, and the byte count in Check decides instead.
    if (head.content_length && *head.content_length != listed.size) {
      stop = rejected(fmt::format("{}: {} bytes on offer, {} listed", url, *head.content_length, listed.size));
      return false;
    }
    // O_EXCL makes an existing file an error, so a path listed twice in one build fails instead of
    // overwriting the first copy.
    file.emplace(::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file->get() < 0) {
      stop = failed(fmt::format("{}: {}", dest.string(), os_text(errno)));
      return false;
    }
    return true;
  };
  auto on_chunk = [&](platform::ByteSpan chunk) {
    if (auto counted = check.update(chunk); !counted) {
      stop = rejected(fmt::format("{}: {}", url, counted.error()));
      return false;  // the excess is never written
    }
    if (!platform::fs::write_all(file->get(), chunk)) {
      stop = failed(fmt::format("{}: {}", dest.string(), os_text(errno)));
      return false;
    }
    // With a total of 400 bytes, 100 from finished files and 100 received of this one, reached is
    // 200 and the percentage 50. Capping at the total keeps the result within 100.
    const auto reached = std::min(tally.total, tally.done + check.received());
    const auto percent = static_cast<std::uint8_t>(reached * 100 / tally.total);
    if (percent != tally.last) {
      tally.last = percent;
      progress(percent);
    }
    return true;
  };
  auto got = co_await client.get(url, on_head, on_chunk, stall);
  // Checked before the client's own result, because a callback that returns false has already
  // recorded the precise reason here.
  if (stop) co_return std::unexpected(std::move(*stop));
  if (!got) co_return std::unexpected(failed(get_failure(url, got.error(), stall)));
  // Covers a request that reports success without ever having called on_head.
  if (!file || file->get() < 0) co_return std::unexpected(failed(fmt::format("{}: no response", url)));

  if (auto synced = co_await sync_file(file->get()); !synced) {
    co_return std::unexpected(failed(fmt::format("{}: {}", dest.string(), os_text(synced.error()))));
  }
  if (auto checked = check.finish(); !checked) {
    co_return std::unexpected(rejected(fmt::format("{}: {}", url, checked.error())));
  }
  // Closed explicitly because a write error can surface only at close, and a destructor could not
  // report it.
  if (!file->close()) co_return std::unexpected(failed(fmt::format("{}: {}", dest.string(), os_text(errno))));
  co_return std::expected<void, MorvaneError>{};
}

}  // namespace

std::expected<void, std::string> Check::update(platform::ByteSpan chunk) {
  received_ += chunk.size();
  // Counting comes before hashing: with 10 bytes listed and 8 received, a chunk of 4 makes 12 and
  // is refused without reaching the digest.
  if (received_ > listed_->size) return std::unexpected(fmt::format("more than the {} bytes listed", listed_->size));
  digest_.update(chunk);
  return {};
}

std::expected<void, std::string> Check::finish() {
  // The size is compared first, so a truncated body is reported by its byte counts and not as a
  // digest mismatch.
  if (received_ != listed_->size) {
    return std::unexpected(fmt::format("{} bytes arrived, {} listed", received_, listed_->size));
  }
  const auto digest = digest_.finish_hex();
  if (!platform::digest::hex_equal(digest, listed_->sha256)) {
    return std::unexpected(fmt::format("SHA-256 {}, listed {}", digest, listed_->sha256));
  }
  return {};
}

asio::awaitable<std::expected<fs::path, MorvaneError>> fetch_build(std::string location, const Build& build,
                                                                  fs::path attempt, fs::path cache_root,
                                                                  Client& client, Progress progress,
                                                                  FetchOptions options) {
  Tally tally;
  std::uint64_t sum = 0;
  for (const auto& f : build.files) sum += f.size;  // at most 8 × 512 MiB: no overflow
  // A build with no files or only empty ones sums to 0; 1 keeps the percentage division valid.
  tally.total = sum == 0 ? 1 : sum;
  progress(0);
  for (const auto& listed : build.files) {
    auto got = co_await fetch_file(location, listed, attempt, client, progress, tally, options.stall);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Added only after the file passed its checks, so the listed size equals the bytes received.
    tally.done += listed.size;
  }

  // The blocking adoption cannot be interrupted: an abandoned fetch keeps
  // its frame (and the download lock the caller holds) until it is over,
  // so no other fetch sees a half-adopted build.
  Adopt adopt = options.adopt ? std::move(options.adopt) : Adopt(&ddi_cache::adopt_blocking);
  // Placeholder error, replaced by the adoption's result; if adoption throws, the function returns
  // without reading it.
  std::expected<fs::path, morvane_core::error::ErrorReport> adopted = std::unexpected(
      morvane_core::error::ErrorReport{});
  try {
    adopted = co_await platform::runtime::spawn_blocking([&] { return adopt(attempt, cache_root); });
  } catch (const std::exception& e) {
    co_return std::unexpected(failed(fmt::format("adopting the download stopped: {}", e.what())));
  }
  if (!adopted) {
    // An unavailable cache says nothing about the content, so it counts as a failure; every other
    // adoption error counts as a rejection.
    if (adopted.error().kind == ddi_cache::kUnavailable) co_return std::unexpected(failed(adopted.error().message));
    co_return std::unexpected(rejected(adopted.error().message));
  }
  co_return std::move(*adopted);
}

}  // namespace morvane_app::ddi_download
