// The application context: the constant description the shell is built
// from (identity, the one window, the security policy, the permission table
// of the shell's own operations). Assembled from constants by
// `build_context`; nothing is read from disk or the environment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/shell.hpp"

namespace morvane_app::context {

inline constexpr std::string_view kProductName = "Tovrelanda";
inline constexpr std::string_view kVersion = "0.3.5";
// Settings of the build: the maker's identifiers and addresses.
inline constexpr std::string_view kIdentifier = "app.tovrelanda.Tovrelanda";
inline constexpr std::string_view kTilesHost = "https://tiles.tovrelanda.app";
// The licences page as hints write it: without its scheme.
inline constexpr std::string_view kLicensesPage = "tovrelanda.app/licenses";

// The scheme of the program's own origin ("tovrelanda://localhost").
inline constexpr std::string_view kAppScheme = "tovrelanda";

struct Context {
  platform::shell::PackageInfo package;
  platform::shell::WindowConfig window;
  // The content security policy of every served page, without page hashes.
  std::string policy;
  platform::shell::Permissions permissions;
};

// The context; constants only, cannot fail short of a programming error.
[[nodiscard]] Context build_context();

// The built-in remote tile service on the tiles host, a setting.
inline constexpr std::string_view kTilesTemplate = "https://tiles.tovrelanda.app/{z}/{x}/{y}.mvt";

// The eleven directives of the policy, in order, joined by "; ". Besides the
// shell and the "pack" scheme, connect-src names the given remote origins:
// the hosts of the remote tile service that the map source names, which the
// map library fetches from the page.
[[nodiscard]] std::string content_security_policy(std::span<const std::string> remote_origins);
// The policy for the built-in remote tile service.
[[nodiscard]] std::string content_security_policy();

// The origin ("http" or "https", "://", the host in lower case, and ":" and
// the port when the URL gives one) of an absolute http(s) URL or URL
// template. None for anything else, and for any host or port with a
// character that could change what the policy says (white space, ";", ",",
// quotes, user names).
[[nodiscard]] std::optional<std::string> origin_of(std::string_view url);
// The origins of the templates, each once, in the order first named;
// templates without a usable origin are left out.
[[nodiscard]] std::vector<std::string> remote_origins(std::span<const std::string> templates);

// The policy with a page's hashes added to script-src and style-src
// ("'sha256-…'" sources); the same text when there are none.
[[nodiscard]] std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& script_hashes,
                                             const std::vector<std::string>& style_hashes);

}  // namespace morvane_app::context
