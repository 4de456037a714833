#pragma once
// One phone's session as the web UI sees it: the payload of "session://state"
// and the answer of "session_open", "session_close" and "session_snapshot".
//
//   {"attached":true,"udid":"…","epoch":3,"state":{"link":…,"live":…,"suspended":…}}
//
// The page keeps, per udid, only envelopes whose epoch is at least the last
// one it saw, so a re-opened phone's envelopes always win over its older
// session's.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/session/state.hpp"

namespace morvane_app::dto {

struct SessionEnvelope {
  std::optional<std::string> udid;
  // Null once the session is gone.
  std::optional<morvane_core::session::SessionState> state;
  std::uint64_t epoch = 0;
  // False only in the last envelope of a session that ended or was closed.
  bool attached = false;

  // The open session `udid` under `epoch` in `state`.
  [[nodiscard]] static SessionEnvelope open(std::string udid, std::uint64_t epoch,
                                            morvane_core::session::SessionState state) {
    return {std::move(udid), std::move(state), epoch, true};
  }
  // The last envelope of a session: attached false, state null.
  [[nodiscard]] static SessionEnvelope closing(std::string udid, std::uint64_t epoch) {
    return {std::move(udid), std::nullopt, epoch, false};
  }
};

// Members in the order "attached", "udid", "epoch", "state".
void to_json(nlohmann::ordered_json& j, const SessionEnvelope& envelope);
// The compact JSON text.
[[nodiscard]] std::string to_json_string(const SessionEnvelope& envelope);

}  // namespace morvane_app::dto
