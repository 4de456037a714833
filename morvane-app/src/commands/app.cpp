/*
 * Answers simple questions from the UI about the app: its platform, map pack folder, version and
 * licence text. Each command turns its result into JSON. Reading the licences touches the disk, so
 * licenses_text hands read_licenses to the blocking pool and awaits it, while the others answer
 * directly.
 */
#include "morvane_app/commands/app.hpp"

#include "morvane_app/context/context.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::commands::app {

namespace {

// The hint names the licences page without its scheme, as hints write
// addresses.
constexpr std::string_view kLicensesHint = "Reinstall Tovrelanda, or read the same list at tovrelanda.app/licenses.";
// Stops the build if the page address changes and the hint is not updated with it.
static_assert(kLicensesHint.find(context::kLicensesPage) != std::string_view::npos);

invoke::ErrorReport licenses_unavailable() {
  return invoke::ErrorReport{.kind = "licenses_unavailable",
                             .message = "The license notice is missing from this copy of the app.",
                             .hint = kLicensesHint,
                             .transient = false};
}

}  // namespace

invoke::Answer host_platform(const invoke::Call& /*call*/) { return invoke::Json("linux"); }

invoke::Answer packs_dir(const invoke::Call& call) {
  auto dir = mapsource::packs_dir(call.app);
  if (!dir) return invoke::Json(nullptr);
  // A Linux path is arbitrary bytes but JSON text must be UTF-8, so invalid bytes are replaced.
  // Such a path is fit for display, not for opening the folder again.
  return invoke::Json(platform::lossy_utf8(platform::as_bytes(dir->native())));
}

asio::awaitable<invoke::Answer> app_version(invoke::Call call) { co_return invoke::Json(call.app.package().version); }

// No resource folder, a failed read and invalid UTF-8 all give the same error. The size limit
// bounds what is loaded into memory.
std::expected<std::string, invoke::ErrorReport> read_licenses(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::unexpected(licenses_unavailable());
  auto text = platform::fs::read_text(*resource_dir / kLicenseFile, kLicenseMaxBytes);
  if (!text || !platform::valid_utf8(platform::as_bytes(*text))) return std::unexpected(licenses_unavailable());
  return std::move(*text);
}

asio::awaitable<invoke::Answer> licenses_text(invoke::Call call) {
  auto dir = call.app.resource_dir();
  // Captures its own copy of the path for use on the other thread.
  auto text = co_await platform::runtime::spawn_blocking([dir] { return read_licenses(dir); });
  if (!text) co_return std::unexpected(invoke::Failure(text.error()));
  co_return invoke::Json(std::move(*text));
}

}  // namespace morvane_app::commands::app
