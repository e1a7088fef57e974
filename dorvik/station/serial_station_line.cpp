#include "dorvik/station/serial_station_line.h"

#include <poll.h>
#include <unistd.h>

namespace dorvik {

void StationPortReader::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void StationPortReader::Stop() {
  stopping_ = true;
  stop_.Signal();
  ring_.Wake();
  if (thread_.joinable()) thread_.join();
}

void StationPortReader::Run() {
  char buffer[1024];
  bool heldReported = false;
  while (!stopping_) {
    if (ring_.Full()) {
      if (!heldReported) trace_("input ring full: input held in the line until the receiver catches up");
      heldReported = true;
      ring_.WaitForRoom(100);
      continue;
    }
    heldReported = false;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    if (poll(fds, 2, 500) <= 0 || fds[1].revents != 0) continue;
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // The line hung up: wait instead of spinning on it.
      poll(&fds[1], 1, 1000);
      continue;
    }
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    if (onQueued) onQueued();
    ring_.Push(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace dorvik
