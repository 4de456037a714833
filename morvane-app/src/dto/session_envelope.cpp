/*
 * Writes a session envelope as one JSON object whose four keys are present even when udid or state
 * is null; to_json_string reaches to_json through nlohmann's argument-dependent lookup.
 */
#include "morvane_app/dto/session_envelope.hpp"

#include <nlohmann/json.hpp>

namespace morvane_app::dto {

void to_json(nlohmann::ordered_json& j, const SessionEnvelope& envelope) {
  j = nlohmann::ordered_json::object();
  j["attached"] = envelope.attached;
  j["udid"] = envelope.udid ? nlohmann::ordered_json(*envelope.udid) : nlohmann::ordered_json(nullptr);
  j["epoch"] = envelope.epoch;
  j["state"] = envelope.state ? nlohmann::ordered_json(*envelope.state) : nlohmann::ordered_json(nullptr);
}

std::string to_json_string(const SessionEnvelope& envelope) {
  return nlohmann::ordered_json(envelope).dump();
}

}  // namespace morvane_app::dto
