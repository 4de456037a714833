/*
 * Carries the session settings between JSON and the core's SessionConfig. decode() reads four
 * required members and returns the first error it meets, so a partly filled ConfigDto does not
 * come out; from() converts the core's values, and to_json() writes them under the same names that
 * decode() reads.
 */
#include "morvane_app/dto/config.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace morvane_app::dto {

std::expected<ConfigDto, platform::json::Error> ConfigDto::decode(const platform::json::Node& value) {
  auto rec = value.record("struct ConfigDto");
  if (!rec) return std::unexpected(rec.error());
  auto attempts = rec->required<std::uint32_t>("attempts_before_fault");
  if (!attempts) return std::unexpected(attempts.error());
  auto tick = rec->required<std::uint64_t>("tick_ms");
  if (!tick) return std::unexpected(tick.error());
  auto on_connect = rec->required<bool>("clear_on_connect");
  if (!on_connect) return std::unexpected(on_connect.error());
  auto on_quit = rec->required<bool>("clear_on_quit");
  if (!on_quit) return std::unexpected(on_quit.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return ConfigDto{*attempts, *tick, *on_connect, *on_quit};
}

ConfigDto ConfigDto::from(const morvane_core::session::SessionConfig& config) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.tick).count();
  // The cast cuts fractions, so a tick of 1.9 ms gives 1. A negative tick becomes 0, since the
  // unsigned cast would wrap it to a huge number.
  return ConfigDto{config.attempts_before_fault, ms < 0 ? 0 : static_cast<std::uint64_t>(ms), config.clear_on_connect,
                   config.clear_on_quit};
}

void to_json(nlohmann::ordered_json& j, const ConfigDto& config) {
  j = nlohmann::ordered_json::object();
  j["attempts_before_fault"] = config.attempts_before_fault;
  j["tick_ms"] = config.tick_ms;
  j["clear_on_connect"] = config.clear_on_connect;
  j["clear_on_quit"] = config.clear_on_quit;
}

}  // namespace morvane_app::dto
