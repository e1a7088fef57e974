// dorvik's link health as a Prometheus scrape sees it: a terminal that asks
// and is answered, one that only answers polls, and the station's line.
#include <gtest/gtest.h>

#include <regex>

#include "tests/dorvik/dorvik_process_fixture.h"
#include "tests/support/http_get.h"

namespace dorvik {
namespace {

using testing_support::HttpGet;
using testing_support::SampleValue;

// Reads the child's output file up to 200 times, 50 ms apart (about 10 s), looking for the port
// dorvik reports. With the address ending in :0, the operating system picks the port, so this line
// is the only way to learn it. Returns 0 if the line never shows up, and the caller's ASSERT_GT
// then fails and prints the output.
int MetricsPortFrom(const std::string& outputFile) {
  std::regex said("Prometheus on port ([0-9]+)");
  for (int tries = 0; tries < 200; ++tries) {
    std::string all = ReadAll(outputFile);
    std::smatch found;
    if (std::regex_search(all, found, said)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

TEST_F(DorvikProcess, LinkHealthOfTheStationAndItsTerminalsIsServedForPrometheus) {
  setenv("DORVIK_METRICS_ADDRESS", "127.0.0.1:0", 1);
  platform::WriteLines(Txt(), "基站.txt", {"1COM3"});
  platform::WriteLines(Txt(), "点菜机.txt", {"0071", "0081"});
  tools::StationSimLine station(root.Path() + "/lines", "COM3");
  station.With([](tools::StationSimulator& sim) {
    // Terminal 7 has one queued request, so it both asks and is answered. Terminal 8 has none, so
    // it only answers polls. These two roles give the per-terminal series different expected
    // values below.
    sim.AddTerminal(7).requests.push_back({"ZDCX", "000000000012", 54});
    sim.AddTerminal(8);
  });
  station.Start();
  auto dorvik = StartDorvik();
  unsetenv("DORVIK_METRICS_ADDRESS");
  int port = MetricsPortFrom(Output());
  ASSERT_GT(port, 0) << ReadAll(Output());

  // The scrape must come after a full exchange. This sequence waits for the notice, writes the
  // reply, posts it, and waits for terminal 7's end of reply (FHJS). Only then are the request,
  // reply and answer-time counters all settled at one.
  ASSERT_TRUE(AwaitHost(1, 10000)) << "the request notice";
  platform::WriteLines(Txt(), "R1.txt", {"ZDCX 007", "OK"});
  ASSERT_TRUE(Post(*dorvik, 1));
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return Count(sim.Find(7)->received, "FHJS") == 1; },
                              10000));
  // Waiting past five polls lets terminal 8's poll counter reach the lower bound of 5 set in the
  // expectations.
  ASSERT_TRUE(station.WaitFor([](tools::StationSimulator& sim) { return sim.Find(8)->polls > 5; }, 10000));

  auto scraped = HttpGet(port, "/metrics");
  ASSERT_TRUE(scraped);
  auto series = [](const std::string& name, int terminal) {
    return name + "{line=\"COM3\",terminal=\"" + std::to_string(terminal) + "\"}";
  };
  // Bounds are inclusive. Huge upper bounds mean "any count". Equal bounds demand an exact value:
  // for example, exactly one request and one reply for terminal 7, none for terminal 8, and
  // nothing waiting or missing once the reply has gone.
  struct Expect {
    std::string series;
    double atLeast, atMost;
  } expectations[] = {
      {series("dorvik_terminal_polls_total", 7), 1, 1e9},
      {series("dorvik_terminal_polls_total", 8), 5, 1e9},
      {series("dorvik_terminal_answers_total", 7), 1, 1e9},
      {series("dorvik_terminal_requests_total", 7), 1, 1},
      {series("dorvik_terminal_replies_sent_total", 7), 1, 1},
      {series("dorvik_host_answer_seconds_count", 7), 1, 1},
      {series("dorvik_terminal_requests_total", 8), 0, 0},
      {"dorvik_station_up{line=\"COM3\"}", 1, 1},
      {"dorvik_station_low_latency{line=\"COM3\"}", 0, 0},  // a pty has no such setting
      {"dorvik_station_received_bytes_total{line=\"COM3\"}", 10, 1e12},
      {"dorvik_station_sent_bytes_total{line=\"COM3\"}", 10, 1e12},
      {"dorvik_requests_waiting", 0, 0},
      {"dorvik_host_answers_missing_total", 0, 0},
  };
  // A missing series stops the test at once and prints the first 3000 bytes of the scrape. A value
  // out of range is only reported, and the loop goes on to the next series.
  for (const auto& e : expectations) {
    auto value = SampleValue(*scraped, e.series);
    ASSERT_TRUE(value) << e.series << " is served\n" << scraped->substr(0, 3000);
    EXPECT_GE(*value, e.atLeast) << e.series;
    EXPECT_LE(*value, e.atMost) << e.series;
  }
  // Terminal 9 is not in the terminal file, so no series may name it.
  EXPECT_FALSE(SampleValue(*scraped, series("dorvik_terminal_polls_total", 9))) << "only registered terminals";
  std::string file = root.Path() + "/metrics.txt";
  std::ofstream(file) << *scraped;
  // The format check runs only where promtool is installed, so the test does not depend on it.
  if (std::system("command -v promtool >/dev/null") == 0) {
    EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0);
  }
  ASSERT_TRUE(platform::PostHostMessage(dorvik->Pid(), {platform::kWmClose, 0, 0}));
  EXPECT_EQ(dorvik->WaitExit(10000), 0);
}

}  // namespace
}  // namespace dorvik
