/*
 * Plays a base station in software: Feed buffers the bytes Dorvik writes, splits off unframed
 * configuration commands and preamble-led frames, and hands each frame to HandleFrame, which
 * dispatches on its lead and type bytes. Data frames go to OnData, which either gathers download
 * table records through OnRecordPacket or joins a terminal's message packets and answers test
 * echoes and roll calls. Every reply is built by Frames and returned from Feed as one string.
 * configMode_, announcing_, buffer_ and the partial-record maps carry state between calls, so
 * bytes must be fed in the order they arrive.
 */
#include "tools/station-sim/station_sim.h"

#include <cstdio>

#include "tools/common/frame_text.h"

namespace tools {

namespace {
// Reads a char as an unsigned byte, so values such as 0xFF compare correctly however char is
// signed.
uint8_t B(char c) { return static_cast<uint8_t>(c); }
// Keeps only the low byte of v, so bytes can be written into a std::string.
char C(int v) { return static_cast<char>(static_cast<uint8_t>(v)); }
// Three zero bytes that start every frame in both directions.
const std::string kPreamble(3, '\0');
}  // namespace

bool IsTableTag(const std::string& code) {
  // Matches exactly, trailing spaces included: "CLB " is a table tag and "CLB" is not.
  for (const char* tag : {"JDMC", "CLB ", "TCB ", "TCPB", "QCB ", "TLYB", "KYQB", "CPB ", "XGMM"}) {
    if (code == tag) return true;
  }
  return false;
}

StationTerminal& StationSimulator::AddTerminal(int number) {
  // operator[] creates the terminal if it is new, or returns the existing one with its settings
  // kept. The reference stays valid because std::map does not move its nodes when others are
  // inserted.
  StationTerminal& t = terminals_[number];
  t.number = number;
  return t;
}

StationTerminal* StationSimulator::Find(int number) {
  auto it = terminals_.find(number);
  return it == terminals_.end() ? nullptr : &it->second;
}

void StationSimulator::Log(const std::string& direction, const std::string& bytes, const std::string& what) {
  // Nothing is formatted unless a log sink is set.
  if (log) log("[station] " + direction + " " + HexBytes(bytes) + "  (" + what + ")");
}

std::string StationSimulator::Frames(const std::string& code, const std::string& content, size_t packetSize,
                                     uint8_t address) const {
  std::string out;
  size_t at = 0;
  int packet = 1;
  // A do-while so that empty content still yields one frame. For example, 120 content bytes at
  // packetSize 54 give packets 1, 2 and 3 with 54, 54 and 12 bytes, more flags 1, 1, 0 and length
  // bytes 61, 61, 19. The 7 counts address, packet, more and the four code bytes.
  do {
    std::string chunk = content.substr(at, packetSize);
    at += chunk.size();
    bool more = at < content.size();
    out += kPreamble + C(0xC0 + station_) + C(0x02) + C(static_cast<int>(7 + chunk.size())) + C(address) + C(packet++) +
           C(more ? 1 : 0) + code.substr(0, 4) + chunk;
  } while (at < content.size());
  return out;
}

// Single empty-content frames sent to address 0xFF.
std::string StationSimulator::TimeQuery() const { return Frames("SJCX", ""); }
std::string StationSimulator::StationLost() const { return Frames("RRRR", ""); }

std::string StationSimulator::Feed(std::string_view bytes) {
  buffer_ += bytes;
  std::string out;
  for (;;) {
    if (buffer_.empty()) break;
    // Unframed configuration bytes.
    if (B(buffer_[0]) == 0xFF) {
      // Waits for all five bytes of the command. A five-byte command that is not the one below is
      // recorded and dropped without a reply.
      if (buffer_.size() < 5) break;
      std::string command = buffer_.substr(0, 5);
      buffer_.erase(0, 5);
      rawFromDorvik.push_back(command);
      if (command == "\xFF\x23\xDC\x55\xAA") {
        configMode_ = true;
        Log("<-", command, "enter configuration mode");
        std::string ack = "\xFF\xAA\x55\x32\xCD";
        Log("->", ack, "configuration acknowledged");
        out += ack;
      }
      continue;
    }
    // The four-byte record is recognised only straight after the configuration command. For
    // example, a third byte of 0x0A gives channel (0x0A & 0x1E) / 2 = 5, and a fourth byte of 0xC1
    // gives station 1.
    if (configMode_ && B(buffer_[0]) == 0x03) {
      if (buffer_.size() < 4) break;
      std::string record = buffer_.substr(0, 4);
      buffer_.erase(0, 4);
      rawFromDorvik.push_back(record);
      configuredChannel = (B(record[2]) & 0x1E) / 2;
      configured = B(record[3]) - 0xC0;
      configMode_ = false;
      Log("<-", record, "data station " + std::to_string(configured) + " channel " + std::to_string(configuredChannel));
      continue;
    }
    size_t start = buffer_.find(kPreamble);
    if (start == std::string::npos) {
      // Keeps the last two bytes, because a preamble split across two Feed calls may have begun
      // there.
      buffer_.erase(0, buffer_.size() > 2 ? buffer_.size() - 2 : 0);
      break;
    }
    buffer_.erase(0, start);
    size_t at = 3;
    while (at < buffer_.size() && buffer_[at] == '\0') ++at;  // extra zeros
    // Needs the lead byte and the byte after it before the frame's length can be known.
    if (at + 1 >= buffer_.size()) break;
    uint8_t lead = B(buffer_[at]);
    size_t need;
    if (lead == 0x01) {
      need = at + 2;  // direct poll: 01 T
    } else {
      uint8_t type = B(buffer_[at + 1]);
      if (type == 0x01) {
        // Lead, type and terminal number.
        need = at + 3;
      } else if (type == 0x02) {
        if (at + 2 >= buffer_.size()) break;
        // Lead, type and length byte, then as many bytes as the length says.
        need = at + 3 + B(buffer_[at + 2]);
      } else {
        need = at + 2;
      }
    }
    if (buffer_.size() < need) break;
    std::string frame = buffer_.substr(0, need);
    buffer_.erase(0, need);
    rawFromDorvik.push_back(frame);
    // Drops the extra zeros so that HandleFrame always finds the lead byte at index 3.
    out += HandleFrame(frame.substr(at - 3));
  }
  return out;
}

std::string StationSimulator::HandleFrame(const std::string& f) {
  uint8_t lead = B(f[3]);
  if (lead == 0x01) {
    Log("<-", f, "direct poll T" + std::to_string(B(f[4])));
    return {};
  }
  uint8_t type = B(f[4]);
  if (type == 0x01) {
    int number = B(f[5]);
    if (!quietPolls) Log("<-", f, "poll T" + std::to_string(number));
    StationTerminal* t = Find(number);
    // Unknown or switched-off terminals do not answer. A terminal counts polls only while it is
    // on.
    if (t == nullptr || t->off) return {};
    ++t->polls;
    if (t->requests.empty()) return {};
    StationRequest request = t->requests.front();
    t->requests.pop_front();
    t->sent.push_back(request);
    char digits[8];
    // A three-digit, zero-padded terminal number: terminal 7 gives "007".
    std::snprintf(digits, sizeof digits, "%03d", number % 1000);
    std::string content = std::string(1, C(number)) + digits + request.fields;
    std::string out = Frames(request.code, content, request.packetSize);
    Log("->", out, "request " + request.code + " from T" + std::to_string(number));
    return out;
  }
  if (type == 0x04 || type == 0x05) {
    Log("<-", f, type == 0x04 ? "query begin" : "query end");
    return {};
  }
  if (type == 0x03) {
    int station = lead - 0xC0;
    Log("<-", f, "station query " + std::to_string(station));
    // Answers only the station number set by the data-station record. The channel is packed back
    // as it was read: channel 5 gives 0x80 + 0x0A = 0x8A.
    if (station != configured) return {};
    std::string report{C(0x50), C(0x80 + ((2 * configuredChannel) & 0x1E)), C(0xC0 + station), C(0xF6)};
    std::string out = Frames("DQPZ", report);
    Log("->", out, "DQPZ station " + std::to_string(station));
    return out;
  }
  if (type == 0x02 && f.size() >= 13) {
    // Splits the frame as Frames lays it out: address at 6, packet at 7, more at 8, code at 9 to
    // 12 and content from 13.
    return OnData(B(f[6]), B(f[7]), B(f[8]) != 0, f.substr(9, 4), f.substr(13), f);
  }
  Log("<-", f, "unknown");
  return {};
}

std::string StationSimulator::OnData(uint8_t address, uint8_t packet, bool more, const std::string& code,
                                     const std::string& content, const std::string& frame) {
  Log("<-", frame, code + " packet " + std::to_string(packet) + (more ? " (more)" : "") + " to T" + std::to_string(address));
  if (code == "QBKS" && address == 0) {
    // A new download: what the last one left is forgotten.
    if (!announcing_) {
      for (auto& [number, t] : terminals_) t.records.clear();
    }
    announcing_ = true;
    return {};
  }
  announcing_ = false;
  if (IsTableTag(code)) {
    // Every broadcast table packet frame is kept, not one per record.
    if (address == 0) records.push_back(frame);
    OnRecordPacket(address, packet, more, code, content);
    return {};
  }
  if (address == 0 || B(code[0]) < 0x20) return {};
  StationTerminal* t = Find(address);
  if (t == nullptr || t->off) return {};
  // Packet 1 starts the message again, and later packets append until one arrives with more
  // cleared.
  if (packet == 1) {
    t->partial.clear();
    t->partialCode = code;
  }
  t->partial += content;
  if (more) return {};
  t->received.emplace_back(code, t->partial);
  if (code == "TXCS") {
    std::string text = t->partial;
    // Replaces the middle byte: "hello" becomes "heYlo".
    if (t->damageTestEcho && !text.empty()) text[text.size() / 2] = 'Y';
    std::string out = Frames("TXCS", std::string(1, C(address)) + text);
    Log("->", out, std::string("test echo") + (t->damageTestEcho ? ", damaged" : ""));
    return out;
  }
  if (code == "XZDM") return AnswerRollCall(*t);
  return {};
}

void StationSimulator::OnRecordPacket(uint8_t address, uint8_t packet, bool more, const std::string& code,
                                      const std::string& content) {
  // The 13-byte prefix holds 5 digits of record number, 4 of count and 4 of index.
  if (content.size() < 13) return;
  int number = std::atoi(content.substr(0, 5).c_str());
  if (packet == 1) {
    partial_[address] = {code, std::atoi(content.substr(5, 4).c_str()), std::atoi(content.substr(9, 4).c_str()), {}};
    partialNumber_[address] = number;
  } else if (partialNumber_[address] != number) {
    return;  // a later packet of a record whose first packet was lost
  }
  partial_[address].data += content.substr(13);
  if (more) return;
  const ReceivedRecord& record = partial_[address];
  for (auto& [terminal, t] : terminals_) {
    if (address != 0 && terminal != address) continue;
    // A broadcast record reaches every terminal except those listing it as missing. A record sent
    // to one terminal reaches only that one and takes it off its missing list.
    if (address == 0 && t.missing.count(number) != 0) continue;  // not heard
    t.records[number] = record;
    if (address != 0) t.missing.erase(number);
  }
  Log("  ", "", "record " + std::to_string(number) + " " + code + " " + std::to_string(record.index) + "/" +
                    std::to_string(record.count) + " complete");
}

std::string StationSimulator::AnswerRollCall(StationTerminal& t) {
  std::string content1(1, C(t.number));
  switch (t.rollCallAnswer) {
    case DownloadAnswer::Finished:
      ++t.finished;
      return Frames("XZWC", content1);
    case DownloadAnswer::Failed:
      return Frames("XZSB", content1);
    case DownloadAnswer::Silent:
      return {};
    case DownloadAnswer::Resend:
      break;
  }
  // Scripted entries take precedence over the ones worked out from missing.
  if (!t.resendEntries.empty()) return Frames("XZCC", content1 + t.resendEntries);
  if (t.missing.empty()) {
    ++t.finished;
    return Frames("XZWC", content1);
  }
  // Runs of consecutive missing records: 5 digits of the first (counted
  // from 0), then how many.
  std::string entries;
  auto it = t.missing.begin();
  while (it != t.missing.end()) {
    int first = *it;
    int count = 1;
    // For example, missing {3, 4, 5, 9} gives the entries "00002" with count byte 3 and "00008"
    // with count byte 1. A run of 300 is split into 255 and 45 because the count is one byte.
    for (++it; it != t.missing.end() && *it == first + count && count < 255; ++it) ++count;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%05d", first - 1);
    entries += std::string(digits) + C(count);
  }
  return Frames("XZCC", content1 + entries);
}

}  // namespace tools
