#pragma once
// Whether a window manager looks after the display. Kiosk set-ups run one
// program on a bare X server: nothing there minimises a window, keeps a
// dialog above its owner or offers a task bar, so the programs then guard
// their windows themselves (the login before the main window).
namespace platform {

enum class DisplayKind {
  None,     // offscreen or minimal: no window is ever seen
  Managed,  // a window manager (or a Wayland compositor) is there
  Bare,     // an X server without a window manager
};

// Asks the X server each time (one round trip): a window manager may come
// or go while the program runs.
DisplayKind CurrentDisplay();

}  // namespace platform
