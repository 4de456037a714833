/*
 * Answers where the page's map comes from and what lies near, both as JSON. The source is either
 * the early decision, if there is still one to take, or a fresh one.
 */
#include "morvane_app/commands/map.hpp"

#include "morvane_app/mapsource/decision.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/mapsource/remote.hpp"
#include "morvane_app/packs/packs.hpp"

namespace morvane_app::commands::map {

asio::awaitable<invoke::Answer> map_source(invoke::Call call) {
  // The page's first request takes the decision the program started with;
  // any other decides anew.
  std::optional<mapsource::MapSourceDto> record;
  if (auto early = call.app.state<mapsource::EarlyDecision>()) record = co_await early->take();
  if (!record) {
    record = co_await mapsource::resolve(mapsource::Places{call.app.app_data_dir(), mapsource::packs_dir(call.app)});
  }
  // The archives are told the record's paths before the page receives it, so they know the names
  // by the time the page can ask for them.
  if (auto archives = call.app.state<packs::Archives>()) archives->name_sources(record->archive_paths());
  co_return invoke::Json(record->to_json());
}

asio::awaitable<invoke::Answer> map_near(invoke::Call /*call*/) {
  auto near = co_await mapsource::near();
  // Having nothing near is a normal answer, sent as null.
  if (!near) co_return invoke::Json(nullptr);
  co_return invoke::Json(near->to_json());
}

}  // namespace morvane_app::commands::map
