#pragma once
// A scratch folder for the targets whose input arrives as files: made once
// per fuzzing run, each input written into it before the parser reads it.
#include <cstdlib>
#include <string>

#include "platform/exchange_files.h"

namespace fuzzing {

inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/rd-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return folder;
}

inline void PutFile(const std::string& name, const std::string& bytes) {
  platform::WriteFileBytes(ScratchFolder(), name, bytes);
}

}  // namespace fuzzing
