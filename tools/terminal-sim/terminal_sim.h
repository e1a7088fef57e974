#pragma once
// A first-generation base-station line with its terminals, played in
// software: it answers the bytes that Rovan writes exactly as terminals do.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/common/pty_sim_line.h"

namespace tools {

// What a terminal sends when polled next: a request whose data goes out in
// packets of at most `packetSize` bytes, or a command-only frame (3 previous
// screen, 4 next screen).
struct ScriptedRequest {
  uint8_t type = 0;
  std::string data;
  size_t packetSize = 50;
  bool commandOnly = false;
};

struct ReceivedAnswer {
  uint8_t type = 0;
  int count = 0;
  std::vector<std::string> pieces;  // by index - 1; empty until received
  int requestsSentBefore = 0;       // requestsSentInFull when it was complete
};

enum class FaultKind { Drop, Corrupt, Delay, Cut };  // Cut: only the first half goes out

// Applied to the terminal's `replyNumber`-th reply (counted from 1).
struct FaultRule {
  int replyNumber = 0;
  FaultKind kind = FaultKind::Drop;
  int delayMs = 0;
};

// One download as a terminal keeps it: the records of every table, by
// record number.
struct ReceivedTable {
  int count = 0;
  std::vector<std::string> records;  // by number - 1; empty until received
};

struct SimTerminal {
  uint8_t number = 0;
  bool silent = false;        // never answers anything
  bool damageTestEcho = false;
  std::deque<ScriptedRequest> requests;
  std::vector<FaultRule> faults;

  // What the terminal has seen.
  std::vector<ReceivedAnswer> answers;  // completed answers, in order
  std::vector<std::string> singleFrames;  // time frames, login replies, messages
  std::vector<int> singleFramesSentBefore;  // requestsSentInFull when each came
  std::vector<std::string> answerFrames;  // every answer packet, as received
  int polls = 0;
  int framesHeard = 0;  // every frame addressed to it, silent or not
  int offers = 0;
  int repeatRequests = 0;  // command 2 received
  int replies = 0;
  // Requests whose last packet went out intact (a repeat after a lost answer
  // counts again): what a chaos run holds the link to.
  std::vector<ScriptedRequest> sentInFull;
  // All requests ever sent in full: places what the terminal heard between
  // them when sentInFull is taken in batches.
  int requestsSentInFull = 0;

  // Sending state.
  std::vector<std::string> outgoing;  // packets of the request being sent
  size_t outgoingIndex = 0;           // packets sent so far
  ScriptedRequest sending;            // the request those packets carry
  bool confirmDownload = false;
  ReceivedAnswer current;
  // The packet that completed the last answer, until the terminal sends
  // again: the same packet once more is the link repeating it.
  std::string completingFrame;

  // Download role.
  bool ignoreDownloadNotice = false;  // never answers command 35
  bool refuseRecords = false;         // answers a record with "send again" (type 2)
  // (table, record) -> how many more times its confirmation is not sent.
  std::map<std::pair<int, int>, int> failRecord;
  bool inDownload = false;
  std::map<int, ReceivedTable> tables;  // by table number (frame command - 1)
  std::pair<int, int> lastRecord{0, 0};
  int downloadNotices = 0;
  int downloadsEnded = 0;  // closing commands received
  int recordPolls = 0;     // polls answered about a record
};

using SimReply = TimedReply;

class TerminalSimulator {
 public:
  explicit TerminalSimulator(std::string lineName) : lineName_(std::move(lineName)) {}

  SimTerminal& AddTerminal(uint8_t number);
  SimTerminal* Find(uint8_t number);

  // Feeds bytes written by the link; returns the replies to write back.
  std::vector<SimReply> Feed(std::string_view bytes);
  std::vector<SimReply> Replies(std::string_view bytes) { return Feed(bytes); }

  // One readable line per frame in ("<-") and out ("->").
  std::function<void(const std::string&)> log;
  // Leaves polls and empty replies out of the log, which keeps it readable.
  bool quietPolls = false;
  std::vector<std::string> downloadRecords;

 private:
  std::vector<SimReply> HandleFrame(const std::string& frame);
  std::string OnPoll(SimTerminal& terminal, bool offered);
  std::string OnCommand(SimTerminal& terminal, uint8_t command);
  std::string OnData(SimTerminal& terminal, const std::string& frame, uint8_t type);
  void OnRecord(const std::string& frame);
  std::string OnRecordPoll(SimTerminal& terminal);
  std::string NextPacket(SimTerminal& terminal);
  void Log(const std::string& direction, const std::string& frame, const std::string& what);

  std::string lineName_;
  std::map<uint8_t, SimTerminal> terminals_;
  std::string buffer_;
};

// Frames a terminal sends.
std::string EmptyReply(uint8_t terminal);
std::string CommandOnly(uint8_t terminal, uint8_t type);
std::string DataFrame(uint8_t terminal, uint8_t type, int count, int index, std::string_view data);
// Splits data into request packets of at most `packetSize` bytes (at least one).
std::vector<std::string> RequestPackets(uint8_t terminal, const ScriptedRequest& request);
// A readable name for a frame written by the link.
std::string DescribeLinkFrame(const std::string& frame);

}  // namespace tools
