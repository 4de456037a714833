// The permission table of the shell's own operations.
//
// A page reaches the shell's operations as commands named
// "plugin:<group>|<command>" ("plugin:window|start_dragging"). Each is
// allowed only when the table grants it to the calling window's label and
// the page is of the program's own origin; anything else is refused with
// "Command <name> not allowed by ACL" and nothing runs. The application's own
// commands (names without the "plugin:" prefix) are not in the table.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace platform::shell {

class Permissions {
 public:
  // Grants `group|command` to pages of window `label`.
  void allow(std::string_view label, std::string_view group, std::string_view command);
  void allow_all(std::string_view label, std::string_view group, std::initializer_list<std::string_view> commands);

  // Whether `command` (the full "plugin:<group>|<command>" name) is granted to
  // window `label`. A name not of that form is never granted.
  [[nodiscard]] bool allows(std::string_view label, std::string_view command) const;

  [[nodiscard]] std::size_t size() const { return granted_.size(); }

 private:
  std::set<std::pair<std::string, std::string>, std::less<>> granted_;  // (label, "group|command")
};

// Splits "plugin:<group>|<command>" into its two names; none for any other
// form (no prefix, no bar, an empty part).
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(
    std::string_view name);

}  // namespace platform::shell
