/*
 * Stands in for a station line: Write records each unit under the lock, with its clock time when a
 * clock was given, unless failNext still counts failures; tests set the public fields directly.
 */
#pragma once
// An in-memory station line that records every unit written.
#include <mutex>
#include <string>
#include <vector>

#include "dorvik/station/station_line.h"
#include "platform/clock.h"

namespace testing_support {

class FakeStationLine final : public dorvik::IStationLine {
 public:
  explicit FakeStationLine(platform::Clock* clock = nullptr) : clock_(clock) {}
  bool IsOpen() const override { return open; }
  bool Write(std::string_view bytes) override {
    std::lock_guard guard(lock);
    // failNext = 2 fails the next two writes, recording nothing.
    if (failNext > 0) {
      --failNext;
      return false;
    }
    written.emplace_back(bytes);
    if (clock_ != nullptr) times.push_back(clock_->NowMs());
    return true;
  }
  int PendingOutput() override { return pendingOutput; }
  void DiscardOutput() override {
    pendingOutput = 0;
    ++discards;
  }
  // A copy taken under the lock, so another thread may keep writing.
  std::vector<std::string> Written() {
    std::lock_guard guard(lock);
    return written;
  }

  bool open = true;
  int pendingOutput = 0;
  int discards = 0;
  int failNext = 0;
  std::mutex lock;
  std::vector<std::string> written;
  std::vector<double> times;

 private:
  platform::Clock* clock_;
};

}  // namespace testing_support
