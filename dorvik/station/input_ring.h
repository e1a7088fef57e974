#pragma once
// The ring of input chunks between the line reader and the receive thread:
// 1024 entries, each the bytes of one arrival. Entry k lives in slot k mod
// 1024; the indices count every entry ever queued and taken, and are reduced
// together before they could overflow.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace dorvik {

inline constexpr int kRingEntries = 1024;
inline constexpr int32_t kIndexReduceAbove = 0x40000000;

class InputRing {
 public:
  // False when the ring is full: the caller keeps the bytes (nothing waits).
  bool Push(std::string_view bytes);
  // Takes the oldest entry; false when there is none.
  bool Pop(std::string& bytes);
  // Waits up to `ms` for an entry (real time) or a wake.
  void WaitForInput(int ms);
  // Waits up to `ms` for room in the ring.
  void WaitForRoom(int ms);
  void Wake();
  // Brings both indices down by the same multiple of 1024 once the read
  // index is above 0x40000000: each entry keeps its slot and its distance.
  void ReduceIndices();
  bool Full();
  int32_t ReadIndex();
  int32_t WriteIndex();
  void SetIndicesForTest(int32_t index);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string slots_[kRingEntries];
  int32_t write_ = 0;
  int32_t read_ = 0;
  bool woken_ = false;
};

}  // namespace dorvik
