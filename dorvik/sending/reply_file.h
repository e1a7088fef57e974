#pragma once
// The host's reply file TXT/R1.txt, read once per reply notice. Its version
// (file, times of the last write and the last change, size) and its bytes
// tell whether a notice is for the file last handled. The change time moves
// on every rewrite, also one that keeps the old time stamp (cp -p, touch -r)
// or comes within the same second; what it cannot tell apart: a file system
// whose change times have whole seconds (or none), where an equal answer
// rewritten within that second looks like the file last handled, and a file
// whose status alone changed (chmod, a new link), which looks rewritten.
#include <cstdint>
#include <string>
#include <vector>

namespace dorvik {

inline constexpr char kReplyFile[] = "R1.txt";

struct ReplyVersion {
  uint64_t device = 0, inode = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;  // the inode's change time: moves on any rewrite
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
