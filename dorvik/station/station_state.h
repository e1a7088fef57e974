#pragma once
// State that the receive thread writes and the send thread, the download and
// the window read.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dorvik {

inline constexpr size_t kResendListSize = 501;

struct ResendEntry {
  std::string line;  // a join-file line
  int recordNumber = 0;
};

// The lists of a running download: terminals that have not finished yet, and
// records a terminal has asked for again.
class DownloadLists {
 public:
  void SetPending(std::vector<int> terminals);
  void RemovePending(int terminal);
  std::vector<int> Pending();
  void ClearResend();
  // False when the list is full and the entry was not taken.
  bool AddResend(ResendEntry entry);
  std::vector<ResendEntry> Resend();

  std::atomic<bool> rollCall{false};

 private:
  std::mutex lock_;
  std::vector<int> pending_;
  std::vector<ResendEntry> resend_;
};

struct StationState {
  // The lead byte of the last frame received; reply jobs send with it.
  std::atomic<uint8_t> leadByte{0xC0};
  std::atomic<bool> configMode{false};
  std::atomic<int> ackFlag{0};
  std::atomic<bool> lostWarningShown{false};
  std::atomic<int> testResult{0};

  void SetTimeReply(const std::string& content);
  std::string TimeReply();

  DownloadLists download;

 private:
  std::mutex lock_;
  std::string timeReply_;
};

}  // namespace dorvik
