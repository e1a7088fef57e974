#pragma once
// Programs spawned while a ScopedFaults lives run with the fault-injection
// library preloaded and the given rules (see tools/fault-inject): a named
// call on a named file fails or stalls. The environment is restored after.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifndef FAULT_INJECT_LIBRARY
#error "FAULT_INJECT_LIBRARY names the fault-injection library (tests/CMakeLists.txt)"
#endif

namespace testing_support {

class ScopedFaults {
 public:
  // `rules`: "call:glob:action[:times=N];..." as RD_FAULTS takes them.
  explicit ScopedFaults(const std::string& rules, const std::string& log = "") {
    Set("LD_PRELOAD", FAULT_INJECT_LIBRARY);
    Set("RD_FAULTS", rules);
    if (!log.empty()) Set("RD_FAULTS_LOG", log);
    // A sanitized program insists on its runtime coming first otherwise.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    Set("ASAN_OPTIONS", options + "verify_asan_link_order=0");
  }
  // Rules read from `file` while the programs run; rewrite it to change them.
  static ScopedFaults FromFile(const std::string& file, const std::string& log = "") {
    ScopedFaults faults("", log);
    faults.Set("RD_FAULTS_FILE", file);
    return faults;
  }
  ~ScopedFaults() {
    for (auto& [name, before] : saved_) {
      if (before) {
        setenv(name.c_str(), before->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedFaults(ScopedFaults&& other) noexcept : saved_(std::move(other.saved_)) { other.saved_.clear(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

 private:
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* before = std::getenv(name.c_str());
      saved_[name] = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support
