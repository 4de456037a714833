#include "morvane_core/session/command.hpp"

namespace morvane_core::session {

std::string_view Command::label(Kind kind) {
  switch (kind) {
    case Kind::SetLocation: return "set_location";
    case Kind::StartRoute: return "start_route";
    case Kind::Deactivate: return "deactivate";
    case Kind::Suspend: return "suspend";
    case Kind::Resume: return "resume";
    case Kind::Reset: return "reset";
    case Kind::Reconnect: return "reconnect";
    case Kind::Shutdown: return "shutdown";
  }
  return "shutdown";
}

geo::Coordinate Command::coordinate() const {
  if (const auto* at = std::get_if<geo::Coordinate>(&payload_)) return *at;
  return {};
}

std::unique_ptr<route::RoutePlan> Command::take_plan() {
  if (auto* plan = std::get_if<std::unique_ptr<route::RoutePlan>>(&payload_)) return std::move(*plan);
  return nullptr;
}

}  // namespace morvane_core::session
