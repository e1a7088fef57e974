// Reports of a peer's mistakes are limited per window, so a flood of bad
// answers, messages or shows does not become a flood on the errors topic.
#include "mqtt-gateway/report_limit.h"

#include <gtest/gtest.h>

namespace mqtt_gateway {
namespace {

constexpr int64_t kStart = 1765670400000;

TEST(ReportLimit, AtMostFiftyAWindowTheFiftiethSaysSoAndTheHeldBackAreCountedWhenTheNextOpens) {
  ReportLimit limit;
  int heldBack = 0;
  int reported = 0;
  for (int i = 0; i < 5000; ++i) {
    ReportLimit::Verdict verdict = limit.Next(kStart, heldBack);
    EXPECT_EQ(heldBack, 0);
    if (verdict != ReportLimit::Verdict::HoldBack) ++reported;
    if (i == ReportLimit::kPerWindow - 1) {
      EXPECT_EQ(verdict, ReportLimit::Verdict::ReportLast);
    }
  }
  EXPECT_EQ(reported, ReportLimit::kPerWindow);
  EXPECT_EQ(limit.Next(kStart + ReportLimit::kWindowMs - 1, heldBack), ReportLimit::Verdict::HoldBack);
  EXPECT_EQ(limit.Next(kStart + ReportLimit::kWindowMs, heldBack), ReportLimit::Verdict::Report);
  EXPECT_EQ(heldBack, 5000 - ReportLimit::kPerWindow + 1);
}

}  // namespace
}  // namespace mqtt_gateway
