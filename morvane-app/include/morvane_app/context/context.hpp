// The application context: the constant description the shell is built
// from (identity, the one window, the security policy, the permission table
// of the shell's own operations). Assembled from constants by
// `build_context`; nothing is read from disk or the environment.
#pragma once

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

// The eleven directives of the policy, in order, joined by "; ".
[[nodiscard]] std::string content_security_policy();

// The policy with a page's hashes added to script-src and style-src
// ("'sha256-…'" sources); the same text when there are none.
[[nodiscard]] std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& script_hashes,
                                             const std::vector<std::string>& style_hashes);

}  // namespace morvane_app::context
