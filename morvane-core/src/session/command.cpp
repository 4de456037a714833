/*
 * Maps a command's kind to its text label and reads its payload by the type held, giving a default
 * or null on a mismatch, so callers switch on the kind first.
 */
#include "morvane_core/session/command.hpp"

#include <array>

#include "platform/text/enum_names.hpp"

namespace morvane_core::session {

namespace {

using platform::text::EnumName;
constexpr std::array<EnumName<Command::Kind>, 8> kLabels{{
    {Command::Kind::SetLocation, "set_location"},
    {Command::Kind::StartRoute, "start_route"},
    {Command::Kind::Deactivate, "deactivate"},
    {Command::Kind::Suspend, "suspend"},
    {Command::Kind::Resume, "resume"},
    {Command::Kind::Reset, "reset"},
    {Command::Kind::Reconnect, "reconnect"},
    {Command::Kind::Shutdown, "shutdown"},
}};
static_assert(platform::text::covers_enum(kLabels), "one label per command, in order");

}  // namespace

std::string_view Command::label(Kind kind) { return platform::text::name_of(kLabels, kind, "shutdown"); }

geo::Coordinate Command::coordinate() const {
  // The default returned otherwise can't be told from a real position.
  if (const auto* at = std::get_if<geo::Coordinate>(&payload_)) return *at;
  return {};
}

std::unique_ptr<route::RoutePlan> Command::take_plan() {
  // Ownership leaves with the first call: the payload then holds a null pointer, so a second call
  // returns null too.
  if (auto* plan = std::get_if<std::unique_ptr<route::RoutePlan>>(&payload_)) return std::move(*plan);
  return nullptr;
}

}  // namespace morvane_core::session
