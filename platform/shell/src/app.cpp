#include "platform/shell/app.hpp"

#include <memory>

#include "platform/runtime/oneshot.hpp"

#include <cstdlib>

namespace platform::shell {

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // Non-finite floats come out as null; invalid UTF-8 in a text is replaced
  // rather than thrown about, since a device name is outside input.
  parts_->host->emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  parts_->host->emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::filesystem::path> data_dir_from_env(std::string_view identifier) {
  // Relative values are ignored as the XDG base-directory rules say: a
  // relative path would depend on wherever the program was started.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

namespace {

// `start(done)` hands a host its completion; the answer comes back as a
// value once the host calls it. A host that drops it unanswered counts as a
// failure.
template <typename Start>
asio::awaitable<bool> host_answer(Start start) {
  auto [tx, rx] = runtime::make_oneshot<bool>();
  auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(tx));
  start([sender](bool ok) { (void)sender->send(ok); });
  sender.reset();
  auto got = co_await rx.receive();
  co_return got.has_value() && *got;
}

}  // namespace

asio::awaitable<bool> AppHandle::write_clipboard(std::string text) const {
  auto host = parts_->host;
  co_return co_await host_answer(
      [&](std::function<void(bool)> done) { host->clipboard_write_text_then(std::move(text), std::move(done)); });
}

asio::awaitable<bool> AppHandle::open_address(std::string url) const {
  auto host = parts_->host;
  co_return co_await host_answer(
      [&](std::function<void(bool)> done) { host->open_url_then(std::move(url), std::move(done)); });
}

}  // namespace platform::shell
