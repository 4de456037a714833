// The desktop shell: one GTK 3 window holding a WebKitGTK web view that shows
// the application's embedded page, with commands from the page, events into
// it, custom URI schemes, managed state, the setup hook and the exit hooks.
//
//   Runtime rt; rt.start();                              // the runtime first
//   auto shell = Shell::create(std::move(config), rt.executor());
//   if (!shell) { print shell.error(); exit }            // no display
//   (*shell)->app().manage(std::make_shared<AppState>());
//   (*shell)->register_scheme("pack", pack_handler);
//   (*shell)->set_invoke_handler(dispatch);
//   (*shell)->set_setup(setup);                          // once, when ready
//   (*shell)->set_exit_hook(exit_hooks);
//   auto outcome = (*shell)->run();                      // the main loop
//   ... tear down ...; if (outcome.restart) restart_process();
//
// Threads: everything here is called on the main thread (the one that
// created the shell), except what `AppHandle` and the responders allow from
// any thread.
//
// The page's script interface, injected at document start into the window's
// top frame as `window.__TOVRELANDA__` (the page detects the shell by it):
//   invoke(command, args = {}) -> Promise      resolves with the command's
//       value; rejects with its error object or with the shell's text
//   listen(event, handler) -> Promise<unlisten>  the handler gets the event
//       record {event, id, payload}
//   unlisten(event, id)
//   convertFileSrc(name, protocol = "asset") -> "<protocol>://localhost/" +
//       encodeURIComponent(name)
// An element carrying the attribute `data-tovrelanda-drag-region` moves the
// window when pressed with the main button, and toggles maximisation on a
// double click (through "plugin:window|start_dragging" and
// "plugin:window|internal_toggle_maximize").
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/bytes/bytes.hpp"
#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/scheme.hpp"

namespace platform::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;  // the window's name for the desktop; not drawn with the overlay title bar
  int width = 1440;   // inner size, logical pixels
  int height = 900;
  int min_width = 1024;
  int min_height = 680;
  // The page extends to the window's top edge; the window buttons float over
  // it at the desktop's usual corner (client-side decorations).
  bool overlay_titlebar = true;
  // The colour the window and the view paint until the page draws (a CSS
  // colour such as "#070707"), so the first frames already look like the
  // page's own start; empty: the desktop theme's.
  std::string background;
};

// One answer of the application's own origin.
struct Asset {
  std::uint16_t status = 200;
  std::string content_type;
  Bytes body;
  // The content security policy sent with the answer; empty for none.
  std::string content_security_policy;
};

// Answers every request of the app origin: called on the main thread with the
// request's path (percent-encoded as the page wrote it, query removed).
using AssetResolver = std::function<Asset(std::string_view path)>;

struct ShellConfig {
  PackageInfo package;
  WindowConfig window;
  // The page loads from "<app_scheme>://localhost/"; the page may not
  // navigate anywhere else, and new windows are never opened.
  std::string app_scheme = "tovrelanda";
  AssetResolver assets;
  Permissions permissions;
  // Only when a test asks for it (the program's `--automation` flag):
  // WebKitWebDriver may drive the window.
  bool automation = false;
  // Read only with `automation`: the folder and file chooser of
  // "plugin:dialog|open" shows nothing and answers this path at once (an
  // empty one: cancelled), since a driver cannot reach the desktop's own
  // chooser. Ignored without `automation`.
  std::optional<std::string> automation_chooser_answer;
  // Read only with `automation`: how long that answer takes, as a person
  // choosing a folder would (the page has long been idle by then).
  std::chrono::milliseconds automation_chooser_delay{0};
  // The window's icon, an image GdkPixbuf reads (the program's SVG), drawn at
  // the sizes desktops show; empty for none. An installed program's desktop
  // entry names its themed icon as well; this one also serves a program run
  // straight from its build folder.
  Bytes icon;
  // Where the web view keeps its local storage and caches; none keeps them
  // in memory only. Normally `<data dir>/webview`.
  std::optional<std::filesystem::path> web_data_dir;
  std::optional<std::filesystem::path> data_dir;
  // A performance mark of the page (`performance.mark(name)`) whose first
  // appearance after the first load is logged at DEBUG as "page mark", with
  // the page's wall-clock time of it: the point start-up is timed to.
  // Empty, or DEBUG off for the shell's log target: none is watched.
  std::string timing_mark;
  std::optional<std::filesystem::path> resource_dir;
};

struct RunOutcome {
  int exit_code = 0;
  bool restart = false;
};

class Shell {
 public:
  // The text `create` fails with when GTK finds no display.
  static constexpr std::string_view kNoDisplay =
      "Tovrelanda needs a graphical display: no X11 or Wayland display could be opened "
      "(is DISPLAY or WAYLAND_DISPLAY set?)";

  // Opens the display and prepares the shell (no window yet). Fails with
  // `kNoDisplay` when there is no display.
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(ShellConfig config,
                                                                                asio::any_io_executor executor);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  [[nodiscard]] AppHandle app() const;

  // Before `run`: a custom URI scheme and its handler (see scheme.hpp).
  void register_scheme(std::string name, SchemeHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  // Runs once on the main thread after the window exists; an error stops
  // the program with "Failed to setup app: " and the text.
  void set_setup(std::function<std::expected<void, std::string>(const AppHandle&)> setup);
  // Runs once on the main thread when the loop has ended, before the window
  // and the web view are torn down.
  void set_exit_hook(std::function<void(const AppHandle&)> hook);

  // Creates the window, runs setup, and runs the GTK main loop until the
  // window closes or `AppHandle::exit`/`request_restart` is called; then runs
  // the exit hook and tears the window down.
  RunOutcome run();

  class Impl;

 private:
  Shell(std::shared_ptr<Impl> impl, std::shared_ptr<const AppParts> parts);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<const AppParts> parts_;  // what every handle shares
};

// Starts this program again in place of the current process, with the same
// arguments and environment. Returns only when that fails (with the error).
std::string restart_process();

}  // namespace platform::shell
