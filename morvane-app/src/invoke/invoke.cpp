/*
 * Settles a command's responder: success resolves it, while failure rejects it with the report's
 * JSON or the Rejection as it stands.
 */
#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::invoke {

void respond(platform::shell::Responder& responder, const Answer& answer) {
  if (answer) {
    responder.resolve(*answer);
    return;
  }
  if (const auto* report = std::get_if<ErrorReport>(&answer.error())) {
    responder.reject(report->to_json());
  } else {
    responder.reject(std::get<Rejection>(answer.error()));
  }
}

}  // namespace morvane_app::invoke
