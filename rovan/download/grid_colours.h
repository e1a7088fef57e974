#pragma once
// Row colours of the download status grid and the link test grid: rows of
// terminals that failed are red while a download runs, other rows from the
// second terminal's on alternate between two pale tints.
#include <cstdint>

namespace rovan {

struct RowColour {
  uint8_t red, green, blue;
  bool operator==(const RowColour&) const = default;
};

inline constexpr RowColour kFailedRow{255, 0, 0};
inline constexpr RowColour kEvenRow{252, 237, 226};
inline constexpr RowColour kOddRow{244, 253, 232};
inline constexpr RowColour kPlainRow{255, 255, 255};

// `gridRow` counts the header row as 0, so the first terminal is row 1.
inline RowColour GridRowColour(int gridRow, bool failed) {
  if (failed) return kFailedRow;
  if (gridRow < 2) return kPlainRow;
  return gridRow % 2 == 0 ? kEvenRow : kOddRow;
}

}  // namespace rovan
