/*
 * Fetches the signed index of builds and returns it only once its signature and its content rules
 * have both passed. read_index downloads the body under a size cap and hands it to parse_index,
 * which opens the outer JSON envelope, verifies the minisign signature over the inner text, and
 * only then parses that text and applies check_rules. The JSON readers pass their errors up as
 * they are, and parse_index turns them into rejections that name the stage. Transfer problems come
 * back as ddi_download_failed, bad content and oversized bodies as ddi_download_rejected.
 */
#include "morvane_app/ddi_download/index.hpp"

#include <fmt/format.h>

#include "platform/bytes/base64.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/digest/sha256.hpp"
#include "platform/json/json.hpp"
#include "platform/minisign/minisign.hpp"

namespace morvane_app::ddi_download {
namespace {

namespace json = platform::json;

MorvaneError rejected(std::string reason) { return MorvaneError::ddi_download_rejected(std::move(reason)); }

// The record `name` at `node`, which must be a JSON object (the shared
// reader would also take an array of members; the index is written as
// objects only).
std::expected<json::Record, json::Error> object(const json::Node& node, std::string_view name) {
  if (!node.value().is_object()) return std::unexpected(node.error(json::Error::Kind::invalid_type, name));
  return node.record(name);
}

// Checks shape only: all three members must be present with the right type, and the first that is
// not ends the read. Ranges and formats wait for check_rules, so a Listed from here may still hold
// a path that is refused later.
std::expected<Listed, json::Error> read_listed(const json::Node& node) {
  auto rec = object(node, "struct Listed");
  if (!rec) return std::unexpected(rec.error());
  Listed out;
  auto path = rec->required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto size = rec->required<std::uint64_t>("size");
  if (!size) return std::unexpected(size.error());
  auto sha = rec->required<std::string>("sha256");
  if (!sha) return std::unexpected(sha.error());
  return Listed{std::move(*path), *size, std::move(*sha)};
}

std::expected<Build, json::Error> read_build(const json::Node& node) {
  auto rec = object(node, "struct Build");
  if (!rec) return std::unexpected(rec.error());
  auto name = rec->required<std::string>("build");
  if (!name) return std::unexpected(name.error());
  auto locations = rec->required<std::vector<std::string>>("locations");
  if (!locations) return std::unexpected(locations.error());
  // Taken as a raw node so that each element goes through read_listed; one bad entry fails the
  // whole build.
  auto files = rec->required<json::Node>("files");
  if (!files) return std::unexpected(files.error());
  auto items = files->elements();
  if (!items) return std::unexpected(items.error());
  Build out{std::move(*name), std::move(*locations), {}};
  for (const auto& item : *items) {
    auto listed = read_listed(item);
    if (!listed) return std::unexpected(listed.error());
    out.files.push_back(std::move(*listed));
  }
  return out;
}

std::expected<Index, json::Error> read_index_document(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Node root(*doc);
  auto rec = object(root, "struct Index");
  if (!rec) return std::unexpected(rec.error());
  auto schema = rec->required<std::uint32_t>("schema");
  if (!schema) return std::unexpected(schema.error());
  auto builds = rec->required<json::Node>("builds");
  if (!builds) return std::unexpected(builds.error());
  auto items = builds->elements();
  if (!items) return std::unexpected(items.error());
  Index out{*schema, {}};
  for (const auto& item : *items) {
    auto build = read_build(item);
    if (!build) return std::unexpected(build.error());
    out.builds.push_back(std::move(*build));
  }
  return out;
}

// `index` is itself a JSON document carried as a string. That keeps the signed bytes fixed however
// the envelope around them is laid out.
struct EnvelopeText {
  std::string index;
  std::string signature;
};

std::expected<EnvelopeText, json::Error> read_envelope(std::string_view body) {
  auto doc = json::parse(body, {.max_bytes = kMaxIndexBytes});
  if (!doc) return std::unexpected(doc.error());
  const json::Node root(*doc);
  auto rec = object(root, "struct Envelope");
  if (!rec) return std::unexpected(rec.error());
  auto index = rec->required<std::string>("index");
  if (!index) return std::unexpected(index.error());
  auto signature = rec->required<std::string>("signature");
  if (!signature) return std::unexpected(signature.error());
  return EnvelopeText{std::move(*index), std::move(*signature)};
}

// Returns the first broken rule, or nullopt when all hold. An index without builds passes, and so
// does a build without locations, but a build without files does not.
std::optional<MorvaneError> check_rules(const Index& index) {
  if (index.schema != 1) return rejected(fmt::format("index schema {} is not 1", index.schema));
  for (const auto& build : index.builds) {
    if (build.files.empty() || build.files.size() > kMaxFilesPerBuild) {
      return rejected(fmt::format("build {} lists {} files", build.build, build.files.size()));
    }
    for (const auto& file : build.files) {
      if (!plain_relative(file.path)) {
        return rejected(fmt::format("index names a path outside its build: {}", file.path));
      }
      if (file.size > kMaxListedFileBytes) return rejected(fmt::format("{} is listed at {} bytes", file.path, file.size));
      if (!platform::digest::is_sha256_hex(file.sha256)) return rejected(fmt::format("{} has no SHA-256", file.path));
    }
    for (const auto& location : build.locations) {
      if (location.size() < 8 || !location.starts_with("https://") || !location.ends_with('/')) {
        return rejected(fmt::format("location {} is not an https folder", location));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> unbase64(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // For " QUJD\n" the first kept position is 1 and the last is 4, so 4 - 1 + 1 = 4 characters
  // remain. Blank text has no first position and becomes empty here, since substr would throw on
  // npos.
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto bytes = platform::base64_decode_canonical(text);
  if (!bytes) return std::unexpected(std::string("not base64: bad character, length, padding or trailing bits"));
  if (!platform::valid_utf8(*bytes)) return std::unexpected(std::string("not text"));
  return std::string(platform::as_chars(*bytes));
}

// Judges whole parts between slashes. "a/b", "a//b" and "a/./b" pass; the empty path, "/a", "./a"
// and any ".." part are refused, even in "a/../b", which would end up inside the folder. "a..b"
// passes because no part equals "..".
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    // For "a/" the slash is the last character, so substr starts exactly at the end, gives an
    // empty view and ends the loop.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
  }
  return true;
}

std::expected<Index, MorvaneError> parse_index(platform::ByteSpan body, std::string_view key) {
  auto envelope = read_envelope(platform::as_chars(body));
  if (!envelope) return std::unexpected(rejected("index envelope: " + envelope.error().describe()));

  auto key_text = unbase64(key);
  if (!key_text) return std::unexpected(rejected("index signature: " + key_text.error()));
  auto public_key = platform::minisign::PublicKey::parse(*key_text);
  if (!public_key) return std::unexpected(rejected("index signature: public key: " + public_key.error().describe()));

  auto sig_text = unbase64(envelope->signature);
  if (!sig_text) return std::unexpected(rejected("index signature: " + sig_text.error()));
  auto signature = platform::minisign::Signature::parse(*sig_text);
  if (!signature) return std::unexpected(rejected("index signature: signature: " + signature.error().describe()));

  // Covers the same bytes that read_index_document gets next. Keep this step ahead of that call,
  // so that neither the index parser nor check_rules works on text whose signature has not been
  // verified.
  if (auto ok = platform::minisign::verify(*public_key, *signature, platform::as_bytes(envelope->index)); !ok) {
    return std::unexpected(rejected("index signature: " + ok.error().describe()));
  }

  auto index = read_index_document(envelope->index);
  if (!index) return std::unexpected(rejected("index: " + index.error().describe()));
  if (auto refused = check_rules(*index)) return std::unexpected(std::move(*refused));
  return std::move(*index);
}

// `url` and `key` are taken by value so that they live in the coroutine frame across the co_await.
// `client` is only a reference and must outlive the awaited call.
asio::awaitable<std::expected<Index, MorvaneError>> read_index(Client& client, std::string url, std::string key,
                                                              std::chrono::milliseconds stall) {
  const auto too_large = [&] { return rejected(fmt::format("{}: larger than {} bytes", url, kMaxIndexBytes)); };
  Head head;
  bool oversize = false;
  platform::Bytes text;
  auto got = co_await client.get(
      url,
      [&](const Head& h) {
        head = h;
        if (h.status < 200 || h.status > 299) return false;
        // A missing length is not refused here; the body callback then counts what really arrives.
        oversize = h.content_length && *h.content_length > kMaxIndexBytes;
        return !oversize;
      },
      [&](platform::ByteSpan chunk) {
        // Refused as soon as it grows past the cap, not after buffering it.
        if (chunk.size() > kMaxIndexBytes - text.size()) {
          oversize = true;
          return false;
        }
        // The check above keeps the total at or below the cap, so its subtraction cannot wrap. A
        // chunk that fills the cap exactly is still taken.
        text.insert(text.end(), chunk.begin(), chunk.end());
        return true;
      },
      stall);
  // What the callbacks noted is looked at before `got`, so a body they turned down is reported as
  // too large, or with its HTTP status, whatever result the client gave for it.
  if (oversize) co_return std::unexpected(too_large());
  if (head.status != 0 && (head.status < 200 || head.status > 299)) {
    co_return std::unexpected(MorvaneError::ddi_download_failed(fmt::format("{}: HTTP {}", url, head.status_text)));
  }
  if (!got) co_return std::unexpected(MorvaneError::ddi_download_failed(get_failure(url, got.error(), stall)));
  co_return parse_index(text, key);
}

}  // namespace morvane_app::ddi_download
