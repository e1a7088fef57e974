/*
 * Maps a port name to a device path, opens it non-blocking and exclusive, and sets it raw at 19200
 * 8N1. The descriptor is wrapped in a move-only SerialLine that closes it on destruction. Reads
 * and writes never wait: empty queues give 0 or nullopt, and a full output queue gives a short
 * count.
 */
#include "platform/serial_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string DevicePathForPort(std::string_view portName) {
  const char* dir = std::getenv("COMPORT_DIR");
  if (dir != nullptr && *dir != '\0') {
    std::string upper(portName);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::string(dir) + "/" + upper;
  }
  // Without COMPORT_DIR the number is the first run of digits, counted from one. "Com3" gives 3
  // and so /dev/ttyS2. atoi stops at a non-digit, so "Com3x" also gives 3, while "Com0" is
  // refused.
  size_t digits = portName.find_first_of("0123456789");
  if (digits == std::string_view::npos) return {};
  int number = std::atoi(std::string(portName.substr(digits)).c_str());
  if (number < 1) return {};
  return "/dev/ttyS" + std::to_string(number - 1);
}

bool ConfigureRaw19200(int fd) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME both 0, a read returns at once with whatever is queued, even nothing.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B19200) != 0 || cfsetospeed(&tio, B19200) != 0) return false;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

SerialLine SerialLine::Open(std::string_view portName, SerialOpenError& error, std::string& detail,
                            const std::string& sysfsRoot) {
  error = SerialOpenError::None;
  std::string path = DevicePathForPort(portName);
  if (path.empty()) {
    error = SerialOpenError::CannotOpen;
    detail = "no device for port name";
    return {};
  }
  // O_NOCTTY keeps the line from becoming the program's controlling terminal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = SerialOpenError::CannotOpen;
    detail = path + ": " + std::strerror(errno);
    return {};
  }
  // Exclusive use, as the line belongs to one program.
  ioctl(fd, TIOCEXCL);
  if (!ConfigureRaw19200(fd)) {
    error = SerialOpenError::CannotConfigure;
    detail = path + ": " + std::strerror(errno);
    // Closed here because no SerialLine owns the descriptor yet.
    close(fd);
    return {};
  }
  SerialLine line(fd);
  line.latency_ = AskLowLatency(fd, sysfsRoot);
  return line;
}

SerialLine::~SerialLine() { Close(); }

SerialLine::SerialLine(SerialLine&& other) noexcept : fd_(other.fd_), latency_(std::move(other.latency_)) {
  // Emptied so the source's destructor does not close the descriptor now owned here.
  other.fd_ = -1;
}

SerialLine& SerialLine::operator=(SerialLine&& other) noexcept {
  // A self-move would otherwise close the very descriptor it keeps.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    latency_ = std::move(other.latency_);
    other.fd_ = -1;
  }
  return *this;
}

int SerialLine::QueuedBytes() const {
  if (fd_ < 0) return -1;
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) return -1;
  return count;
}

std::optional<uint8_t> SerialLine::ReadByte() {
  if (fd_ < 0) return std::nullopt;
  unsigned char byte;
  ssize_t n = read(fd_, &byte, 1);
  if (n == 1) return byte;
  return std::nullopt;
}

int SerialLine::ReadSome(char* buffer, int max) {
  if (fd_ < 0) return -1;
  ssize_t n = read(fd_, buffer, static_cast<size_t>(max));
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  // Asking for zero bytes legitimately reads zero, so only a zero read with max > 0 is taken as a
  // hang-up.
  if (n == 0 && max > 0) {
    errno = EIO;  // end of file: the other side of the line is gone
    return -1;
  }
  return static_cast<int>(n);
}

int SerialLine::Write(std::string_view bytes) {
  if (fd_ < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full queue ends the loop and returns the partial count. A later failure after some bytes
      // went also returns that count, leaving the error for the next call to report.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return done > 0 ? static_cast<int>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int SerialLine::PendingOutput() const {
  if (fd_ < 0) return -1;
  int count = 0;
  if (ioctl(fd_, TIOCOUTQ, &count) != 0) return -1;
  return count;
}

void SerialLine::PurgeOutput() {
  if (fd_ >= 0) tcflush(fd_, TCOFLUSH);
}

void SerialLine::PurgeInput() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

void SerialLine::PurgeBoth() {
  if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

void SerialLine::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
