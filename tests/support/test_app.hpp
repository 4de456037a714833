// An application handle for tests of commands, tasks and hooks, without a
// window: events, clipboard text, opened links and exit requests are
// recorded; work for the main thread runs at once on the calling thread.
//
//   platform::runtime::Runtime rt; rt.start();
//   auto [app, host] = tov_test::make_app(rt.executor(), {.data_dir = tmp});
//   app.manage(std::make_shared<AppState>());
//   ... run the command ...
//   EXPECT_EQ(host->events().at(0).name, "devices://changed");
//
// Link with platform_shell.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/app.hpp"

namespace tov_test {

class RecordingHost final : public platform::shell::Host {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON text
  };

  void emit(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(event), std::move(payload_json)});
  }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void clipboard_write_text(std::string text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
  }
  void open_url(std::string url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(url));
  }
  // Both record only what the desktop would have taken.
  void clipboard_write_text_then(std::string text, std::function<void(bool)> done) override {
    bool ok = false;
    {
      std::lock_guard lock(mutex_);
      ok = !clipboard_fails_;
      if (ok) clipboard_ = std::move(text);
    }
    done(ok);
  }
  void open_url_then(std::string url, std::function<void(bool)> done) override {
    bool ok = false;
    {
      std::lock_guard lock(mutex_);
      ok = !opener_fails_;
      if (ok) opened_.push_back(std::move(url));
    }
    done(ok);
  }
  // From now on the clipboard, or the desktop's opener, refuses.
  void fail_clipboard(bool fails) {
    std::lock_guard lock(mutex_);
    clipboard_fails_ = fails;
  }
  void fail_opener(bool fails) {
    std::lock_guard lock(mutex_);
    opener_fails_ = fails;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    restarted_ = true;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<std::string> clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  bool restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> opened_;
  std::optional<int> exit_code_;
  bool restarted_ = false;
  bool clipboard_fails_ = false;
  bool opener_fails_ = false;
};

struct AppOptions {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  std::string version = "0.3.5";
};

inline std::pair<platform::shell::AppHandle, std::shared_ptr<RecordingHost>> make_app(asio::any_io_executor executor,
                                                                                    AppOptions options = {}) {
  auto host = std::make_shared<RecordingHost>();
  auto parts = std::make_shared<platform::shell::AppParts>();
  parts->package = {.name = "Tovrelanda", .version = options.version, .identifier = "app.tovrelanda.Tovrelanda"};
  parts->executor = std::move(executor);
  parts->host = host;
  parts->data_dir = std::move(options.data_dir);
  parts->resource_dir = std::move(options.resource_dir);
  return {platform::shell::AppHandle(std::move(parts)), host};
}

}  // namespace tov_test
