// Where the window's own buttons go, read from the desktop's
// `gtk-decoration-layout` ("menu:minimize,maximize,close", "close,minimize:",
// …): the names before the colon sit at the window's top-left corner, those
// after it at the top-right.
#pragma once

#include <string>
#include <string_view>

namespace platform::shell {

struct WindowButtonSides {
  std::string left;   // e.g. "close,minimize", in the desktop's order
  std::string right;  // e.g. "minimize,maximize,close"
  bool operator==(const WindowButtonSides&) const = default;
};

// Keeps only the buttons drawn over the page (close, minimize, maximize);
// "menu", "icon" and unknown names have no place there. A layout without a
// colon puts every button left. One that names no button at all still gets
// a close button, on the right, where GTK's own default puts it.
WindowButtonSides window_button_sides(std::string_view layout);

}  // namespace platform::shell
