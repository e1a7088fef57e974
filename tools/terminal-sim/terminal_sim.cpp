/*
 * Plays the terminals of one line. Feed cuts the link's bytes into frames that run from a 0x00
 * start to a 0xFF end. HandleFrame checks the address against its complement and routes each frame
 * by length to poll, command or data handling, then passes the reply through the terminal's fault
 * rules. Frames to 0xFE are download records, kept for every terminal in a download and confirmed
 * on its next poll. Each SimTerminal holds its sending state and what it has heard, so every reply
 * depends on the frames that came before.
 */
#include "tools/terminal-sim/terminal_sim.h"

#include "tools/common/frame_text.h"

namespace tools {

namespace {
uint8_t B(char c) { return static_cast<uint8_t>(c); }
char C(int v) { return static_cast<char>(static_cast<uint8_t>(v)); }

uint8_t Sum(std::string_view data) {
  unsigned sum = 0;
  for (char c : data) sum += B(c);
  // The result lies in 1..128, so a checksum is never 0x00 or 0xFF, the frame delimiters. For
  // example, payload bytes 2, 1 and 65 sum to 68 and give 69.
  return static_cast<uint8_t>(sum % 128 + 1);
}

std::string Head(uint8_t terminal) {
  std::string f;
  f += C(0);
  f += C(terminal);
  f += C(255 - terminal);
  return f;
}
}  // namespace

std::string EmptyReply(uint8_t terminal) { return Head(terminal) + C(0xFF); }

std::string CommandOnly(uint8_t terminal, uint8_t type) { return Head(terminal) + C(type) + C(255 - type) + C(0xFF); }

// The layout is head, type, ~type, payload length, payload (count, index, data), checksum, 0xFF. A
// frame is therefore payload length + 8 bytes, which OnData and OnRecord check.
std::string DataFrame(uint8_t terminal, uint8_t type, int count, int index, std::string_view data) {
  std::string payload;
  payload += C(count);
  payload += C(index);
  payload += data;
  return Head(terminal) + C(type) + C(255 - type) + C(static_cast<int>(payload.size())) + payload + C(Sum(payload)) +
         C(0xFF);
}

std::vector<std::string> RequestPackets(uint8_t terminal, const ScriptedRequest& request) {
  std::vector<std::string> chunks;
  // A size of 0 falls back to 50. Empty data still yields one packet with count 1 and index 1. For
  // example, 120 bytes at size 50 give packets of 50, 50 and 20 bytes, indexed 1 to 3.
  size_t size = request.packetSize == 0 ? 50 : request.packetSize;
  for (size_t at = 0; at < request.data.size(); at += size) chunks.push_back(request.data.substr(at, size));
  if (chunks.empty()) chunks.emplace_back();
  std::vector<std::string> packets;
  for (size_t i = 0; i < chunks.size(); ++i) {
    packets.push_back(DataFrame(terminal, request.type, static_cast<int>(chunks.size()), static_cast<int>(i + 1), chunks[i]));
  }
  return packets;
}

// The length decides the kind: 4 bytes is a poll, 6 is a command, 9 or more is a data frame.
// Address 0xFE marks a download record, whose table is the command byte minus 1.
std::string DescribeLinkFrame(const std::string& f) {
  if (f.size() == 4) return "poll T" + std::to_string(B(f[1]));
  if (f.size() == 6) {
    uint8_t command = B(f[3]);
    std::string name = command == 1 ? "ack" : command == 2 ? "repeat last packet" : command == 3 ? "offer messages"
                     : command == 4 ? "end download" : command == 35 ? "download notice" : "command " + std::to_string(command);
    return name + " T" + std::to_string(B(f[1]));
  }
  if (f.size() >= 9) {
    if (B(f[1]) == 0xFE) return "download record table " + std::to_string(B(f[3]) - 1);
    uint8_t type = B(f[3]);
    if (type == 0x55) return "test frame T" + std::to_string(B(f[1]));
    return "type " + std::to_string(type) + " packet " + std::to_string(B(f[7])) + "/" + std::to_string(B(f[6])) + " T" +
           std::to_string(B(f[1]));
  }
  return "frame";
}

SimTerminal& TerminalSimulator::AddTerminal(uint8_t number) {
  SimTerminal& terminal = terminals_[number];
  terminal.number = number;
  return terminal;
}

SimTerminal* TerminalSimulator::Find(uint8_t number) {
  auto it = terminals_.find(number);
  return it == terminals_.end() ? nullptr : &it->second;
}

void TerminalSimulator::Log(const std::string& direction, const std::string& frame, const std::string& what) {
  if (quietPolls && frame.size() == 4) return;
  if (log) log("[" + lineName_ + "] " + direction + " " + HexBytes(frame) + "  (" + what + ")");
}

std::vector<SimReply> TerminalSimulator::Feed(std::string_view bytes) {
  std::vector<SimReply> replies;
  for (char c : bytes) {
    // A 0x00 always starts a new frame and drops any unfinished one; bytes before the first start
    // are ignored.
    if (B(c) == 0x00) {
      buffer_.assign(1, '\0');
      continue;
    }
    if (buffer_.empty()) continue;
    buffer_ += c;
    if (B(c) == 0xFF) {
      std::string frame;
      // Swapping empties buffer_, so further bytes are skipped until the next 0x00.
      frame.swap(buffer_);
      for (auto& reply : HandleFrame(frame)) replies.push_back(std::move(reply));
    } else if (buffer_.size() > 300) {
      buffer_.clear();
    }
  }
  return replies;
}

std::vector<SimReply> TerminalSimulator::HandleFrame(const std::string& frame) {
  // The address must be followed by its complement; for example, terminal 5 needs 250.
  if (frame.size() < 4 || B(frame[2]) != 255 - B(frame[1])) {
    Log("<-", frame, "malformed, ignored");
    return {};
  }
  uint8_t address = B(frame[1]);
  if (address == 0xFE) {
    Log("<-", frame, DescribeLinkFrame(frame));
    downloadRecords.push_back(frame);
    OnRecord(frame);
    return {};
  }
  SimTerminal* terminal = Find(address);
  if (terminal == nullptr) return {};  // another line's terminal
  Log("<-", frame, DescribeLinkFrame(frame));
  ++terminal->framesHeard;
  // framesHeard is counted first, so a silent terminal still records what it heard.
  if (terminal->silent) return {};

  std::string reply;
  if (frame.size() == 4) {
    reply = OnPoll(*terminal, false);
  } else if (frame.size() == 6) {
    // A command with a mismatched complement becomes 0, which OnCommand leaves unanswered.
    reply = OnCommand(*terminal, B(frame[4]) == 255 - B(frame[3]) ? B(frame[3]) : 0);
  } else {
    reply = OnData(*terminal, frame, B(frame[3]));
  }
  if (reply.empty()) return {};
  // This is decided before any fault changes the reply: the reply is the request's final packet.
  bool lastPacket = !terminal->outgoing.empty() && terminal->outgoingIndex == terminal->outgoing.size() &&
                    reply == terminal->outgoing.back();

  SimReply out{reply, 0};
  int number = ++terminal->replies;
  // Every rule for this reply number applies, so Corrupt, Delay and Cut can combine, but Drop ends
  // the reply at once.
  for (const auto& fault : terminal->faults) {
    if (fault.replyNumber != number) continue;
    if (fault.kind == FaultKind::Drop) {
      Log("--", reply, "dropped on purpose");
      return {};
    }
    if (fault.kind == FaultKind::Corrupt && out.bytes.size() >= 2) {
      // This flips the low bit of the byte before 0xFF: the checksum of a data frame, or the
      // complement in a shorter frame. A result of 0xFF or 0x00 would break the framing, so it
      // becomes 0x7E.
      out.bytes[out.bytes.size() - 2] = C(B(out.bytes[out.bytes.size() - 2]) ^ 0x01);
      if (B(out.bytes[out.bytes.size() - 2]) == 0xFF || B(out.bytes[out.bytes.size() - 2]) == 0) out.bytes[out.bytes.size() - 2] = C(0x7E);
    }
    if (fault.kind == FaultKind::Delay) out.delayMs = fault.delayMs;
    if (fault.kind == FaultKind::Cut) out.bytes.resize(out.bytes.size() / 2);
  }
  // A delayed reply keeps its bytes and still counts as sent in full; a corrupted or cut one does
  // not.
  if (lastPacket && out.bytes == reply) {
    terminal->sentInFull.push_back(terminal->sending);
    ++terminal->requestsSentInFull;
  }
  Log("->", out.bytes, out.bytes == reply ? "reply" : "reply, damaged on purpose");
  return {out};
}

void TerminalSimulator::OnRecord(const std::string& frame) {
  // 00 FE 01 K ~K L cL cH iL iH record... sum FF
  size_t length = frame.size() >= 6 ? B(frame[5]) : 0;
  // L must be at least 4 to hold the count and number bytes, and the whole frame is L + 8 bytes.
  if (frame.size() != length + 8 || length < 4 || B(frame[4]) != 255 - B(frame[3]) ||
      B(frame[6 + length]) != Sum(frame.substr(6, length))) {
    Log("--", frame, "damaged record, not kept");
    return;
  }
  int table = B(frame[3]) - 1;
  // Count and number are each two base-200 digits stored plus 1. For example, cL 6 and cH 2 give 5
  // + 1 * 200 = 205.
  int count = (B(frame[6]) - 1) + (B(frame[7]) - 1) * 200;
  int number = (B(frame[8]) - 1) + (B(frame[9]) - 1) * 200;
  if (number < 1 || number > count) {
    Log("--", frame, "record number outside its table");
    return;
  }
  std::string record = frame.substr(10, length - 4);
  // Every terminal in a download takes the record, and a table is rebuilt empty when its count
  // changes.
  for (auto& [address, terminal] : terminals_) {
    if (!terminal.inDownload) continue;
    ReceivedTable& received = terminal.tables[table];
    if (received.count != count) received = {count, std::vector<std::string>(static_cast<size_t>(count))};
    received.records[static_cast<size_t>(number - 1)] = record;
    terminal.lastRecord = {table, number};
    terminal.confirmDownload = true;
  }
}

std::string TerminalSimulator::OnRecordPoll(SimTerminal& terminal) {
  ++terminal.recordPolls;
  // confirmDownload stays set, so every later poll is refused again.
  if (terminal.refuseRecords) return CommandOnly(terminal.number, 2);
  auto failing = terminal.failRecord.find(terminal.lastRecord);
  // Each held-back confirmation uses up one from the count. The empty reply leaves the poll
  // unanswered and confirmDownload still set.
  if (failing != terminal.failRecord.end() && failing->second > 0) {
    --failing->second;
    Log("--", "", "confirmation of record " + std::to_string(terminal.lastRecord.second) + " held back on purpose");
    return {};
  }
  terminal.confirmDownload = false;
  return CommandOnly(terminal.number, 1);
}

std::string TerminalSimulator::NextPacket(SimTerminal& terminal) {
  if (terminal.outgoingIndex >= terminal.outgoing.size()) return {};
  return terminal.outgoing[terminal.outgoingIndex++];
}

// A pending record confirmation comes first, then an unfinished request restarted, then a
// command-only request, then a new request, and otherwise the empty reply. The offered flag counts
// command 3 apart from plain polls.
std::string TerminalSimulator::OnPoll(SimTerminal& terminal, bool offered) {
  if (offered) {
    ++terminal.offers;
  } else {
    ++terminal.polls;
  }
  if (terminal.confirmDownload) return OnRecordPoll(terminal);
  if (!terminal.outgoing.empty()) {
    // A request that was never answered is sent again from its first packet.
    terminal.outgoingIndex = 0;
    return NextPacket(terminal);
  }
  if (!terminal.requests.empty() && terminal.requests.front().commandOnly) {
    uint8_t command = terminal.requests.front().type;
    terminal.requests.pop_front();
    terminal.completingFrame.clear();
    return CommandOnly(terminal.number, command);
  }
  if (!terminal.requests.empty()) {
    terminal.completingFrame.clear();
    terminal.outgoing = RequestPackets(terminal.number, terminal.requests.front());
    terminal.sending = terminal.requests.front();
    terminal.requests.pop_front();
    terminal.outgoingIndex = 0;
    terminal.current = {};
    return NextPacket(terminal);
  }
  return EmptyReply(terminal.number);
}

std::string TerminalSimulator::OnCommand(SimTerminal& terminal, uint8_t command) {
  switch (command) {
    case 1:
      if (!terminal.outgoing.empty() && terminal.outgoingIndex >= terminal.outgoing.size()) {
        // The last packet acknowledged (a short message is answered so):
        // the request has arrived, and the terminal says so with an empty reply.
        terminal.outgoing.clear();
        terminal.outgoingIndex = 0;
        return EmptyReply(terminal.number);
      }
      // In the middle of a request, an ack brings the next packet; with nothing to send, the
      // terminal stays quiet.
      return NextPacket(terminal);
    case 2:
      ++terminal.repeatRequests;
      // This repeats the packet sent last, or sends the empty reply when no packet is pending.
      if (terminal.outgoingIndex == 0) return EmptyReply(terminal.number);
      return terminal.outgoing[terminal.outgoingIndex - 1];
    case 3:
      return OnPoll(terminal, true);
    case 4:
      terminal.inDownload = false;
      terminal.confirmDownload = false;
      ++terminal.downloadsEnded;
      return CommandOnly(terminal.number, 1);
    case 35:
      if (terminal.ignoreDownloadNotice) return {};
      // A new download: what an earlier one left is replaced.
      if (!terminal.inDownload) terminal.tables.clear();
      terminal.inDownload = true;
      ++terminal.downloadNotices;
      return CommandOnly(terminal.number, 1);
    default:
      return {};
  }
}

std::string TerminalSimulator::OnData(SimTerminal& terminal, const std::string& frame, uint8_t type) {
  if (type == 0x55) {
    std::string echo = frame;
    // Only frames longer than 10 bytes are damaged, at byte 9, the second data byte.
    if (terminal.damageTestEcho && echo.size() > 10) echo[9] = C(B(echo[9]) ^ 0x40);
    return echo;
  }
  size_t length = B(frame[5]);
  // A damaged packet gets no ack, and the sending state is left untouched.
  if (frame.size() != length + 8 || length < 2 || B(frame[6 + length]) != Sum(frame.substr(6, length))) {
    Log("--", frame, "damaged, not acknowledged");
    return {};
  }
  // Any answer for us ends the request we were sending.
  terminal.outgoing.clear();
  terminal.outgoingIndex = 0;
  int count = B(frame[6]);
  int index = B(frame[7]);
  std::string piece = frame.substr(8, length - 2);
  // Types 5 and 28, and 29 or 30 in a single packet, are taken whole and acknowledged at once.
  if (type == 5 || type == 28 || (count == 1 && index == 1 && (type == 29 || type == 30))) {
    bool loginAnswer = type == 29 || type == 30;
    if (loginAnswer && frame == terminal.completingFrame) {
      // Our acknowledgement of a login answer was lost and the link sent it
      // again: the screen already shows it.
      Log("--", frame, "the login answer again: acknowledged, not shown twice");
      return CommandOnly(terminal.number, 1);
    }
    if (loginAnswer) terminal.completingFrame = frame;
    terminal.singleFrames.push_back(frame);
    terminal.singleFramesSentBefore.push_back(terminal.requestsSentInFull);
    return CommandOnly(terminal.number, 1);
  }
  terminal.answerFrames.push_back(frame);
  if (frame == terminal.completingFrame) {
    // The link sends a packet again when our acknowledgement did not reach
    // it in time: the screen already shows that answer.
    Log("--", frame, "the answer's last packet again: acknowledged, not shown twice");
    return CommandOnly(terminal.number, 1);
  }
  // A change of count or type starts a new answer; packets of the same shape add to the current
  // one.
  if (terminal.current.count != count || terminal.current.type != type) terminal.current = {type, count, {}};
  if (index >= 1 && index <= count) {
    terminal.current.pieces.resize(static_cast<size_t>(count));
    terminal.current.pieces[static_cast<size_t>(index - 1)] = piece;
  }
  // The answer is recorded when its last index arrives; pieces that never came stay empty.
  if (index == count) {
    terminal.current.requestsSentBefore = terminal.requestsSentInFull;
    terminal.answers.push_back(terminal.current);
    terminal.completingFrame = frame;
  }
  return CommandOnly(terminal.number, 1);
}

}  // namespace tools
