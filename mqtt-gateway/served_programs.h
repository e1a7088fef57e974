#pragma once
// The host side of the local contract: one mailbox that Rovan and Dorvik
// post to, their request files read as their notices come, answers and
// short messages written back with their notices, the window login and the
// download permission judged by local policy, and the programs the gateway
// starts ended with it. Nothing here waits: the loop polls Fd() and calls
// Receive() when it is readable and Tick() now and then.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mqtt-gateway/program_records.h"
#include "platform/clock.h"
#include "platform/host_messages.h"

namespace mqtt_gateway {

struct ProgramRequest {          // a terminal's request the program handed over
  std::string program;           // "rovan" | "dorvik"
  std::string line;              // rovan: the register's name of port n ("Com1"); dorvik: its station's line ("COM3")
  std::string terminal;          // three digits from line 1
  std::string code;              // first four bytes of line 1
  std::vector<std::string> cp936Lines;   // the request file, as read
  int port = 0;                  // rovan: n of T<n>.Txt; dorvik: 1
  int64_t fileWrittenUnixMs = 0; // the request file's time of change (0: unknown)
  bool awaitsAnswer = true;      // false for "KJ  " and "DX  "
};

struct ProgramEvent {
  enum class Kind { Request, Attached, Ended, Note };  // Note: a line for the log
  Kind kind;
  ProgramRequest request;
  std::string program;
  std::string text;
};

enum class HandOver { Done, NotWaiting, ProgramGone, Failed };

// One served program as the gateway knows it.
struct ServedProgram {
  std::string name;
  int64_t handle = 0;
  pid_t pid = 0;
  std::string baseFolder;
  bool startedHere = false;
  std::string metricsAddress;
};

class ServedPrograms {
 public:
  // WM_CLOSE is followed by SIGKILL when a program has not ended by then.
  static constexpr double kCloseLimitMs = 10000;

  // Binds the mailbox `handle` (0: the process id; but when programs served
  // before a restart still run, the handle they were given, as Dorvik takes
  // no new host handle), reads `<stateDir>/programs` and posts those
  // programs 1924 so they announce again to this handle. `clock` (the
  // system's when null) times the close.
  static std::unique_ptr<ServedPrograms> Open(int64_t handle, const std::string& stateDir, std::string& reason,
                                              platform::Clock* clock = nullptr);
  ~ServedPrograms();
  ServedPrograms(const ServedPrograms&) = delete;
  ServedPrograms& operator=(const ServedPrograms&) = delete;

  int Fd() const;
  int64_t Handle() const;
  // Also reads the mailbox `handle`: programs that systemd starts post to
  // the host handle of their own unit (rovan 1, dorvik 2), and a program
  // posting there is served like one posting to Handle().
  bool AlsoListen(int64_t handle, std::string& reason);
  // Every mailbox's descriptor, Fd() first.
  std::vector<int> Fds() const;

  // Starts a program with this handle as its host (environment passed on:
  // ROVAN_HOME, DORVIK_HOME, COMPORT_DIR, HOSTMSG_DIR, ..., plus
  // <NAME>_METRICS_ADDRESS=127.0.0.1:<free port> when not set). `path` ""
  // is the program beside the gateway's own program file. A program of that
  // name still running from before a restart (recorded pid alive, same
  // program file) is attached again instead of started twice.
  bool Start(const std::string& name, const std::string& path, std::string& reason);

  // Drains the mailbox, reads request files, answers logins and download
  // requests, and says which programs came and went.
  std::vector<ProgramEvent> Receive();

  // Whether the program still waits for this request: its request file
  // still holds `requestLines`.
  bool StillWaiting(const std::string& program, int port, const std::vector<std::string>& requestLines) const;
  // Whether its answer file holds this answer (the request's line 1 first).
  bool AnswerFileHolds(const std::string& program, int port, const std::vector<std::string>& requestLines,
                       const std::vector<std::string>& cp936Lines) const;
  // Writes the answer file (the request's line 1 first, then `cp936Lines`)
  // and posts its notice, only while the program still waits for this
  // request (else NotWaiting: nothing written). ProgramGone: no such
  // program, or the notice could not be posted; Failed: the file could not
  // be written. `again`: a hand-over made again after a restart, which
  // leaves an answer file already holding this answer as it is.
  HandOver Answer(const std::string& program, int port, const std::vector<std::string>& requestLines,
                  const std::vector<std::string>& cp936Lines, bool again = false);
  // The two steps of Answer, for a caller that records its decision between
  // them: the file only (Done: written, or already there when `again`), and
  // the notice only (false: the program's mailbox is gone).
  HandOver WriteAnswer(const std::string& program, int port, const std::vector<std::string>& requestLines,
                       const std::vector<std::string>& cp936Lines, bool again);
  bool PostAnswer(const std::string& program, int port);
  // Host message 12: the program shows its window (its download page).
  bool ShowWindow(const std::string& program);

  // A short message for a terminal (DX file + notice). False when the
  // program is not served, the sender or terminal is not three bytes, the
  // text holds a line break, or the file or notice fails; and while Rovan
  // has not yet taken the previous message (its DX.Txt is still there:
  // send again shortly).
  bool SendMessage(const std::string& program, const std::string& terminal, const std::string& fromCp936,
                   const std::string& textCp936);

  // Which programs and lines are served (for checking topics).
  bool Serves(const std::string& program) const;
  std::vector<std::string> Lines(const std::string& program) const;
  std::string BaseFolder(const std::string& program) const;
  // The Prometheus address a program started here serves; "" otherwise.
  std::string MetricsAddress(const std::string& program) const;
  std::vector<ServedProgram> Programs() const;

  // Ends the programs it started (WM_CLOSE, then SIGKILL after 10 s)
  // without blocking the loop: call Tick() until Stopped(). Programs others
  // started are left running.
  void BeginStop();
  bool Stopped();
  // Reaps ended programs, and while stopping ends them; returns what it saw
  // (Ended, Note), as Receive() does.
  std::vector<ProgramEvent> Tick();

 private:
  struct Served {
    ProgramRecord record;
    std::vector<std::string> lines;             // the register's line names
    std::map<int, std::string> linesByPort;     // Rovan: n of T<n>.Txt -> line name
    bool closeSent = false;
  };
  struct Ending {  // a program started here, closed by BeginStop()
    pid_t pid = 0;
    uint64_t startTime = 0;
  };

  ServedPrograms(std::unique_ptr<platform::HostMessageSocket> socket, std::string stateDir, platform::Clock& clock);

  static std::vector<std::string> AnswerText(const std::vector<std::string>& requestLines,
                                             const std::vector<std::string>& cp936Lines);
  Served* Find(const std::string& name);
  const Served* Find(const std::string& name) const;
  std::string Exchange(const Served& served) const;
  std::optional<std::string> ReadRegister(Served& served);  // what went wrong
  void Persist();
  void Attach(const std::string& name, int64_t handle, std::vector<ProgramEvent>& events);
  void ReadRequest(const std::string& name, int port, std::vector<ProgramEvent>& events);
  void AnswerLogin(std::vector<ProgramEvent>& events);
  void PermitDownload(std::vector<ProgramEvent>& events);
  void NoteEnded(std::vector<ProgramEvent>& events, bool announcedEnd);
  void Forget(const std::string& name, const std::string& why, std::vector<ProgramEvent>& events);
  bool Runs(const Served& served);
  bool StillEnding(const Ending& ending) const;

  std::unique_ptr<platform::HostMessageSocket> socket_;
  std::vector<std::unique_ptr<platform::HostMessageSocket>> moreSockets_;
  std::string stateDir_;
  platform::Clock& clock_;
  std::map<std::string, Served> served_;
  std::vector<pid_t> children_;  // started here and not yet reaped
  std::vector<ProgramEvent> pending_;
  bool stopping_ = false;
  double stopStartedMs_ = 0;
  std::vector<Ending> ending_;
  bool killed_ = false;
  bool operatorsMissingSaid_ = false;
  // When the last short message for Dorvik was written, and how long the
  // next waits at most for Dorvik to have read it where the file system
  // keeps no access times (elsewhere it waits for the reading).
  static constexpr double kDorvikMessageReadMs = 3000;
  double dorvikMessageWrittenMs_ = 0;
};

}  // namespace mqtt_gateway
