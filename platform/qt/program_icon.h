#pragma once
// The programs' icons, drawn rather than shipped as pictures, so the window,
// the tray and the installed desktop entries show the same thing: a rounded
// tile in the program's colour with a handheld terminal sending radio waves.
#include <QColor>
#include <QIcon>
#include <QImage>

namespace platform {

inline const QColor kRovanColour{0x1f, 0x6f, 0xb2};
inline const QColor kDorvikColour{0x2e, 0x8b, 0x57};

QImage DrawProgramIcon(int size, const QColor& tile);
// The icon at the sizes windows, task bars and trays ask for.
QIcon ProgramIcon(const QColor& tile);

}  // namespace platform
