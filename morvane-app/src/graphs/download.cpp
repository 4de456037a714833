// The catalogue read with its cache, and the download, verification and
// installation of a covering road pack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "morvane_app/graphs/graphs.hpp"
#include "morvane_core/roads/graph.hpp"
#include "morvane_core/roads/snap_index.hpp"
#include "platform/fs/fd.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::graphs {

namespace {

constexpr const char* kTarget = "morvane_app::graphs";
namespace fs = std::filesystem;
namespace http = platform::http;
using morvane_core::router::Router;

// Redirects are followed, but only within the origin first asked: the
// catalogue's entries are checked against the catalogue's own address, and
// a redirect elsewhere would bypass that check.
constexpr unsigned kMaxRedirects = 10;

bool same_origin_hop(std::string_view from, std::string_view to) { return http::same_origin(from, to); }

// A request to the packs' host: plain http allowed (its address is a
// setting), redirects only within the same origin, one time limit for the
// connection and the whole exchange.
http::Request pack_host_request(std::string url, const std::string& user_agent,
                                std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = std::move(url);
  request.allow_http = true;
  request.user_agent = user_agent;
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.max_redirects = kMaxRedirects;
  request.redirect_allowed = same_origin_hop;
  return request;
}

// Decides whether an ETag may be stored, since a stored tag is sent back in a request header. Line
// breaks, other control characters and non-ASCII bytes rule it out; tab is allowed.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || c == '\t';
  });
}

bool error_status(long status) { return status >= 400; }

std::string status_text(long status) { return "HTTP status " + std::to_string(status); }

ErrorReport rate_limited(const Published& entry) {
  return ErrorReport{"pack_rate_limited", "Road data for " + entry.name + " couldn't be downloaded yet.",
                     "The map server is receiving too many requests from this network. Try the route again in a "
                     "few minutes.",
                     true};
}

ErrorReport download_failed(const Published& entry) {
  return ErrorReport{"pack_download_failed", "Road data for " + entry.name + " couldn't be downloaded.",
                     "Check your connection, then try the route again.", true};
}

constexpr std::string_view kPacksFolderHint = "Check that the packs folder is readable, then try again.";

}  // namespace

// Downloading is the last resort: a single installed pack that loads and covers at least one of
// the points is enough to skip it. The result is empty when the download brings nothing either.
asio::awaitable<std::vector<RouterRef>> Graphs::covering_all(std::vector<Coordinate> points) {
  auto routers = co_await covering_installed(points);
  if (!routers.empty()) co_return routers;
  if (auto r = co_await download_covering(std::move(points))) routers.push_back(std::move(r));
  co_return routers;
}

// Serves the cached list while it is valid and otherwise passes a copy on as stale. The mutex is
// released before anything is awaited, so two callers that find the cache expired each read the
// catalogue, and the later write stays.
asio::awaitable<std::vector<Published>> Graphs::published() {
  std::optional<Cached> stale;
  {
    const auto now = hooks_.now();
    std::lock_guard lock(catalogue_mutex_);
    if (catalogue_) {
      // A clock set back gives an age of zero instead of a negative one: a list fetched at 12:00
      // and asked for at 11:59 counts as just fetched.
      const auto age = now >= catalogue_->fetched_at ? now - catalogue_->fetched_at : Clock::duration::zero();
      if (age < catalogue_->valid_for) co_return catalogue_->packs;
      stale = *catalogue_;
    }
  }
  const auto url = hooks_.catalogue_url();
  if (!url) co_return std::vector<Published>{};
  co_return co_await read_catalogue(*url, std::move(stale));
}

asio::awaitable<std::vector<Published>> Graphs::read_catalogue(const std::string& url, std::optional<Cached> stale) {
  // The address is a setting (or the built-in tiles host), so a plain-http
  // mirror the user configured is allowed.
  http::Request request = pack_host_request(url, hooks_.user_agent, limits_.catalogue_timeout);
  // The tag is sent only together with a stale list, so that a 304 has a list to refer to.
  if (stale && stale->etag) request.if_none_match = *stale->etag;
  // The cap is applied here rather than by the client, so that the status
  // decides first: a 429 or 304 is recognised whatever its body.
  request.max_response_bytes = std::numeric_limits<std::size_t>::max();
  const std::uint64_t cap = limits_.max_catalogue_bytes;
  std::optional<http::Response> head;
  bool announced_too_large = false;
  bool streamed_too_large = false;
  std::string body;
  request.on_head = [&](const http::Response& h) {
    // The head is stored before any refusal, so the branches after the fetch can go by its status
    // even when this callback stopped the exchange.
    head = h;
    if (h.status == 429 || h.status == 304 || error_status(h.status)) return false;
    if (h.content_length && *h.content_length > cap) {
      announced_too_large = true;
      return false;
    }
    return true;
  };
  request.on_chunk = [&](platform::ByteSpan chunk) {
    // body never grows beyond cap, so the subtraction cannot wrap, whereas adding the sizes first
    // could. With a cap of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 is refused.
    if (chunk.size() > cap - body.size()) {
      streamed_too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto answer = co_await http::fetch(std::move(request));

  std::vector<Published> packs;
  std::optional<std::string> etag;
  // A read that failed keeps serving the last good list, and is retried
  // after a short pause instead of leaving the catalogue empty for an hour.
  bool failed = false;
  // The branches run from the most specific cause to the least. A stop requested by a callback is
  // explained by head or a flag, so those are looked at before the general error in answer.
  if (!head) {
    TOV_INFO(kTarget, "pack catalogue unreachable", {"url", url},
             {"error", answer ? std::string("no answer") : answer.error().describe()});
    failed = true;
  } else if (head->status == 429) {
    TOV_INFO(kTarget, "pack catalogue rate limited", {"url", url});
    // The old packs and tag are stored again under their own waiting time, and the early return
    // keeps the code below from replacing it. Without an old list an empty one is cached, so the
    // server is left alone for that time as well.
    Cached entry{stale ? stale->packs : std::vector<Published>{}, stale ? stale->etag : std::nullopt, hooks_.now(),
                 kCatalogueRateLimited};
    {
      std::lock_guard lock(catalogue_mutex_);
      catalogue_ = entry;
    }
    co_return entry.packs;
  } else if (head->status == 304) {
    // The server confirmed the old list, so it is stored again below for a full
    // kCatalogueLifetime.
    if (stale) {
      packs = stale->packs;
      etag = stale->etag;
    }
  } else if (error_status(head->status)) {
    TOV_INFO(kTarget, "pack catalogue unreachable", {"url", url}, {"error", status_text(head->status)});
    failed = true;
  } else if (announced_too_large) {
    TOV_WARN(kTarget, "pack catalogue is implausibly large, ignoring", {"url", url});
    failed = true;
  } else if (!answer) {
    const std::string error = streamed_too_large ? "more than " + std::to_string(cap) + " bytes"
                                                 : answer.error().describe();
    TOV_WARN(kTarget, "pack catalogue could not be read", {"url", url}, {"error", error});
    failed = true;
  } else if (auto parsed = parse_catalogue(body); !parsed) {
    TOV_WARN(kTarget, "pack catalogue could not be read", {"url", url}, {"error", parsed.error()});
    failed = true;
  } else {
    if (head->etag && visible_ascii(*head->etag)) etag = head->etag;
    const auto total = parsed->size();
    for (auto& e : *parsed) {
      // Each entry is checked against the catalogue's own address, and a refused one is dropped
      // without failing the rest.
      if (acceptable(e, url)) packs.push_back(std::move(e));
    }
    if (packs.size() != total) TOV_WARN(kTarget, "pack catalogue entries refused", {"dropped", total - packs.size()});
  }
  // If there is no earlier list, packs stays empty and that empty list is served until
  // kCatalogueRetry has passed.
  if (failed && stale) {
    packs = stale->packs;
    etag = stale->etag;
  }
  TOV_DEBUG(kTarget, "pack catalogue", {"count", packs.size()});
  {
    // The time is read again here so that validity counts from the end of the read, not from its
    // start.
    const auto now = hooks_.now();
    std::lock_guard lock(catalogue_mutex_);
    catalogue_ = Cached{packs, std::move(etag), now, failed ? kCatalogueRetry : kCatalogueLifetime};
  }
  co_return packs;
}

// Tries to obtain one pack for the points and returns null whenever that does not work out; the
// reason for a failed download travels only in the failed event.
asio::awaitable<RouterRef> Graphs::download_covering(std::vector<Coordinate> points) {
  const auto catalogue = co_await published();
  const auto chosen = choose_published(catalogue, points);
  if (!chosen) co_return nullptr;
  // A pack whose download failed within kDownloadHoldOff is passed over silently, without a
  // request or an event.
  if (held_down(chosen->slug)) co_return nullptr;
  // One download runs at a time, whatever the pack, because the guard lives until this coroutine
  // returns. It also keeps two downloads of one slug from writing the same part file.
  auto guard = co_await downloads_.lock();
  // Whoever held the lock before may have installed what these points need.
  const auto packs = installed(hooks_.packs_dir());
  if (const auto paths = choose_all(packs, points); !paths.empty()) {
    // Only the best installed pack is tried, first from memory and then from disk. If it does not
    // load, the download goes ahead.
    RouterRef r = resident(paths.front());
    if (!r) r = co_await load(paths.front());
    if (r) co_return r;
  }
  const auto event = [&](PackDownload::State state, std::optional<ErrorReport> reason) {
    hooks_.emit(PackDownload{state, chosen->name, chosen->slug, chosen->bytes, std::move(reason)});
  };
  event(PackDownload::State::downloading, std::nullopt);
  auto got = co_await fetch(*chosen);
  if (got) {
    event(PackDownload::State::ready, std::nullopt);
    co_return std::move(*got);
  }
  // The hold is set before the event goes out, so a listener that reacts by asking again already
  // meets it.
  hold(chosen->slug);
  event(PackDownload::State::failed, std::move(got.error()));
  co_return nullptr;
}

// Streams the pack into a part file, judges the outcome, flushes it to disk, decodes it as a
// check, then renames it and caches the router. The final path is touched only by the rename, so
// an earlier failure leaves an already installed pack as it was. Once the request has ended,
// failures return through fail, which removes the part file.
asio::awaitable<std::expected<RouterRef, ErrorReport>> Graphs::fetch(Published entry) {
  const auto dir = hooks_.packs_dir();
  if (!dir) {
    co_return std::unexpected(
        ErrorReport{"pack_unreadable", "The packs folder couldn't be located.", kPacksFolderHint, false});
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    TOV_WARN(kTarget, "cannot create the packs directory", {"dir", dir->string()}, {"error", ec.message()});
    co_return std::unexpected(pack_io_error(*dir, ec));
  }
  const fs::path final_path = *dir / (entry.slug + ".mgraph");
  // The part file lies in the same folder so that the rename stays within one file system. Its
  // extension is .part, so a folder listing does not take it for a pack.
  const fs::path part_path = *dir / (entry.slug + ".mgraph.part");
  TOV_INFO(kTarget, "downloading road pack", {"pack", entry.name}, {"url", entry.url});

  // The body goes straight to the part file as it arrives, so a large pack
  // is never held in memory twice (once as bytes, once decoded).
  std::optional<platform::fs::Fd> file;
  std::uint64_t received = 0;
  std::error_code write_error;
  std::optional<http::Response> head;
  bool too_large = false;
  const std::uint64_t cap = limits_.max_pack_bytes;

  // The entry passed `acceptable`: its origin is the catalogue's, which is
  // a setting, so plain http is as allowed as it is for the catalogue.
  http::Request request = pack_host_request(entry.url, hooks_.user_agent, limits_.pack_timeout);
  request.max_response_bytes = std::numeric_limits<std::size_t>::max();
  request.on_head = [&](const http::Response& h) {
    head = h;
    if (h.status < 200 || h.status >= 300) return false;
    if (h.content_length && *h.content_length > cap) {
      too_large = true;
      return false;
    }
    // The file is opened only once status and announced size are accepted, so an error page is
    // never written to it. O_TRUNC discards what an interrupted download may have left.
    const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      write_error = std::error_code(errno, std::generic_category());
      return false;
    }
    file.emplace(fd);
    return true;
  };
  request.on_chunk = [&](platform::ByteSpan chunk) {
    // received never exceeds cap, so this cannot wrap. It is needed even after the check in
    // on_head, as the length may be absent there.
    if (chunk.size() > cap - received) {
      too_large = true;
      return false;
    }
    const auto* p = reinterpret_cast<const char*>(chunk.data());
    std::size_t left = chunk.size();
    while (left > 0) {
      // write may take only part of the data: of 16384 bytes it may accept 10000, and the loop
      // goes on with the remaining 6384. An interrupted call is repeated unchanged. A result of 0
      // sets no errno, so it is reported as EIO instead of looping forever.
      const ssize_t n = ::write(file->get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = std::error_code(n < 0 ? errno : EIO, std::generic_category());
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    received += chunk.size();
    return true;
  };
  auto answer = co_await http::fetch(std::move(request));

  // There may be no part file yet, and a failed removal is ignored so that the first error is the
  // one reported.
  const auto drop_part = [&] {
    std::error_code ignored;
    fs::remove(part_path, ignored);
  };
  const auto fail = [&](ErrorReport report) -> std::expected<RouterRef, ErrorReport> {
    drop_part();
    return std::unexpected(std::move(report));
  };
  // Status, size and write errors are examined before answer, because a callback that refuses the
  // data also ends the exchange and the general error would hide the real cause.
  if (head && head->status == 429) {
    TOV_WARN(kTarget, "road pack download rate limited", {"pack", entry.slug});
    co_return fail(rate_limited(entry));
  }
  if (head && (head->status < 200 || head->status >= 300)) {
    TOV_WARN(kTarget, "road pack download failed", {"pack", entry.slug}, {"error", status_text(head->status)});
    co_return fail(download_failed(entry));
  }
  if (too_large) {
    TOV_WARN(kTarget, "road pack is implausibly large, refusing", {"pack", entry.slug});
    co_return fail(ErrorReport::from(PackError::corrupt("download exceeds the pack size limit")));
  }
  if (write_error) {
    TOV_WARN(kTarget, "cannot write the road pack", {"path", part_path.string()}, {"error", write_error.message()});
    co_return fail(pack_io_error(part_path, write_error));
  }
  if (!answer) {
    TOV_WARN(kTarget, "road pack download failed", {"pack", entry.slug}, {"error", answer.error().describe()});
    co_return fail(download_failed(entry));
  }
  if (!file) {
    // A 2xx without a body still makes an (empty) part file: on_head opened
    // it. Reaching here without one means the head never came.
    TOV_WARN(kTarget, "road pack download failed", {"pack", entry.slug}, {"error", "no answer"});
    co_return fail(download_failed(entry));
  }
  // Durable before it is renamed into place: a crash must not leave an
  // installed pack whose bytes never reached the disk.
  if (::fdatasync(file->get()) != 0 || !file->close()) {
    // errno is taken first, before logging or removing the part file can overwrite it.
    const std::error_code e(errno, std::generic_category());
    TOV_WARN(kTarget, "cannot write the road pack", {"path", part_path.string()}, {"error", e.message()});
    co_return fail(pack_io_error(part_path, e));
  }

  // The initial error is only a placeholder, needed because the result is assigned inside the try
  // block; the catch branch returns without reading it.
  std::expected<std::shared_ptr<Router>, PackError> built = std::unexpected(PackError::truncated());
  try {
    // Decoding and indexing are long blocking work, so they run off the coroutine's executor. The
    // reference to part_path stays valid because this coroutine waits for the job. The router
    // built here is the one returned and cached, which spares a second decode.
    built = co_await platform::runtime::spawn_blocking([&part_path]() -> std::expected<std::shared_ptr<Router>, PackError> {
      auto graph = morvane_core::roads::RoadGraph::open(part_path);
      if (!graph) return std::unexpected(graph.error());
      auto index = morvane_core::roads::SnapIndex::build(*graph);
      if (!index) return std::unexpected(index.error());
      return std::make_shared<Router>(std::move(*graph), std::move(*index));
    });
  } catch (const std::exception& e) {
    TOV_WARN(kTarget, "road pack verification did not run", {"pack", entry.slug}, {"error", e.what()});
    co_return fail(ErrorReport{"pack_unreadable", "The downloaded road pack couldn't be verified.", kPacksFolderHint,
                               false});
  }
  if (!built) {
    warn(part_path, built.error());
    co_return fail(ErrorReport::from(built.error()));
  }
  // The rename replaces an older pack of the same name in one step, so a reader finds either the
  // old file or the new one.
  fs::rename(part_path, final_path, ec);
  if (ec) {
    TOV_WARN(kTarget, "cannot install the road pack", {"path", final_path.string()}, {"error", ec.message()});
    co_return fail(pack_io_error(final_path, ec));
  }
  RouterRef router = std::move(*built);
  TOV_INFO(kTarget, "road pack installed", {"pack", router->graph().header().name}, {"bytes", received},
           {"path", final_path.string()});
  // This must follow the rename, because keep records the identity of the file now at final_path.
  // resident compares that identity later and would discard the router if it did not match.
  keep(final_path, router);
  co_return router;
}

}  // namespace morvane_app::graphs
