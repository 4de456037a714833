/*
 * Makes sure the personalized disk image is mounted on the phone. ensure_ddi_with first asks the
 * mounter, and ends there if an image is already mounted. Otherwise it loads the files from the
 * given directories, or from the optional source when these are missing or unreadable, then reads
 * the chip identifier and mounts the image. Each stage is reported to observe, so a failed run
 * shows how far it got. Failures come back as MorvaneError, with most device errors noted before
 * they are mapped.
 */
#include "morvane_core/pipeline/ddi_step.hpp"

#include <optional>

#include <fmt/format.h>

#include "corvex/lockdown/lockdown.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/pipeline/deadline.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/quoted.hpp"

namespace morvane_core::pipeline {
namespace {

using corvex::core::CorvexError;
using corvex::mobile_image_mounter::ImageMounter;
using corvex::lockdown::LockdownClient;

// Stands in wherever the version cannot be read, so that reading it never fails the mount.
constexpr std::string_view kUnknownVersion = "unknown";

// Called twice by ensure_ddi_with, before the lookup and again after a fetch. It takes the
// provider by shared pointer so that its own frame keeps it alive while it waits.
asio::awaitable<std::expected<ImageMounter, MorvaneError>> connect_mounter(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider, MounterOptions options) {
  auto connected = co_await ImageMounter::connect(*provider, std::move(options));
  if (!connected) co_return std::unexpected(device::map_device_error(observe::noted(std::move(connected.error()))));
  co_return std::move(*connected);
}

}  // namespace

std::string DdiState::debug() const {
  if (kind == Kind::AlreadyMounted) return "AlreadyMounted";
  return fmt::format("Mounted {{ from: {} }}", platform::text::quoted(from.string()));
}

// The order matters: the pairing file is needed to start the session, and the session is started
// before the value is read. A negative reply of -1 comes back as 18446744073709551615, since the
// bits are kept and not the sign.
asio::awaitable<std::expected<std::uint64_t, MorvaneError>> unique_chip_id(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider) {
  auto lockdown = co_await LockdownClient::connect(*provider);
  if (!lockdown) co_return std::unexpected(device::map_device_error(observe::noted(std::move(lockdown.error()))));
  auto pairing = co_await provider->get_pairing_file();
  if (!pairing) co_return std::unexpected(device::map_device_error(observe::noted(std::move(pairing.error()))));
  if (auto session = co_await lockdown->start_session(*pairing); !session) {
    co_return std::unexpected(device::map_device_error(observe::noted(std::move(session.error()))));
  }
  auto value = co_await lockdown->get_value(std::string("UniqueChipID"), std::nullopt);
  if (!value) co_return std::unexpected(device::map_device_error(observe::noted(std::move(value.error()))));
  // Every property-list integer fits unsigned or signed 64 bits; a negative
  // one stands for its two's-complement pattern.
  if (const auto* integer = value->as_integer()) co_return integer->bits();
  co_return std::unexpected(MorvaneError::device(CorvexError::unexpected_response("UniqueChipID was not an integer")));
}

// Reads the value without starting a session. Its failures are not noted, so they cannot replace
// the cause of an earlier error; a failed connect, a failed read and a value that is not a string
// all give "unknown".
asio::awaitable<std::string> device_ios_version(std::shared_ptr<const corvex::provider::CorvexProvider> provider) {
  auto lockdown = co_await LockdownClient::connect(*provider);
  if (!lockdown) co_return std::string(kUnknownVersion);
  auto value = co_await lockdown->get_value(std::string("ProductVersion"), std::nullopt);
  if (!value || !value->as_string()) co_return std::string(kUnknownVersion);
  co_return *value->as_string();
}

namespace {

// `device_ios_version` in the shape `within` bounds; it never fails itself.
asio::awaitable<std::expected<std::string, MorvaneError>> ios_version_or_unknown(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider) {
  co_return co_await device_ios_version(std::move(provider));
}

}  // namespace

asio::awaitable<std::expected<DdiState, MorvaneError>> ensure_ddi_with(
    std::shared_ptr<const corvex::provider::CorvexProvider> provider, std::vector<std::filesystem::path> dirs,
    std::shared_ptr<ddi::Source> source, MounterOptions options) {
  observe::enter(observe::Step::ImageLookup);
  // The mounter's own replies are bounded by `reply_timeout`; the lockdown
  // exchanges that open its connection and read the chip identifier and the
  // version are bounded here by the same limit.
  const auto limit = std::chrono::nanoseconds(options.reply_timeout);
  // Optional so that the connection can be dropped during a fetch and replaced by a new one.
  std::optional<ImageMounter> mounter;
  {
    // Provider and options are passed as copies because the reconnect after a fetch needs them
    // again.
    auto connected = co_await within(limit, connect_mounter(provider, options));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    mounter.emplace(std::move(*connected));
  }
  auto looked = co_await mounter->lookup_image(std::string(corvex::mobile_image_mounter::kPersonalized));
  // A successful lookup means there is nothing to do, so no file is read and the source is not
  // asked.
  if (looked) {
    observe::note_disk_image("mounted");
    co_return DdiState::already_mounted();
  }
  // NotFound is the one error that means "not mounted yet". Any other leaves the state unknown, so
  // the walk stops instead of trying to mount.
  if (looked.error().kind() != CorvexError::Kind::NotFound) {
    co_return std::unexpected(device::map_device_error(observe::noted(std::move(looked.error()))));
  }

  observe::enter(observe::Step::ImageLoad);
  // Reads whole files (up to hundreds of MiB): not on the session's thread.
  auto found = co_await platform::runtime::spawn_blocking([&dirs] { return ddi::find_and_load_from(dirs); });
  // Filled either from the directories or from the source, so the mount below has a single path
  // for both.
  std::optional<ddi::Ddi> image;
  if (found) {
    image.emplace(std::move(*found));
  } else {
    // The source is a fallback for absent or unreadable files only. With a source, DdiNotFound and
    // DdiUnreadable go on to fetch; any other kind is returned as it is. Without a source every
    // kind is returned, and a missing image is still noted first.
    const auto kind = found.error().kind();
    const bool missing = kind == MorvaneError::Kind::DdiNotFound;
    if (missing) observe::note_disk_image("missing");
    if (!source || (!missing && kind != MorvaneError::Kind::DdiUnreadable)) {
      co_return std::unexpected(std::move(found.error()));
    }
    // No device connection is held while the source may be downloading.
    mounter.reset();
    // No limit is applied to this wait here, unlike the device exchanges around it.
    auto dir = co_await source->fetch();
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    // Loads just the directory the source returned; the original list is not searched again.
    auto loaded = co_await platform::runtime::spawn_blocking([&dir] { return ddi::load(*dir); });
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    image.emplace(std::move(*loaded));
    // The first connection was dropped before the fetch, so mounting needs a fresh one, under the
    // same limit.
    auto again = co_await within(limit, connect_mounter(provider, options));
    if (!again) co_return std::unexpected(std::move(again.error()));
    mounter.emplace(std::move(*again));
  }

  // The files are now in memory but not yet on the phone; "mounted" is noted only after the mount
  // succeeds.
  observe::note_disk_image("present");
  observe::enter(observe::Step::ImageMount);
  // The mount cannot go on without this identifier, so a failure or a timeout ends the step.
  auto chip_id = co_await within(limit, unique_chip_id(provider));
  if (!chip_id) co_return std::unexpected(std::move(chip_id.error()));
  // Only the time limit can make this fail, and that is tolerated: the version is used for nothing
  // but the text of a mount failure.
  auto version = co_await within(limit, ios_version_or_unknown(provider));

  auto mounted = co_await mounter->mount_personalized(*provider, image->image, image->trust_cache, image->manifest,
                                                      std::nullopt, *chip_id);
  std::string version_text = version ? std::move(*version) : std::string(kUnknownVersion);
  if (!mounted) {
    // Only the text is noted here, because the error itself is still needed for the switch and is
    // moved into ddi_mount_failed in the default case.
    observe::note_cause(mounted.error());
    switch (mounted.error().kind()) {
      // Both kinds are reported as a locked device.
      case CorvexError::Kind::DeviceLocked:
      case CorvexError::Kind::PasswordProtected: co_return std::unexpected(MorvaneError::device_locked());
      case CorvexError::Kind::DeveloperModeNotEnabled:
        co_return std::unexpected(MorvaneError::developer_mode_disabled());
      default:
        co_return std::unexpected(MorvaneError::ddi_mount_failed(std::move(version_text), std::move(mounted.error())));
    }
  }
  observe::note_disk_image("mounted");
  co_return DdiState::mounted(image->dir);
}

}  // namespace morvane_core::pipeline
