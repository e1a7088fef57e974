#include "platform/base_folder.h"

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string BaseFolder(const char* envVar) {
  const char* value = std::getenv(envVar);
  if (value != nullptr && *value != '\0') {
    std::string folder(value);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  return exe.parent_path().string();
}

std::string ExchangeFolder(const std::string& base) { return base + "/TXT"; }

}  // namespace platform
