#pragma once
// A limit on reports of a peer's mistakes (the errors topic, the log): a
// flood of bad input must not become a flood of reports to every central
// host. At most kPerWindow reports a window; the rest are counted and said
// once when the next window opens.
#include <cstdint>
#include <string>

namespace mqtt_gateway {

class ReportLimit {
 public:
  static constexpr int kPerWindow = 50;
  static constexpr int64_t kWindowMs = 10000;

  enum class Verdict { Report, ReportLast, HoldBack };
  // `heldBackBefore` is set to how many were held back in the window that
  // just ended (0 when none, or when the window goes on).
  Verdict Next(int64_t nowUnixMs, int& heldBackBefore) {
    heldBackBefore = 0;
    if (nowUnixMs - windowStartUnixMs_ >= kWindowMs) {
      heldBackBefore = heldBack_;
      windowStartUnixMs_ = nowUnixMs;
      inWindow_ = 0;
      heldBack_ = 0;
    }
    if (++inWindow_ > kPerWindow) {
      ++heldBack_;
      return Verdict::HoldBack;
    }
    return inWindow_ == kPerWindow ? Verdict::ReportLast : Verdict::Report;
  }
  static std::string MoreText() {
    return "further refusals in the next " + std::to_string(kWindowMs / 1000) + " s are not reported";
  }

 private:
  int64_t windowStartUnixMs_ = 0;
  int inWindow_ = 0;
  int heldBack_ = 0;
};

}  // namespace mqtt_gateway
