#include "morvane_app/mapsource/decision.hpp"

#include <cstdlib>
#include <utility>

#include "morvane_app/overview/overview.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::mapsource {
namespace {

using morvane_core::error::ErrorReport;

// Only the first failure of a decision reaches the UI.
void note(std::optional<ErrorReport>& slot, ErrorReport report) {
  if (!slot) slot = std::move(report);
}

}  // namespace

asio::awaitable<MapSourceDto> resolve(Places places, Timeouts timeouts) {
  std::optional<ErrorReport> degraded;

  // 1. The override.
  if (const char* v = std::getenv("MORVANE_MAP_SOURCE");
      v != nullptr && platform::valid_utf8(platform::as_bytes(std::string_view(v)))) {
    if (auto record = from_path(std::filesystem::path(v))) co_return std::move(*record);
    if (!platform::trim_white_space(v).empty()) note(degraded, map_config_invalid());
  }

  // 2. The local map file.
  if (places.data_dir) {
    const auto file = *places.data_dir / "map.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
      if (auto record = from_path(file)) co_return std::move(*record);
      note(degraded, map_config_invalid());
    }
  }

  // 3. Region archives and the world overview.
  std::optional<MapSourceDto> region;
  std::optional<PackDto> overview;
  if (places.packs_dir) {
    // Archives that cannot be drawn are left out, and named: a file in the
    // packs folder that silently does nothing looks like a map with no data.
    std::vector<LeftOut> left_out;
    region = MapSourceDto::from_archives(archives(*places.packs_dir), &left_out);
    if (auto newest = overview::newest(*places.packs_dir)) {
      std::string why;
      overview = overview_pack(*newest, &why);
      if (!overview) left_out.push_back(LeftOut{*newest, std::move(why)});
    }
    if (!left_out.empty()) note(degraded, map_packs_unreadable(left_out));
  }

  // 4. The remote tile service, with the region's packs when there are some.
  auto choice = configured_remote(places.data_dir);
  if (auto* report = std::get_if<ErrorReport>(&choice)) note(degraded, *report);
  if (auto* remote = std::get_if<RemoteTiles>(&choice)) {
    auto settled = co_await settle_top_zoom(std::move(*remote), timeouts);
    if (!settled) {
      note(degraded, std::move(settled.error()));
    } else {
      // Said here, where the source is chosen: the configuration is also
      // read for the window's policy, which chooses nothing.
      TOV_INFO("morvane_app::mapsource", "map source: streamed tiles", {"templates", settled->tiles.size()},
               {"schema", settled->schema});
      auto record = MapSourceDto::from_remote(*settled);
      if (region) record.add_packs(std::move(*region));
      record.degraded = degraded;
      record.overview = overview;
      co_return record;
    }
  }

  // 5. Region only.
  if (region) {
    region->degraded = degraded;
    region->overview = overview;
    co_return std::move(*region);
  }

  // 6. Nothing to draw.
  TOV_INFO("morvane_app::mapsource", "map source: placeholder, no pack found");
  auto placeholder = MapSourceDto::placeholder();
  placeholder.degraded = degraded;
  co_return placeholder;
}

std::shared_ptr<EarlyDecision> EarlyDecision::start(const asio::any_io_executor& executor, Places places,
                                                    Timeouts timeouts, std::function<Clock::time_point()> now) {
  auto early = std::shared_ptr<EarlyDecision>(new EarlyDecision());
  early->now_ = std::move(now);
  auto [sender, receiver] = platform::runtime::make_watch<std::optional<Decided>>(std::nullopt);
  early->decided_ = std::move(receiver);
  // Detached: it runs once and ends by itself. A task stopped before it
  // decided drops its sender, which tells `take` to decide anew.
  (void)platform::runtime::spawn(
      executor,
      [](platform::runtime::WatchSender<std::optional<Decided>> tx, Places where, Timeouts bounds,
         std::function<Clock::time_point()> clock) -> asio::awaitable<void> {
        auto record = co_await resolve(std::move(where), bounds);
        tx.send(Decided{std::move(record), clock()});
      }(std::move(sender), std::move(places), timeouts, early->now_));
  return early;
}

asio::awaitable<std::optional<MapSourceDto>> EarlyDecision::take() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !std::exchange(taken_, true);
  }
  if (!first) co_return std::nullopt;
  auto receiver = decided_;
  for (;;) {
    if (auto decided = receiver.borrow_and_update()) {
      const auto age = now_() - decided->at;
      if (age > kFreshFor) co_return std::nullopt;
      TOV_DEBUG("morvane_app::mapsource", "map source: the start's decision taken",
                {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(age).count()});
      co_return std::move(decided->record);
    }
    if (!co_await receiver.changed()) co_return std::nullopt;
  }
}

}  // namespace morvane_app::mapsource
