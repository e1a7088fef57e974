/*
 * Reads the reply file found in the folder into a ReplyFile, recording the file's identity, times
 * and size before and after each read. If the two versions differ, the read is tried again, up to
 * three tries. The result is Read only when one try saw a file that did not change while it was
 * read.
 */
#include "dorvik/sending/reply_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exchange_files.h"

namespace dorvik {

namespace {
constexpr int kReadTries = 3;

ReplyVersion VersionOf(const struct stat& info) {
  ReplyVersion version;
  version.device = static_cast<uint64_t>(info.st_dev);
  version.inode = static_cast<uint64_t>(info.st_ino);
  // Seconds and nanoseconds are joined into one count, so two rewrites within the same second
  // still differ.
  version.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  version.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  version.size = static_cast<int64_t>(info.st_size);
  return version;
}

bool ReadAll(int fd, std::string& bytes) {
  bytes.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Reads until end of file, and retries a read that a signal interrupted.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
}
}  // namespace

ReplyRead ReadReplyFile(const std::string& folder, ReplyFile& reply) {
  auto path = platform::FindFile(folder, kReplyFile);
  if (!path) return ReplyRead::Missing;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  // If the file vanishes between being found and being opened, that counts as missing.
  if (fd < 0) return errno == ENOENT ? ReplyRead::Missing : ReplyRead::Unreadable;
  ReplyRead result = ReplyRead::Unreadable;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    struct stat before, after;
    // Any failing call ends the tries with Unreadable. The seek back to the start lets a retry
    // read the whole file again.
    if (fstat(fd, &before) != 0 || lseek(fd, 0, SEEK_SET) != 0 || !ReadAll(fd, reply.bytes) || fstat(fd, &after) != 0) break;
    // Written to while we read: what we have may be half old, half new.
    if (!(VersionOf(before) == VersionOf(after))) continue;
    reply.version = VersionOf(after);
    reply.lines = platform::SplitLines(reply.bytes);
    result = ReplyRead::Read;
    break;
  }
  close(fd);
  return result;
}

}  // namespace dorvik
