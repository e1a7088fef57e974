/*
 * Turns messages, records, polls and station queries into frames and writes them to the station
 * line. Each method returns at once when the line is not open.
 */
#include "dorvik/station/frame_sender.h"

#include "dorvik/station/station_frames.h"

namespace dorvik {

void FrameSender::SendPackets(const std::vector<std::string>& frames) {
  if (!line_.IsOpen()) return;
  for (size_t i = 0; i < frames.size(); ++i) {
    // There is no pause before the first packet. Before each later one the hold-off is set again,
    // so polling stays back through the whole message.
    if (i > 0) {
      clock_.SleepMs(kPacketPauseMs);
      sendThread_.holdOff = kPacketHoldOffMs;
    }
    // A packet that cannot be written is lost; the next one still goes.
    line_.Write(frames[i]);
    // Keeps the send thread's idle time short, which also holds the poll controller back.
    sendThread_.MarkAlive();
  }
}

void FrameSender::SendFrame(std::string_view code, uint8_t address, std::string_view content) {
  if (Code4(code) == "DM  ") {
    SendPackets(DirectPollFrames(address, content));
  } else {
    SendPackets(MessageFrames(state_.leadByte, address, code, content));
  }
}

void FrameSender::SendRecord(uint8_t address, int recordNumber, std::string_view line) {
  SendPackets(RecordFrames(address, recordNumber, line));
}

bool FrameSender::SendPoll(uint8_t terminal) {
  if (!line_.IsOpen()) return false;
  if (line_.PendingOutput() > 0) {
    line_.DiscardOutput();
    return false;
  }
  return line_.Write(PollFrame(terminal));
}

void FrameSender::SendStationQuery(const std::vector<int>& stations) {
  if (!line_.IsOpen()) return;
  std::vector<std::string> frames{QueryBeginFrame()};
  for (int station : stations) frames.push_back(StationQueryFrame(station));
  frames.push_back(QueryEndFrame());
  // The pause follows every frame, the end frame included.
  for (const auto& frame : frames) {
    line_.Write(frame);
    clock_.SleepMs(kQueryPauseMs);
  }
}

void FrameSender::SendRaw(std::string_view bytes) {
  if (line_.IsOpen()) line_.Write(bytes);
}

}  // namespace dorvik
