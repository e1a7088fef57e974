#pragma once
// Tells whether anybody has opened a file of a folder since we last asked:
// the only sign a host gives that it has read a request it never answers.
#include <set>
#include <string>

namespace platform {

class OpenWatch {
 public:
  // Watches `folder` (which must exist). Without inotify the watch is not
  // usable and says so.
  explicit OpenWatch(const std::string& folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool Usable() const { return fd_ >= 0; }
  // Readable when opens are waiting to be collected.
  int Fd() const { return fd_; }
  // From now on, an open of `name` (ASCII letter case ignored) counts.
  void Expect(const std::string& name);
  // Whether `name` was opened since Expect; reads what has arrived.
  bool Opened(const std::string& name);

 private:
  void Collect();
  std::string Key(const std::string& name) const;

  int fd_ = -1;
  std::set<std::string> opened_;
};

}  // namespace platform
