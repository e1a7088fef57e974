/*
 * Tracks the Rovan and Dorvik programs the gateway serves. It binds the host mailbox they post to,
 * starts or re-adopts their processes, and keeps them in stateDir/programs so that a restarted
 * gateway serves them again. Receive classifies each message from the mailboxes and turns it into
 * ProgramEvents: announcements attach a program, request notices read its request file, login and
 * download notices are answered, and end notices or vanished processes forget the program.
 * Answers, short messages and window requests go the other way, as a file in the program's
 * exchange folder followed by a posted host message. BeginStop, Tick and Stopped together close
 * the programs started here and kill any that outlast the close limit.
 */
#include "mqtt-gateway/served_programs.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <tuple>

#include "mqtt-gateway/program_folders.h"
#include "mqtt-gateway/program_messages.h"
#include "mqtt-gateway/program_processes.h"
#include "mqtt-gateway/window_login.h"
#include "platform/base_folder.h"
#include "platform/exchange_files.h"

namespace mqtt_gateway {

namespace {
// Open posts this number to each program still running from before, with the gateway's handle as
// its first parameter. A failed post is only reported in that program's Attached note.
constexpr int64_t kAnnounceAgain = 1924;

// An empty program name gives the bare text. Otherwise the name is prefixed: Note("rovan",
// "ended") reads "rovan: ended".
ProgramEvent Note(const std::string& program, const std::string& text) {
  return {ProgramEvent::Kind::Note, {}, program, program.empty() ? text : program + ": " + text};
}

// Built by appending: GCC 12 at -O3 warns falsely of overlapping copies in
// "T" + std::to_string(port).
std::string PortFile(char letter, int port) {
  // Example: PortFile('T', 3) gives "T3.Txt".
  std::string name(1, letter);
  name += std::to_string(port);
  name += ".Txt";
  return name;
}
// Rovan names its request file after the port, so port 5 gives T5.Txt. Any other program name gets
// T1.txt whatever the port.
std::string RequestFile(const std::string& program, int port) {
  return program == "rovan" ? PortFile('T', port) : "T1.txt";
}
std::string AnswerFile(const std::string& program, int port) {
  return program == "rovan" ? PortFile('R', port) : "R1.txt";
}
std::string MessageFile(const std::string& program) { return program == "rovan" ? "DX.Txt" : "DX.txt"; }
// Start passes the metrics address to the program in this variable and picks a free loopback port
// when it is unset.
std::string MetricsVariable(const std::string& program) {
  return program == "rovan" ? "ROVAN_METRICS_ADDRESS" : "DORVIK_METRICS_ADDRESS";
}

// Rovan ports 1 to 8, Dorvik port 1 only. StillWaiting and AnswerFileHolds refuse any other port,
// so they never read a file outside these names.
bool ValidPort(const std::string& program, int port) { return program == "rovan" ? port >= 1 && port <= 8 : port == 1; }

// True while some process reads the mailbox `handle` (connecting sends
// nothing, so nobody is disturbed by the question).
bool MailboxInUse(int64_t handle) {
  // The mailbox path is the host message folder plus the decimal handle: handle 4321 gives
  // "<folder>/4321".
  std::string path = platform::HostMessageFolder() + "/" + std::to_string(handle);
  sockaddr_un address{};
  // A path too long for sun_path, counting its terminating NUL, cannot be tested and is reported
  // as not in use.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // On a datagram Unix socket, connect succeeds only when a socket is bound at that path. A
  // leftover file with no reader refuses the connection, which counts as not in use.
  bool inUse = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return inUse;
}

std::string ProgramBeside(const std::string& name) {
  std::error_code error;
  // The program is looked for beside the gateway's own binary. When /proc/self/exe cannot be read,
  // the bare name is used, and access() then resolves it against the working directory.
  auto own = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? name : (own.parent_path() / name).string();
}
}  // namespace

std::unique_ptr<ServedPrograms> ServedPrograms::Open(int64_t handle, const std::string& stateDir, std::string& reason,
                                                     platform::Clock* clock) {
  // Open fails with only a reason filled in; nothing has been bound yet.
  if (!platform::EnsureFolder(stateDir)) {
    reason = "state folder " + stateDir + " cannot be made";
    return nullptr;
  }
  // A recorded program is kept only while its pid runs with the recorded start time, so a pid
  // reused by another process is not taken for it.
  ProgramRecords records = ReadProgramRecords(stateDir + "/programs");
  std::vector<ProgramRecord> running;
  std::vector<ProgramEvent> notes;
  for (const auto& record : records.programs) {
    if (ProcessRuns(record.pid, record.startTime)) {
      running.push_back(record);
    } else {
      notes.push_back(Note(record.name, "pid " + std::to_string(record.pid) + ", served before, no longer runs"));
    }
  }
  // A handle of 0 leaves the choice to Open: its own pid, unless an earlier handle can be kept.
  if (handle == 0) {
    handle = getpid();
    // Dorvik keeps the host handle it was started with (it takes no 1924,
    // as Rovan does): programs still running are served on the mailbox they
    // post to, while nobody else reads it.
    int64_t known = records.hostHandle;
    // A running Dorvik's postsTo overrides the recorded host handle.
    for (const auto& record : running) {
      if (record.name == "dorvik" && record.postsTo > 0) known = record.postsTo;
    }
    // The earlier handle is reused only when some recorded program still runs and no other process
    // reads that mailbox.
    if (!running.empty() && known > 0 && !MailboxInUse(known)) handle = known;
  }
  // Binding takes the name over: a mailbox another host reads is left to it.
  if (MailboxInUse(handle)) {
    reason = "the mailbox " + std::to_string(handle) + " is read by another process (another host?)";
    return nullptr;
  }
  std::string error;
  auto socket = platform::HostMessageSocket::Bind(handle, error);
  if (!socket) {
    reason = "cannot bind the mailbox " + std::to_string(handle) + ": " + error;
    return nullptr;
  }
  // With no clock given, the system clock is used.
  std::unique_ptr<ServedPrograms> programs(
      new ServedPrograms(std::move(socket), stateDir, clock != nullptr ? *clock : platform::SystemClock()));
  // Notes on programs that no longer run are queued first, so the first Receive or Tick reports
  // them before the Attached events.
  programs->pending_ = std::move(notes);
  // served_ is keyed by name, so when two records share a name, the later one overwrites the
  // earlier.
  for (const auto& record : running) {
    Served& served = programs->served_[record.name];
    served.record = record;
    if (auto problem = programs->ReadRegister(served)) programs->pending_.push_back(Note(record.name, *problem));
    bool told = platform::PostHostMessage(record.handle, {kAnnounceAgain, handle, 0});
    std::string text = "served again after a restart (pid " + std::to_string(record.pid) + ")";
    if (!told) text += "; it could not be told our handle";
    // A Dorvik posting to another handle stays served, with a warning that its requests do not
    // arrive.
    if (record.name == "dorvik" && record.postsTo != handle) {
      text += "; it still posts to the handle it was started with, " + std::to_string(record.postsTo) +
              ", which another process reads: its requests do not reach us";
    }
    programs->pending_.push_back({ProgramEvent::Kind::Attached, {}, record.name, record.name + ": " + text});
  }
  // Rewrites the records at once: programs that no longer run are dropped and the current host
  // handle is stored.
  programs->Persist();
  return programs;
}

ServedPrograms::ServedPrograms(std::unique_ptr<platform::HostMessageSocket> socket, std::string stateDir, platform::Clock& clock)
    : socket_(std::move(socket)), stateDir_(std::move(stateDir)), clock_(clock) {}

// Programs keep running when the gateway goes without BeginStop(): its next
// run serves them again.
ServedPrograms::~ServedPrograms() = default;

int ServedPrograms::Fd() const { return socket_->Fd(); }
int64_t ServedPrograms::Handle() const { return socket_->Handle(); }

// Binds an extra mailbox for programs that post to another handle. The gateway's own handle is
// accepted without binding it twice. Another reader is checked for as in Open.
bool ServedPrograms::AlsoListen(int64_t handle, std::string& reason) {
  if (handle == socket_->Handle()) return true;
  if (MailboxInUse(handle)) {
    reason = "the mailbox " + std::to_string(handle) + " is read by another process (another host?)";
    return false;
  }
  std::string error;
  auto socket = platform::HostMessageSocket::Bind(handle, error);
  if (!socket) {
    reason = "cannot bind the mailbox " + std::to_string(handle) + ": " + error;
    return false;
  }
  // Receive reads these after the main socket, and Fds returns their descriptors for the caller's
  // poll.
  moreSockets_.push_back(std::move(socket));
  return true;
}

std::vector<int> ServedPrograms::Fds() const {
  // The main socket always comes first.
  std::vector<int> fds{socket_->Fd()};
  for (const auto& socket : moreSockets_) fds.push_back(socket->Fd());
  return fds;
}

ServedPrograms::Served* ServedPrograms::Find(const std::string& name) {
  auto it = served_.find(name);
  return it == served_.end() ? nullptr : &it->second;
}
const ServedPrograms::Served* ServedPrograms::Find(const std::string& name) const {
  auto it = served_.find(name);
  return it == served_.end() ? nullptr : &it->second;
}

std::string ServedPrograms::Exchange(const Served& served) const { return platform::ExchangeFolder(served.record.baseFolder); }

// The lists are cleared before reading, so a register that cannot be read leaves the program with
// no lines. The returned text is for the caller to report.
std::optional<std::string> ServedPrograms::ReadRegister(Served& served) {
  std::string exchange = Exchange(served);
  served.lines.clear();
  served.linesByPort.clear();
  if (served.record.name == "rovan") {
    auto lines = RovanRegisterLines(exchange);
    if (!lines) return exchange + "/基站.Txt cannot be read: its lines are not known";
    for (const auto& line : *lines) {
      served.lines.push_back(line.name);
      // As Rovan, the first line of a port number writes its files.
      if (line.port > 0) served.linesByPort.emplace(line.port, line.name);
    }
    return std::nullopt;
  }
  // Dorvik serves exactly one line, the one its station file names.
  auto line = DorvikStationLine(exchange);
  if (!line) return exchange + "/基站.txt cannot be read or names no line";
  served.lines.push_back(*line);
  return std::nullopt;
}

// The whole file is rewritten from served_ with the current handle. A failed write only queues a
// note; serving goes on.
void ServedPrograms::Persist() {
  ProgramRecords records;
  records.hostHandle = Handle();
  for (const auto& [name, served] : served_) records.programs.push_back(served.record);
  if (!WriteProgramRecords(stateDir_ + "/programs", records)) {
    pending_.push_back(Note("", stateDir_ + "/programs cannot be written: programs served now are not served again after a restart"));
  }
}

// A process counts as running only when both its pid and its start time match the record.
bool ServedPrograms::Runs(const Served& served) { return ProcessRuns(served.record.pid, served.record.startTime); }

bool ServedPrograms::Start(const std::string& name, const std::string& givenPath, std::string& reason) {
  // Only these two names can be started.
  if (name != "rovan" && name != "dorvik") {
    reason = "no program " + name + " to start (rovan or dorvik)";
    return false;
  }
  std::string path = givenPath.empty() ? ProgramBeside(name) : givenPath;
  if (access(path.c_str(), X_OK) != 0) {
    reason = "cannot start " + name + ": " + path + ": " + std::strerror(errno);
    return false;
  }
  // A program already running is not started twice. When it runs from the same file, a note is
  // queued and Start succeeds. When it runs from another file, Start is refused and names that
  // folder.
  if (Served* served = Find(name); served != nullptr && Runs(*served)) {
    if (!RunsProgramFile(served->record.pid, path)) {
      reason = "cannot start " + name + ": pid " + std::to_string(served->record.pid) + " already runs it from " +
               ProgramFolderOf(served->record.pid);
      return false;
    }
    pending_.push_back(Note(name, "still running from before (pid " + std::to_string(served->record.pid) + "): not started again"));
    return true;
  }
  std::vector<std::string> environment = OwnEnvironment();
  // An address already set in the gateway's environment is passed on unchanged. Otherwise any
  // empty entry is replaced with a free loopback port. When no port is free, nothing is set and
  // the recorded address stays empty.
  std::string metricsAddress = EnvironmentValue(environment, MetricsVariable(name)).value_or("");
  if (metricsAddress.empty()) {
    int port = FreeLoopbackPort();
    if (port != 0) {
      metricsAddress = "127.0.0.1:" + std::to_string(port);
      // rfind(prefix, 0) == 0 tests whether the entry starts with "VARIABLE=".
      std::erase_if(environment, [&](const std::string& entry) { return entry.rfind(MetricsVariable(name) + "=", 0) == 0; });
      environment.push_back(MetricsVariable(name) + "=" + metricsAddress);
    }
  }
  std::error_code error;
  // When the path cannot be resolved, canonical returns an empty path, and programFolder is empty.
  auto programFolder = std::filesystem::canonical(path, error).parent_path().string();
  std::string base = ProgramBaseFolder(name, [&](const std::string& variable) { return EnvironmentValue(environment, variable); },
                                       programFolder);
  // The only argument is the gateway's mailbox handle in decimal.
  auto pid = SpawnProgram(path, {std::to_string(Handle())}, environment, reason);
  if (!pid) return false;
  // NoteEnded reaps the children kept here, and BeginStop signals them.
  children_.push_back(*pid);
  Served& served = served_[name];
  // The entry is reset so that lines and closeSent from an earlier entry of the same name do not
  // carry over.
  served = Served{};
  // Both programs take messages on their process id.
  served.record = {name, *pid, *pid, ProcessStartTime(*pid).value_or(0), true, Handle(), metricsAddress, base};
  if (auto problem = ReadRegister(served)) pending_.push_back(Note(name, *problem));
  pending_.push_back(Note(name, "started " + path + " (pid " + std::to_string(*pid) + ", folder " + base + ")"));
  Persist();
  return true;
}

void ServedPrograms::Attach(const std::string& name, int64_t handle, std::vector<ProgramEvent>& events) {
  Served* served = Find(name);
  // A known program announcing the same pid again only has its handle refreshed. Any other
  // announcement builds a new record, with the handle taken as the process id.
  if (served == nullptr || served->record.pid != handle) {
    pid_t pid = static_cast<pid_t>(handle);
    // A program started by someone else chose its folder from its own
    // environment at start, which /proc keeps (readable for our own user);
    // without it, the folder of its program file is what it falls back to.
    std::string programFolder = ProgramFolderOf(pid);
    std::vector<std::string> environment = StartEnvironment(pid).value_or(std::vector<std::string>{});
    if (environment.empty() && programFolder.empty()) {
      events.push_back(Note(name, "announced handle " + std::to_string(handle) +
                                      ", but its environment and program file cannot be read: its folder is not known, "
                                      "it is not served"));
      return;
    }
    std::string base = ProgramBaseFolder(name, [&](const std::string& variable) { return EnvironmentValue(environment, variable); },
                                         programFolder);
    // startedHere is true only for a process this gateway spawned and has not yet reaped.
    bool ours = std::find(children_.begin(), children_.end(), pid) != children_.end();
    served = &served_[name];
    *served = Served{};
    served->record = {name, handle, pid, ProcessStartTime(pid).value_or(0), ours, Handle(), "", base};
    if (auto problem = ReadRegister(*served)) events.push_back(Note(name, *problem));
  }
  // Both paths record the announced handle and note that the program posts to this gateway.
  served->record.handle = handle;
  served->record.postsTo = Handle();  // it announced to us
  Persist();
  events.push_back({ProgramEvent::Kind::Attached, {}, name,
                    name + ": announced handle " + std::to_string(handle) + " (folder " + served->record.baseFolder + ")"});
}

void ServedPrograms::ReadRequest(const std::string& name, int port, std::vector<ProgramEvent>& events) {
  std::string file = RequestFile(name, port);
  Served* served = Find(name);
  if (served == nullptr) {
    events.push_back(Note(name, "notice of " + file + " before it announced itself: its folder is not known, not read"));
    return;
  }
  std::string exchange = Exchange(*served);
  auto lines = platform::ReadLines(exchange, file);
  if (!lines) {
    events.push_back(Note(name, "request file " + exchange + "/" + file + " is missing or cannot be read"));
    return;
  }
  // Only the first line is parsed; it must give the code and the terminal number.
  auto head = lines->empty() ? std::nullopt : ParseRequestHead(lines->front());
  if (!head) {
    events.push_back(Note(name, file + ": line 1 is no code, blank and terminal number; not handed on"));
    return;
  }
  std::string line;
  if (name == "rovan") {
    if (!served->linesByPort.contains(port)) ReadRegister(*served);  // the register may have changed since
    auto it = served->linesByPort.find(port);
    if (it == served->linesByPort.end()) {
      events.push_back(Note(name, file + ": no line of 基站.Txt has port " + std::to_string(port) + "; not handed on"));
      return;
    }
    line = it->second;
  } else {
    // Dorvik always uses its single line, re-reading the register once if it is empty.
    if (served->lines.empty()) ReadRegister(*served);
    if (served->lines.empty()) {
      events.push_back(Note(name, file + ": 基站.txt names no line; not handed on"));
      return;
    }
    line = served->lines.front();
  }
  ProgramRequest request;
  // When the program wrote it, just before its notice: the program's wait
  // counts from then, however late the gateway read the notice.
  struct stat written {};
  // The modification time is taken at millisecond resolution: tv_sec 12 and tv_nsec 345678901 give
  // 12345 ms. It stays 0 when the file cannot be found or stat fails.
  if (auto path = platform::FindFile(exchange, file); path && stat(path->c_str(), &written) == 0) {
    request.fileWrittenUnixMs = static_cast<int64_t>(written.st_mtim.tv_sec) * 1000 + written.st_mtim.tv_nsec / 1000000;
  }
  request.program = name;
  request.line = line;
  request.terminal = head->terminal;
  request.code = head->code;
  // The head's fields have already been copied, so the lines can be moved.
  request.cp936Lines = std::move(*lines);
  request.port = port;
  // Rovan's time query and a terminal's short message get no answer.
  request.awaitsAnswer = !(name == "rovan" && (head->code == "KJ  " || head->code == "DX  "));
  events.push_back({ProgramEvent::Kind::Request, std::move(request), name, ""});
}

void ServedPrograms::AnswerLogin(std::vector<ProgramEvent>& events) {
  // The notice does not say who asks: the program whose DL file holds a
  // request asks, the newest when both do (an older one was left
  // unanswered). A program is never sent 10 without its own verdict in its
  // file: Dorvik takes any 10 as its answer, and its file's "1" as a login.
  Served* asking = nullptr;
  // A default file_time_type is the clock's epoch. Any readable request is newer than that only
  // when the first candidate is taken through asking == nullptr.
  std::filesystem::file_time_type newest{};
  std::vector<std::string> request;
  for (auto& [name, served] : served_) {
    std::string exchange = Exchange(served);
    auto lines = platform::ReadLines(exchange, LoginFileName(name));
    auto path = platform::FindFile(exchange, LoginFileName(name));
    if (!lines || !path || !HoldsLoginRequest(*lines)) continue;
    std::error_code error;
    auto written = std::filesystem::last_write_time(*path, error);
    if (error) continue;
    // Only a strictly newer file replaces the candidate, so on equal times the first in name order
    // wins: "dorvik" comes before "rovan".
    if (asking == nullptr || written > newest) {
      asking = &served;
      newest = written;
      request = *lines;
    }
  }
  if (asking == nullptr) {
    events.push_back(Note("", "a window login notice, but no served program's DL file holds a login request: not answered"));
    return;
  }
  const std::string& name = asking->record.name;
  std::string operatorsPath = stateDir_ + "/operators";
  auto operators = ReadOperators(operatorsPath);
  // The unreadable operators file is reported once. The flag resets after the next successful
  // read, so a later failure is reported again.
  if (!operators && !operatorsMissingSaid_) {
    events.push_back(Note("", operatorsPath + " cannot be read: every window login is refused"));
  }
  operatorsMissingSaid_ = !operators;
  // The verdict is judged on the first line of the DL file. Without operators, every login is
  // refused.
  std::string verdict = operators ? LoginVerdict(name, request.front(), *operators) : kLoginRefused;
  // The verdict is in the file before the notice is posted, as the program reads the file on that
  // notice.
  if (!platform::ReplaceLines(Exchange(*asking), LoginFileName(name), {verdict})) {
    events.push_back(Note(name, LoginFileName(name) + " cannot be written: its window login is not answered"));
    return;
  }
  bool told = platform::PostHostMessage(asking->record.handle, {platform::kWmHost, 0, 10});
  events.push_back(Note(name, std::string("window login ") + (verdict == kLoginAccepted ? "accepted" : "refused") +
                                  (told ? "" : ", but it could not be told")));
}

void ServedPrograms::PermitDownload(std::vector<ProgramEvent>& events) {
  // The notice does not say who asks, and nothing in a file does: both are
  // told. Rovan's link drops a permission it did not ask for at its next
  // pass, and Dorvik ignores one (with a line in its trace).
  std::string told;
  for (const auto& [name, served] : served_) {
    // Names of the programs told, comma-separated: "dorvik, rovan".
    if (platform::PostHostMessage(served.record.handle, {platform::kWmHost, 0, 11})) told += (told.empty() ? "" : ", ") + name;
  }
  events.push_back(Note("", told.empty() ? "a download asks for permission, but no served program can be told"
                                         : "download permitted (told: " + told + ")"));
}

// Forgetting an unknown name does nothing and emits no event.
void ServedPrograms::Forget(const std::string& name, const std::string& why, std::vector<ProgramEvent>& events) {
  Served* served = Find(name);
  if (served == nullptr) return;
  pid_t pid = served->record.pid;
  served_.erase(name);
  Persist();
  events.push_back({ProgramEvent::Kind::Ended, {}, name, name + ": " + why + " (pid " + std::to_string(pid) + ")"});
}

void ServedPrograms::NoteEnded(std::vector<ProgramEvent>& events, bool announcedEnd) {
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    // WNOHANG never blocks. ECHILD means the pid is no longer a child to wait for, so it is
    // dropped as well.
    pid_t reaped = waitpid(*it, &status, WNOHANG);
    it = reaped == *it || (reaped < 0 && errno == ECHILD) ? children_.erase(it) : it + 1;
  }
  std::vector<std::string> gone;
  // The names are collected first because Forget erases from served_, which would invalidate this
  // loop's iterators.
  for (const auto& [name, served] : served_) {
    if (!Runs(served)) gone.push_back(name);
  }
  for (const auto& name : gone) Forget(name, "ended", events);
  // The ending program has to be guessed only when the notice came and no process was seen ending
  // in this pass.
  if (!announcedEnd || !gone.empty()) return;
  // It posts 16 0 0 just before it ends, so its process may still run: the
  // one served program, or the one we closed, is the one ending.
  std::vector<std::string> closing;
  for (const auto& [name, served] : served_) {
    // A candidate is the sole served program, or one that BeginStop sent a close.
    if (served_.size() == 1 || served.closeSent) closing.push_back(name);
  }
  if (closing.size() == 1) {
    Forget(closing.front(), "confirmed its end", events);
  } else {
    // With no candidate or more than one, nothing is forgotten; a later pass finds the ended
    // process.
    events.push_back(Note("", "a program confirmed its end; which one is known when its process has ended"));
  }
}

std::vector<ProgramEvent> ServedPrograms::Receive() {
  // Moving out leaves pending_ valid but unspecified, hence the clear before anything appends to
  // it.
  std::vector<ProgramEvent> events = std::move(pending_);
  pending_.clear();
  auto dropped = [&events](const std::string& text) {
    events.push_back(Note("", "dropped a message that is no message (" + std::to_string(text.size()) + " bytes)"));
  };
  // Messages from all mailboxes are gathered before any is handled, main socket first.
  auto messages = socket_->ReceiveAll(dropped);
  for (const auto& socket : moreSockets_) {
    auto more = socket->ReceiveAll(dropped);
    messages.insert(messages.end(), more.begin(), more.end());
  }
  for (const auto& message : messages) {
    ProgramMessage m = ClassifyProgramMessage(message);
    switch (m.kind) {
      case ProgramMessageKind::RovanAnnounce:
      case ProgramMessageKind::DorvikAnnounce:
        Attach(ProgramOf(m.kind), m.handle, events);
        break;
      case ProgramMessageKind::RovanRequest:
      case ProgramMessageKind::DorvikRequest:
        ReadRequest(ProgramOf(m.kind), m.port, events);
        break;
      case ProgramMessageKind::Login:
        AnswerLogin(events);
        break;
      case ProgramMessageKind::Download:
        PermitDownload(events);
        break;
      case ProgramMessageKind::Ended:
        NoteEnded(events, true);
        break;
      case ProgramMessageKind::Unknown:
        events.push_back(Note("", "message " + platform::FormatHostMessage(message) + " is none the programs post; ignored"));
        break;
    }
  }
  // A final pass catches programs whose process ended without posting an end notice.
  NoteEnded(events, false);
  // Notes queued during handling, such as a failed Persist, come after the events of the messages.
  std::move(pending_.begin(), pending_.end(), std::back_inserter(events));
  pending_.clear();
  return events;
}

bool ServedPrograms::StillWaiting(const std::string& program, int port,
                                  const std::vector<std::string>& requestLines) const {
  const Served* served = Find(program);
  // An empty request never matches, so nothing is taken as waiting for it.
  if (served == nullptr || !ValidPort(program, port) || requestLines.empty()) return false;
  // The program replaces its request file with the next request only once
  // this one is over (answered, or its wait ran out).
  auto current = platform::ReadLines(Exchange(*served), RequestFile(program, port));
  return current && *current == requestLines;
}

std::vector<std::string> ServedPrograms::AnswerText(const std::vector<std::string>& requestLines,
                                                    const std::vector<std::string>& cp936Lines) {
  // The answer is the request's first line followed by the answer lines: request ["H", "x"] with
  // answer ["a", "b"] gives ["H", "a", "b"].
  std::vector<std::string> answer{requestLines.empty() ? std::string() : requestLines.front()};
  answer.insert(answer.end(), cp936Lines.begin(), cp936Lines.end());
  return answer;
}

bool ServedPrograms::AnswerFileHolds(const std::string& program, int port,
                                     const std::vector<std::string>& requestLines,
                                     const std::vector<std::string>& cp936Lines) const {
  const Served* served = Find(program);
  if (served == nullptr || !ValidPort(program, port)) return false;
  auto current = platform::ReadLines(Exchange(*served), AnswerFile(program, port));
  return current && *current == AnswerText(requestLines, cp936Lines);
}

HandOver ServedPrograms::WriteAnswer(const std::string& program, int port,
                                     const std::vector<std::string>& requestLines,
                                     const std::vector<std::string>& cp936Lines, bool again) {
  // The checks run in order: program known with a handle, request still waiting, unchanged file on
  // a repeat, then the write.
  const Served* served = Find(program);
  if (served == nullptr || served->record.handle <= 0) return HandOver::ProgramGone;
  if (!StillWaiting(program, port, requestLines)) return HandOver::NotWaiting;
  // Made again after a restart: an answer file that already holds this
  // answer is left as it is, as Dorvik sends a changed file once more.
  if (again && AnswerFileHolds(program, port, requestLines, cp936Lines)) return HandOver::Done;
  // The program reads it only after our notice, so the old file may go
  // first: renamed over it, the new one would be written to disk at once.
  if (!platform::HandOverLines(Exchange(*served), AnswerFile(program, port), AnswerText(requestLines, cp936Lines))) {
    return HandOver::Failed;
  }
  return HandOver::Done;
}

// The third parameter is the port for Rovan and 1 for Dorvik.
bool ServedPrograms::PostAnswer(const std::string& program, int port) {
  const Served* served = Find(program);
  return served != nullptr && served->record.handle > 0 &&
         platform::PostHostMessage(served->record.handle, {platform::kWmHost, 0, program == "rovan" ? port : 1});
}

HandOver ServedPrograms::Answer(const std::string& program, int port, const std::vector<std::string>& requestLines,
                                const std::vector<std::string>& cp936Lines, bool again) {
  // When the post fails, the answer file is already written, but the result is ProgramGone.
  HandOver written = WriteAnswer(program, port, requestLines, cp936Lines, again);
  if (written != HandOver::Done) return written;
  return PostAnswer(program, port) ? HandOver::Done : HandOver::ProgramGone;
}

bool ServedPrograms::ShowWindow(const std::string& program) {
  const Served* served = Find(program);
  return served != nullptr && served->record.handle > 0 &&
         platform::PostHostMessage(served->record.handle, {platform::kWmHost, 0, 12});
}

bool ServedPrograms::SendMessage(const std::string& program, const std::string& terminal, const std::string& fromCp936,
                                 const std::string& textCp936) {
  const Served* served = Find(program);
  if (served == nullptr || served->record.handle <= 0) return false;
  // Terminal and sender must be exactly three bytes each. The text must hold no CR or LF, as the
  // file holds one line.
  if (terminal.size() != 3 || fromCp936.size() != 3 || textCp936.find_first_of("\r\n") != std::string::npos) return false;
  // Rovan removes DX.Txt once it has read it: one still there is a message
  // not yet taken, which a new one would replace unseen.
  if (program == "rovan" && platform::FindFile(Exchange(*served), MessageFile(program))) return false;
  // Dorvik reads DX.txt when it handles the notice, and keeps the file: a
  // new one written before then would be read for both notices. Its reading
  // shows in the file's access time (updated on the first read after a
  // change, even under relatime), for as long as Dorvik takes; only where
  // the file system keeps no access times do a few seconds have to do.
  if (program == "dorvik" && dorvikMessageWrittenMs_ > 0) {
    struct stat file {};
    struct statvfs system {};
    std::string exchange = Exchange(*served);
    auto path = platform::FindFile(exchange, MessageFile(program));
    // The previous message counts as read when the file is gone, cannot be stat'ed, or has an
    // access time later than its modification time.
    bool read = !path || stat(path->c_str(), &file) != 0 ||
                std::tie(file.st_atim.tv_sec, file.st_atim.tv_nsec) > std::tie(file.st_mtim.tv_sec, file.st_mtim.tv_nsec);
    bool noAccessTimes = statvfs(exchange.c_str(), &system) == 0 && (system.f_flag & ST_NOATIME) != 0;
    // An unread message blocks a new one, except on a file system mounted without access times
    // once kDorvikMessageReadMs has passed since it was written.
    if (!read && (!noAccessTimes || clock_.NowMs() - dorvikMessageWrittenMs_ < kDorvikMessageReadMs)) return false;
  }
  // One line: sender, terminal and text separated by single spaces.
  if (!platform::ReplaceLines(Exchange(*served), MessageFile(program), {fromCp936 + " " + terminal + " " + textCp936})) return false;
  // The time is recorded after the write, even when the following post fails.
  if (program == "dorvik") dorvikMessageWrittenMs_ = clock_.NowMs();
  return platform::PostHostMessage(served->record.handle, {platform::kWmHost, 0, 0});
}

bool ServedPrograms::Serves(const std::string& program) const { return Find(program) != nullptr; }

std::vector<std::string> ServedPrograms::Lines(const std::string& program) const {
  const Served* served = Find(program);
  return served != nullptr ? served->lines : std::vector<std::string>{};
}

std::string ServedPrograms::BaseFolder(const std::string& program) const {
  const Served* served = Find(program);
  return served != nullptr ? served->record.baseFolder : std::string();
}

std::string ServedPrograms::MetricsAddress(const std::string& program) const {
  const Served* served = Find(program);
  return served != nullptr ? served->record.metricsAddress : std::string();
}

// A copy of each served record, in name order.
std::vector<ServedProgram> ServedPrograms::Programs() const {
  std::vector<ServedProgram> programs;
  for (const auto& [name, served] : served_) {
    const ProgramRecord& r = served.record;
    programs.push_back({r.name, r.handle, r.pid, r.baseFolder, r.startedHere, r.metricsAddress});
  }
  return programs;
}

void ServedPrograms::BeginStop() {
  // Calling BeginStop again does nothing, so the stop time is kept from the first call.
  if (stopping_) return;
  stopping_ = true;
  stopStartedMs_ = clock_.NowMs();
  for (auto& [name, served] : served_) {
    // Only programs started here are closed; adopted ones keep running.
    if (!served.record.startedHere) continue;
    // The start time is kept with the pid so that Tick never kills a process that took over a
    // reused pid.
    ending_.push_back({served.record.pid, served.record.startTime});
    served.closeSent = true;
    // Not yet reachable by message (it has not bound its mailbox): both
    // programs end on SIGTERM as on WM_CLOSE.
    if (!platform::PostHostMessage(served.record.handle, {platform::kWmClose, 0, 0})) kill(served.record.pid, SIGTERM);
  }
  // Children that are no longer served but not yet reaped are sent SIGTERM too.
  for (pid_t child : children_) {
    bool listed = std::any_of(ending_.begin(), ending_.end(), [child](const Ending& e) { return e.pid == child; });
    if (!listed) {
      ending_.push_back({child, ProcessStartTime(child).value_or(0)});
      kill(child, SIGTERM);
    }
  }
}

bool ServedPrograms::StillEnding(const Ending& ending) const {
  // An unreaped child counts as still ending even after it exits, until NoteEnded reaps it.
  bool child = std::find(children_.begin(), children_.end(), ending.pid) != children_.end();
  return child || ProcessRuns(ending.pid, ending.startTime);
}

std::vector<ProgramEvent> ServedPrograms::Tick() {
  std::vector<ProgramEvent> events = std::move(pending_);
  pending_.clear();
  NoteEnded(events, false);
  // The kill happens once, on the first Tick at least kCloseLimitMs after BeginStop.
  if (stopping_ && !killed_ && clock_.NowMs() - stopStartedMs_ >= kCloseLimitMs) {
    killed_ = true;
    for (const auto& ending : ending_) {
      if (!StillEnding(ending)) continue;
      kill(ending.pid, SIGKILL);
      events.push_back(Note("", "pid " + std::to_string(ending.pid) + " did not end within 10 s of WM_CLOSE: killed"));
    }
  }
  std::move(pending_.begin(), pending_.end(), std::back_inserter(events));
  pending_.clear();
  return events;
}

// Reaps first so that exited children leave children_. The events go to pending_ for the next
// Receive or Tick.
bool ServedPrograms::Stopped() {
  if (!stopping_) return false;
  std::vector<ProgramEvent> events;
  NoteEnded(events, false);
  std::move(events.begin(), events.end(), std::back_inserter(pending_));
  return std::none_of(ending_.begin(), ending_.end(), [this](const Ending& e) { return StillEnding(e); });
}

}  // namespace mqtt_gateway
