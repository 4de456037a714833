// Commands about the application itself: the platform word, the packs
// directory, the version and the open-source licence notice; and the
// diagnostics commands, thin wrappers over the managed `Diagnostics`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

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

// The file's name, and the largest notice read (a bigger file is refused as
// unreadable rather than loaded whole into the page).
inline constexpr const char* kLicenseFile = "THIRD-PARTY.md";
inline constexpr std::size_t kLicenseMaxBytes = 4 * 1024 * 1024;

// The notice's text from `resource_dir`, or the "licenses_unavailable"
// report. Blocking.
[[nodiscard]] std::expected<std::string, invoke::ErrorReport> read_licenses(
    const std::optional<std::filesystem::path>& resource_dir);

}  // namespace morvane_app::commands::app
