#pragma once
// The session settings the web UI shows and changes:
//
//   {"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true}
//
// All four members are required on input.

#include <cstdint>
#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/session/command.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::dto {

struct ConfigDto {
  std::uint32_t attempts_before_fault = 3;
  std::uint64_t tick_ms = 1000;
  bool clear_on_connect = false;
  bool clear_on_quit = true;

  // Decodes one value ("struct ConfigDto").
  [[nodiscard]] static std::expected<ConfigDto, platform::json::Error> decode(const platform::json::Node& value);

  // The settings of `config`; the tick in whole milliseconds, rounded down.
  [[nodiscard]] static ConfigDto from(const morvane_core::session::SessionConfig& config);

  friend bool operator==(const ConfigDto&, const ConfigDto&) = default;
};

void to_json(nlohmann::ordered_json& j, const ConfigDto& config);

}  // namespace morvane_app::dto
