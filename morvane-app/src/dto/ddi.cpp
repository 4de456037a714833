/*
 * Writes a DdiDto as a JSON object whose path, reason and build members are always present, with
 * null standing for a missing value.
 */
#include "morvane_app/dto/ddi.hpp"

#include <nlohmann/json.hpp>

namespace morvane_app::dto {

void to_json(nlohmann::ordered_json& j, const DdiDto& ddi) {
  j = nlohmann::ordered_json::object();
  j["path"] = ddi.path ? nlohmann::ordered_json(*ddi.path) : nlohmann::ordered_json(nullptr);
  j["reason"] = ddi.reason ? ddi.reason->to_json() : nlohmann::ordered_json(nullptr);
  j["build"] = ddi.build ? nlohmann::ordered_json(*ddi.build) : nlohmann::ordered_json(nullptr);
}

}  // namespace morvane_app::dto
