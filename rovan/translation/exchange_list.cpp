/*
 * Reads, writes and removes "<name>.Txt" files in the folder at path_, creating the folder first
 * for loads and saves.
 */
#include "rovan/translation/exchange_list.h"

#include <stdexcept>

#include "platform/exchange_files.h"

namespace rovan {

void ExchangeFolder::EnsureFolder() const {
  // Throws rather than returning false, so LoadList and SaveList fail by exception when the folder
  // cannot be made.
  if (!platform::EnsureFolder(path_)) throw std::runtime_error("Cannot create " + path_);
}

bool ExchangeFolder::LoadList(const std::string& name, TextList& list) const {
  EnsureFolder();
  auto lines = platform::ReadLines(path_, name + ".Txt");
  // On a failed read the caller's list is left as it was.
  if (!lines) return false;
  list = std::move(*lines);
  return true;
}

bool ExchangeFolder::SaveList(const TextList& list, const std::string& name, platform::HandOverGate* gate) const {
  EnsureFolder();
  // Renamed into place: the host never reads half a file.
  return platform::HandOverLines(path_, name + ".Txt", list, gate);
}

// Delete does not create the folder first.
bool ExchangeFolder::Delete(const std::string& name) const { return platform::RemoveFile(path_, name + ".Txt"); }

}  // namespace rovan
