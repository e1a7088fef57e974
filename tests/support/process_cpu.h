#pragma once
// What the process tests read of a running program: its CPU time from /proc
// and the lines of its logs.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

// What a program may use of one core while it only waits (a lost line): 1 %.
// Sanitizer builds make every wake-up of the legitimately periodic timers
// several times dearer (measured: up to 1.7 % under ThreadSanitizer against
// 0.1 % in a Release build); a spinning thread would still show near 100 %.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kIdleCpuLimit = 0.05;
#else
inline constexpr double kIdleCpuLimit = 0.01;
#endif

// How often `text` occurs in `log` (one loss line per episode, and so on).
inline int Occurrences(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace testing_support
