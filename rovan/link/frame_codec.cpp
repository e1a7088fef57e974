/*
 * Builds and checks the byte frames of the first-generation radio link. Address writes the 00 T ~T
 * head every frame starts with, and WrapData adds the type, its complement, length, data, checksum
 * and FF. The packet, time, test and record builders only assemble the data part and pass it to
 * WrapData. ParseFrame and ValidateTestEcho check received frames against the same layout, and
 * CutCp936 keeps text fields from splitting a double-byte character.
 */
#include "rovan/link/frame_codec.h"

#include <cstdio>

namespace rovan {

namespace {
std::string Address(uint8_t terminal) {
  std::string frame;
  frame += Char(0x00);
  frame += Char(terminal);
  // Terminal 7 gives 00 07 F8.
  frame += Char(255 - terminal);
  return frame;
}

// 00 T ~T C ~C L data K FF: the data frame around `data`.
std::string WrapData(uint8_t terminal, uint8_t type, std::string_view data) {
  std::string frame = Address(terminal);
  frame += Char(type);
  frame += Char(255 - type);
  // The length travels as a single byte, so callers keep data within kMaxDataLength.
  frame += Char(static_cast<int>(data.size()));
  frame += data;
  frame += Char(Checksum(data));
  frame += Char(0xFF);
  return frame;
}

std::string TwoDigits(int value) {
  char text[8];
  // Only the last two digits are kept, so a four-digit year shows its final two.
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}
}  // namespace

uint8_t Checksum(std::string_view data) {
  unsigned sum = 0;
  for (char c : data) sum += Byte(c);
  // The result lies in 1 to 128. For example, bytes 0x7F and 0x02 sum to 129, so 129 % 128 + 1 =
  // 2.
  return static_cast<uint8_t>(sum % 128 + 1);
}

std::string CommandFrame(uint8_t terminal, uint8_t command) {
  std::string frame = Address(terminal);
  // A poll is the bare 00 T ~T FF.
  if (command != kPoll) {
    frame += Char(command);
    frame += Char(255 - command);
  }
  frame += Char(0xFF);
  return frame;
}

std::string PacketFrame(uint8_t terminal, uint8_t type, int count, int index, std::string_view piece) {
  std::string data;
  data += Char(count);
  data += Char(index);
  data += piece.substr(0, kMaxDataLength - 2);  // the length byte counts N, I and the piece
  return WrapData(terminal, type, data);
}

std::string CutCp936(std::string_view text, size_t width) {
  size_t end = 0;
  while (end < text.size()) {
    // A byte above 0x80 is taken as a lead byte covering two bytes. With width 3 and "a", a
    // two-byte character, "b", the cut ends at 3 bytes. A lead byte without its second byte at the
    // end of the text is dropped.
    size_t next = end + (Byte(text[end]) > 0x80 ? 2 : 1);
    if (next > width || next > text.size()) break;
    end = next;
  }
  return std::string(text.substr(0, end));
}

std::string TimeFrame(uint8_t terminal, std::string_view hotelName, const std::tm& t) {
  std::string name = CutCp936(hotelName, kHotelNameWidth);
  // The odd blank goes after the name: a 15-byte name gets 2 blanks before and 3 after.
  size_t before = (kHotelNameWidth - name.size()) / 2;
  size_t after = kHotelNameWidth - name.size() - before;
  std::string data;
  // The two 1 bytes, 13 digits (year 2, weekday 1, five fields of 2) and the 20-byte name make 35
  // data bytes.
  data += Char(1);
  data += Char(1);
  data += TwoDigits(t.tm_year + 1900);
  data += static_cast<char>('1' + t.tm_wday);  // 1 = Sunday ... 7 = Saturday
  data += TwoDigits(t.tm_mon + 1) + TwoDigits(t.tm_mday) + TwoDigits(t.tm_hour) + TwoDigits(t.tm_min) +
          TwoDigits(t.tm_sec);
  data += std::string(before, ' ') + name + std::string(after, ' ');
  return WrapData(terminal, kTimeType, data);
}

std::string TestFrame(uint8_t terminal, uint8_t sequence) {
  std::string data;
  data += Char(sequence);
  // The sequence plus bytes 1 to 52 make 53 data bytes; with head, type pair, length, checksum and
  // FF the frame is 61 bytes.
  for (int i = 1; i <= 52; ++i) data += Char(i);
  return WrapData(terminal, kTestType, data);
}

std::string EncodeCounter(int n) {
  std::string bytes;
  // The +1 keeps both bytes off 00. For example, 450 gives 450 % 200 + 1 = 51 and 450 / 200 + 1 =
  // 3.
  bytes += Char(n % 200 + 1);
  bytes += Char(n / 200 + 1);
  return bytes;
}

std::string RecordFrame(int table, int recordCount, int recordNumber, std::string_view line, size_t width) {
  std::string record = CutCp936(line, width);
  // A stray 00 or FF in a broken table file would end the frame early at
  // the terminal; it travels as a blank.
  for (char& c : record) {
    if (Byte(c) == 0x00 || Byte(c) == 0xFF) c = ' ';
  }
  record.resize(width, ' ');
  std::string data = EncodeCounter(recordCount) + EncodeCounter(recordNumber) + record;
  // Table 0 goes as type 1, broadcast to every terminal.
  return WrapData(kAllTerminals, static_cast<uint8_t>(table + 1), data);
}

std::string FinishFrame(std::string prepared) {
  // `prepared` must already hold 00 T ~T C ~C. Five bytes or fewer only get the FF, and anything
  // past byte 5 is data, which gets the length inserted before it.
  if (prepared.size() > 5) {
    if (prepared.size() - 5 > kMaxDataLength) prepared.resize(5 + kMaxDataLength);
    std::string data = prepared.substr(5);
    prepared.insert(prepared.begin() + 5, Char(static_cast<int>(data.size())));
    prepared += Char(Checksum(data));
  }
  prepared += Char(0xFF);
  return prepared;
}

ParsedFrame ParseFrame(uint8_t terminal, std::string_view f) {
  ParsedFrame result;
  // Each rejection returns accepted false with kNoType and an empty payload.
  if (f.size() < 4) return result;
  if (Byte(f[0]) != 0x00 || Byte(f[1]) != terminal || Byte(f[2]) != 255 - terminal) return result;
  uint8_t type = Byte(f[3]);
  // 00 T ~T FF is the empty reply.
  if (type == 0xFF) {
    result.accepted = true;  // empty reply: nothing to send
    return result;
  }
  if (type < 1 || type > 200) return result;
  if (f.size() < 6 || Byte(f[4]) != 255 - type || Byte(f.back()) != 0xFF) return result;
  // Byte 5 being FF means a command-only frame 00 T ~T C ~C FF, already checked to end in FF.
  if (Byte(f[5]) == 0xFF) {
    result.accepted = true;
    result.type = type;
    result.payload = "\xFF";
    return result;
  }
  size_t length = Byte(f[5]);
  // The six head bytes, the data, the checksum and FF give length + 8; for example, length 53
  // needs 61 bytes.
  if (f.size() != length + 8) return result;
  std::string_view data = f.substr(6, length);
  if (Byte(f[6 + length]) != Checksum(data)) return result;
  result.accepted = true;
  result.type = type;
  result.payload = std::string(data);
  return result;
}

bool ValidateTestEcho(uint8_t terminal, std::string_view r, uint8_t sequence) {
  // The head must be 00 T ~T, the test type with its complement 0xAA, and length 0x35 (53). The
  // sequence byte at index 6 is not compared directly; it only enters the checksum.
  if (r.size() <= 10) return false;
  const uint8_t head[6] = {0x00, terminal, static_cast<uint8_t>(255 - terminal), kTestType, 0xAA, 0x35};
  for (int i = 0; i < 6; ++i) {
    if (Byte(r[i]) != head[i]) return false;
  }
  unsigned sum = sequence;
  size_t checksumAt = r.size() - 2;  // 0-based: the byte before the terminator
  for (size_t i = 7; i < checksumAt; ++i) {
    // Index 7 must hold 1 and index 8 must hold 2, and so on up to the checksum byte.
    if (Byte(r[i]) != i - 6) return false;  // byte 8 (1-based) counts 1
    sum += Byte(r[i]);
  }
  return Byte(r[checksumAt]) == sum % 128 + 1 && Byte(r.back()) == 0xFF;
}

}  // namespace rovan
