#pragma once
// In-memory lines for the link: each fake port hands what the link writes
// to a terminal simulator and queues its replies at once, and the whole link
// runs on a virtual clock, so time-outs cost no real time.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "rovan/link/read_thread.h"
#include "tools/terminal-sim/terminal_sim.h"

namespace testing_support {

class FakePort final : public rovan::ISerialPort {
 public:
  FakePort(tools::TerminalSimulator* sim, platform::Clock& clock) : sim_(sim), clock_(clock) {}
  int QueuedBytes() override { return failing ? -1 : static_cast<int>(input.size()); }
  std::optional<uint8_t> ReadByte() override {
    if (input.empty()) return std::nullopt;
    uint8_t byte = static_cast<uint8_t>(input.front());
    input.erase(0, 1);
    return byte;
  }
  int Write(std::string_view bytes) override {
    int taken = static_cast<int>(bytes.size());
    written.emplace_back(bytes);
    writeTimes.push_back(clock_.NowMs());
    if (dropWrites.count(static_cast<int>(written.size())) != 0 || sim_ == nullptr) return taken;
    for (const auto& reply : sim_->Feed(bytes)) input += reply.bytes;
    return taken;
  }
  void PurgeInput() override { input.clear(); }
  void PurgeBoth() override { input.clear(); }

  std::string input;
  std::vector<std::string> written;
  std::vector<double> writeTimes;
  std::set<int> dropWrites;  // numbers (from 1) of writes lost on the way
  bool failing = false;

 private:
  tools::TerminalSimulator* sim_;
  platform::Clock& clock_;
};

class RecordingUi final : public rovan::ILinkUi {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override { messages.push_back(caption + ":" + text); }
  void LogFrame(const std::string& bytes, const std::string& label) override { frames.push_back(label + ":" + bytes); }
  void AssertLog(const std::string& message, const std::string& unit, int) override { asserts.push_back(unit + ":" + message); }
  void RefreshTerminalList() override { ++refreshes; }
  void ShowModeInterval(double ms) override { intervals.push_back(ms); }
  void ShowLineState(const std::string& portName, bool working) override {
    lineStates.push_back(portName + (working ? " works" : " lost"));
  }
  std::vector<std::string> lineStates;

  std::vector<std::string> messages, frames, asserts;
  std::vector<double> intervals;
  int refreshes = 0;
};

// Records every request and answers it like a host: with the pieces it is
// given, or the acknowledgement for short messages.
class RecordingTranslator final : public rovan::ITranslator {
 public:
  struct Call {
    uint8_t type;
    std::string terminal;
    std::string request;
    int recordLen;
  };
  void Translate(rovan::TReadThread& link, rovan::TMComDcj& port, rovan::TDcjXx& terminal) override {
    calls.push_back({terminal.State, terminal.Number, port.Request, terminal.RecordLen});
    if (onTranslate) onTranslate(link, terminal);
    if (terminal.State == rovan::kTimeType) return;
    if (terminal.State == 28) {
      link.SendAnswer(rovan::CommandFrame(terminal.Address(), rovan::kAckPacket));
      return;
    }
    terminal.Packets = answer;
    terminal.NextPacket = 0;
    link.SendNextPacket();
  }
  std::vector<std::string> answer{"ANSWER"};
  std::vector<Call> calls;
  std::function<void(rovan::TReadThread&, rovan::TDcjXx&)> onTranslate;
};

// A pool of fake lines, each with its simulated terminals.
class FakeLinkFixture {
 public:
  FakeLinkFixture() : pool(clock, ui), link(pool, clock, ui, "/nonexistent") {
    link.SetTranslator(&translator);
    link.SetHotelNameSource([this] { return hotelName; });
  }

  // Adds a line with terminals 1..n (numbers as "001"...).
  tools::TerminalSimulator& AddLine(const std::string& name, std::vector<int> terminals) {
    sims.push_back(std::make_unique<tools::TerminalSimulator>(name));
    tools::TerminalSimulator& sim = *sims.back();
    rovan::TMComDcj port;
    port.PortName = name;
    auto fake = std::make_unique<FakePort>(&sim, clock);
    fakes.push_back(fake.get());
    port.Handle = std::move(fake);
    for (int number : terminals) {
      rovan::TDcjXx terminal;
      char text[16];
      std::snprintf(text, sizeof text, "%03d", number);
      terminal.Number = text;
      port.Terminals.push_back(terminal);
      sim.AddTerminal(static_cast<uint8_t>(number));
    }
    pool.ports.push_back(std::move(port));
    return sim;
  }

  // Runs cycles until `done` holds; false if it never does.
  bool RunUntil(const std::function<bool()>& done, int maxCycles = 20000) {
    for (int i = 0; i < maxCycles; ++i) {
      if (done()) return true;
      link.Cycle();
    }
    return done();
  }
  // Runs cycles for `ms` of virtual time; returns the number of cycles, or
  // -1 if the link stopped letting time pass (a busy loop).
  int RunFor(double ms, int maxCycles = 100000) {
    double end = clock.NowMs() + ms;
    int cycles = 0;
    while (clock.NowMs() < end) {
      if (++cycles > maxCycles) return -1;
      link.Cycle();
    }
    return cycles;
  }

  platform::VirtualClock clock;
  RecordingUi ui;
  rovan::PortPool pool;
  rovan::TReadThread link;
  RecordingTranslator translator;
  std::optional<std::string> hotelName = std::string("Hotel");
  std::vector<std::unique_ptr<tools::TerminalSimulator>> sims;
  std::vector<FakePort*> fakes;
};

}  // namespace testing_support
