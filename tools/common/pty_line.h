#pragma once
// A pseudo-terminal that stands in for a serial line: the simulator keeps the
// master side, and the slave is linked into COMPORT_DIR under the port name.
#include <string>

namespace tools {

class PtyLine {
 public:
  // Creates the pty (raw, so nothing echoes back) and links `linkPath` to
  // its slave. Throws std::runtime_error on failure.
  explicit PtyLine(const std::string& linkPath);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  int MasterFd() const { return master_; }
  // Stops (or starts again) the slave's output, as flow control stops a
  // serial line: the program's writes are not taken meanwhile.
  void HoldOutput(bool held);
  const std::string& SlavePath() const { return slavePath_; }
  const std::string& LinkPath() const { return linkPath_; }

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the line's settings stay and reads never see a hang-up
  std::string slavePath_;
  std::string linkPath_;
};

}  // namespace tools
