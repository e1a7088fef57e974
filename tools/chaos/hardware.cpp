/*
 * Plays the radio side of each program under test with simulators on ptys: RovanLines drives two
 * first-generation lines (COM1 with terminals 1–3, COM2 with 4–6), and DorvikStation drives one
 * station line (COM3, terminals 7–9). The runner queues requests and sets faults, unplugs and
 * output holds through the Hardware interface, then calls Sample periodically. Sample drains what
 * each simulated terminal sent and received since the last call and records it as history events,
 * in the order the terminal met them. Per-terminal maps carry state from one sample to the next,
 * so a repeat caused by a deliberate link fault can be told from a real duplicate, and each line's
 * LineWatch follows a pulled line until its first poll after return. Reset clears this state
 * between program sessions.
 */
#include "tools/chaos/hardware.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "platform/cp936.h"
#include "tools/chaos/chaos_host.h"
#include "tools/station-sim/station_sim_line.h"
#include "tools/terminal-sim/sim_line.h"

namespace chaos {

namespace {

// Strips trailing blanks and NULs, the padding of fixed-width screen lines and frame fields; an
// all-padding input yields an empty string.
std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

const std::string& BusyText() {
  // Built once, on first use, in CP936, so it compares byte for byte with the screen and frame
  // text the terminals receive.
  static const std::string text = platform::Utf8ToCp936("系统繁忙,请稍后重试!");
  return text;
}

// Maps a first-generation request type number to the four-character code recorded with
// RequestSent; any type not listed records as NOFu.
std::string RovanCode(int type) {
  switch (type) {
    case 5: return kTimeQueryCode;
    case 13: return "KT  ";
    case 14: return "HT  ";
    case 16: return "CT  ";
    case 18: return "DC  ";
    case 21: return "TC  ";
    case 26: return "ZDCX";
    case 28: return kShortMessageCode;
    case 29: return "DL  ";
    case 30: return "XGMM";
    default: return "NOFu";
  }
}

// A line's output held as flow control holds it: tcflow TCOOFF on the
// pty's slave, the side the program writes to, through a descriptor of our
// own (the flow state belongs to the terminal, not to a descriptor).
class HeldOutput {
 public:
  // Restarts the line's output if this object still holds it, so a hold does not outlive the
  // object.
  ~HeldOutput() { Release(); }
  template <class Line>
  bool Set(Line& line, bool hold) {
    if (!hold) return Release();
    std::string slave = line.SlavePath();
    if (fd_ >= 0 || slave.empty()) return false;
    fd_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // When the open succeeds but tcflow fails, Release closes the descriptor and sets fd_ back to
    // -1, so a later Set may try again.
    if (fd_ >= 0 && tcflow(fd_, TCOOFF) == 0) return true;
    Release();
    return false;
  }

 private:
  // TCOON must come before the close: the stopped state stays on the terminal and would outlast
  // the descriptor.
  bool Release() {
    if (fd_ < 0) return false;
    bool released = tcflow(fd_, TCOON) == 0;  // fails harmlessly on a line pulled out meanwhile
    close(fd_);
    fd_ = -1;
    return released;
  }
  // -1 while nothing is held; at most one descriptor per line at a time.
  int fd_ = -1;
};

// Drops what the last program left unread on the line's program side (a
// receiver that waited for the operator holds input): the next program
// would read it as sent to it.
template <class Line>
void DropUnread(Line& line) {
  std::string slave = line.SlavePath();
  if (slave.empty()) return;
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // TCIFLUSH discards only input waiting to be read on the program side; bytes the program already
  // wrote are left alone.
  tcflush(fd, TCIFLUSH);
  close(fd);
}

// Tracks a pulled line until it is back and polled again.
struct LineWatch {
  // Unplug sets Pulling; WatchLine moves it to Out once the line reads unplugged, to Back when it
  // returns and its resume may be timed, and to Plugged after the first poll or when timing is
  // given up.
  enum { Plugged, Pulling, Out, Back } state = Plugged;
  // The line's summed poll count at its return; a larger count in a later sample marks the first
  // poll.
  int pollsAtReturn = 0;
};

}  // namespace

// Cuts the text into 20-byte screen lines and trims each; only trailing empty lines are dropped,
// so a blank line between two shown ones stays. Example: 'A', 39 blanks and 'B' give 'A', '' and
// 'B' before JoinShown.
std::string ScreenText(const std::string& joined) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < joined.size(); at += 20) lines.push_back(TrimRight(joined.substr(at, 20)));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return JoinShown(lines);
}

namespace {

// Two SimLine simulators; each access to a simulated terminal goes through the line's With
// callback, and the maps below are keyed by terminal number.
class RovanLines : public Hardware {
 public:
  // Registers terminals as TerminalsOn lists them, so this mapping and LineOf must agree: 1–3 on
  // COM1, 4–6 on COM2.
  explicit RovanLines(const std::string& comportDir) {
    lines_.push_back(std::make_unique<tools::SimLine>(comportDir, "Com1"));
    lines_.push_back(std::make_unique<tools::SimLine>(comportDir, "Com2"));
    for (size_t i = 0; i < lines_.size(); ++i) {
      lines_[i]->With([&](tools::TerminalSimulator& sim) {
        for (int t : TerminalsOn(static_cast<int>(i))) sim.AddTerminal(static_cast<uint8_t>(t));
      });
    }
    // One watch per line, indexed like lines_.
    watches_.resize(lines_.size());
  }
  Layout GetLayout() const override { return {Program::Rovan, {1, 2, 3, 4, 5, 6}, 2}; }
  std::vector<std::string> LineNames() const override { return {"COM1", "COM2"}; }
  std::vector<int> TerminalsOn(int line) const override { return line == 0 ? std::vector<int>{1, 2, 3} : std::vector<int>{4, 5, 6}; }
  void Start() override {
    for (auto& line : lines_) line->Start();
  }
  // Must match TerminalsOn: numbers up to 3 go to the first line, all others to the second.
  tools::SimLine& LineOf(int terminal) { return *lines_[terminal <= 3 ? 0 : 1]; }
  void Queue(const PlannedRequest& r) override {
    LineOf(r.terminal).With([&](tools::TerminalSimulator& sim) {
      // Appended after any request still waiting, so queued requests keep their order.
      sim.Find(static_cast<uint8_t>(r.terminal))->requests.push_back({static_cast<uint8_t>(r.type), r.data, r.packetSize});
    });
  }
  // A burst here only queues the requests in order; the station writes all its frames in one go
  // instead.
  void Burst(const std::vector<PlannedRequest>& requests) override {
    for (const auto& r : requests) Queue(r);
  }
  // No garbage is injected on first-generation lines.
  void Garbage(const std::string&, uint64_t) override {}
  void LinkFault(int terminal, const std::string& kind, int which, double delay) override {
    LineOf(terminal).With([&](tools::TerminalSimulator& sim) {
      auto& t = *sim.Find(static_cast<uint8_t>(terminal));
      // Any kind other than drop, corrupt or cut becomes a delay.
      tools::FaultKind k = kind == "drop" ? tools::FaultKind::Drop : kind == "corrupt" ? tools::FaultKind::Corrupt
                         : kind == "cut" ? tools::FaultKind::Cut : tools::FaultKind::Delay;
      // The fault is keyed to a reply number, `which` replies past those served so far: with 4
      // served and which 2 it strikes reply 6. The delay goes in as milliseconds, and
      // faultReplies_ keeps the number so Sample can see when it struck.
      t.faults.push_back({t.replies + which, k, static_cast<int>(delay * 1000)});
      faultReplies_[terminal].push_back(t.replies + which);
    });
    faultedUntil_[terminal] = -1;  // set on the next sample, with the clock
    // Arms the message check: a repeat of the last short message may now be this fault's doing.
    messageFault_[terminal] = true;
  }
  void SwitchOff(int terminal, bool off) override {
    // A silent terminal's waiting requests are ignored by Quiet.
    LineOf(terminal).With([&](tools::TerminalSimulator& sim) { sim.Find(static_cast<uint8_t>(terminal))->silent = off; });
  }
  void Unplug(int line, double seconds) override {
    // Seconds become milliseconds; Pulling waits for the simulator to report the line out.
    lines_[static_cast<size_t>(line)]->Unplug(static_cast<int>(seconds * 1000));
    watches_[static_cast<size_t>(line)].state = LineWatch::Pulling;
  }
  void SetAdapterLatency(int line, int ms) override { lines_[static_cast<size_t>(line)]->SetAdapterLatency(ms); }
  // held_ has two entries, one per line, indexed like lines_.
  bool HoldOutput(int line, bool hold) override { return held_[static_cast<size_t>(line)].Set(*lines_[static_cast<size_t>(line)], hold); }
  uint64_t Carried(int line) override { return lines_[static_cast<size_t>(line)]->Carried(); }
  bool AllPlugged() override {
    for (auto& line : lines_) {
      if (!line->Plugged()) return false;
    }
    return true;
  }
  // True when no terminal that is switched on still has a request queued or output pending.
  bool Quiet() override {
    bool quiet = true;
    for (auto& line : lines_) {
      line->With([&](tools::TerminalSimulator& sim) {
        // Numbers 1–6 are tried on both lines; the null check skips those not found on this line.
        for (uint8_t n = 1; n <= 6; ++n) {
          auto* t = sim.Find(n);
          if (t != nullptr && !t->silent && (!t->requests.empty() || !t->outgoing.empty())) quiet = false;
        }
      });
    }
    return quiet;
  }
  void Reset() override {
    // Unread input is dropped before the simulators are cleared, so the next program starts on
    // empty lines.
    for (auto& line : lines_) DropUnread(*line);
    for (auto& line : lines_) {
      line->With([&](tools::TerminalSimulator& sim) {
        for (uint8_t n = 1; n <= 6; ++n) {
          if (auto* t = sim.Find(n)) {
            t->requests.clear();
            t->outgoing.clear();
            t->outgoingIndex = 0;
            t->silent = false;
            t->faults.clear();
            t->current = {};
            t->confirmDownload = false;
            t->inDownload = false;
            // Anything still unread came from the program that was closed.
            t->answers.clear();
            t->singleFrames.clear();
            t->singleFramesSentBefore.clear();
            t->sentInFull.clear();
          }
        }
      });
    }
    // Cleared so the next session's first answer or message is not matched against one from the
    // closed program.
    lastAnswer_.clear();
    lastMessage_.clear();
    messageFault_.clear();
    faultReplies_.clear();
  }

  // Opens pending fault windows first, then drains each terminal's screens, single frames and sent
  // requests into events, interleaved by how many requests preceded each, and last updates the
  // line's watch with its summed polls.
  void Sample(const Recorder& rec, const std::function<bool()>& judgeResume) override {
    double now = rec.now();
    for (auto& [terminal, until] : faultedUntil_) {
      // A fault set since the last sample gets its five-second window from now, the first time a
      // clock is at hand.
      if (until < 0) until = now + 5;
    }
    for (size_t i = 0; i < lines_.size(); ++i) {
      int polls = 0;
      lines_[i]->With([&](tools::TerminalSimulator& sim) {
        for (int n : TerminalsOn(static_cast<int>(i))) {
          auto& t = *sim.Find(static_cast<uint8_t>(n));
          // Polls and offers of the line's terminals are summed; WatchLine compares the sum with
          // its value at the line's return.
          polls += t.polls + t.offers;
          // A reply fault strikes when the link is next served, which may
          // be long after it was set: its repeats are the radio's for a
          // while from then.
          auto& pending = faultReplies_[n];
          for (auto it = pending.begin(); it != pending.end();) {
            // A fault whose reply number is not reached stays pending; once reached it restarts
            // the five-second window and arms the message check.
            if (t.replies < *it) {
              ++it;
              continue;
            }
            faultedUntil_[n] = now + 5;
            messageFault_[n] = true;
            it = pending.erase(it);
          }
          std::string party = Cat("T", n);
          // One sample may hold a screen and the request the terminal sent
          // after it (the busy text of a request the host never answered,
          // then the next request): each request is recorded before what the
          // terminal heard after it, and after what it heard before.
          size_t nextSent = 0;
          // sentInFull holds only the requests since the last drain, so the first one's overall
          // index is the total sent minus those held. Example: 7 sent in all and 2 held, the first
          // held is request 5.
          int firstPending = t.requestsSentInFull - static_cast<int>(t.sentInFull.size());
          // Records held requests whose overall index is below sentBefore, resuming where the last
          // call stopped; in the example, sentBefore 6 records only request 5 ahead of that
          // screen. Each one sets sentSince_, so a following answer is never taken for a repeat.
          auto recordSentBefore = [&](int sentBefore) {
            for (; nextSent < t.sentInFull.size() && firstPending + static_cast<int>(nextSent) < sentBefore; ++nextSent) {
              const auto& r = t.sentInFull[nextSent];
              rec.Add(party, EventKind::RequestSent, n, FindToken(r.data), RovanCode(r.type), "");
              sentSince_[n] = true;
            }
          };
          for (const auto& answer : t.answers) {
            recordSentBefore(answer.requestsSentBefore);
            std::string joined;
            for (const auto& piece : answer.pieces) joined += piece;
            OnScreen(rec, n, joined, now);
          }
          t.answers.clear();
          for (size_t f = 0; f < t.singleFrames.size(); ++f) {
            if (f < t.singleFramesSentBefore.size()) recordSentBefore(t.singleFramesSentBefore[f]);
            OnSingleFrame(rec, n, t.singleFrames[f], now);
          }
          t.singleFrames.clear();
          t.singleFramesSentBefore.clear();
          // Requests sent after every screen and frame of this sample are recorded last.
          recordSentBefore(std::numeric_limits<int>::max());
          t.sentInFull.clear();
          // answerFrames are not read here; clearing them keeps them from piling up between
          // samples.
          t.answerFrames.clear();
        }
      });
      // Runs once per line, after all its terminals were drained.
      WatchLine(rec, i, polls, judgeResume);
    }
  }

 private:
  void OnScreen(const Recorder& rec, int n, const std::string& joined, double now) {
    std::string party = Cat("T", n);
    // Compared after trimming padding. A busy screen concludes the request, so sentSince_ goes
    // false as after an answer.
    if (TrimRight(joined) == BusyText()) {
      rec.Add(party, EventKind::TerminalBusy, n, "", "", "busy");
      sentSince_[n] = false;
      return;
    }
    std::string text = ScreenText(joined);
    // An answer packet sent again because our acknowledgement was lost on
    // purpose completes the same answer twice: that is the radio, not rovan.
    auto faulted = faultedUntil_.find(n);
    // A repeat is excused only while the fault window is open, no request went out since the last
    // answer, and the text equals that answer.
    if (faulted != faultedUntil_.end() && now <= faulted->second && !sentSince_[n] && lastAnswer_[n] == text) {
      rec.Add(party, EventKind::Fault, n, "", "", Cat("answer completed again after a lost acknowledgement: ", text));
      return;
    }
    lastAnswer_[n] = text;
    sentSince_[n] = false;
    rec.Add(party, EventKind::TerminalAnswer, n, FindToken(text), "", text);
  }
  void OnSingleFrame(const Recorder& rec, int n, const std::string& frame, double now) {
    // Frames under ten bytes are ignored. The type is at offset 3, the length byte at 5, and the
    // data starts at 8 and runs length minus 2 bytes, or none when length is under 2.
    if (frame.size() < 10) return;
    uint8_t type = static_cast<uint8_t>(frame[3]);
    size_t length = static_cast<uint8_t>(frame[5]);
    std::string data = frame.substr(8, length >= 2 ? length - 2 : 0);
    std::string party = Cat("T", n);
    // Types 29 and 30 carry a login reply: either the busy text or a leading number byte followed
    // by a name of up to ten bytes.
    if (type == 29 || type == 30) {
      if (TrimRight(data) == BusyText()) {
        rec.Add(party, EventKind::TerminalBusy, n, "", "", "busy");
        sentSince_[n] = false;
        return;
      }
      std::string name = data.size() > 1 ? TrimRight(data.substr(1, 10)) : std::string();
      // Example: data of byte 3 then 'ABC' with padding records 'login 3 ABC'.
      std::string text = Cat("login ", data.empty() ? 0 : static_cast<int>(static_cast<uint8_t>(data[0])), " ", name);
      sentSince_[n] = false;
      rec.Add(party, EventKind::TerminalAnswer, n, FindToken(name), "", text);
    } else if (type == 28) {
      // The first three bytes name the sender; the rest, trimmed, is the text.
      std::string sender = TrimRight(data.substr(0, 3));
      std::string text = data.size() > 3 ? TrimRight(data.substr(3)) : std::string();
      // A message frame has no number: when our acknowledgement of it was
      // lost on purpose, rovan rightly sends it again. That is the radio.
      // The fault may strike long after it was set (the link may be held up
      // by a request), so any fault set since the last message counts; and
      // while it is in force one fault may bring several repeats (an
      // acknowledgement delayed past two reply waits answers the third copy).
      auto faulted = faultedUntil_.find(n);
      bool inForce = faulted != faultedUntil_.end() && now <= faulted->second;
      // The whole frame is compared, sender included. One repeat uses up the armed flag, while an
      // open window still excuses further repeats.
      if (lastMessage_[n] == frame && (messageFault_[n] || inForce)) {
        messageFault_[n] = false;
        rec.Add(party, EventKind::Fault, n, "", "", Cat("message received again after a lost acknowledgement: ", text));
        return;
      }
      // Only the latest message is kept, so only a repeat of it can be excused.
      lastMessage_[n] = frame;
      rec.Add(party, EventKind::MessageReceived, n, FindToken(text, 'M'), "", Cat(sender, "|", text));
    }
  }
  // A download runs from its notice to its closing command on some terminal;
  // the link polls nobody meanwhile, however long its pauses and retries take.
  bool InDownload() {
    // True if any terminal on any line is in a download.
    bool downloading = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
      lines_[i]->With([&](tools::TerminalSimulator& sim) {
        for (int n : TerminalsOn(static_cast<int>(i))) {
          if (sim.Find(static_cast<uint8_t>(n))->inDownload) downloading = true;
        }
      });
    }
    return downloading;
  }
  // The Out check runs before the Back checks, so polls made in the same sample as the return
  // count toward pollsAtReturn, and Polled needs a poll in a later sample.
  void WatchLine(const Recorder& rec, size_t i, int polls, const std::function<bool()>& judgeResume) {
    LineWatch& w = watches_[i];
    bool plugged = lines_[i]->Plugged();
    const std::string name = LineNames()[i];
    // Out only once the simulator reports the line unplugged.
    if (w.state == LineWatch::Pulling && !plugged) w.state = LineWatch::Out;
    const bool downloading = InDownload();
    if (w.state == LineWatch::Out && plugged) {
      // A return is timed only when the host holds nothing and no download runs; otherwise a Fault
      // notes it and the watch ends.
      if (judgeResume() && !downloading) {
        rec.Add("runner", EventKind::LineBack, 0, "", "", name);
        w.state = LineWatch::Back;
        w.pollsAtReturn = polls;
      } else {
        rec.Add("runner", EventKind::Fault, 0, "", "", Cat(name, " back while the host holds a request: resume not timed"));
        w.state = LineWatch::Plugged;
      }
    }
    if (w.state == LineWatch::Back && polls <= w.pollsAtReturn && (downloading || !judgeResume())) {
      // A download or a host's hold that began after the return holds
      // polling off by design: the return is no longer timed.
      rec.Add("runner", EventKind::Excuse, 0, "", "", kResumeUntimed, 0, 0, rec.now());
      w.state = LineWatch::Plugged;
    }
    if (w.state == LineWatch::Back && polls > w.pollsAtReturn) {
      rec.Add("runner", EventKind::Polled, 0, "", "", name);
      w.state = LineWatch::Plugged;
    }
  }

  std::vector<std::unique_ptr<tools::SimLine>> lines_;
  // One per line, indexed like lines_.
  std::vector<HeldOutput> held_ = std::vector<HeldOutput>(2);
  std::vector<LineWatch> watches_;
  // Terminal to the end of its fault window in run seconds; -1 until the next sample starts the
  // window.
  std::map<int, double> faultedUntil_;
  // Whether a request was recorded since the terminal's last answer or busy screen.
  std::map<int, bool> sentSince_;
  // Last screen text per terminal, compared to spot a repeated answer.
  std::map<int, std::string> lastAnswer_;
  std::map<int, std::string> lastMessage_;  // the last short-message frame each terminal got
  std::map<int, bool> messageFault_;        // a link fault was set for it since then
  std::map<int, std::vector<int>> faultReplies_;  // reply numbers of faults yet to strike
};

// One StationSimLine on COM3 with terminals 7–9. Unlike RovanLines it writes bursts and garbage
// straight to the line and follows the station's download from the raw units the program wrote.
class DorvikStation : public Hardware {
 public:
  explicit DorvikStation(const std::string& comportDir)
      : line_(std::make_unique<tools::StationSimLine>(comportDir, "COM3", tools::StationSimulator(1))) {
    line_->With([&](tools::StationSimulator& sim) {
      for (int t : TerminalsOn(0)) sim.AddTerminal(t);
    });
  }
  Layout GetLayout() const override { return {Program::Dorvik, {7, 8, 9}, 1}; }
  std::vector<std::string> LineNames() const override { return {"COM3"}; }
  std::vector<int> TerminalsOn(int) const override { return {7, 8, 9}; }
  void Start() override { line_->Start(); }
  void Queue(const PlannedRequest& r) override {
    line_->With([&](tools::StationSimulator& sim) { sim.Find(r.terminal)->requests.push_back({r.code, r.data, r.packetSize}); });
  }
  void Burst(const std::vector<PlannedRequest>& requests) override {
    std::string bytes;
    line_->With([&](tools::StationSimulator& sim) {
      for (const auto& r : requests) {
        // Switched-off terminals are left out of a burst.
        if (sim.Find(r.terminal)->off) continue;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", r.terminal);
        // Each frame's data starts with the terminal number as one byte and then as three digits:
        // terminal 7 gives byte 7 and '007'.
        bytes += sim.Frames(r.code, std::string(1, static_cast<char>(r.terminal)) + digits + r.data, r.packetSize);
        // Recorded as sent at the next Sample, not here.
        burstSent_.push_back(r);
      }
    });
    // All frames go out in one write, back to back.
    line_->Send(bytes);
  }
  void Garbage(const std::string& kind, uint64_t seed) override {
    std::string bytes;
    if (kind == "cut") {
      line_->With([&](tools::StationSimulator& sim) { bytes = sim.Frames("ZDCX", std::string("\x07" "007", 4) + "Q999999"); });
      // Cut to half a whole frame plus seed mod 3 bytes, so it ends part-way: a 30-byte frame with
      // seed 5 keeps 17 bytes.
      bytes.resize(bytes.size() / 2 + seed % 3);
    } else {
      // Otherwise 24 printable bytes derived from the seed, so the same seed gives the same
      // garbage.
      for (int i = 0; i < 24; ++i) bytes += static_cast<char>(0x21 + (seed >> (i % 48)) % 90);
    }
    line_->Send(bytes);
  }
  // The station takes no link faults.
  void LinkFault(int, const std::string&, int, double) override {}
  void SwitchOff(int terminal, bool off) override {
    line_->With([&](tools::StationSimulator& sim) { sim.Find(terminal)->off = off; });
  }
  void Unplug(int, double seconds) override {
    line_->Unplug(static_cast<int>(seconds * 1000));
    watch_.state = LineWatch::Pulling;
  }
  void SetAdapterLatency(int, int ms) override { line_->SetAdapterLatency(ms); }
  bool HoldOutput(int, bool hold) override { return held_.Set(*line_, hold); }
  uint64_t Carried(int) override { return line_->Carried(); }
  void StationLost() override {
    std::string bytes;
    // The simulator builds the notice, and it is written to the program outside With.
    line_->With([&](tools::StationSimulator& sim) { bytes = sim.StationLost(); });
    line_->Send(bytes);
  }
  bool AllPlugged() override { return line_->Plugged(); }
  bool Quiet() override {
    bool quiet = true;
    line_->With([&](tools::StationSimulator& sim) {
      for (int n : TerminalsOn(0)) {
        auto* t = sim.Find(n);
        // Only waiting requests count, and a switched-off terminal's are ignored.
        if (!t->off && !t->requests.empty()) quiet = false;
      }
    });
    return quiet;
  }
  void Reset() override {
    DropUnread(*line_);
    line_->With([&](tools::StationSimulator& sim) {
      for (int n : TerminalsOn(0)) {
        auto* t = sim.Find(n);
        t->requests.clear();
        t->off = false;
        t->partial.clear();
        t->received.clear();
        t->sent.clear();
      }
    });
    // Reply pieces and download state from the closed program are dropped with it.
    reply_.clear();
    skipEnd_.clear();
    inDownload_ = false;
    sawEnd_ = false;
  }

  void Sample(const Recorder& rec, const std::function<bool()>& judgeResume) override {
    // Built once in CP936, matched inside DX content.
    static const std::string confirmation = platform::Utf8ToCp936("短信发送成功");
    std::vector<std::string> raw;
    int polls = 0;
    line_->With([&](tools::StationSimulator& sim) {
      // Burst requests are recorded first, ahead of anything the terminals sent or got in this
      // sample.
      for (const auto& r : burstSent_) rec.Add(Cat("T", r.terminal), EventKind::RequestSent, r.terminal, FindToken(r.data), r.code, "in a burst");
      burstSent_.clear();
      for (int n : TerminalsOn(0)) {
        auto& t = *sim.Find(n);
        polls += t.polls;
        std::string party = Cat("T", n);
        for (const auto& r : t.sent) rec.Add(party, EventKind::RequestSent, n, FindToken(r.fields), r.code, "");
        t.sent.clear();
        for (const auto& [code, content] : t.received) {
          if (code == "DX  ") {
            // A DX carrying the confirmation text is not a message to record; it makes the next
            // FHJS end no answer.
            if (content.find(confirmation) != std::string::npos) {
              skipEnd_[n] = true;
            } else {
              // Beyond the first four bytes is the text, and the first three name the sender.
              std::string text = content.size() > 4 ? content.substr(4) : std::string();
              rec.Add(party, EventKind::MessageReceived, n, FindToken(text, 'M'), "", Cat(content.substr(0, 3), "|", text));
            }
          } else if (code == "FHJS") {
            // FHJS ends a reply: the pieces collected since the last end are joined and recorded
            // as one answer.
            if (skipEnd_[n]) {
              skipEnd_[n] = false;
            } else {
              std::string text = JoinShown(reply_[n]);
              rec.Add(party, EventKind::TerminalAnswer, n, FindToken(text), "", text);
            }
            reply_[n].clear();
          } else if (code == "XZDM" || code == "CCKS" || code == "CCJS" || code == "TXCS" || code == "SJCX" ||
                     tools::IsTableTag(code)) {
            // These codes and table tags are kept out of the reply text.
            continue;
          } else {
            // Any other code is a piece of the reply being collected.
            reply_[n].push_back(content);
          }
        }
        t.received.clear();
      }
      // The swap takes the raw units and leaves the simulator's list empty; they are read after
      // With returns.
      raw.swap(sim.rawFromDorvik);
      sim.records.clear();
    });
    for (const auto& unit : raw) Download(rec, unit);
    WatchLine(rec, polls, judgeResume);
  }

 private:
  // Polling stays off from the first announcement of a download to its last
  // closing announcement.
  void Download(const Recorder& rec, const std::string& unit) {
    // A unit needs at least three leading NULs and two bytes after them, else it is ignored; lead
    // 0x01 is ignored too, and a code is read only from a type 0x02 unit long enough to hold it.
    size_t at = 0;
    while (at < unit.size() && unit[at] == '\0') ++at;
    if (at + 1 >= unit.size() || at < 3) return;
    uint8_t lead = static_cast<uint8_t>(unit[at]);
    uint8_t type = static_cast<uint8_t>(unit[at + 1]);
    if (lead == 0x01) return;
    std::string code = type == 0x02 && unit.size() >= at + 10 ? unit.substr(at + 6, 4) : std::string();
    if (code == "QBKS") {
      if (!inDownload_) rec.Add("station", EventKind::DownloadStarted, 0, "", "", "QBKS");
      inDownload_ = true;
      sawEnd_ = false;
    } else if (code == "QBJS") {
      // QBJS only marks the end as seen: DownloadEnded waits for the next unit of another code, so
      // several QBJS in a row stay inside the download, and a QBKS after them continues it without
      // a new start.
      sawEnd_ = true;
    } else if (inDownload_ && sawEnd_) {
      rec.Add("station", EventKind::DownloadEnded, 0, "", "", "QBJS");
      inDownload_ = false;
      sawEnd_ = false;
    } else if (inDownload_ && type == 0x01) {
      // Type 0x01 units during a download are polls; the byte after the type names the terminal, 0
      // when missing.
      rec.Add("station", EventKind::PollInDownload, 0, "", "", Cat("poll T", unit.size() > at + 2 ? static_cast<int>(static_cast<uint8_t>(unit[at + 2])) : 0));
    }
  }
  void WatchLine(const Recorder& rec, int polls, const std::function<bool()>& judgeResume) {
    bool plugged = line_->Plugged();
    if (!plugged && inDownload_) {
      // The download's closing announcements may go out while the line is
      // pulled out; what follows its return cannot be told from them.
      inDownload_ = false;
      sawEnd_ = false;
      rec.Add("runner", EventKind::Fault, 0, "", "", "COM3 pulled out during a download: its end is not watched");
    }
    if (watch_.state == LineWatch::Pulling && !plugged) watch_.state = LineWatch::Out;
    if (watch_.state == LineWatch::Out && plugged) {
      if (judgeResume() && !inDownload_) {
        rec.Add("runner", EventKind::LineBack, 0, "", "", "COM3");
        watch_.state = LineWatch::Back;
        watch_.pollsAtReturn = polls;
      } else {
        rec.Add("runner", EventKind::Fault, 0, "", "", "COM3 back while the host holds a request: resume not timed");
        watch_.state = LineWatch::Plugged;
      }
    }
    // The excuse runs until now, when the return stops being timed.
    if (watch_.state == LineWatch::Back && polls <= watch_.pollsAtReturn && (inDownload_ || !judgeResume())) {
      rec.Add("runner", EventKind::Excuse, 0, "", "", kResumeUntimed, 0, 0, rec.now());
      watch_.state = LineWatch::Plugged;
    }
    if (watch_.state == LineWatch::Back && polls > watch_.pollsAtReturn) {
      rec.Add("runner", EventKind::Polled, 0, "", "", "COM3");
      watch_.state = LineWatch::Plugged;
    }
  }

  std::unique_ptr<tools::StationSimLine> line_;
  HeldOutput held_;
  std::vector<PlannedRequest> burstSent_;
  // Reply pieces per terminal, collected until FHJS.
  std::map<int, std::vector<std::string>> reply_;
  // Set by a confirmation message: the next FHJS ends no answer.
  std::map<int, bool> skipEnd_;
  // From the first QBKS until the unit after a QBJS, or until the line is seen pulled.
  bool inDownload_ = false;
  bool sawEnd_ = false;
  LineWatch watch_;
};

}  // namespace

// Callers get only the Hardware interface; both concrete classes stay in this file.
std::unique_ptr<Hardware> MakeRovanLines(const std::string& comportDir) { return std::make_unique<RovanLines>(comportDir); }
std::unique_ptr<Hardware> MakeDorvikStation(const std::string& comportDir) {
  return std::make_unique<DorvikStation>(comportDir);
}

}  // namespace chaos
