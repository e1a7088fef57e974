#pragma once
// Dorvik's view of its one serial line, so the station link runs on a real
// line, a pty or an in-memory fake.
#include <string>
#include <string_view>

namespace dorvik {

class IStationLine {
 public:
  virtual ~IStationLine() = default;
  virtual bool IsOpen() const = 0;
  // Writes one packet as a unit; false on a write error.
  virtual bool Write(std::string_view bytes) = 0;
  // Bytes written but not yet sent by the driver.
  virtual int PendingOutput() = 0;
  virtual void DiscardOutput() = 0;
};

}  // namespace dorvik
