// rovan's link health as a Prometheus scrape sees it, against terminals
// that behave, stay silent or send damaged frames, and a line pulled out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "rovan/link/frame_codec.h"
#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/http_get.h"
#include "tests/support/process_cpu.h"
#include "tools/capture/replay.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

using testing_support::HttpGet;
using testing_support::SampleValue;

// The port rovan says it serves its metrics on, from its output.
int MetricsPort(const std::string& outputFile, int ms = 10000) {
  // Rereads the whole output file every 50 ms until the port line appears, so a line written after
  // start is still found; it returns 0 once `ms` pass without it, and callers assert on a positive
  // port.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::regex said("Prometheus on port ([0-9]+)");
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(outputFile);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch found;
    std::string all = text.str();
    // The group holds digits only, so "Prometheus on port 9100" gives 9100.
    if (std::regex_search(all, found, said)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Series("rovan_line_up", "Com1") gives rovan_line_up{line="Com1"}; a terminal of 7 appends
// ,terminal="7". Terminal 0 means no terminal label, so a terminal numbered 0 cannot be named this
// way.
std::string Series(const std::string& name, const std::string& line, int terminal = 0) {
  std::string labels = "line=\"" + line + "\"";
  if (terminal != 0) labels += ",terminal=\"" + std::to_string(terminal) + "\"";
  return name + "{" + labels + "}";
}

// A shell command's exit code (-1 when it could not run).
int ShellExit(const std::string& command) {
  // std::system returns a wait status; only a normal exit yields its code, so a shell ended by a
  // signal also counts as -1.
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RovanProcess, LinkHealthOfEveryTerminalIsServedForPrometheus) {
  // Port 0 lets the system choose a free port, which is why the port is read back from rovan's
  // output; the variable is unset once the child is started so it reaches only this rovan.
  setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1:0", 1);
  platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0081", "0091"});
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    // Terminal 7 supplies the one request and its answer, silent terminal 8 produces timeouts, and
    // terminal 9 damages its first four replies.
    sim.AddTerminal(7).requests.push_back({26, "0012", 50});
    sim.AddTerminal(8).silent = true;
    auto& damaged = sim.AddTerminal(9);
    // Replies 1 to 4 are corrupted, which bounds terminal 9's bad_frames_total to 1..4 below while
    // its later replies still count as answers.
    for (int reply = 1; reply <= 4; ++reply) damaged.faults.push_back({reply, tools::FaultKind::Corrupt, 0});
  });
  line.Start();
  std::string output = root.Path() + "/rovan.out";
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  unsetenv("ROVAN_METRICS_ADDRESS");
  int port = MetricsPort(output);
  ASSERT_GT(port, 0) << "rovan says where its metrics are";

  // The host answers terminal 7's bill query at once.
  ASSERT_TRUE(NextOf(0x500));  // the announcement
  auto notice = NextOf(0x500);
  ASSERT_TRUE(notice);
  // The answer file is written before the host's reply is posted, so rovan finds R1.Txt when the
  // message arrives.
  platform::WriteLines(Txt(), "R1.Txt", {"ZDCX 007", "OK"});
  ASSERT_TRUE(platform::PostHostMessage(rovan.Pid(), {0x500, 0, 1}));
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return !sim.Find(7)->answers.empty(); }, 5000));
  // Gives terminal 9 more polls than its four damaged replies, so at least one good answer is
  // counted before the scrape.
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(9)->polls > 8; }, 10000));

  auto scraped = HttpGet(port, "/metrics");
  ASSERT_TRUE(scraped) << "the endpoint answers";
  const std::string& text = *scraped;
  // Bounds are inclusive: 1e9 leaves a count unbounded above, and equal bounds demand an exact
  // value, e.g. exactly one request and one answer sent for terminal 7's single query.
  struct Expect {
    std::string series;
    double atLeast, atMost;
  } expectations[] = {
      {Series("rovan_terminal_polls_total", "Com1", 7), 1, 1e9},
      {Series("rovan_terminal_answers_total", "Com1", 7), 1, 1e9},
      {Series("rovan_terminal_requests_total", "Com1", 7), 1, 1},
      {Series("rovan_terminal_answers_sent_total", "Com1", 7), 1, 1},
      {Series("rovan_host_answer_seconds_count", "Com1", 7), 1, 1},
      {Series("rovan_link_answer_seconds_count", "Com1", 7), 1, 1},
      {Series("rovan_terminal_timeouts_total", "Com1", 7), 0, 2},
      {Series("rovan_terminal_timeouts_total", "Com1", 8), 3, 1e9},
      {Series("rovan_terminal_answers_total", "Com1", 8), 0, 0},
      {Series("rovan_terminal_bad_frames_total", "Com1", 9), 1, 4},
      {Series("rovan_terminal_answers_total", "Com1", 9), 1, 1e9},
      {Series("rovan_line_up", "Com1"), 1, 1},
      {Series("rovan_line_low_latency", "Com1"), 0, 0},  // a pty has no such setting
      {Series("rovan_line_sent_frames_total", "Com1"), 10, 1e9},
      {"rovan_requests_waiting", 0, 0},
      {"rovan_host_answers_missing_total", 0, 0},
  };
  // ASSERT on presence stops at the first series not served, before its value is dereferenced.
  for (const auto& e : expectations) {
    auto value = SampleValue(text, e.series);
    ASSERT_TRUE(value) << e.series << " is served";
    EXPECT_GE(*value, e.atLeast) << e.series;
    EXPECT_LE(*value, e.atMost) << e.series;
  }
  EXPECT_TRUE(SampleValue(text, Series("rovan_terminal_last_heard_timestamp_seconds", "Com1", 7)));
  // An absent series yields an empty optional, so these checks demand the series is not exposed at
  // all.
  EXPECT_FALSE(SampleValue(text, Series("rovan_terminal_last_heard_timestamp_seconds", "Com1", 8)))
      << "a terminal never heard has no time";
  EXPECT_FALSE(SampleValue(text, Series("rovan_line_latency_timer_seconds", "Com1"))) << "a pty has no adapter";

  // The format is what Prometheus itself accepts.
  std::string file = root.Path() + "/metrics.txt";
  // The temporary stream is flushed and closed at the end of the statement, before promtool reads
  // the file.
  std::ofstream(file) << text;
  // The format check runs only where promtool is installed; elsewhere it is skipped without
  // failing.
  if (ShellExit("command -v promtool >/dev/null") == 0) {
    EXPECT_EQ(ShellExit("promtool check metrics < " + file + " >/dev/null 2>&1"), 0) << text.substr(0, 2000);
  }

  // A line pulled out for a while: one loss, one return, the time lost.
  int pollsBefore = 0;
  line.With([&](tools::TerminalSimulator& sim) { pollsBefore = sim.Find(9)->polls; });
  // The scrape 300 ms into the 1500 ms unplug falls inside the outage; an outage that long is what
  // makes lost_seconds above 1.0 expected.
  line.Unplug(1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto during = HttpGet(port, "/metrics");
  ASSERT_TRUE(during);
  EXPECT_EQ(SampleValue(*during, Series("rovan_line_up", "Com1")), 0.0);
  EXPECT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(9)->polls > pollsBefore + 2; }, 8000));
  // After polling resumes, 500 ms more lets rovan record the return before the final scrape.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = HttpGet(port, "/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(SampleValue(*after, Series("rovan_line_up", "Com1")), 1.0);
  EXPECT_EQ(SampleValue(*after, Series("rovan_line_losses_total", "Com1")), 1.0);
  EXPECT_EQ(SampleValue(*after, Series("rovan_line_returns_total", "Com1")), 1.0);
  EXPECT_GT(SampleValue(*after, Series("rovan_line_lost_seconds_total", "Com1")).value_or(0), 1.0);
  Close(rovan, rovan.Pid());
}

// The line's output is held (flow control) for 2 s: nothing leaves it, so
// nothing may count or be captured as sent meanwhile. The link's health
// says the line cannot send, and the error log says so once, and when it
// sends again; afterwards the capture's polls are the ones the terminals got.
TEST_F(RovanProcess, ALineWhoseOutputIsHeldCountsAndCapturesOnlyWhatItTook) {
  setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1:0", 1);
  std::string capture = root.Path() + "/held.pcapng";
  // Capture and metrics are both enabled only through the environment at start, and both are unset
  // right after.
  setenv("ROVAN_CAPTURE", capture.c_str(), 1);
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  line.Start();
  std::string output = root.Path() + "/rovan.out";
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  unsetenv("ROVAN_METRICS_ADDRESS");
  unsetenv("ROVAN_CAPTURE");
  int port = MetricsPort(output);
  ASSERT_GT(port, 0);
  // Consumes rovan's announcement.
  ASSERT_TRUE(Next());
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(7)->polls >= 3; }, 5000));

  line.HoldOutput(true);
  // The 300 ms pause lets writes already under way settle, so both scrapes below see the held
  // line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto before = HttpGet(port, "/metrics");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto during = HttpGet(port, "/metrics");
  ASSERT_TRUE(before && during);
  for (const auto& series : {Series("rovan_line_sent_bytes_total", "Com1"), Series("rovan_line_sent_frames_total", "Com1"),
                             Series("rovan_terminal_polls_total", "Com1", 7),
                             Series("rovan_terminal_timeouts_total", "Com1", 7)}) {
    // Comparing optionals also passes when a series is missing from both scrapes.
    EXPECT_EQ(SampleValue(*during, series), SampleValue(*before, series)) << series << " while nothing leaves the line";
  }
  EXPECT_EQ(SampleValue(*during, Series("rovan_line_output_held", "Com1")), 1.0);
  // Unsent frames must keep rising while held: rovan goes on trying but nothing counts as sent.
  EXPECT_GT(SampleValue(*during, Series("rovan_line_unsent_frames_total", "Com1")).value_or(0),
            SampleValue(*before, Series("rovan_line_unsent_frames_total", "Com1")).value_or(0));

  int polls = 0;
  line.With([&](tools::TerminalSimulator& sim) { polls = sim.Find(7)->polls; });
  line.HoldOutput(false);
  // Three new polls of terminal 7 show the line takes output again before the third scrape.
  ASSERT_TRUE(line.WaitFor([&](tools::TerminalSimulator& sim) { return sim.Find(7)->polls >= polls + 3; }, 5000))
      << "polling resumes once the line takes output";
  auto after = HttpGet(port, "/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(SampleValue(*after, Series("rovan_line_output_held", "Com1")), 0.0);
  EXPECT_GT(SampleValue(*after, Series("rovan_line_sent_bytes_total", "Com1")).value_or(0),
            SampleValue(*during, Series("rovan_line_sent_bytes_total", "Com1")).value_or(0));
  Close(rovan, rovan.Pid());
  // Stopping the simulator only after a pause lets it read bytes still in transit, so its poll
  // counts match the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the simulator reads what is on its way
  line.Stop();

  std::string error;
  auto frames = tools::capture::RecordedLine(capture, "Com1", error);
  ASSERT_TRUE(error.empty()) << error;
  line.With([&](tools::TerminalSimulator& sim) {
    // Each poll frame is matched byte for byte against sent frames; equal counts mean no poll was
    // captured while the line held it.
    for (uint8_t terminal : {7, 8}) {
      std::string poll = CommandFrame(terminal, kPoll);
      long captured = std::count_if(frames.begin(), frames.end(), [&](const tools::capture::LineFrame& f) {
        return f.direction == tools::capture::ChunkDirection::Sent && f.bytes == poll;
      });
      EXPECT_EQ(captured, sim.Find(terminal)->polls) << "polls of terminal " << int(terminal) << " in the capture";
    }
  });
  std::string log = platform::ReadFileBytes(Home(), "rovan.txt").value_or("");
  EXPECT_EQ(testing_support::Occurrences(log, "Com1: the line takes no output"), 1) << log;
  EXPECT_EQ(testing_support::Occurrences(log, "Com1: the line sends again"), 1) << log;
}

// A terminal listed twice on one line (and once written "7", once "007"):
// Prometheus refuses an exposition that has one series twice, so the
// terminal has one series of each metric, counting both listings' polls.
TEST_F(RovanProcess, ATerminalListedTwiceOnALineHasOneSeriesOfEach) {
  setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1:0", 1);
  // "7  1" is a second listing of terminal 7 on the same line.
  platform::WriteLines(Txt(), "点菜机.Txt", {"0071", "0081", "7  1"});
  tools::SimLine line(root.Path() + "/lines", "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(7);
    sim.AddTerminal(8);
  });
  line.Start();
  std::string output = root.Path() + "/rovan.out";
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  unsetenv("ROVAN_METRICS_ADDRESS");
  int port = MetricsPort(output);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Next());
  ASSERT_TRUE(line.WaitFor([](tools::TerminalSimulator& sim) { return sim.Find(8)->polls >= 3; }, 5000));
  auto scraped = HttpGet(port, "/metrics");
  ASSERT_TRUE(scraped);
  std::istringstream lines(*scraped);
  std::map<std::string, int> seen;
  // The series key is the text before the last space, so "rovan_line_up{line="Com1"} 1" is keyed
  // as rovan_line_up{line="Com1"}; blank and # lines are skipped.
  for (std::string sample; std::getline(lines, sample);) {
    if (sample.empty() || sample[0] == '#') continue;
    ++seen[sample.substr(0, sample.rfind(' '))];
  }
  // Any key seen twice means a duplicated series, which Prometheus refuses.
  for (const auto& [series, count] : seen) EXPECT_EQ(count, 1) << series << " is served " << count << " times";
  EXPECT_EQ(seen.count(Series("rovan_terminal_polls_total", "Com1", 7)), 1u);
  // Terminal 7 is polled twice a round and 8 once: the one series counts both.
  int polls7 = 0, polls8 = 0;
  line.With([&](tools::TerminalSimulator& sim) {
    polls7 = sim.Find(7)->polls;
    polls8 = sim.Find(8)->polls;
  });
  // Listed twice, 7 is polled about twice per round, so its total must reach twice 8's less 2 for
  // a round scraped part way; with 8 at 5, 7 needs at least 8.
  EXPECT_GE(SampleValue(*scraped, Series("rovan_terminal_polls_total", "Com1", 7)).value_or(0),
            SampleValue(*scraped, Series("rovan_terminal_polls_total", "Com1", 8)).value_or(0) * 2 - 2)
      << "sim: 7 polled " << polls7 << ", 8 polled " << polls8;
  Close(rovan, rovan.Pid());
}

}  // namespace
}  // namespace rovan
