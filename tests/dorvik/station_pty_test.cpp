// Dorvik's station link against the station simulator over a real pty:
// line reader, receive thread, request writer, poll controller.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dorvik/health/dorvik_health.h"
#include "dorvik/requests/request_writer.h"
#include "dorvik/station/com_ctr.h"
#include "dorvik/station/frame_sender.h"
#include "dorvik/station/serial_station_line.h"
#include "dorvik/station/station_frames.h"
#include "platform/exchange_files.h"
#include "platform/host_messages.h"
#include "tests/support/temp_folder.h"
#include "tools/station-sim/station_sim_line.h"

namespace dorvik {
namespace {

// Satisfies both UI interfaces with empty bodies, so the link runs with no window.
class NoUi final : public IStationUi, public IRequestUi {
 public:
  void ShowState(std::string_view) override {}
  void AddStationInfo(const std::string&) override {}
  void SetRollCallTimer(bool) override {}
  void ShowStationLostWarning() override {}
  void MarkTerminalOn(const std::string&) override {}
};

class HostPoster final : public IHostNotifier {
 public:
  explicit HostPoster(int64_t handle) : handle_(handle) {}
  // Sends each notice to the host message socket bound under the same handle; the test binds
  // 515151 and waits on it.
  bool PostToHost(uint32_t message, int64_t wParam, int64_t lParam) override {
    return platform::PostHostMessage(handle_, {message, wParam, lParam});
  }

 private:
  int64_t handle_;
};

class LockedPoller final : public IPoller {
 public:
  LockedPoller(TMyThread& sendThread, FrameSender& sender) : sendThread_(sendThread), sender_(sender) {}
  // stillQuiet is checked while the send thread's mutex is held, so no other frame can go out
  // between the check and the poll; returning false means nothing was sent.
  bool SendPoll(int terminal, const std::function<bool()>& stillQuiet) override {
    std::lock_guard guard(sendThread_.Mutex());
    if (!stillQuiet()) return false;
    sender_.SendPoll(static_cast<uint8_t>(terminal));
    return true;
  }

 private:
  TMyThread& sendThread_;
  FrameSender& sender_;
};

// Wires the whole receive path: the simulator answers on a pty, the reader fills the ring, the
// receive thread decodes it, and the request writer saves T1.txt, logs the exchange and posts a
// notice to the host.
TEST(StationOverPty, ARequestFrameBecomesT1AnExchangeLogAndANotice) {
  testing_support::TempFolder root;
  std::string txt = root.Path() + "/TXT";
  std::filesystem::create_directories(root.Path() + "/lines");
  // Both variables point into the temp folder, where the serial line is opened by name and host
  // messages go; they are cleared at the end.
  setenv("COMPORT_DIR", (root.Path() + "/lines").c_str(), 1);
  setenv("HOSTMSG_DIR", (root.Path() + "/msg").c_str(), 1);
  std::string error;
  auto host = platform::HostMessageSocket::Bind(515151, error);
  ASSERT_TRUE(host) << error;

  tools::StationSimLine station(root.Path() + "/lines", "Com1");
  station.With([](tools::StationSimulator& sim) {
    // Terminal 7 holds one request, code "CT  " with data "TABLE0000012", for the controller's
    // polls to fetch.
    sim.AddTerminal(7).requests.push_back({"CT  ", "TABLE0000012", 54});
  });
  station.Start();

  platform::SerialOpenError openError;
  std::string detail;
  SerialStationLine line("Com1", platform::SerialLine::Open("Com1", openError, detail));
  ASSERT_TRUE(line.IsOpen()) << detail;
  platform::SteadyClock& clock = platform::SystemClock();
  Logs logs(txt);
  InputRing ring;
  StationState state;
  NoUi ui;
  HostPoster poster(515151);
  TMyThread sendThread(clock);
  TRcvThread* receiver = nullptr;
  // The receive thread needs a request sink before the writer exists, and the writer needs the
  // receiver, so this forwarder is built first and gets the writer once it exists; until then
  // ServicePending returns 100.
  struct Forward final : IRequestSink {
    RequestWriter* writer = nullptr;
    void WriteRequest(const std::string& code, std::string_view data) override { writer->WriteRequest(code, data); }
    int ServicePending() override { return writer != nullptr ? writer->ServicePending() : 100; }
  } forward;
  TRcvThread rcv(clock, ring, state, ui, forward, [&logs](const std::string& t) { logs.Trace(t); });
  receiver = &rcv;
  RequestOutbox outbox(txt, logs, *receiver, poster, ui, clock);
  RequestWriter writer(logs, *receiver, outbox);
  forward.writer = &writer;
  StationPortReader reader(line, ring, [&logs](const std::string& t) { logs.Trace(t); });
  // Each queued chunk marks the receiver alive.
  reader.onQueued = [receiver] { receiver->MarkAlive(); };
  FrameSender sender(line, clock, state, sendThread);
  LockedPoller poller(sendThread, sender);
  TComCtr controller(sendThread, *receiver, poller, clock);
  controller.AddTerminal(7);
  controller.AddTerminal(255);
  rcv.Start();
  reader.Start();
  // Terminals have to be added before Start.
  controller.Start(15);

  // Blocks up to 5 s for the notice; everything is stopped before the checks, so a failed
  // assertion does not leave threads running.
  auto notice = host->Receive(5000);
  controller.Stop();
  reader.Stop();
  rcv.Stop();  // before the writer it calls goes out of scope
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (platform::HostMessage{0x500, 1, 1}));
  // The request file carries the code and the terminal number padded to three digits, then the
  // data, each line ending in CRLF.
  EXPECT_EQ(platform::ReadFileBytes(txt, "T1.txt"), "CT   007\r\nTABLE0000012\r\n");
  auto log = platform::ReadLines(txt + "/LOG", logs.ExchangeFileName(LocalTimeNow()));
  ASSERT_TRUE(log);
  // The day's exchange log holds three lines, the second being the same code-and-terminal line as
  // in T1.txt.
  ASSERT_EQ(log->size(), 3u);
  EXPECT_EQ((*log)[1], "CT   007");
  EXPECT_EQ(state.leadByte, 0xC1) << "the station's lead byte";
  station.With([](tools::StationSimulator& sim) { EXPECT_GE(sim.Find(7)->polls, 1); });
  unsetenv("COMPORT_DIR");
  unsetenv("HOSTMSG_DIR");
}

}  // namespace
}  // namespace dorvik

namespace dorvik {
namespace {

// The ring is filled to kRingEntries before the reader starts, so the first chunk it reads finds
// no room.
TEST(StationPortReader, HoldsInputInTheLineWhileTheRingIsFull) {
  testing_support::TempFolder root;
  tools::PtyLine pty(root.Path() + "/COM1");
  setenv("COMPORT_DIR", root.Path().c_str(), 1);
  platform::SerialOpenError openError;
  std::string detail;
  SerialStationLine line("Com1", platform::SerialLine::Open("Com1", openError, detail));
  unsetenv("COMPORT_DIR");
  ASSERT_TRUE(line.IsOpen()) << detail;

  InputRing ring;
  for (int i = 0; i < kRingEntries; ++i) ASSERT_TRUE(ring.Push("old"));
  std::vector<std::string> traces;
  std::mutex traceLock;
  StationPortReader reader(line, ring, [&](const std::string& t) {
    std::lock_guard guard(traceLock);
    traces.push_back(t);
  });
  reader.Start();
  ASSERT_EQ(write(pty.MasterFd(), "new", 3), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int queued = 0;
  // FIONREAD counts bytes still unread in the line: all three being there shows the reader left
  // them unread instead of reading and dropping them.
  ioctl(line.Fd(), FIONREAD, &queued);
  EXPECT_EQ(queued, 3) << "held in the line, not dropped";
  {
    std::lock_guard guard(traceLock);
    // The full-ring trace is expected once, however often the reader meets the full ring.
    EXPECT_EQ(std::count_if(traces.begin(), traces.end(),
                            [](const std::string& t) { return t.find("input ring full") != t.npos; }),
              1)
        << "said once";
    // What the line got for low latency is said as the reader starts.
    EXPECT_EQ(traces.front(), "Com1: no low-latency setting (Inappropriate ioctl for device), as on a pty");
  }

  std::string entry;
  // Freeing one entry lets the reader push its held chunk, which fills the ring again.
  ASSERT_TRUE(ring.Pop(entry));  // the receive thread takes one entry
  std::string last;
  // Up to 200 rounds of 5 ms; once the ring is full again, everything is popped and the last entry
  // should be the chunk written through the pty.
  for (int i = 0; i < 200 && last != "new"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ring.Full()) continue;
    // The new chunk is the last entry: drain to it.
    while (ring.Pop(entry)) last = entry;
  }
  reader.Stop();
  EXPECT_EQ(last, "new");
}

// The line's output is held (flow control): what it did not take is not
// counted as sent, and the trace says so once per episode, and when the
// line sends again.
TEST(SerialStationLine, OutputTheLineDidNotTakeIsNotCountedAndIsSaidOnce) {
  testing_support::TempFolder root;
  tools::PtyLine pty(root.Path() + "/COM1");
  setenv("COMPORT_DIR", root.Path().c_str(), 1);
  platform::SerialOpenError openError;
  std::string detail;
  SerialStationLine line("Com1", platform::SerialLine::Open("Com1", openError, detail));
  unsetenv("COMPORT_DIR");
  ASSERT_TRUE(line.IsOpen()) << detail;
  std::vector<std::string> traces;
  std::mutex traceLock;
  InputRing ring;
  StationPortReader reader(line, ring, [&](const std::string& t) {
    std::lock_guard guard(traceLock);
    traces.push_back(t);
  });
  reader.Start();
  auto said = [&](const std::string& text) {
    std::lock_guard guard(traceLock);
    return std::count_if(traces.begin(), traces.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
  };

  const std::string pollFrame = PollFrame(7);
  // Health counters are shared by the whole process, so the test compares against the value
  // before, not against zero.
  uint64_t sentBefore = Health().station.bytesOut.Get();
  // Holding the pty's output makes the line refuse writes, as flow control would.
  pty.HoldOutput(true);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(line.Write(pollFrame)) << "a poll the line did not take";
  EXPECT_EQ(Health().station.bytesOut.Get(), sentBefore) << "nothing left the line";
  pty.HoldOutput(false);
  EXPECT_TRUE(line.Write(pollFrame));
  // Only the write the line took adds to bytesOut, by the poll frame's six bytes.
  EXPECT_EQ(Health().station.bytesOut.Get(), sentBefore + pollFrame.size());
  char arrived[64];
  pollfd in{pty.MasterFd(), POLLIN, 0};
  ASSERT_EQ(poll(&in, 1, 2000), 1);
  // Exactly one poll arrives at the far end, which shows the three refused writes sent nothing.
  EXPECT_EQ(read(pty.MasterFd(), arrived, sizeof arrived), static_cast<ssize_t>(pollFrame.size())) << "the one poll taken";
  reader.Stop();
  EXPECT_EQ(said("Com1: the line takes no output"), 1);
  EXPECT_EQ(said("Com1: the line sends again"), 1);
}

}  // namespace
}  // namespace dorvik
