/*
 * Keeps grants as pairs of window label and "group|command", and allows a call only when its name
 * is well formed and its exact pair was granted.
 */
#include "platform/shell/permissions.hpp"

#include <fmt/format.h>

namespace platform::shell {

void Permissions::allow(std::string_view label, std::string_view group, std::string_view command) {
  // allow("main", "window", "close") stores {"main", "window|close"}, the form allows looks up
  // once the prefix is cut.
  granted_.emplace(std::string(label), fmt::format("{}|{}", group, command));
}

void Permissions::allow_all(std::string_view label, std::string_view group,
                            std::initializer_list<std::string_view> commands) {
  for (auto command : commands) allow(label, group, command);
}

bool Permissions::allows(std::string_view label, std::string_view command) const {
  auto parts = split_plugin_command(command);
  // Also guards the substr below, which would throw on a name shorter than the prefix.
  if (!parts) return false;
  constexpr std::string_view kPrefix = "plugin:";
  return granted_.contains(std::pair<std::string, std::string>(std::string(label),
                                                               std::string(command.substr(kPrefix.size()))));
}

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  // Refuses a missing bar, an empty group ("plugin:|open") and an empty command ("plugin:app|").
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  if (name.find('|', bar + 1) != std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text and must not outlive it.
  return std::pair{name.substr(0, bar), name.substr(bar + 1)};
}

}  // namespace platform::shell
