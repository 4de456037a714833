/*
 * Turns a button layout text into one cleaned list per side, keeping the order in which the layout
 * names the buttons.
 */
#include "platform/shell/window_buttons.hpp"

namespace platform::shell {

namespace {

std::string buttons_of(std::string_view side) {
  std::string out;
  while (!side.empty()) {
    const auto comma = side.find(',');
    std::string_view item = side.substr(0, comma);
    // Without a comma this must empty `side`: npos + 1 wraps to 0, so the loop would read the same
    // item forever.
    side = comma == std::string_view::npos ? std::string_view() : side.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "close" || item == "minimize" || item == "maximize") {
      if (!out.empty()) out += ',';
      out += item;
    }
  }
  return out;
}

}  // namespace

WindowButtonSides window_button_sides(std::string_view layout) {
  const auto colon = layout.find(':');
  WindowButtonSides sides{.left = buttons_of(layout.substr(0, colon)),
                          .right = colon == std::string_view::npos ? std::string() : buttons_of(layout.substr(colon + 1))};
  // Applies only when neither side kept a button, as with "menu:appmenu".
  if (sides.left.empty() && sides.right.empty()) sides.right = "close";
  return sides;
}

}  // namespace platform::shell
