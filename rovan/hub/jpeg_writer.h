#pragma once
#include <cstdint>
#include <string>

namespace rovan {

// Writes 8-bit RGB pixels (rows top to bottom) as a JPEG file.
bool WriteJpeg(const std::string& path, int width, int height, const uint8_t* rgb, int quality);

}  // namespace rovan
