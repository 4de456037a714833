#pragma once
// Where a developer disk image was found: {"path": "…" | null, "reason":
// report | null, "build": "…" | null}; "reason" says why none was found,
// "build" which build an import put in the cache (null in other answers).

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/error_report.hpp"

namespace morvane_app::dto {

struct DdiDto {
  std::optional<std::string> path;
  std::optional<morvane_core::error::ErrorReport> reason;
  std::optional<std::string> build = std::nullopt;
};

void to_json(nlohmann::ordered_json& j, const DdiDto& ddi);

}  // namespace morvane_app::dto
