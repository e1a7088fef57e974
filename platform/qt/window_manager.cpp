#include "platform/qt/window_manager.h"

#include <QGuiApplication>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace platform {

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// The window named by the property on `window`, if it holds one.
std::optional<xcb_window_t> WindowProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
  std::optional<xcb_window_t> named;
  if (reply != nullptr && reply->type == XCB_ATOM_WINDOW && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    named = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return named;
}

// A window manager that follows the desktop conventions names a window of
// its own on the root window, and that window names itself; a name left
// behind by a manager that has gone points to nothing.
bool ManagerOnX(xcb_connection_t* connection) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen == nullptr) return false;
  xcb_atom_t check = Atom(connection, "_NET_SUPPORTING_WM_CHECK");
  if (check == XCB_ATOM_NONE) return false;
  std::optional<xcb_window_t> named = WindowProperty(connection, screen->root, check);
  if (!named) return false;
  std::optional<xcb_window_t> self = WindowProperty(connection, *named, check);
  return self && *self == *named;
}

}  // namespace

DisplayKind CurrentDisplay() {
  QString platform = QGuiApplication::platformName();
  if (platform == "offscreen" || platform == "minimal") return DisplayKind::None;
  if (platform != "xcb") return DisplayKind::Managed;
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return DisplayKind::Managed;
  return ManagerOnX(x11->connection()) ? DisplayKind::Managed : DisplayKind::Bare;
}

}  // namespace platform
