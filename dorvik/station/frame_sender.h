#pragma once
// Writes station frames with the protocol's pauses: 150 ms between the
// packets of one message (the send hold-off meanwhile 160 ms), 20 ms after
// each station query frame. No acknowledgements at this level.
#include <string>
#include <string_view>
#include <vector>

#include "dorvik/station/my_thread.h"
#include "dorvik/station/station_line.h"
#include "dorvik/station/station_state.h"

namespace dorvik {

class FrameSender {
 public:
  FrameSender(IStationLine& line, platform::Clock& clock, StationState& state, TMyThread& sendThread)
      : line_(line), clock_(clock), state_(state), sendThread_(sendThread) {}

  // A message as data frames with the shared lead byte (read once); code
  // "DM  " goes out as the direct poll form instead.
  void SendFrame(std::string_view code, uint8_t address, std::string_view content);
  void SendRecord(uint8_t address, int recordNumber, std::string_view line);
  // Writes the poll, or, when output is still pending, empties it instead;
  // true only when the line took the poll whole.
  bool SendPoll(uint8_t terminal);
  void SendStationQuery(const std::vector<int>& stations);
  void SendRaw(std::string_view bytes);

 private:
  void SendPackets(const std::vector<std::string>& frames);

  IStationLine& line_;
  platform::Clock& clock_;
  StationState& state_;
  TMyThread& sendThread_;
};

}  // namespace dorvik
