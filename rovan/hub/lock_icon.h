#pragma once
// The lock button's picture: a closed padlock, drawn rather than shipped, as
// the program icons are. The lock sends the main window back to the tray.
#include <QIcon>

namespace rovan {

QIcon LockIcon();

}  // namespace rovan
