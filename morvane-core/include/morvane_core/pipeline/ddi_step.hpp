#pragma once
// The disk-image step of the connection walk: make sure the phone has a
// personalised developer disk image mounted.
//
// In order: ask the phone whether one is mounted; else find an image in the
// configured folders; failing that, have the disk-image source fetch one;
// read the phone's chip identifier and iOS version; mount. The step enters
// the shelf's steps "image_lookup", "image_load" and "image_mount" and notes
// the disk-image fact ("missing", "present", "mounted") as it learns it.
//
// Runs on the session task. The folder search and image loading are
// blocking file reads and run on the runtime's blocking pool; no device
// connection is held while the source fetches. Every wait for the image
// mounter and the signing server is bounded by `options` (see
// corvex/mobile_image_mounter/image_mounter.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "corvex/mobile_image_mounter/image_mounter.hpp"
#include "corvex/provider/provider.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::pipeline {

using error::MorvaneError;

// What the step found or did.
struct DdiState {
  enum class Kind : std::uint8_t { AlreadyMounted, Mounted };
  Kind kind = Kind::AlreadyMounted;
  std::filesystem::path from;  // Mounted: the image folder the image came from

  [[nodiscard]] static DdiState already_mounted() { return {Kind::AlreadyMounted, {}}; }
  [[nodiscard]] static DdiState mounted(std::filesystem::path from) { return {Kind::Mounted, std::move(from)}; }
  // "AlreadyMounted", or `Mounted { from: "<path>" }`.
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const DdiState&, const DdiState&) = default;
};

using corvex::mobile_image_mounter::MounterOptions;

// The step. Device failures become core errors through map_device_error; a
// failed mount is `DeviceLocked`, `DeveloperModeDisabled` or
// `DdiMountFailed` (with the iOS version, "unknown" when unreadable); the
// lookup's and the source's errors pass unchanged.
[[nodiscard]] asio::awaitable<std::expected<DdiState, MorvaneError>> ensure_ddi_with(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::vector<std::filesystem::path> dirs,
    std::shared_ptr<ddi::Source> source, MounterOptions options = {});

// The phone's "UniqueChipID" through a lockdown session; a negative value
// is taken as its 64-bit pattern. Not an integer: `Device` with
// "UniqueChipID was not an integer".
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, MorvaneError>> unique_chip_id(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider);

// The phone's "ProductVersion" (no session), or "unknown"; never fails.
[[nodiscard]] asio::awaitable<std::string> device_ios_version(std::shared_ptr<const corvex::provider::CorvexProvider> provider);

}  // namespace morvane_core::pipeline
