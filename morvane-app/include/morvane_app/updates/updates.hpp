#pragma once
// Self-update: a background schedule (30 s after start, then every 6 h until
// an update is staged), the check that has the updater read the release
// manifest, offers a newer version, downloads and verifies its package in
// memory while publishing progress, and stages it; and the installation of
// the staged package when the application quits or restarts.
//
// Every step is published through the update status (`UpdateState`) as
// "update://state". One check runs at a time (the state's check lock, held
// across the manifest request and the download, released on every way out).
// Checks never fail as calls: every failure ends in a "failed" status.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "morvane_app/updates/status.hpp"
#include "platform/updater/updater.hpp"

namespace morvane_app::updates {

// The downloads host's release manifest.
inline constexpr std::string_view kManifestUrl = "https://downloads.tovrelanda.app/full/updates/latest.json";
// Where "update_unconfigured" sends the user (hints write addresses without
// their scheme).
inline constexpr std::string_view kDownloadPage = "tovrelanda.app/download";
// The minisign public key that packages are verified against (base64 of
// the public-key file); the release signer holds the secret half.
inline constexpr std::string_view kUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzQwMzIxRjU2MTIxMDUyRgpSV1F2QlNGaDlTRUROQjFvcWc2Mzl0Tnk3ODhx"
    "ejBHS3ZwZk9PcTJRVGhEV1lJekk3ZmIwTzkyUwo=";

// What the checks need of the application around them.
struct UpdatesHost {
  // The managed update state; null when none is registered.
  std::shared_ptr<UpdateState> state;
  // Emits "update://state" with a status; failures are the emitter's to
  // ignore. May be called from any thread.
  std::function<void(const UpdateStatus&)> emit;
  // The updater's configuration (key, program file, time-outs).
  platform::updater::Config updater;
  std::string manifest_url{kManifestUrl};
  std::string running_version;
  // Progress publications of a download are at least this far apart.
  std::chrono::milliseconds progress_every{250};
};

// Whether `remote` ranks strictly above `running` (semantic-version order,
// then build metadata; see version.cpp). Unparseable versions are never
// offered.
[[nodiscard]] bool offered(std::string_view running, std::string_view remote);

// Stores `status` in the state (when there is one), emits it, returns it.
UpdateStatus set(const UpdatesHost& host, UpdateStatus status);

// The updater for one check: the manifest address, the comparator, the key.
[[nodiscard]] std::expected<platform::updater::Updater, platform::updater::Error> build_updater(
    const UpdatesHost& host);

// One check; the status it published last (see the top of this file).
[[nodiscard]] asio::awaitable<UpdateStatus> check(const UpdatesHost& host, UpdateTrigger trigger);

// Installs the staged update, if any: true only when one was staged and
// installed. A failed installation is published as a "failed" status with
// "update_install_failed". Blocking.
bool install_staged(const UpdatesHost& host);

struct Schedule {
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds period{21'600'000};
};
// Starts the background schedule as a detached task (it keeps its copy of
// `host`); returns at once.
void spawn(const asio::any_io_executor& executor, UpdatesHost host, Schedule schedule = {});

}  // namespace morvane_app::updates
