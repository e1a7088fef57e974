#pragma once
// SIGTERM and SIGINT turned into a readable descriptor, so that an event loop
// can end the program in its own order (as a system shutdown would).

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread, so that every thread it
// starts afterwards has them blocked too: first thing in main, before Qt or
// the lines start threads. Until a TerminationSignal exists they wait.
void BlockTerminationSignals();

class TerminationSignal {
 public:
  // Fd() turns readable when a signal arrives, from now to the end of the
  // process: a thread of its own takes the signals, which every other thread
  // should keep blocked (BlockTerminationSignals).
  TerminationSignal();
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

  int Fd() const;
  // Takes the signal's byte so the descriptor is quiet again.
  void Acknowledge();
};

}  // namespace platform
