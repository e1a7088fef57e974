/*
 * Works out where a program keeps its files. A non-empty environment variable wins; otherwise the
 * folder of the running program file is used when it is writable and lies outside the listed
 * system prefixes; otherwise a per-user data folder named after the program is used. Trailing
 * slashes are trimmed so callers can append "/name".
 */
#include "platform/base_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {
std::string TrimmedEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string UserDataFolder() {
  std::string data = TrimmedEnv("XDG_DATA_HOME");
  if (!data.empty()) return data;
  std::string home = TrimmedEnv("HOME");
  if (home.empty()) {
    if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
  }
  return home + "/.local/share";
}
}  // namespace

std::string DefaultBaseFolder(const std::string& programFolder, const char* programName) {
  // A system folder counts as not ours even for root, who could write there.
  bool system = false;
  for (const char* prefix : {"/usr/", "/bin", "/sbin", "/opt/", "/snap/"}) {
    // rfind with position 0 tests only whether the folder starts with the prefix.
    system |= programFolder.rfind(prefix, 0) == 0;
  }
  if (!system && access(programFolder.c_str(), W_OK) == 0) return programFolder;
  return UserDataFolder() + "/" + programName;
}

std::string BaseFolder(const char* envVar, const char* programName) {
  std::string named = TrimmedEnv(envVar);
  if (!named.empty()) return named;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // When /proc/self/exe cannot be read, the current directory is used.
  if (error) return ".";
  return DefaultBaseFolder(exe.parent_path().string(), programName);
}

std::string ExchangeFolder(const std::string& base) { return base + "/TXT"; }

}  // namespace platform
