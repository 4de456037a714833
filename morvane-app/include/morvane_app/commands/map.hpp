// The map view's two start-up commands: what to draw, and roughly where the
// computer is. Neither ever answers an error.
#pragma once

#include <asio/awaitable.hpp>

#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::map {

// "map_source" (async): the map source decision's record; the first request
// takes the decision started with the program (`mapsource::EarlyDecision`,
// when managed) while it is fresh. The archives it names become readable
// through the "pack" scheme (when `Archives` is managed), so a map.json
// pointing outside the packs directory still draws.
asio::awaitable<invoke::Answer> map_source(invoke::Call call);
// "map_near" (async): the approximate location of the computer from the
// tiles host, or null.
asio::awaitable<invoke::Answer> map_near(invoke::Call call);

}  // namespace morvane_app::commands::map
