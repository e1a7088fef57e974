/*
 * Reads and writes the exchange folder's text files, each found by a name matched without regard
 * to ASCII letter case. Every write first resolves its target through FindFile, so an existing
 * file keeps its own spelling and a new one takes the given name. Plain writes and appends open
 * the target directly. Replacements write a hidden temporary file and rename it over the target;
 * the hand-over variant unlinks the old file first and may pass the rename through a HandOverGate.
 * Line helpers join lines with CR LF and split on any line ending.
 */
#include "platform/exchange_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace platform {

namespace fs = std::filesystem;

namespace {
// Only bytes below 0x80 are folded, so multibyte characters must match byte for byte: "ABC"
// matches "abc", but two differing non-ASCII bytes never match.
bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80) {
      if (std::tolower(x) != std::tolower(y)) return false;
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

// An existing file is reused under its own path, so writing "data.txt" when "DATA.TXT" exists
// keeps the upper-case name.
std::string TargetPath(const std::string& folder, const std::string& name) {
  auto existing = FindFile(folder, name);
  return existing ? *existing : folder + "/" + name;
}

// Loops until every byte is written, retrying after EINTR and after short writes; a failing close
// also makes the result false.
bool WriteWithFlags(const std::string& path, const std::string& bytes, int flags) {
  int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  return ok;
}

// Every line, the last one included, ends in CR LF: an empty vector gives an empty file, and {"a"}
// gives "a\r\n".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const auto& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}
}  // namespace

std::optional<std::string> FindFile(const std::string& folder, const std::string& name) {
  std::error_code error;
  std::string exact = folder + "/" + name;
  if (fs::is_regular_file(exact, error)) return exact;
  // The scan runs only when the exact name is absent; an unreadable folder sets error and ends the
  // loop with nothing found. Among several case variants, the first in directory order wins.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string candidate = it->path().filename().string();
    if (SameIgnoringAsciiCase(candidate, name)) return it->path().string();
  }
  return std::nullopt;
}

std::vector<std::string> SplitLines(const std::string& contents) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < contents.size(); ++i) {
    char c = contents[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      // A CR directly followed by LF is a single ending, so "a\r\nb" gives two lines, while
      // "a\n\nb" gives three with an empty middle one.
      if (c == '\r' && i + 1 < contents.size() && contents[i + 1] == '\n') ++i;
    } else {
      current.push_back(c);
    }
  }
  // A trailing piece is kept only when it is non-empty, so "a\r\n" yields one line, not two.
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::optional<std::string> ReadFileBytes(const std::string& folder, const std::string& name) {
  auto path = FindFile(folder, name);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read error fails here; an empty file yields an empty string.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::string>> ReadLines(const std::string& folder, const std::string& name) {
  auto bytes = ReadFileBytes(folder, name);
  if (!bytes) return std::nullopt;
  return SplitLines(*bytes);
}

bool WriteLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines) {
  return WriteFileBytes(folder, name, JoinLines(lines));
}

bool ReplaceLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines) {
  return ReplaceFileBytes(folder, name, JoinLines(lines));
}

namespace {
// RenamedOver lets rename replace the old target in one step; UnlinkedFirst removes the old target
// first, as HandOverLines needs.
enum class OldFile { RenamedOver, UnlinkedFirst };

// The temporary is fully written and closed before the gate is entered, so only the rename waits
// on the gate. The gate is left after the rename whatever its outcome, and each failure after the
// temporary is created unlinks it.
bool Replace(const std::string& folder, const std::string& name, const std::string& bytes, OldFile old,
             HandOverGate* gate = nullptr) {
  if (!EnsureFolder(folder)) return false;
  std::string target = TargetPath(folder, name);
  // Hidden, and never matched by a look-up of `name` in any letter case.
  std::string temporary = folder + "/." + name + ".tmp";
  // O_NOFOLLOW refuses a temporary that is a symbolic link; O_TRUNC drops anything left by an
  // earlier failed attempt.
  if (!WriteWithFlags(temporary, bytes, O_TRUNC | O_NOFOLLOW)) {
    unlink(temporary.c_str());
    return false;
  }
  if (gate != nullptr && !gate->Enter(temporary)) {
    unlink(temporary.c_str());
    return false;
  }
  // An old file that cannot be unlinked is still renamed over below.
  if (old == OldFile::UnlinkedFirst) unlink(target.c_str());
  bool renamed = rename(temporary.c_str(), target.c_str()) == 0;
  if (!renamed) unlink(temporary.c_str());
  if (gate != nullptr) gate->Leave();
  return renamed;
}
}  // namespace

bool ReplaceFileBytes(const std::string& folder, const std::string& name, const std::string& bytes) {
  return Replace(folder, name, bytes, OldFile::RenamedOver);
}

bool HandOverLines(const std::string& folder, const std::string& name, const std::vector<std::string>& lines,
                   HandOverGate* gate) {
  return Replace(folder, name, JoinLines(lines), OldFile::UnlinkedFirst, gate);
}

// Writes in place, so unlike ReplaceFileBytes a reader may see a partly written file.
bool WriteFileBytes(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!EnsureFolder(folder)) return false;
  return WriteWithFlags(TargetPath(folder, name), bytes, O_TRUNC);
}

bool AppendFileBytes(const std::string& folder, const std::string& name, const std::string& bytes) {
  if (!EnsureFolder(folder)) return false;
  return WriteWithFlags(TargetPath(folder, name), bytes, O_APPEND);
}

bool RemoveFile(const std::string& folder, const std::string& name) {
  // Several files may differ only in letter case, so each pass removes one match until none is
  // left. A removal that fails or finds nothing returns false, which ends the loop.
  while (auto path = FindFile(folder, name)) {
    std::error_code error;
    if (!fs::remove(*path, error) || error) return false;
  }
  return true;
}

// The final is_directory test decides the result, not the creation call, so a folder made
// meanwhile by someone else still counts.
bool EnsureFolder(const std::string& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return true;
  fs::create_directories(folder, error);
  return fs::is_directory(folder, error);
}

}  // namespace platform
