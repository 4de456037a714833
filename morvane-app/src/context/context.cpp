/*
 * Builds the startup settings of the program's window: its package data, size, content security
 * policy and the shell calls its page may make. The policy depends on the URL helpers: a tile
 * template is cut down to its origin, duplicates are dropped, and the surviving origins join the
 * sources the page may connect to. An origin that does not parse is left out without an error.
 * Script and style hashes can be added afterwards to a copy of a finished policy. The functions
 * share no mutable state.
 */
#include "morvane_app/context/context.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace morvane_app::context {

// Remote origins go into connect-src alone, so the page can fetch tiles from them but cannot load
// a script, style or image directly from their addresses.
std::string content_security_policy(std::span<const std::string> remote_origins) {
  // The page loads scripts, styles and fonts only from its own assets; the
  // map library draws data: and blob: images and runs its worker from a
  // blob: URL; the page talks only to the shell, the "pack" scheme and the
  // remote tile hosts. The ipc: sources keep the policy the same on every
  // platform; commands travel through a script message handler here.
  std::string connect = "'self' ipc: http://ipc.localhost pack: http://pack.localhost";
  // The origin must already be in normal form: one with capitals in its host, or with a path or
  // trailing slash, differs from its parsed form and is skipped.
  for (const auto& origin : remote_origins) {
    // Only what `origin_of` accepts, so a setting cannot add a directive.
    if (origin_of(origin) == origin) connect += " " + origin;
  }
  // base-uri and form-action do not fall back to default-src, so they have to be stated. Keep
  // 'self' first in script-src and style-src, one space after the name: policy_with_hashes
  // searches for exactly that text.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; "
      "connect-src {}; worker-src blob:; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'",
      connect);
}

std::string content_security_policy() {
  // A named string, because the span passed below only points at it.
  const std::string builtin(kTilesTemplate);
  return content_security_policy(remote_origins(std::span(&builtin, 1)));
}

namespace {

// The characters pass through unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Checks length and characters, not the layout of labels. Spaces, semicolons and quotes fail, so
// an accepted host cannot end a policy directive; '@' and the braces of a template placeholder
// fail too.
bool host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::ranges::all_of(host, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

// The least size of 3 refuses "[]" and keeps the substr below in range. Only the characters are
// checked; the address itself is not parsed.
bool ip6_literal(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const auto inner = host.substr(1, host.size() - 2);
  return std::ranges::all_of(inner, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

bool port_number(std::string_view port) {
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  // At most five digits get here, so the value is no more than 99999 and std::stoi cannot throw. 0
  // and 65536 are then refused by the range.
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

}  // namespace

// Lowercases scheme and host but keeps the port as written, even a default one, so the same host
// with and without :443 counts as two origins. Parsing a result again gives the same text, which
// content_security_policy relies on.
std::optional<std::string> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const auto rest = url.substr(colon + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so the closing bracket must be found before a port is
  // split off: "[::1]:8080" gives host "[::1]" and port "8080".
  if (const auto bracket = authority.rfind(']'); !authority.empty() && authority.front() == '[') {
    if (bracket == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, bracket + 1);
    const auto after = authority.substr(bracket + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!port_number(port)) return std::nullopt;
    }
    if (!ip6_literal(host)) return std::nullopt;
  } else {
    // Splits at the first colon, so "a:80:90" leaves "80:90", which is no port. A bare trailing
    // colon is refused as well, so an empty port below means none was given.
    if (const auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
      if (!port_number(port)) return std::nullopt;
    }
    if (!host_name(host)) return std::nullopt;
  }
  std::string origin = scheme + "://" + lower(host);
  if (!port.empty()) origin += fmt::format(":{}", port);
  return origin;
}

// Keeps the order of first appearance and skips templates without an acceptable origin.
std::vector<std::string> remote_origins(std::span<const std::string> templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) {
    auto origin = origin_of(t);
    if (origin && std::ranges::find(out, *origin) == out.end()) out.push_back(std::move(*origin));
  }
  return out;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& script_hashes,
                               const std::vector<std::string>& style_hashes) {
  std::string out(policy);
  auto add = [&out](std::string_view directive, const std::vector<std::string>& hashes) {
    if (hashes.empty()) return;
    const std::string head = std::string(directive) + " 'self'";
    auto at = out.find(head);
    // Without this exact text in the policy the hashes are dropped and the policy stays unchanged.
    if (at == std::string::npos) return;
    std::string extra;
    for (const auto& h : hashes) extra += fmt::format(" '{}'", h);
    // Inserted straight after 'self', before the directive's semicolon: a hash h1 turns
    // "script-src 'self';" into "script-src 'self' 'h1';".
    out.insert(at + head.size(), extra);
  };
  add("script-src", script_hashes);
  add("style-src", style_hashes);
  return out;
}

Context build_context() {
  Context ctx;
  ctx.package = {.name = std::string(kProductName), .version = std::string(kVersion),
                 .identifier = std::string(kIdentifier)};
  ctx.window = {.label = "main", .title = std::string(kProductName), .width = 1440, .height = 900,
                .min_width = 1024, .min_height = 680, .overlay_titlebar = true,
                // The page's ground colour: the launch screen from the first frame.
                .background = "#070707"};
  ctx.policy = content_security_policy();

  // What the page of the window "main" may call of the shell itself: the
  // shell's core defaults, the window's close, minimise, maximise toggle and
  // drag, and the file chooser. No clipboard, link opener or updater: the
  // program's own commands do those.
  auto& p = ctx.permissions;
  // A view into the context's own label, so the label must be set before this line and stay
  // unchanged while the permissions are added.
  const std::string_view main = ctx.window.label;
  p.allow_all(main, "app",
              {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "tauri_version"});
  p.allow_all(main, "dialog", {"open"});
  p.allow_all(main, "event", {"emit", "emit_to", "listen", "unlisten"});
  p.allow_all(main, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  p.allow_all(main, "menu",
              {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
               "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
               "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
               "set_text", "text"});
  p.allow_all(main, "path",
              {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  p.allow_all(main, "resources", {"close"});
  p.allow_all(main, "tray",
              {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
               "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
               "set_visible"});
  p.allow_all(main, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  p.allow_all(main, "window",
              {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
               "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
               "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
               "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
               "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
               "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize"});
  return ctx;
}

}  // namespace morvane_app::context
