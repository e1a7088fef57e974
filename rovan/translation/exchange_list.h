#pragma once
// Files of the exchange folder as lists of lines (name + ".Txt").
#include <string>
#include <vector>

#include "platform/hand_over_gate.h"

namespace rovan {

using TextList = std::vector<std::string>;

class ExchangeFolder {
 public:
  explicit ExchangeFolder(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // False on any file error. A folder that cannot be created raises
  // std::runtime_error("Cannot create <folder>").
  bool LoadList(const std::string& name, TextList& list) const;
  // Renamed into place only while `gate`, if any, is open.
  bool SaveList(const TextList& list, const std::string& name, platform::HandOverGate* gate = nullptr) const;
  bool Delete(const std::string& name) const;

 private:
  void EnsureFolder() const;
  std::string path_;
};

}  // namespace rovan
