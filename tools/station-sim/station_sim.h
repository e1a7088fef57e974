#pragma once
// A second-generation base station with its terminals, played in software:
// it reads what Dorvik writes and answers with the station's own frames.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/common/pty_sim_line.h"

namespace tools {

struct StationRequest {
  std::string code;  // four characters, e.g. "DC  "
  std::string fields;  // request data after the three-digit terminal number
  size_t packetSize = 54;
};

// How a terminal answers the roll call (XZDM) of a download.
enum class DownloadAnswer { Finished, Failed, Resend, Silent };

// One record of a download as a terminal keeps it, joined from its packets
// (each packet repeats the 13-byte prefix: record number, count, index).
struct ReceivedRecord {
  std::string tag;
  int count = 0;
  int index = 0;
  std::string data;  // laid out as sent, after the prefix
};

struct StationTerminal {
  int number = 0;
  std::deque<StationRequest> requests;
  bool damageTestEcho = false;
  DownloadAnswer rollCallAnswer = DownloadAnswer::Finished;
  std::string resendEntries;  // XZCC entries (6 bytes each) for DownloadAnswer::Resend
  // Records this terminal does not hear when they are broadcast; with
  // DownloadAnswer::Resend it names them in XZCC until they came again.
  std::set<int> missing;
  std::map<int, ReceivedRecord> records;  // by record number
  int finished = 0;  // XZWC answers given

  int polls = 0;
  bool off = false;  // switched off: hears nothing, answers nothing
  std::vector<StationRequest> sent;  // requests sent on polls, in order
  // Messages Dorvik sent to this terminal, joined: code -> contents in order.
  std::vector<std::pair<std::string, std::string>> received;
  std::string partial;  // content of a message still arriving
  std::string partialCode;
};

// True for the tags of the download's tables.
bool IsTableTag(const std::string& code);

class StationSimulator {
 public:
  explicit StationSimulator(int stationNumber = 1) : station_(stationNumber) {}

  StationTerminal& AddTerminal(int number);
  StationTerminal* Find(int number);

  // Bytes from Dorvik; returns the bytes the station sends back.
  std::string Feed(std::string_view bytes);
  std::vector<TimedReply> Replies(std::string_view bytes) {
    std::string reply = Feed(bytes);
    if (reply.empty()) return {};
    return {TimedReply{reply, 0}};
  }

  // Unsolicited frames of the station itself.
  std::string TimeQuery() const;
  std::string StationLost() const;

  // Frames the station sends: packets of at most `packetSize` content bytes.
  std::string Frames(const std::string& code, const std::string& content, size_t packetSize = 54,
                     uint8_t address = 0xFF) const;

  std::function<void(const std::string&)> log;
  bool quietPolls = false;
  std::vector<std::string> records;  // download-record frames seen
  int configured = -1;               // station number set by the data-station record
  int configuredChannel = -1;
  std::vector<std::string> rawFromDorvik;  // every complete unit, as read

 private:
  std::string HandleFrame(const std::string& frame);
  std::string OnData(uint8_t address, uint8_t packet, bool more, const std::string& code, const std::string& content,
                     const std::string& frame);
  void OnRecordPacket(uint8_t address, uint8_t packet, bool more, const std::string& code, const std::string& content);
  std::string AnswerRollCall(StationTerminal& t);
  void Log(const std::string& direction, const std::string& bytes, const std::string& what);

  int station_;
  bool configMode_ = false;
  std::map<int, StationTerminal> terminals_;
  std::string buffer_;
  bool announcing_ = false;  // inside a run of QBKS
  std::map<uint8_t, ReceivedRecord> partial_;  // by address: the record arriving
  std::map<uint8_t, int> partialNumber_;
};

}  // namespace tools
