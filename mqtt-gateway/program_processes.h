#pragma once
// The served programs as processes: whether one still runs, what it runs
// and with what environment (read from /proc, for programs others
// started), and starting one of our own. None of these waits.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mqtt_gateway {

// The process's start time in clock ticks since boot (field 22 of
// /proc/<pid>/stat): with the pid, it names one process, whatever later
// takes the same pid. Nothing when no such process runs (a zombie counts as
// ended).
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// True while `pid` runs and, when `startTime` is not 0, is the process that
// started then.
bool ProcessRuns(pid_t pid, uint64_t startTime);

// True when the process runs the program file `path` (same file system
// object, whatever links led to it).
bool RunsProgramFile(pid_t pid, const std::string& path);

// The folder of the program file the process runs; "" when unknown.
std::string ProgramFolderOf(pid_t pid);

// The environment the process started with ("NAME=value"); nothing when it
// cannot be read (another user's process, or none).
std::optional<std::vector<std::string>> StartEnvironment(pid_t pid);

// A variable's value in such a list; nothing when it is not there.
std::optional<std::string> EnvironmentValue(const std::vector<std::string>& environment, const std::string& name);

// A port of 127.0.0.1 free right now (0 when none can be had).
int FreeLoopbackPort();

// Starts `path` with `arguments` (after its name) and `environment`
// ("NAME=value"), with default signal handling and nothing blocked, as a
// program started from a shell has. The pid, or nothing with the reason.
std::optional<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment, std::string& reason);

// Our own environment as "NAME=value" strings.
std::vector<std::string> OwnEnvironment();

}  // namespace mqtt_gateway
