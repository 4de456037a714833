/*
 * Reduces what is known about a phone and the computer to a small set of plain values that can go
 * into a report. Text describing the phone model and iOS version must match a fixed pattern or
 * becomes "unknown", and the kernel release and webview version are cut or checked in the same
 * spirit. A Phone is built from a listed device or from last-seen text, written by to_json and
 * restored by Phone::read, which the crash records rely on.
 */
#include "morvane_app/diagnostics/facts.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "pattern.hpp"

namespace morvane_app::diagnostics::facts {

namespace {

using detail::Match;
using detail::Pattern;

bool matches_whole(const Pattern& p, std::string_view text) {
  Match m;
  // Both patterns are anchored at both ends; a search that gave up matched
  // nothing, so the text becomes "unknown".
  return p.find(text, 0, m) == detail::Search::found;
}

// The result is either the input unchanged or "unknown"; nothing is trimmed or repaired.
std::string allowed(const Pattern& p, std::string_view text) {
  // Invalid UTF-8 can never match: the patterns accept ASCII only.
  for (unsigned char c : text) {
    if (c >= 0x80) return "unknown";
  }
  return matches_whole(p, text) ? std::string(text) : "unknown";
}

const Pattern& ios_pattern() {
  static const Pattern p = [] {
    auto c = Pattern::compile(R"(^\d{1,3}(?:\.\d{1,3}){0,2}$)");
    if (!c) {
      std::fputs("the iOS pattern compiles\n", stderr);
      std::abort();
    }
    return std::move(*c);
  }();
  return p;
}

// Takes a marketing name such as "iPhone 15 Pro Max" or an identifier such as "iPhone15,2". A
// numbered marketing name needs exactly two digits. The end anchor makes the search go past "XS"
// to "XS Max" when more text follows.
const Pattern& model_pattern() {
  static const Pattern p = [] {
    auto c = Pattern::compile(
        R"(^(?:iPhone (?:XS|XS Max|XR|Air|SE \((?:2nd|3rd) gen\)|\d{2}(?: mini| Plus| Pro| Pro Max|e)?)|(?:iPhone|iPad|iPod)\d{1,2},\d{1,2})$)");
    if (!c) {
      std::fputs("the model pattern compiles\n", stderr);
      std::abort();
    }
    return std::move(*c);
  }();
  return p;
}

// Views only: `listed_as` may point into the device's reason, so copy it before that device goes
// away, as the Phone constructor does.
struct Listing {
  std::string_view listed_as;
  std::string_view trust;
};

Listing listing(const std::optional<dto::UnavailableDto>& reason) {
  if (!reason) return {"available", "trusted"};
  // The device list names the reason with these kinds; trust is known only
  // for the two that are about trust.
  if (reason->kind == "not_trusted") return {reason->kind, "not_trusted"};
  if (reason->kind == "trust_pending") return {reason->kind, "pending"};
  return {reason->kind, "unknown"};
}

// Names the target this program was built for, not the machine: a 32-bit x86 build on a 64-bit
// system still says "x86".
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

std::string ios(std::string_view text) {
  return allowed(ios_pattern(), text);
}

std::string model(std::string_view text) {
  return allowed(model_pattern(), text);
}

Phone::Phone(const dto::DeviceDto& device, bool known, const morvane_core::observe::Shelf& breadcrumbs, std::string_view kind,
             std::string_view source)
    : model(facts::model(device.model)),
      ios(facts::ios(device.ios)),
      transport(device.transport == morvane_core::device::Transport::Usb ? "usb" : "network"),
      disk_image(breadcrumbs.disk_image.value_or("unknown")),
      disk_image_source(source),
      known_here(known) {
  const Listing l = listing(device.unavailable);
  listed_as = l.listed_as;
  trust = l.trust;
  // The kind passed in outranks the breadcrumb. With kind "devmode_disabled" the result is "off"
  // even if the breadcrumb says otherwise.
  if (kind == "devmode_pending") {
    developer_mode = "pending";
  } else if (kind == "devmode_disabled") {
    developer_mode = "off";
  } else {
    developer_mode = breadcrumbs.developer_mode.value_or("unknown");
  }
}

// For a phone known only by its texts, with no device entry to read. The transport and trust
// values are fixed, and whatever cannot be known stays "unknown".
Phone Phone::last_seen(std::string_view model_text, std::string_view ios_text, bool known) {
  Phone p;
  // The facts:: prefix is needed because inside Phone the members `model` and `ios` hide the
  // functions of the same name.
  p.model = facts::model(model_text);
  p.ios = facts::ios(ios_text);
  p.transport = "usb";
  p.listed_as = "not_trusted";
  p.trust = "not_trusted";
  p.developer_mode = "unknown";
  p.disk_image = "unknown";
  p.disk_image_source = "unknown";
  p.known_here = known;
  return p;
}

nlohmann::ordered_json Phone::to_json() const {
  nlohmann::ordered_json j;
  j["model"] = model;
  j["ios"] = ios;
  j["transport"] = transport;
  j["listed_as"] = listed_as;
  j["trust"] = trust;
  j["developer_mode"] = developer_mode;
  j["disk_image"] = disk_image;
  j["disk_image_source"] = disk_image_source;
  j["known_here"] = known_here;
  return j;
}

// Keys must match those of to_json: all nine are required, so adding one there without adding it
// here breaks the round trip, and a new required key makes older stored records unreadable. The
// first error is returned and the partly filled Phone is dropped.
std::expected<Phone, platform::json::Error> Phone::read(const platform::json::Node& node) {
  auto rec = node.record("struct Phone");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Phone p;
  const auto text = [&rec](std::string_view key, std::string& into) -> std::expected<void, platform::json::Error> {
    auto v = rec->required<std::string>(key);
    if (!v) return std::unexpected(std::move(v.error()));
    into = std::move(*v);
    return {};
  };
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"model", &p.model},
                           {"ios", &p.ios},
                           {"transport", &p.transport},
                           {"listed_as", &p.listed_as},
                           {"trust", &p.trust},
                           {"developer_mode", &p.developer_mode},
                           {"disk_image", &p.disk_image},
                           {"disk_image_source", &p.disk_image_source}}) {
    if (auto r = text(key, *into); !r) return std::unexpected(std::move(r.error()));
  }
  auto known = rec->required<bool>("known_here");
  if (!known) return std::unexpected(std::move(known.error()));
  p.known_here = *known;
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return p;
}

// Always gives three numbers. "6.1.0-18-amd64" becomes "6.1.0", "6.8" becomes "6.8.0" and text
// without a leading digit becomes "0.0.0".
std::string os_version_of(std::string_view release) {
  std::string out;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::uint64_t n = 0;
    if (i < release.size()) {
      const auto [end, ec] = std::from_chars(release.data() + i, release.data() + release.size(), n);
      // Fails when no digit stands here or the number overflows 64 bits. That part becomes 0, and
      // moving `i` to the end makes the remaining parts 0 as well.
      if (ec == std::errc()) {
        i = static_cast<std::size_t>(end - release.data());
      } else {
        n = 0;
        i = release.size();
      }
      // Only a '.' continues the version ("6.1.0-18": the '-' ends it).
      if (i < release.size() && release[i] == '.') {
        ++i;
      } else {
        i = release.size();
      }
    }
    if (part > 0) out += '.';
    out += std::to_string(n);
  }
  return out;
}

Computer Computer::current(std::optional<std::string_view> webview_version) {
  Computer c;
  c.platform = kPlatform;
  c.arch = kArch;
  struct utsname u {};
  c.os_version = ::uname(&u) == 0 ? os_version_of(u.release) : "0.0.0";
  c.webview = "unknown";
  // Accepted only as 1 to 24 digits and dots, such as "2.44.1"; a longer or differently written
  // version stays "unknown".
  if (webview_version && !webview_version->empty() && webview_version->size() <= 24) {
    bool ok = true;
    for (char ch : *webview_version) ok &= (ch >= '0' && ch <= '9') || ch == '.';
    if (ok) c.webview = *webview_version;
  }
  return c;
}

nlohmann::ordered_json Computer::to_json() const {
  nlohmann::ordered_json j;
  j["platform"] = platform;
  j["os_version"] = os_version;
  j["arch"] = arch;
  j["webview"] = webview;
  return j;
}

// Always empty here, so a caller has to handle the absence of a survey.
std::optional<AppleService> AppleService::survey() {
  return std::nullopt;
}

nlohmann::ordered_json AppleService::to_json() const {
  nlohmann::ordered_json j;
  j["present"] = present;
  j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  j["started"] = started;
  return j;
}

}  // namespace morvane_app::diagnostics::facts
