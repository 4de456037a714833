// Commands about the application itself: the platform word, the packs
// directory, the version and the open-source licence notice; the help
// commands (links, the support page, support details on the clipboard);
// and the diagnostics commands, thin wrappers over the managed
// `Diagnostics`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "morvane_app/dto/device.hpp"
#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::app {

// "host_platform" (sync): "linux".
[[nodiscard]] invoke::Answer host_platform(const invoke::Call& call);
// "packs_dir" (sync): the packs directory as text (invalid UTF-8 replaced
// by U+FFFD), or null when there is none. Never fails; creates nothing.
[[nodiscard]] invoke::Answer packs_dir(const invoke::Call& call);
// "app_version" (async): the package version, "0.3.5".
asio::awaitable<invoke::Answer> app_version(invoke::Call call);
// "licenses_text" (async): the text of "THIRD-PARTY.md" in the resource
// folder, read on the blocking pool; "licenses_unavailable" when the folder
// is unknown or the file is missing, unreadable or not UTF-8.
asio::awaitable<invoke::Answer> licenses_text(invoke::Call call);

// "diagnostics_status" (sync): the status of reports and what was last sent.
[[nodiscard]] invoke::Answer diagnostics_status(const invoke::Call& call);
// "diagnostics_set_enabled" (sync, "enabled": boolean): turns reports and
// counts on (waking the sender) or off (emptying the ledger and the queue,
// deleting waiting crash files); the status afterwards.
[[nodiscard]] invoke::Answer diagnostics_set_enabled(const invoke::Call& call);
// "diagnostics_notice_seen" (sync): marks the reports notice seen (once);
// the status afterwards.
[[nodiscard]] invoke::Answer diagnostics_notice_seen(const invoke::Call& call);
// "diagnostics_note" (sync, "kind": text): counts a failure only the page
// saw; null.
[[nodiscard]] invoke::Answer diagnostics_note(const invoke::Call& call);
// "diagnostics_surface" (sync, "surface": text): the part of the page on
// screen ("onboarding", "app", anything else launch); null.
[[nodiscard]] invoke::Answer diagnostics_surface(const invoke::Call& call);

// The help destinations: settings of this build. The documentation site is
// an https origin without a trailing '/'; hints write the support page
// without its scheme.
struct Links {
  std::string_view docs = "https://docs.tovrelanda.app";
  std::string_view support_page = "https://tovrelanda.app/support";
  std::string_view support_mail = "support@tovrelanda.app";
  std::string_view developer_mode = "https://developer.apple.com/documentation/xcode/enabling-developer-mode-on-a-device";
};
inline constexpr Links kLinks{};

// The address `open_link` opens for a destination name (exact, case-
// sensitive): "docs_home", "docs_connection", "docs_routes", "support_mail",
// "developer_mode_docs"; none for any other name.
[[nodiscard]] std::optional<std::string> link_address(const Links& links, std::string_view name);
// The error kinds with an anchor on the support page.
[[nodiscard]] bool is_support_code(std::string_view code);
// The platform word as people write it: "macos" "macOS", "windows"
// "Windows", "linux" "Linux", any other word unchanged.
[[nodiscard]] std::string display_platform(std::string_view word);
// "Device: <model>, iOS <ios>", the line the support details and the
// feedback body share.
[[nodiscard]] std::string device_line(const dto::DeviceDto& device);
// "Tovrelanda <version> (<platform>)\nError: <message> (<kind>)" and, with a
// device, "\nDevice: …"; no line feed at the end. Texts go in unchanged.
[[nodiscard]] std::string build_support_details(std::string_view version, std::string_view platform,
                                                std::string_view kind, std::string_view message,
                                                const std::optional<dto::DeviceDto>& device);
// The "device" argument: absent or null is none; anything else must be a
// device record.
[[nodiscard]] std::expected<std::optional<dto::DeviceDto>, invoke::Failure> device_argument(const invoke::Call& call);

// "open_link" ("name"): opens a help destination with the desktop's
// default handler; null, "unknown_link" or "link_unavailable". The name
// "packs_folder" opens the packs folder (made first when missing) in the
// desktop's file manager: always the folder the program reads map and road
// packs from, never a path the page names, and only when it is a folder;
// null or "packs_folder_unavailable".
asio::awaitable<invoke::Answer> open_link(invoke::Call call);
// The "file://" address of an absolute path: every byte but the unreserved
// ones and "/" percent-encoded, so a name with "#", "?", "%" or a space is
// still the same folder.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute);
// "open_support" ("code"): the support page at the error code's anchor;
// null, "invalid_support_code" or "support_page_unavailable".
asio::awaitable<invoke::Answer> open_support(invoke::Call call);
// "copy_support_details" ("kind", "message", "device"): the support details
// on the clipboard; null or "clipboard_unavailable".
asio::awaitable<invoke::Answer> copy_support_details(invoke::Call call);
// "install_apple_devices", "open_apple_devices": Apple Devices is a Windows
// program; both always answer "apple_devices_wrong_platform" and record the
// attempt with diagnostics.
asio::awaitable<invoke::Answer> install_apple_devices(invoke::Call call);
asio::awaitable<invoke::Answer> open_apple_devices(invoke::Call call);

// The file's name, and the largest notice read (a bigger file is refused as
// unreadable rather than loaded whole into the page).
inline constexpr const char* kLicenseFile = "THIRD-PARTY.md";
inline constexpr std::size_t kLicenseMaxBytes = 4 * 1024 * 1024;

// The notice's text from `resource_dir`, or the "licenses_unavailable"
// report. Blocking.
[[nodiscard]] std::expected<std::string, invoke::ErrorReport> read_licenses(
    const std::optional<std::filesystem::path>& resource_dir);

}  // namespace morvane_app::commands::app
