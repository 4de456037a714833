#pragma once

namespace morvane_app::run {

// The application's entry: installs logging, logs the start-up line, builds
// the application context, opens the window and runs the event loop until
// the window closes; then runs the exit hooks and, when a restart was asked,
// starts the program again. Returns the process exit status: 0 after a
// normal close, 1 when there is no display (after saying so on standard
// error).
//
// Arguments: `--automation` lets WebKitWebDriver drive the window (tests
// only); other arguments are ignored.
int run(int argc = 0, char** argv = nullptr);

// The package version shown in the start-up line and the About item.
inline constexpr const char* kVersion = "0.3.5";

}  // namespace morvane_app::run
