// The application handle: what every command, task and hook is given to
// reach the rest of the application. Cheap to copy; copies share everything.
//
//   auto st = app.state<AppState>();                    // managed state by type
//   app.emit("devices://changed", list.to_json());       // any thread
//   auto task = app.spawn(watch(app));                   // a task on the runtime
//   auto dir = app.app_data_dir();                       // $XDG_DATA_HOME/<id>
//
// The window-system side (events into the page, the main thread, clipboard,
// opening links, exit and restart) sits behind `Host`: the GTK shell is one,
// and tests give a recording one so commands and tasks run without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/state.hpp"

namespace platform::shell {

// Who the application is: shown in the About data, in version answers and
// in the data directory's name.
struct PackageInfo {
  std::string name;        // "Tovrelanda"
  std::string version;     // "0.3.5"
  std::string identifier;  // reverse-DNS application id; names the data directory
};

// The window-system services behind a handle. Every function may be called
// from any thread and returns at once; the work happens on the main thread.
class Host {
 public:
  virtual ~Host() = default;
  // Hands `event` with its payload (compact JSON text) to the page's
  // listeners. Events reach the page in the order of the calls.
  virtual void emit(std::string event, std::string payload_json) = 0;
  // Runs `fn` on the main thread, after the functions handed over before it.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Puts `text` on the clipboard; it stays there after the program ends
  // where the desktop keeps clipboards.
  virtual void clipboard_write_text(std::string text) = 0;
  // Opens an address (https:, mailto:) with the desktop's default handler.
  virtual void open_url(std::string url) = 0;
  // The same two, then `done` with whether it worked: the clipboard took
  // the text; the desktop took the address (not that a program showed it).
  // `done` runs on the main thread, or at once. A host that cannot tell
  // says it worked.
  virtual void clipboard_write_text_then(std::string text, std::function<void(bool ok)> done) {
    clipboard_write_text(std::move(text));
    done(true);
  }
  virtual void open_url_then(std::string url, std::function<void(bool ok)> done) {
    open_url(std::move(url));
    done(true);
  }
  // Ends the event loop; the exit hooks run, then the process ends with
  // `code`, or starts again when `restart` was asked.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// Everything a handle refers to. Built once by the shell (or by a test).
struct AppParts {
  PackageInfo package;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  asio::any_io_executor executor;  // the runtime's io_context executor
  std::shared_ptr<Host> host;
  // `$XDG_DATA_HOME/<identifier>` (default `~/.local/share/<identifier>`);
  // none when neither variable names a usable folder. Not created here.
  std::optional<std::filesystem::path> data_dir;
  // The folder holding the files shipped beside the program (the licence
  // notice); none when it cannot be found.
  std::optional<std::filesystem::path> resource_dir;
  // The web view's version ("2.50.1"); none when there is no web view.
  std::optional<std::string> webview_version;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<const AppParts> parts) : parts_(std::move(parts)) {}

  // Managed state (see state.hpp): register once, look up by type.
  template <typename T>
  bool manage(std::shared_ptr<T> state) const {
    return parts_->states->manage(std::move(state));
  }
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return parts_->states->get<T>();
  }

  // The asynchronous runtime: its executor, and a task started on it. The
  // task owns what it uses (take parameters by value).
  [[nodiscard]] const asio::any_io_executor& executor() const { return parts_->executor; }
  template <typename T>
  runtime::JoinHandle<T> spawn(asio::awaitable<T> task) const {
    return runtime::spawn(parts_->executor, std::move(task));
  }

  // Sends a named event ("area://name") with its payload to the page, from
  // any thread. Events of one caller arrive in the order they were emitted;
  // a page that has no listener for the name drops them. Non-finite floats
  // are written as null.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void emit(std::string_view event, const nlohmann::json& payload) const;

  [[nodiscard]] const PackageInfo& package() const { return parts_->package; }
  [[nodiscard]] const std::optional<std::filesystem::path>& app_data_dir() const { return parts_->data_dir; }
  [[nodiscard]] const std::optional<std::filesystem::path>& resource_dir() const { return parts_->resource_dir; }
  [[nodiscard]] const std::optional<std::string>& webview_version() const { return parts_->webview_version; }

  // See `Host`.
  void run_on_main(std::function<void()> fn) const { parts_->host->run_on_main(std::move(fn)); }
  void clipboard_write_text(std::string text) const { parts_->host->clipboard_write_text(std::move(text)); }
  void open_url(std::string url) const { parts_->host->open_url(std::move(url)); }
  // Awaitable forms of the two: true when it worked. Any task.
  [[nodiscard]] asio::awaitable<bool> write_clipboard(std::string text) const;
  [[nodiscard]] asio::awaitable<bool> open_address(std::string url) const;
  void exit(int code) const { parts_->host->exit(code); }
  // Runs the exit sequence and starts the program again (a staged update
  // installed by an exit hook then runs).
  void request_restart() const { parts_->host->restart(); }

  [[nodiscard]] const AppParts& parts() const { return *parts_; }

 private:
  std::shared_ptr<const AppParts> parts_;
};

// The application data directory for `identifier` from the environment:
// `$XDG_DATA_HOME/<identifier>` when that variable holds an absolute path,
// else `$HOME/.local/share/<identifier>` when HOME is absolute, else none.
[[nodiscard]] std::optional<std::filesystem::path> data_dir_from_env(std::string_view identifier);

}  // namespace platform::shell
