#pragma once
// The host side of the host contract, played by the runner: it reads every
// request file a notice announces, answers at once, late, never, twice, out
// of order or damaged as the episode draws, relays short messages and asks
// for downloads. Everything it reads and writes goes into the history.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_messages.h"
#include "tools/chaos/history.h"
#include "tools/chaos/scenario.h"

namespace chaos {

class ChaosHost {
 public:
  ChaosHost(Program program, std::string txt, History& history, Rng rng, std::function<double()> now);
  ~ChaosHost();
  bool Bind(int64_t handle, std::string& error);
  int64_t Handle() const;

  // A new run of the program: what the last one left unanswered is dropped.
  void NewSession(int session, int64_t pid);
  void SetChaotic(bool chaotic) { chaotic_ = chaotic; }
  // Answers that need no token carry one text for every request of a
  // terminal, written over the last file in place with its old time stamp
  // (a prepared reply copied as it is, or rewritten within one second).
  void SetSameText(bool same) { sameText_ = same; }
  // The next request notice on `port` (0: any) is left unread, and a close
  // is due `after` seconds later, while the program waits for the read.
  void CloseInWait(int port, double after) {
    closeInWaitPort_ = port;
    closeInWaitAfter_ = after;
  }
  // The close drawn by CloseInWait is due now (once).
  bool TakeCloseDue() { return std::exchange(closeDue_, false); }
  // The host has posted 16 0 0 while it holds a request (dorvik, which
  // confirms no close): nothing may be handed over from now on.
  void CloseWhileHeld();
  // Takes the messages that came and does what is due.
  void Step();
  // After the program ended: takes the messages it posted last (its close
  // echo, and anything after it), without doing what is due.
  void Collect();

  bool Announced() const { return announced_; }
  bool ClosedBack() const { return closedBack_; }
  // A request of ours is within its time and not answered yet.
  bool Holding() const;
  bool Post(int64_t message, int64_t wParam, int64_t lParam);
  void PostShortMessage(int recipient, int sender, const std::string& text, const std::string& token);
  void AskDownload();

  int requests = 0;  // request files read
  int answers = 0;   // answer files written
  int misbehaviours = 0;  // answers late, never, twice, damaged, short or out of order

 private:
  struct Task {
    double at;
    std::function<void()> run;
  };
  struct Open {
    double receivedAt;
    int port;
    bool settled;  // answered in time
  };
  void Record(EventKind kind, int terminal, const std::string& token, const std::string& code, const std::string& detail,
              int flag = 0);
  void OnMessage(const platform::HostMessage& m);
  void OnRequest(int port);
  void Answer(int port, const std::vector<std::string>& request, const std::string& token, int terminal, double receivedAt);
  // Writes the answer file and posts its notice; `due`: the rules require it to arrive.
  void WriteAnswer(int port, const std::vector<std::string>& lines, const std::string& token, int terminal,
                   const std::string& shown, double receivedAt, bool mayBeDue, bool inPlace = false);
  // Writes over the answer file in place, keeping the old file's time stamp
  // (or its second): size, time stamp and inode stay those of the last one.
  bool WriteInPlace(int port, const std::vector<std::string>& lines);
  // Whether the last answer with the same text for this terminal was shown:
  // the oracle tells equal answers apart by the order of writing and showing.
  bool SameTextFree(int terminal) const;
  void Receive();
  // The request files as they are now (name, inode, size, time stamp), from
  // the close on; anything new under a request file's name after it is
  // recorded, whether or not a notice came with it.
  using FileMarks = std::vector<std::pair<std::string, std::string>>;
  FileMarks RequestFiles() const;
  void WatchRequestFiles();
  std::string AnswerFile(int port) const;
  void Later(double delay, std::function<void()> run) { tasks_.push_back({now_() + delay, std::move(run)}); }

  Program program_;
  std::string txt_;
  History& history_;
  Rng rng_;
  std::function<double()> now_;
  std::unique_ptr<platform::HostMessageSocket> socket_;
  int session_ = 0;
  int64_t pid_ = 0;
  bool chaotic_ = false;
  bool sameText_ = false;
  int closeInWaitPort_ = -1;
  double closeInWaitAfter_ = 0;
  bool closeDue_ = false;
  bool echoed_ = false;
  bool watchingFiles_ = false;
  FileMarks filesAtClose_;
  std::vector<double> sameTextAt_ = std::vector<double>(10, -1);  // by terminal
  bool announced_ = false;
  bool closedBack_ = false;
  double limit_;
  std::vector<Task> tasks_;
  std::vector<Open> open_;
  std::vector<double> lastRequestAt_ = std::vector<double>(9, -1);  // by port
  double answerFileFreeAt_ = 0;  // dorvik: a new R1.txt waits until the last was taken
  double messageFileFreeAt_ = 0;
};

// "OK Q000001|L1 Q000001": the lines as a terminal shows them, joined.
std::string JoinShown(const std::vector<std::string>& lines);
// The token ("Q" and six digits) in a request's data lines, blanks removed.
std::string FindToken(const std::string& text, char letter = 'Q');

}  // namespace chaos
