// The "pack" scheme's handler for the shell: one task per request, which
// runs `serve` on the blocking pool with the managed `Archives` and
// `Readers` and hands the answer to the responder. Long bodies go to the
// shell as a stream read from the file in pieces.
#pragma once

#include "platform/shell/app.hpp"
#include "platform/shell/scheme.hpp"

namespace morvane_app::packs {

// Called on the main thread; returns at once.
void handle(platform::shell::AppHandle app, platform::shell::SchemeRequest request,
            platform::shell::SchemeResponder responder);

}  // namespace morvane_app::packs
