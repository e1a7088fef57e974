#pragma once
// Clients of rovan's message server on the loopback, well-behaved and not.
// Each kind ends with one good exchange that must still be answered.
#include <string>

namespace chaos {

struct ClientOutcome {
  bool ok = false;     // the closing good exchange got its "OK" and 14 blanks
  std::string detail;  // what happened, for the history
};

// kind: good, bad-length, partial, idle, flood-256. Bounded: every socket
// has a 3 s limit, and everything is closed before returning.
ClientOutcome RunServerClients(int port, const std::string& kind, int terminal);

}  // namespace chaos
