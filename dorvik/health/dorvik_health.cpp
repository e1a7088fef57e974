/*
 * The one health record is a function-local static built on first use, terminal lookups outside
 * 0..255 fall to slot 0, and UnixNowMs reads wall-clock milliseconds.
 */
#include "dorvik/health/dorvik_health.h"

#include <chrono>

namespace dorvik {

DorvikHealth& Health() {
  static DorvikHealth health;
  return health;
}

TerminalHealth& TerminalHealthOf(int number) {
  return Health().terminals[number >= 0 && number < 256 ? static_cast<size_t>(number) : 0];
}

int64_t UnixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dorvik
