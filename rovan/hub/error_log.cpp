#include "rovan/hub/error_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "platform/service/journal.h"

namespace rovan {

std::string LogTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

ErrorLog::ErrorLog(std::string folder, std::string programPath)
    : folder_(std::move(folder)),
      programPath_(std::move(programPath)),
      path_(folder_ + "/rovan.txt"),
      timeStamp_(LogTimeStamp) {}

std::string ErrorLog::ScreenshotPath(int number) const { return folder_ + "/rovan" + std::to_string(number) + ".JPG"; }

int ErrorLog::AppendNumbered(const std::string& text) {
  std::lock_guard guard(lock_);
  std::string clean = text;
  for (char& c : clean) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  int lines = 0;
  if (auto bytes = platform::ReadFileBytes(folder_, "rovan.txt")) lines = static_cast<int>(platform::SplitLines(*bytes).size());
  int number = lines + 1;
  platform::service::JournalLine(platform::service::kJournalError, "error " + std::to_string(number) + ": " + clean);
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%5d", number);
  std::string entry = std::string(prefix) + ' ' + LogTimeStamp() + ' ' + platform::Utf8ToCp936(clean) + "\r\n";
  NoteWrite(platform::AppendFileBytes(folder_, "rovan.txt", entry), text);
  return number;
}

void ErrorLog::NoteWrite(bool written, const std::string& entry) {
  // The log cannot report its own failure: standard error does, once per
  // episode, with the first entry that was lost.
  if (!written && !writeFailing_) {
    std::cerr << "rovan: cannot write the error log " << path_ << "; entries are lost until it can be written: "
              << entry << std::endl;
  } else if (written && writeFailing_) {
    std::cerr << "rovan: the error log " << path_ << " can be written again" << std::endl;
  }
  writeFailing_ = !written;
}

void ErrorLog::AssertLog(const std::string& message, const std::string& unit, int line) noexcept {
  platform::service::JournalLine(platform::service::kJournalWarning, message + " " + unit + "--" + std::to_string(line));
  try {
    std::lock_guard guard(lock_);
    struct stat info;
    bool full = stat(path_.c_str(), &info) == 0 && info.st_size >= kErrorLogLimitBytes;
    std::vector<std::string> lines;
    if (auto bytes = platform::ReadFileBytes(folder_, "rovan.txt"); bytes && !full) lines = platform::SplitLines(*bytes);
    std::string section = "[" + programPath_ + "]";
    std::string stamp = timeStamp_();
    // As an initialisation file: the entry goes at the section's end, or
    // the section is added. A reader of such a file keeps one value per key
    // (the first, the last, or it refuses the file), so an entry never
    // shares its key: a later one in the same second is told apart by a
    // number, and both are kept.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == section) {
        at = i;
        break;
      }
    }
    size_t end = at == lines.size() ? at : at + 1;
    std::set<std::string> keys;
    for (; end < lines.size() && !(lines[end].size() > 1 && lines[end][0] == '['); ++end) {
      keys.insert(lines[end].substr(0, lines[end].find('=')));
    }
    std::string key = stamp;
    for (int n = 2; keys.count(key) != 0; ++n) key = stamp + "_" + std::to_string(n);
    std::string entry = key + "=" + platform::Utf8ToCp936(message) + " " + unit + "--" + std::to_string(line);
    if (at == lines.size()) {
      lines.push_back(section);
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<long>(end), entry);
    }
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    // Rewritten whole: renamed into place, so a failed write loses this
    // entry and not the log.
    NoteWrite(platform::ReplaceFileBytes(folder_, "rovan.txt", bytes), message + " " + unit + "--" + std::to_string(line));
  } catch (...) {
    // The caller goes on whatever happens here.
  }
}

}  // namespace rovan
