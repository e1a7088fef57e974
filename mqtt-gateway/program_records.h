#pragma once
// `<stateDir>/programs`: the programs the gateway serves and the handle it
// served them on, kept across its restarts so that programs still running
// are served again (and ones it started are not started twice).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_gateway {

struct ProgramRecord {
  std::string name;          // "rovan" | "dorvik"
  int64_t handle = 0;        // where it takes messages (its process id)
  pid_t pid = 0;
  uint64_t startTime = 0;    // see ProcessStartTime; 0: not known
  bool startedHere = false;  // started by the gateway: ended by it too
  int64_t postsTo = 0;       // the host handle it posts to (Dorvik keeps the one it started with)
  std::string metricsAddress;  // what it was started with; "" when not ours to say
  std::string baseFolder;
  bool operator==(const ProgramRecord&) const = default;
};

struct ProgramRecords {
  int64_t hostHandle = 0;  // the mailbox the programs post to
  std::vector<ProgramRecord> programs;
  bool operator==(const ProgramRecords&) const = default;
};

// Nothing read (no file, or lines it cannot take, which it skips) gives
// empty records.
ProgramRecords ReadProgramRecords(const std::string& path);
// Written to a temporary file renamed into place: a gateway killed while
// writing leaves the old records whole.
bool WriteProgramRecords(const std::string& path, const ProgramRecords& records);

}  // namespace mqtt_gateway
