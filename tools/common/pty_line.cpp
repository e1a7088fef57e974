/*
 * Creates a raw pseudo-terminal, links its slave under a chosen path so a program can open it like
 * a serial port, and keeps both ends open for the object's life. The destructor removes the link
 * only while it still points to this slave.
 */
#include "tools/common/pty_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/serial_line.h"

namespace tools {

PtyLine::PtyLine(const std::string& linkPath) : linkPath_(linkPath) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0 || !platform::ConfigureRaw19200(slave_)) {
    throw std::runtime_error("cannot set the pseudo-terminal raw: " + slavePath_);
  }
  // The master is non-blocking, so a write to a full pty fails at once instead of stalling the
  // writer.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A link left over from an earlier line would make symlink fail, so it is removed first.
  unlink(linkPath_.c_str());
  if (symlink(slavePath_.c_str(), linkPath_.c_str()) != 0) {
    throw std::runtime_error("cannot link " + linkPath_ + ": " + std::strerror(errno));
  }
}

void PtyLine::HoldOutput(bool held) { tcflow(slave_, held ? TCOOFF : TCOON); }

PtyLine::~PtyLine() {
  char target[256];
  ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath_) unlink(linkPath_.c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

}  // namespace tools
