#include "platform/termination_signal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace platform {

namespace {
int g_pair[2] = {-1, -1};

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_pair[1], &byte, 1);
}
}  // namespace

TerminationSignal::TerminationSignal() {
  if (g_pair[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) return;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
}

TerminationSignal::~TerminationSignal() {
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

int TerminationSignal::Fd() const { return g_pair[0]; }

void TerminationSignal::Acknowledge() {
  char byte;
  while (read(g_pair[0], &byte, 1) > 0) {
  }
}

}  // namespace platform
