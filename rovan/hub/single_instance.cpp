#include "rovan/hub/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rovan {

SingleInstance::SingleInstance(const std::string& lockPath) : path_(lockPath) {
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    acquired_ = true;  // no lock can be had: run rather than leave the restaurant without a link
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n > 0) running_ = std::atoll(text);
    close(fd);
    return;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
  }
  fd_ = fd;
  acquired_ = true;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) {
    if (ftruncate(fd_, 0) != 0) {
      // The lock goes with the descriptor; a stale handle in the file is harmless.
    }
    close(fd_);
  }
}

}  // namespace rovan
