// The help commands: a fixed table of destinations opened by name, the
// support page at an error code's anchor, support details on the clipboard,
// and the two Apple Devices commands, which only Windows needs. Addresses
// go to the desktop's default handler through the shell, never through a
// command line; nothing a page sends becomes part of an address except a
// support code from the fixed list.
#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "morvane_app/commands/app.hpp"
#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "platform/bytes/utf8.hpp"

namespace morvane_app::commands::app {

namespace {

// Hints write the support page as a user would type it.
std::string_view without_scheme(std::string_view address) {
  if (auto at = address.find("://"); at != std::string_view::npos) address.remove_prefix(at + 3);
  return address;
}

// A report's kind and hint are kept as views: both are fixed texts of this
// program (the hints are made once, from the support page's setting).
invoke::Failure report(std::string_view kind, std::string message, std::string_view hint) {
  return invoke::Failure(
      invoke::ErrorReport{.kind = kind, .message = std::move(message), .hint = hint, .transient = false});
}

std::string_view open_in_browser_hint() {
  static const std::string h = fmt::format("Open {} in your browser.", without_scheme(kLinks.support_page));
  return h;
}
std::string_view by_hand_hint() {
  static const std::string h = fmt::format("Copy the code and open {} by hand.", without_scheme(kLinks.support_page));
  return h;
}
std::string_view find_code_hint() {
  static const std::string h =
      fmt::format("Open {} in your browser and find the error code.", without_scheme(kLinks.support_page));
  return h;
}

invoke::Failure link_report(std::string_view kind, std::string message) {
  return report(kind, std::move(message), open_in_browser_hint());
}

constexpr std::array<std::string_view, 5> kSupportCodes = {"device_gone", "device_error", "tunnel_failed",
                                                           "session_closed", "ddi_mount_failed"};

asio::awaitable<invoke::Answer> wrong_platform(std::string_view command) {
  const invoke::ErrorReport r{.kind = "apple_devices_wrong_platform",
                              .message = "Apple Devices is only required on Windows.",
                              .hint = "On Linux, the usbmuxd service connects iPhones: install the usbmuxd package if the "
                                      "iPhone service is unavailable.",
                              .transient = false};
  diagnostics::phone_report(std::nullopt, "service", std::nullopt, command, r);
  co_return std::unexpected(invoke::Failure(r));
}

// The folder the program reads packs from, in the desktop's file manager.
// The path is the program's own setting; the page only asks for "the packs
// folder". It is made first (a new install has none until the first start
// finishes), and opened only when it is a folder: the desktop's handler for
// a file would open or run the file itself.
asio::awaitable<invoke::Answer> open_packs_folder(const invoke::Call& call) {
  const auto dir = mapsource::packs_dir(call.app);
  const auto unavailable = [&](std::string_view shown) {
    return std::unexpected(invoke::Failure(report(
        "packs_folder_unavailable", fmt::format("The packs folder {}couldn't be opened.", shown),
        "Open the folder in your file manager and drop the .pmtiles or .mgraph file there.")));
  };
  if (!dir) co_return unavailable("");
  const std::string shown = platform::lossy_utf8(platform::as_bytes(dir->native())) + " ";
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const auto folder = std::filesystem::canonical(*dir, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) co_return unavailable(shown);
  if (!co_await call.app.open_address(file_uri(folder))) co_return unavailable(shown);
  co_return invoke::Json(nullptr);
}

}  // namespace

std::optional<std::string> link_address(const Links& links, std::string_view name) {
  if (name == "docs_home") return fmt::format("{}/", links.docs);
  if (name == "docs_connection") return fmt::format("{}/troubleshooting/connection", links.docs);
  if (name == "docs_routes") return fmt::format("{}/troubleshooting/routes", links.docs);
  if (name == "support_mail") return fmt::format("mailto:{}", links.support_mail);
  if (name == "developer_mode_docs") return std::string(links.developer_mode);
  return std::nullopt;
}

bool is_support_code(std::string_view code) {
  for (auto c : kSupportCodes) {
    if (c == code) return true;
  }
  return false;
}

std::string display_platform(std::string_view word) {
  if (word == "macos") return "macOS";
  if (word == "windows") return "Windows";
  if (word == "linux") return "Linux";
  return std::string(word);
}

std::string device_line(const dto::DeviceDto& device) {
  return fmt::format("Device: {}, iOS {}", device.model, device.ios);
}

std::string build_support_details(std::string_view version, std::string_view platform, std::string_view kind,
                                  std::string_view message, const std::optional<dto::DeviceDto>& device) {
  std::string text = fmt::format("Tovrelanda {} ({})\nError: {} ({})", version, display_platform(platform), message, kind);
  if (device) text += "\n" + device_line(*device);
  return text;
}

std::expected<std::optional<dto::DeviceDto>, invoke::Failure> device_argument(const invoke::Call& call) {
  auto device = call.args.decode_optional("device", dto::decode_device_argument);
  if (!device) return std::unexpected(invoke::Failure(device.error()));
  return std::move(*device);
}

std::string file_uri(const std::filesystem::path& absolute) {
  std::string out = "file://";
  for (const char c : absolute.native()) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

asio::awaitable<invoke::Answer> open_link(invoke::Call call) {
  auto name = call.args.required<std::string>("name");
  if (!name) co_return std::unexpected(invoke::Failure(name.error()));
  if (*name == "packs_folder") co_return co_await open_packs_folder(call);
  auto address = link_address(kLinks, *name);
  if (!address) co_return std::unexpected(link_report("unknown_link", "That destination isn't one this app opens."));
  if (!co_await call.app.open_address(std::move(*address))) {
    co_return std::unexpected(link_report("link_unavailable", "That page couldn't be opened."));
  }
  co_return invoke::Json(nullptr);
}

asio::awaitable<invoke::Answer> open_support(invoke::Call call) {
  auto code = call.args.required<std::string>("code");
  if (!code) co_return std::unexpected(invoke::Failure(code.error()));
  if (!is_support_code(*code)) {
    co_return std::unexpected(
        report("invalid_support_code", "This error code doesn't have an in-app support link.", by_hand_hint()));
  }
  if (!co_await call.app.open_address(fmt::format("{}#{}", kLinks.support_page, *code))) {
    co_return std::unexpected(
        report("support_page_unavailable", "The support page couldn't be opened.", find_code_hint()));
  }
  co_return invoke::Json(nullptr);
}

asio::awaitable<invoke::Answer> copy_support_details(invoke::Call call) {
  auto kind = call.args.required<std::string>("kind");
  if (!kind) co_return std::unexpected(invoke::Failure(kind.error()));
  auto message = call.args.required<std::string>("message");
  if (!message) co_return std::unexpected(invoke::Failure(message.error()));
  auto device = device_argument(call);
  if (!device) co_return std::unexpected(device.error());
  const std::string text = build_support_details(call.app.package().version, diagnostics::facts::kPlatform, *kind,
                                                 *message, *device);
  if (!co_await call.app.write_clipboard(text)) {
    co_return std::unexpected(report("clipboard_unavailable", "The support details couldn't be copied.",
                                     "Select the machine code in the fault block and copy it by hand."));
  }
  co_return invoke::Json(nullptr);
}

asio::awaitable<invoke::Answer> install_apple_devices(invoke::Call /*call*/) {
  return wrong_platform("install_apple_devices");
}

asio::awaitable<invoke::Answer> open_apple_devices(invoke::Call /*call*/) {
  return wrong_platform("open_apple_devices");
}

}  // namespace morvane_app::commands::app
