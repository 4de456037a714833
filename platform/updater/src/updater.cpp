/*
 * Fetches a release manifest, downloads and verifies the package it names, and swaps it in for the
 * program file. `build` validates the configuration once; `check` then turns the endpoint's answer
 * into a `Release`, which the caller hands to `download`, whose bytes in turn go to `install`.
 * Nothing is remembered between these steps, so the caller carries the results along. Failures
 * from HTTP, JSON, minisign and the system calls are all turned into `Error`, whose kind selects
 * the general wording.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/bytes/base64.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/minisign/minisign.hpp"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;

std::string os_text(int code) { return std::generic_category().message(code); }

// Strips surrounding white space, such as the newline a copied key may end with, then requires
// canonical base64 that decodes to UTF-8. The error is a bare cause that callers prefix, giving
// for example "public key: not base64".
std::expected<std::string, std::string> decode_text(std::string_view b64) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = b64.find_first_not_of(kSpace);
  // Once one non-space character is known to exist, `find_last_not_of` below must find one too, so
  // the length arithmetic cannot wrap.
  if (first == std::string_view::npos) return std::unexpected(std::string("empty"));
  b64 = b64.substr(first, b64.find_last_not_of(kSpace) - first + 1);
  auto bytes = base64_decode_canonical(b64);
  if (!bytes) return std::unexpected(std::string("not base64"));
  if (!valid_utf8(*bytes)) return std::unexpected(std::string("not text"));
  return std::string(as_chars(*bytes));
}

// An exceeded cap keeps its own kind and gets no reason, so `summary` falls back to the kind's
// words. Other transport failures pass their message on as the reason, which `summary` then shows
// in place of "the request failed".
Error http_error(const http::Error& e) {
  if (e.kind() == http::Error::Kind::too_large) return {Error::Kind::too_large, e.describe()};
  return {Error::Kind::request, e.describe(), std::string(e.message())};
}

std::string_view kind_words(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::config: return "the updater is not configured";
    case Error::Kind::request: return "the request failed";
    case Error::Kind::status: return "the server refused the request";
    case Error::Kind::manifest: return "the release manifest is not usable";
    case Error::Kind::too_large: return "the download is larger than allowed";
    case Error::Kind::signature: return "the package signature does not verify";
    case Error::Kind::install: return "the program could not be replaced";
  }
  // Reached only by a value outside the enumeration, since the switch returns for each named kind.
  return "the request failed";
}

}  // namespace

// A status error with detail "HTTP 404" reads "the server refused the request: HTTP 404"; without
// a detail the trailing colon is dropped too.
std::string Error::describe() const {
  const std::string_view what = kind_words(kind_);
  if (detail_.empty()) return std::string(what);
  return fmt::format("{}: {}", what, detail_);
}

std::string Error::summary() const {
  return reason_.empty() ? std::string(kind_words(kind_)) : reason_;
}

// Checks each level before reading into it and stops at the first failure, so a returned release
// has a version, an https package address and a signature string. The signature is not decoded
// here; `download` does that.
std::expected<Release, Error> parse_manifest(std::string_view text, std::string_view target) {
  auto bad = [](std::string detail) { return std::unexpected(Error(Error::Kind::manifest, std::move(detail))); };
  // `check` already caps the response at the same size; the limit here also covers callers that
  // pass text from elsewhere.
  auto doc = json::parse(text, {.max_bytes = kMaxManifestBytes});
  if (!doc) return bad(doc.error().describe());
  if (!doc->is_object()) return bad("not an object");
  auto rec = json::Node(*doc).record("struct Manifest");
  if (!rec) return bad(rec.error().describe());
  auto version = rec->required<std::string>("version");
  if (!version) return bad(version.error().describe());
  auto notes = rec->optional<std::string>("notes");
  if (!notes) return bad(notes.error().describe());
  auto platforms = rec->required<json::Node>("platforms");
  if (!platforms) return bad(platforms.error().describe());
  if (!platforms->value().is_object()) return bad("platforms is not an object");
  const auto it = platforms->value().find(std::string(target));
  if (it == platforms->value().end()) return bad(fmt::format("no release for {}", target));
  const json::Node entry(*it, platforms->member_path(target));
  if (!entry.value().is_object()) return bad(fmt::format("the {} entry is not an object", target));
  auto platform = entry.record("struct Platform");
  if (!platform) return bad(platform.error().describe());
  auto url = platform->required<std::string>("url");
  if (!url) return bad(url.error().describe());
  auto signature = platform->required<std::string>("signature");
  if (!signature) return bad(signature.error().describe());
  if (!url->starts_with("https://")) return bad("the package address is not https");
  return Release{std::move(*version), std::move(*notes), std::move(*url), std::move(*signature)};
}

std::expected<Updater, Error> Updater::build(Config config, std::vector<std::string> endpoints, Comparator comparator) {
  auto key_text = decode_text(config.pubkey);
  if (!key_text) return std::unexpected(Error(Error::Kind::config, "public key: " + key_text.error()));
  // Parsed only to reject a bad key early; the result is dropped, and `download` parses the stored
  // text again.
  if (auto key = minisign::PublicKey::parse(*key_text); !key) {
    return std::unexpected(Error(Error::Kind::config, "public key: " + key.error().describe()));
  }
  // Must come before `endpoints[0]` is read, as the list may be empty.
  if (endpoints.size() != 1) {
    return std::unexpected(Error(Error::Kind::config, fmt::format("{} endpoints, expected one", endpoints.size())));
  }
  if (!endpoints[0].starts_with("https://") || endpoints[0].size() <= 8) {
    return std::unexpected(Error(Error::Kind::config, "the endpoint is not an https address"));
  }
  if (config.program.empty()) return std::unexpected(Error(Error::Kind::config, "no program file to replace"));
  Updater u;
  u.config_ = std::move(config);
  u.endpoint_ = std::move(endpoints[0]);
  u.comparator_ = std::move(comparator);
  return u;
}

asio::awaitable<std::expected<std::optional<Release>, Error>> Updater::check(std::string current_version) {
  http::Request request;
  request.method = http::Method::get;
  request.url = endpoint_;
  request.user_agent = config_.user_agent;
  // Connecting never gets more time than the whole request: a 5-second check timeout also limits
  // the connect phase to at most 5 seconds.
  request.connect_timeout = std::min(config_.check_timeout, http::kDefaultConnectTimeout);
  request.total_timeout = config_.check_timeout;
  request.stall_timeout = config_.stall_timeout;
  request.max_response_bytes = kMaxManifestBytes;
  auto response = co_await http::fetch(std::move(request));
  if (!response) co_return std::unexpected(http_error(response.error()));
  // Tested before parsing, so an error page is reported as its HTTP status and not as a malformed
  // manifest.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(Error(Error::Kind::status, fmt::format("HTTP {}", response->status)));
  }
  auto release = parse_manifest(as_chars(response->body), config_.target);
  if (!release) co_return std::unexpected(std::move(release.error()));
  // An empty optional is a success that means there is nothing to offer. Without a comparator, any
  // release that parses is offered.
  if (comparator_ && !comparator_(current_version, *release)) co_return std::optional<Release>{};
  co_return std::optional<Release>{std::move(*release)};
}

// The coroutine starts only when awaited and reads `release` by reference, so the caller must keep
// it alive until then. Key and signature are parsed before the request is made, so a malformed one
// costs no transfer.
asio::awaitable<std::expected<Bytes, Error>> Updater::download(
    const Release& release, std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk) {
  auto key_text = decode_text(config_.pubkey);
  auto key = key_text ? minisign::PublicKey::parse(*key_text)
                      : std::expected<minisign::PublicKey, minisign::Error>(
                            std::unexpected(minisign::Error(minisign::Error::Kind::public_key, key_text.error())));
  if (!key) co_return std::unexpected(Error(Error::Kind::config, "public key: " + key.error().describe()));
  auto sig_text = decode_text(release.signature);
  if (!sig_text) co_return std::unexpected(Error(Error::Kind::signature, "signature: " + sig_text.error()));
  auto signature = minisign::Signature::parse(*sig_text);
  if (!signature) co_return std::unexpected(Error(Error::Kind::signature, signature.error().describe()));

  // The package is hashed as it streams; its bytes are kept for the
  // install (the caller holds them until the program exits).
  minisign::StreamVerifier verifier;
  Bytes package;
  std::optional<std::uint64_t> announced;
  http::Request request;
  request.method = http::Method::get;
  request.url = release.url;
  request.user_agent = config_.user_agent;
  request.connect_timeout = std::min(config_.download_timeout, http::kDefaultConnectTimeout);
  request.total_timeout = config_.download_timeout;
  request.stall_timeout = config_.stall_timeout;
  request.max_response_bytes = config_.max_package_bytes;
  // Zero means that no response head has arrived, which the check after the fetch relies on.
  long status = 0;
  // Both callbacks capture locals by reference; these live in the coroutine frame, which stays in
  // place while the fetch is awaited.
  request.on_head = [&](const http::Response& head) {
    status = head.status;
    announced = head.content_length;
    if (head.status < 200 || head.status > 299) return false;
    // The announced length is only the server's claim, so the reservation is capped: with a 256
    // MiB limit, an announced 1 GiB reserves 256 MiB.
    if (announced) package.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*announced, config_.max_package_bytes)));
    return true;
  };
  request.on_chunk = [&](ByteSpan chunk) {
    // The verifier and `package` must receive the same chunks in the same order, or the signature
    // would vouch for different bytes than those returned.
    verifier.update(chunk);
    package.insert(package.end(), chunk.begin(), chunk.end());
    if (on_chunk) on_chunk(chunk.size(), announced);
    return true;
  };
  auto done = co_await http::fetch(std::move(request));
  // Tested before `done`, because `on_head` refuses such a response itself and the status tells
  // more than the resulting fetch error. A connection that failed before any head leaves 0 and
  // falls through to the transport error.
  if (status != 0 && (status < 200 || status > 299)) {
    co_return std::unexpected(Error(Error::Kind::status, fmt::format("HTTP {}", status)));
  }
  if (!done) co_return std::unexpected(http_error(done.error()));
  // The verdict comes only after the last chunk; until then the caller has seen sizes through
  // `on_chunk`, but no package bytes.
  if (auto ok = verifier.finish(*key, *signature); !ok) {
    co_return std::unexpected(Error(Error::Kind::signature, ok.error().describe()));
  }
  co_return package;
}

// Writes the bytes as given, without verifying them again: pass what `download` returned.
std::expected<void, Error> Updater::install(ByteSpan package) const { return replace_file(config_.program, package); }

// The leading `::` in these wrappers is needed: a plain `open` would name the member itself and
// recurse.
int FileOps::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
// Spelled in full because `fs` alone means `std::filesystem` here.
bool FileOps::write_all(int fd, ByteSpan bytes) const { return platform::fs::write_all(fd, bytes); }
int FileOps::fchmod(int fd, mode_t mode) const { return ::fchmod(fd, mode); }
int FileOps::fsync(int fd) const { return ::fsync(fd); }
int FileOps::close(int fd) const { return ::close(fd); }
int FileOps::rename(const char* from, const char* to) const { return ::rename(from, to); }
int FileOps::unlink(const char* path) const { return ::unlink(path); }

const FileOps& system_files() {
  static const FileOps files;
  return files;
}

// The order of steps is what keeps `target` whole: until the rename it is untouched, and each
// failure before that point removes the temporary file and returns.
std::expected<void, Error> replace_file(const fs::path& target, ByteSpan bytes, const FileOps& files) {
  // Takes the error code as an argument because closing and unlinking can overwrite `errno`;
  // callers save it before they clean up.
  auto fail = [&](std::string_view step, int code) {
    return std::unexpected(Error(Error::Kind::install, fmt::format("{} {}: {}", step, target.string(), os_text(code))));
  };
  mode_t mode = 0755;
  struct stat st {};
  // The mask drops the file-type bits: 0100755 becomes 0755. If `stat` fails for whatever reason,
  // 0755 stays.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  static std::atomic<std::uint64_t> counter{0};
  std::mt19937_64 rng{std::random_device{}()};
  // Placed in the target's own folder because a rename cannot cross file systems. Process id,
  // counter and random number keep simultaneous updates apart.
  const fs::path temp = target.parent_path() / fmt::format(".{}.update-{}-{}-{:x}", target.filename().string(),
                                                           ::getpid(), ++counter, rng());
  // `O_EXCL` makes an existing file of that name an error instead of overwriting it. Mode 0600
  // keeps the half-written file private until `fchmod` sets the final bits.
  const int fd = files.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("staging beside", errno);
  auto cleanup = [&] { files.unlink(temp.c_str()); };
  if (!files.write_all(fd, bytes)) {
    const int code = errno;
    files.close(fd);
    cleanup();
    return fail("writing the new version of", code);
  }
  // `fchmod` is not narrowed by the umask, unlike the mode given to `open`. It comes before
  // `fsync` so that the flush covers the permission change, and both precede the rename so that
  // the program's name never points at unflushed content.
  if (files.fchmod(fd, mode) != 0 || files.fsync(fd) != 0) {
    const int code = errno;
    files.close(fd);
    cleanup();
    return fail("flushing the new version of", code);
  }
  // Closing can still report a write error, so it is checked before the rename. The descriptor is
  // not closed again on failure, as Linux has already released it.
  if (files.close(fd) != 0) {
    const int code = errno;
    cleanup();
    return fail("closing the new version of", code);
  }
  if (files.rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    cleanup();
    return fail("replacing", code);
  }
  // A bare file name has an empty parent path, hence ".". Failing to open or flush the folder is
  // not reported, because the program has been replaced by now.
  if (const int dir = files.open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
      dir >= 0) {
    (void)files.fsync(dir);  // the rename is done; flushing the folder only makes it survive a power cut sooner
    files.close(dir);
  }
  return {};
}

}  // namespace platform::updater
