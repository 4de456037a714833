#include "morvane_app/graphs/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace morvane_app::graphs {

namespace {

namespace json = platform::json;
using morvane_core::geo::Coordinate;

std::expected<Published, json::Error> read_entry(const json::Node& node) {
  auto rec = node.record("struct Published");
  if (!rec) return std::unexpected(rec.error());
  Published p;
  auto slug = rec->required<std::string>("slug");
  if (!slug) return std::unexpected(slug.error());
  auto name = rec->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto url = rec->required<std::string>("url");
  if (!url) return std::unexpected(url.error());
  auto bytes = rec->or_default<std::uint64_t>("bytes", 0);
  if (!bytes) return std::unexpected(bytes.error());
  auto bounds = rec->optional<std::array<double, 4>>("bounds");
  if (!bounds) return std::unexpected(bounds.error());
  auto attribution = rec->optional<std::string>("attribution");
  if (!attribution) return std::unexpected(attribution.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  p.slug = std::move(*slug);
  p.name = std::move(*name);
  p.url = std::move(*url);
  p.bytes = *bytes;
  p.bounds = *bounds;
  p.attribution = std::move(*attribution);
  return p;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The schemes with a host-and-port origin, and their default ports. Every
// other scheme's origin is opaque: it matches nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return false;
    default: return true;
  }
}

}  // namespace

std::expected<std::vector<Published>, std::string> parse_catalogue(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = kMaxCatalogueBytes, .max_depth = 64});
  if (!doc) return std::unexpected(doc.error().describe());
  auto rec = json::Node(*doc).record("struct Catalogue");
  if (!rec) return std::unexpected(rec.error().describe());
  auto packs = rec->required<json::Node>("packs");
  if (!packs) return std::unexpected(packs.error().describe());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error().describe());
  auto items = packs->elements();
  if (!items) return std::unexpected(items.error().describe());
  std::vector<Published> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error().describe());
    out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme_text = url.substr(0, colon);
  if (std::isalpha(static_cast<unsigned char>(scheme_text[0])) == 0 ||
      !std::all_of(scheme_text.begin(), scheme_text.end(), is_scheme_char)) {
    return std::nullopt;
  }
  Origin o;
  o.scheme = lower(scheme_text);
  const auto port_default = default_port(o.scheme);
  if (!port_default) return std::nullopt;
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  auto host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) host_port = authority.substr(at + 1);
  std::string_view host;
  std::string_view port_text;
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(0, close + 1);
    const auto after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
    if (!std::all_of(host.begin() + 1, host.end() - 1,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; })) {
      return std::nullopt;
    }
  } else {
    const auto c = host_port.find(':');
    host = host_port.substr(0, c);
    if (c != std::string_view::npos) port_text = host_port.substr(c + 1);
    if (!std::all_of(host.begin(), host.end(), valid_host_char)) return std::nullopt;
  }
  if (host.empty() || (host.size() == 2 && host[0] == '[')) return std::nullopt;
  o.host = lower(host);
  o.port = *port_default;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto* end = port_text.data() + port_text.size();
    auto [p, ec] = std::from_chars(port_text.data(), end, value);
    if (ec != std::errc() || p != end || value > 65535) return std::nullopt;
    o.port = static_cast<std::uint16_t>(value);
  }
  return o;
}

bool acceptable(const Published& entry, std::string_view catalogue_url) {
  const auto& s = entry.slug;
  if (s.empty() || s.size() > kMaxSlugBytes) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(s[0])) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; })) {
    return false;
  }
  if (s.find("..") != std::string::npos) return false;
  const auto a = origin_of(entry.url);
  const auto b = origin_of(catalogue_url);
  return a && b && *a == *b;
}

std::optional<Published> choose_published(std::span<const Published> entries, std::span<const Coordinate> points) {
  const Published* best = nullptr;
  std::size_t best_count = 0;
  double best_area = 0;
  for (const auto& e : entries) {
    if (!e.bounds) continue;
    const auto [west, south, east, north] = *e.bounds;
    // Comparisons with NaN are false, so a NaN point is never covered.
    const auto count = static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [&](const Coordinate& c) {
      return west <= c.longitude && c.longitude <= east && south <= c.latitude && c.latitude <= north;
    }));
    if (count == 0) continue;
    const double a = std::abs((east - west) * (north - south));
    if (!best || count > best_count || (count == best_count && a < best_area)) {
      best = &e;
      best_count = count;
      best_area = a;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

nlohmann::ordered_json PackDownload::to_json() const {
  nlohmann::ordered_json j;
  switch (state) {
    case State::downloading: j["state"] = "downloading"; break;
    case State::ready: j["state"] = "ready"; break;
    case State::failed: j["state"] = "failed"; break;
  }
  j["name"] = name;
  j["slug"] = slug;
  j["bytes"] = bytes;
  j["reason"] = reason ? reason->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace morvane_app::graphs
