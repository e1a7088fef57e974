#pragma once
// SIGTERM and SIGINT turned into a readable descriptor, so that an event loop
// can end the program in its own order (as a system shutdown would).

namespace platform {

class TerminationSignal {
 public:
  // Installs the handlers; Fd() turns readable when a signal arrives.
  TerminationSignal();
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

  int Fd() const;
  // Takes the signal's byte so the descriptor is quiet again.
  void Acknowledge();
};

}  // namespace platform
