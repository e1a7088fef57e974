#include "rovan/hub/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rovan {

SingleInstance::SingleInstance(const std::string& lockPath) : path_(lockPath) {
  // Never through a symbolic link, and only a regular file of our own: in a
  // folder others could write, a planted link would have us empty any file
  // the restaurant's user owns.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid())) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    acquired_ = true;  // no lock can be had: run rather than leave the restaurant without a link
    return;
  }
  if (fchmod(fd, 0600) != 0) {
    // Created 0600 already; an older file keeps its mode.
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
