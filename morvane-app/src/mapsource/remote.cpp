/*
 * Decides which tile server the online map streams from and asks the network for what the settings
 * leave open. configured_remote takes the environment first, then tiles.json, then the built-in
 * host, and passes each through valid_remote. settle_top_zoom then fetches the server's
 * description if no top zoom was given, and from_remote can turn the result into a map source.
 * Separately, near asks for a rough position, and any failure there just means no position.
 */
#include "morvane_app/mapsource/remote.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::mapsource {
namespace {

namespace fs = std::filesystem;
using morvane_core::error::ErrorReport;

constexpr std::string_view kTarget = "morvane_app::mapsource";
// Used here for the log only. The value itself is filled in by MapSourceDto::from_remote, which
// has its own 15, so the two have to change together.
constexpr std::uint8_t kFallbackZoom = 15;
// Configuration files and descriptions are a few hundred bytes; these caps
// only keep a broken file or server from costing memory.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr std::size_t kMaxTileJsonBytes = 1 << 20;
constexpr std::size_t kMaxNearBytes = 64 << 10;

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not UTF-8 counts as unset. One that is set but empty is returned as an empty
  // string, because callers treat that as "switched off".
  if (v == nullptr || !platform::valid_utf8(platform::as_bytes(std::string_view(v)))) return std::nullopt;
  return std::string(v);
}

bool blank(std::string_view s) { return platform::trim_white_space(s).empty(); }

// Cuts a tile template down to the part before the first placeholder, without trailing slashes:
// "host/v1/{z}/{x}/{y}" becomes "host/v1". Text without a placeholder is kept whole.
std::string base_of(std::string_view tile_template) {
  std::string_view base = tile_template.substr(0, tile_template.find('{'));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Only "tiles" is required. A missing max_zoom stays empty for settle_top_zoom to find out, and a
// missing attribution is filled in by configured_remote.
std::expected<RemoteTiles, platform::json::Error> parse_remote(std::string_view text) {
  auto doc = platform::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto rec = platform::json::Node(*doc).record("struct RemoteTiles");
  if (!rec) return std::unexpected(rec.error());
  RemoteTiles r;
  auto tiles = rec->required<std::vector<std::string>>("tiles");
  if (!tiles) return std::unexpected(tiles.error());
  auto schema = rec->or_default<std::string>("schema", "protomaps");
  if (!schema) return std::unexpected(schema.error());
  auto min_zoom = rec->or_default<std::uint8_t>("min_zoom", 0);
  if (!min_zoom) return std::unexpected(min_zoom.error());
  auto max_zoom = rec->optional<std::uint8_t>("max_zoom");
  if (!max_zoom) return std::unexpected(max_zoom.error());
  auto tile_size = rec->or_default<std::uint32_t>("tile_size", 512);
  if (!tile_size) return std::unexpected(tile_size.error());
  auto attribution = rec->or_default<std::string>("attribution", "");
  if (!attribution) return std::unexpected(attribution.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  r.tiles = std::move(*tiles);
  r.schema = std::move(*schema);
  r.min_zoom = *min_zoom;
  r.max_zoom = *max_zoom;
  r.tile_size = *tile_size;
  r.attribution = std::move(*attribution);
  // Marks the address as chosen by the user, which later lets served_top_zoom ask over plain http.
  r.from_setting = true;
  return r;
}

// Turns a refusal by valid_remote into the report the user sees.
RemoteChoice checked(RemoteTiles remote) {
  if (auto ok = valid_remote(std::move(remote))) return std::move(*ok);
  return map_endpoint_invalid();
}

// The host (and port) of an address as a person would name it: what lies
// between "://" and the path, without any user name or password before "@".
std::string_view host_of(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

// An unset variable falls back to the built-in host, but one that is set and blank gives no
// address at all, so the feature can be turned off.
std::optional<std::string> url_from(const char* variable, std::string_view path) {
  if (auto v = env_text(variable)) {
    const auto trimmed = platform::trim_white_space(*v);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return worker_url(path);
}

}  // namespace

// An address that cannot be used never becomes usable by waiting, so its
// report stays until dismissed; one that did not answer may answer later.
ErrorReport map_endpoint_invalid() {
  return ErrorReport{"map_endpoint_invalid", "The configured map endpoint isn't a usable tile address.",
                     "Check the address in MORVANE_TILE_ENDPOINT or tiles.json, then reopen Tovrelanda.", false};
}

// Only the host goes into the message, so a password or a key in the query is not put on screen.
ErrorReport map_tiles_unreachable(std::string_view url) {
  return ErrorReport{"map_tiles_unreachable", fmt::format("The online map at {} couldn't be reached.", host_of(url)),
                     "Check your connection, then reopen Tovrelanda. Map packs in the packs folder keep working.", true};
}

ErrorReport map_config_invalid() {
  return ErrorReport{"map_config_invalid", "The map configuration couldn't be read.",
                     "Fix map.json or remove the override, then reopen Tovrelanda.", false};
}

// Any schema but "protomaps" gets the OpenMapTiles credit, even an unknown one; valid_remote
// refuses those afterwards.
std::string attribution_for(std::string_view schema) {
  return schema == "protomaps" ? "\u00a9 Protomaps \u00a9 OpenStreetMap contributors"
                               : "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors";
}

// Requires at least one template, a known schema, a tile size of 256 or 512, and a top zoom not
// below the lowest: 5 to 5 passes, 5 to 4 does not. An empty top zoom passes, since it is settled
// later.
std::optional<RemoteTiles> valid_remote(RemoteTiles remote) {
  bool ok = !remote.tiles.empty() && (!remote.max_zoom || *remote.max_zoom >= remote.min_zoom) &&
            (remote.tile_size == 256 || remote.tile_size == 512) &&
            (remote.schema == "openmaptiles" || remote.schema == "protomaps");
  // Every template must pass, as one bad address among good ones rejects the whole configuration.
  // The placeholders may come in any order.
  for (const auto& t : remote.tiles) {
    ok = ok && (t.starts_with("https://") || t.starts_with("http://")) && t.find("{z}") != std::string::npos &&
         t.find("{x}") != std::string::npos && t.find("{y}") != std::string::npos;
  }
  if (!ok) {
    TOV_WARN(kTarget, "remote tile configuration is incomplete");
    return std::nullopt;
  }
  return remote;
}

// The result has three forms: nothing when streaming is switched off, a checked remote, or a
// report of what is wrong.
RemoteChoice configured_remote(const std::optional<fs::path>& data_dir) {
  if (auto endpoint = env_text("MORVANE_TILE_ENDPOINT")) {
    // Set but blank means no online map; it falls through neither to tiles.json nor to the
    // built-in host.
    if (blank(*endpoint)) return std::monostate{};
    RemoteTiles r;
    r.tiles = {*endpoint};
    r.schema = env_text("MORVANE_TILE_SCHEMA").value_or("protomaps");
    r.attribution = attribution_for(r.schema);
    r.from_setting = true;
    return checked(std::move(r));
  }
  if (data_dir) {
    const fs::path file = *data_dir / "tiles.json";
    std::error_code ec;
    // Only a missing file leads on to the built-in host. A file that exists but cannot be read or
    // parsed is reported, so a broken setting is not silently replaced by another server.
    if (fs::is_regular_file(file, ec)) {
      auto text = platform::fs::read_text(file, kMaxConfigBytes);
      if (!text) {
        TOV_WARN(kTarget, "tile config is unreadable", {"path", file.string()}, {"error", text.error().describe()});
        return map_config_invalid();
      }
      auto remote = parse_remote(*text);
      if (!remote) {
        TOV_WARN(kTarget, "remote tile config is not valid", {"path", file.string()},
                 {"error", remote.error().describe()});
        return map_config_invalid();
      }
      // The credit depends on the schema, so it can be chosen only after parsing; an attribution
      // of spaces counts as missing too.
      if (blank(remote->attribution)) remote->attribution = attribution_for(remote->schema);
      return checked(std::move(*remote));
    }
  }
  RemoteTiles builtin;
  builtin.tiles = {std::string(kTilesHostTemplate)};
  builtin.attribution = attribution_for("protomaps");
  return checked(std::move(builtin));
}

std::optional<std::string> tilejson_url(std::string_view tile_template) {
  const std::string base = base_of(tile_template);
  // Happens when the template starts with a placeholder or has only slashes before it;
  // settle_top_zoom then reports the address as invalid.
  if (base.empty()) return std::nullopt;
  return base + "/tiles.json";
}

// Asks the server for its "maxzoom". The outcome separates a server that is there but gives no
// usable answer (assumed), one that cannot be reached, and an address that cannot be asked.
asio::awaitable<TopZoom> served_top_zoom(std::string url, bool allow_http, Timeouts timeouts) {
  platform::http::Request req;
  // Copied, not moved, because the log lines below still need the address.
  req.url = url;
  req.allow_http = allow_http;
  req.connect_timeout = timeouts.tilejson_connect;
  req.total_timeout = timeouts.tilejson_total;
  req.max_response_bytes = kMaxTileJsonBytes;
  auto got = co_await platform::http::fetch(std::move(req));
  if (!got) {
    const auto& e = got.error();
    using Kind = platform::http::Error::Kind;
    if (e.head_arrived()) {
      // The answer started but its body could not be read.
      TOV_WARN(kTarget, "tiles.json is not TileJSON", {"url", url}, {"error", e.describe()});
      co_return TopZoom{TopZoom::Kind::assumed, std::nullopt};
    }
    // A slow server may still deliver tiles, so a timeout does not count as unreachable and the
    // map goes on with an assumed zoom.
    if (e.kind() == Kind::timeout) {
      TOV_WARN(kTarget, "tiles.json slow, assuming a top zoom", {"url", url}, {"error", e.describe()});
      co_return TopZoom{TopZoom::Kind::assumed, std::nullopt};
    }
    TOV_WARN(kTarget, "tiles.json unreachable", {"url", url}, {"error", e.describe()});
    // An address the client refuses to ask (not a URL, a scheme it may not
    // use) is the address's fault; everything else is the way there.
    co_return TopZoom{e.kind() == Kind::insecure ? TopZoom::Kind::invalid : TopZoom::Kind::unreachable, std::nullopt};
  }
  // The status is not examined: whatever came back must be TileJSON.
  auto doc = platform::json::parse(platform::as_chars(got->body));
  // Starts as an error only because a value is needed; both branches below overwrite it.
  std::expected<std::uint8_t, platform::json::Error> zoom = std::unexpected(platform::json::Error{});
  if (doc) {
    auto rec = platform::json::Node(*doc).record("struct ServedTileJson");
    zoom = rec ? rec->required<std::uint8_t>("maxzoom") : std::unexpected(rec.error());
  } else {
    zoom = std::unexpected(doc.error());
  }
  // An error page in HTML or a description without "maxzoom" ends up here, and the map still opens
  // with the assumed zoom.
  if (!zoom) {
    TOV_WARN(kTarget, "tiles.json is not TileJSON", {"url", url}, {"error", zoom.error().describe()});
    co_return TopZoom{TopZoom::Kind::assumed, std::nullopt};
  }
  co_return TopZoom{TopZoom::Kind::from_service, *zoom};
}

// Expects a remote that has passed valid_remote, as it takes the first template without checking
// that there is one. Only that first template is asked.
asio::awaitable<std::expected<RemoteTiles, ErrorReport>> settle_top_zoom(RemoteTiles remote, Timeouts timeouts) {
  // A top zoom from the settings is final and saves the request.
  if (remote.max_zoom) co_return remote;
  // Starting as invalid covers the case where no address can be formed and so no request is made.
  TopZoom top{TopZoom::Kind::invalid, std::nullopt};
  const auto url = tilejson_url(remote.tiles.front());
  if (url) top = co_await served_top_zoom(*url, remote.from_setting, timeouts);
  if (top.kind == TopZoom::Kind::from_service) {
    TOV_INFO(kTarget, "streamed tiles: top zoom from the server", {"max_zoom", int(*top.max_zoom)});
    remote.max_zoom = top.max_zoom;
    co_return remote;
  }
  TOV_WARN(kTarget, "streamed tiles: no tiles.json, assuming a top zoom", {"fallback", int(kFallbackZoom)});
  if (top.kind == TopZoom::Kind::invalid) co_return std::unexpected(map_endpoint_invalid());
  // The address exists here, because "unreachable" can only come from a request that was made.
  if (top.kind == TopZoom::Kind::unreachable) co_return std::unexpected(map_tiles_unreachable(*url));
  // What remains is the assumed case: max_zoom goes back empty and from_remote supplies the
  // number.
  co_return remote;
}

// The path is given without a leading slash, since one is added here.
std::optional<std::string> worker_url(std::string_view path) {
  const std::string base = base_of(kTilesHostTemplate);
  if (base.empty()) return std::nullopt;
  return base + "/" + std::string(path);
}

std::optional<std::string> catalogue_url() { return url_from("MORVANE_PACK_CATALOGUE", "packs/index.json"); }

std::optional<std::string> near_url() { return url_from("MORVANE_NEAR_URL", "near.json"); }

nlohmann::ordered_json NearDto::to_json() const {
  nlohmann::ordered_json j;
  j["latitude"] = latitude;
  j["longitude"] = longitude;
  // Writes the same two words that near accepts when it reads an answer.
  j["precision"] = precision == NearPrecision::city ? "city" : "country";
  return j;
}

// Asks for a rough position once and does not retry. Every failure gives an empty result and no
// report.
asio::awaitable<std::optional<NearDto>> near(Timeouts timeouts) {
  auto url = near_url();
  if (!url) co_return std::nullopt;
  platform::http::Request req;
  req.url = *url;
  // An address from the environment is a setting; the built-in one is https.
  req.allow_http = env_text("MORVANE_NEAR_URL").has_value();
  req.user_agent = std::string(kUserAgent);
  // Connecting has the same limit as the whole request, so the total time alone decides how long a
  // caller waits.
  req.connect_timeout = timeouts.near_total;
  req.total_timeout = timeouts.near_total;
  req.max_response_bytes = kMaxNearBytes;
  auto got = co_await platform::http::fetch(std::move(req));
  if (!got) {
    // Only a server that did not answer is logged; a broken answer is passed over quietly.
    if (!got.error().head_arrived()) {
      TOV_WARN(kTarget, "near.json unreachable", {"url", *url}, {"error", got.error().describe()});
    }
    co_return std::nullopt;
  }
  // Unlike served_top_zoom, this one does look at the status, and anything but 200 is dropped
  // before parsing.
  if (got->status != 200) co_return std::nullopt;
  auto doc = platform::json::parse(platform::as_chars(got->body));
  if (!doc) co_return std::nullopt;
  auto rec = platform::json::Node(*doc).record("struct NearDto");
  if (!rec) co_return std::nullopt;
  auto lat = rec->required<double>("latitude");
  auto lon = rec->required<double>("longitude");
  auto precision = rec->required<std::string>("precision");
  if (!lat || !lon || !precision || !rec->finish()) co_return std::nullopt;
  NearDto near;
  if (*precision == "city") {
    near.precision = NearPrecision::city;
  } else if (*precision == "country") {
    near.precision = NearPrecision::country;
  } else {
    co_return std::nullopt;
  }
  // NaN is neither below -90 nor above 90, so the range checks alone would let it pass. The limits
  // themselves are allowed: 90 is accepted, 90.5 is not.
  if (!std::isfinite(*lat) || !std::isfinite(*lon) || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180) {
    co_return std::nullopt;
  }
  near.latitude = *lat;
  near.longitude = *lon;
  co_return near;
}

}  // namespace morvane_app::mapsource
