#include "platform/termination_signal.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace platform {

namespace {
int g_pair[2] = {-1, -1};

void Tell() {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_pair[1], &byte, 1);
}

void OnSignal(int) { Tell(); }

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignal::TerminationSignal() {
  if (g_pair[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) return;
  // A thread that started before the signals were blocked may still get
  // one: the handler tells the descriptor then, instead of the default end.
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  BlockTerminationSignals();
  // Every other thread keeps them blocked; this one takes them as they come,
  // also one that arrived during start-up, before the program could end in
  // order. It lives as long as the process.
  std::thread([] {
    sigset_t set = TerminationSet();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) Tell();
    }
  }).detach();
}

TerminationSignal::~TerminationSignal() {
  // The program is ending already: a late SIGTERM or SIGINT (a second one,
  // or one held back until now) must not turn its clean end into a death by
  // signal, so the handler and the waiting thread stay; the descriptor is
  // never closed.
}

int TerminationSignal::Fd() const { return g_pair[0]; }

void TerminationSignal::Acknowledge() {
  char byte;
  while (read(g_pair[0], &byte, 1) > 0) {
  }
}

}  // namespace platform
