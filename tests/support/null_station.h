#pragma once
// A window side for Dorvik's receiver that ignores everything but still cuts
// each request into its lines, so the request formats see the same input.
#include <string>
#include <string_view>

#include "dorvik/requests/request_formats.h"
#include "dorvik/station/rcv_thread.h"

namespace testing_support {

class NullStation final : public dorvik::IStationUi, public dorvik::IRequestSink, public dorvik::IJobPoster {
 public:
  void ShowState(std::string_view) override {}
  void AddStationInfo(const std::string&) override {}
  void SetRollCallTimer(bool) override {}
  void ShowStationLostWarning() override {}
  void WriteRequest(const std::string& code, std::string_view data) override { dorvik::RequestLines(code, data); }
  void PostJob(int, int) override {}
};

}  // namespace testing_support
