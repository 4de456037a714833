#pragma once

namespace morvane_app::run {

// The application's entry: installs logging, logs the start-up line and runs
// the application. Returns the process exit status.
int run();

// The package version shown in the start-up line and the About item.
inline constexpr const char* kVersion = "0.3.5";

}  // namespace morvane_app::run
