#pragma once
// What an X server shows a person: its mapped top-level windows, with title
// and size. Without a window manager every top-level window is a child of
// the root window, so the tests that use this run on a bare server.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct XWindow {
  std::string title;
  int width = 0;
  int height = 0;
};

inline std::string XTitle(xcb_connection_t* x, xcb_window_t window) {
  const char* name = "_NET_WM_NAME";
  auto* atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  std::string title;
  for (xcb_atom_t property : {atom != nullptr ? atom->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE), static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
    if (property == XCB_ATOM_NONE || !title.empty()) continue;
    auto* reply = xcb_get_property_reply(x, xcb_get_property(x, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    if (reply != nullptr) {
      title.assign(static_cast<const char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    }
    std::free(reply);
  }
  std::free(atom);
  return title;
}

// The viewable top-level windows of the display in $DISPLAY.
inline std::vector<XWindow> MappedWindows() {
  std::vector<XWindow> shown;
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x) != 0) {
    xcb_disconnect(x);
    return shown;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  auto* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
  if (tree != nullptr) {
    xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      auto* attributes = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr);
      bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      if (!viewable) continue;
      auto* geometry = xcb_get_geometry_reply(x, xcb_get_geometry(x, children[i]), nullptr);
      XWindow window{XTitle(x, children[i]), geometry ? geometry->width : 0, geometry ? geometry->height : 0};
      std::free(geometry);
      shown.push_back(window);
    }
    std::free(tree);
  }
  xcb_disconnect(x);
  return shown;
}

// A window with this title (and, when given, at least this width) is shown.
inline bool Showing(const std::string& title, int minWidth = 0) {
  for (const auto& window : MappedWindows()) {
    if (window.title == title && window.width >= minWidth) return true;
  }
  return false;
}

// Polls every 20 ms; the time it took, or -1 when `ms` passed first.
inline long long WaitUntil(const std::function<bool()>& done, int ms) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
    if (done()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Every title shown, for a failure's message.
inline std::string ShownTitles() {
  std::string titles;
  for (const auto& window : MappedWindows()) {
    titles += "\"" + window.title + "\" " + std::to_string(window.width) + "x" + std::to_string(window.height) + "; ";
  }
  return titles;
}

}  // namespace testing_support
