#pragma once
// One running copy per message folder: a lock file named after the program
// title holds the running copy's handle.
#include <cstdint>
#include <string>

namespace rovan {

class SingleInstance {
 public:
  explicit SingleInstance(const std::string& lockPath);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool Acquired() const { return acquired_; }
  // The handle written by the running copy; 0 when unknown.
  int64_t RunningHandle() const { return running_; }

 private:
  int fd_ = -1;
  bool acquired_ = false;
  int64_t running_ = 0;
  std::string path_;
};

}  // namespace rovan
