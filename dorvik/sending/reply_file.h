#pragma once
// The host's reply file TXT/R1.txt, read once per reply notice. Its version
// (file, time of the last write, size) and its bytes tell whether a notice
// is for the file last handled; they cannot tell two equal answers apart (a
// copy keeping its time stamp, a rewrite within one second), which is why a
// reply that answers an awaiting request is sent whatever its file.
#include <cstdint>
#include <string>
#include <vector>

namespace dorvik {

inline constexpr char kReplyFile[] = "R1.txt";

struct ReplyVersion {
  uint64_t device = 0, inode = 0;
  int64_t modifiedNs = 0;
  int64_t size = -1;
  bool operator==(const ReplyVersion&) const = default;
};

struct ReplyFile {
  ReplyVersion version;
  std::string bytes;
  std::vector<std::string> lines;
  // The same file, unchanged: a notice for a reply that was handled already.
  bool SameAs(const ReplyFile& other) const { return version == other.version && bytes == other.bytes; }
};

enum class ReplyRead { Read, Missing, Unreadable };

// Reads the reply file whatever the letter case of its name; a file that
// changes while it is read is read again.
ReplyRead ReadReplyFile(const std::string& folder, ReplyFile& reply);

}  // namespace dorvik
