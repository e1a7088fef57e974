#include "tools/chaos/chaos_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/exchange_files.h"

namespace chaos {

namespace {

// TwiceLate: the notice again 1 to 2 s on, for the unchanged file, once the
// terminal's next request (the same header) may have been handed over.
enum class Reply { Now, LateIn, LateOut, Never, Twice, TwiceLate, Damaged, Short, OutOfOrder };

}  // namespace

std::string JoinShown(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '|';
    text += line;
  }
  return text;
}

std::string FindToken(const std::string& text, char letter) {
  std::string packed;
  for (char c : text) {
    if (c != ' ') packed += c;
  }
  for (size_t at = packed.find(letter); at != std::string::npos; at = packed.find(letter, at + 1)) {
    if (at + 7 > packed.size()) break;
    bool digits = true;
    for (size_t i = at + 1; i < at + 7; ++i) digits = digits && std::isdigit(static_cast<unsigned char>(packed[i]));
    if (digits) return packed.substr(at, 7);
  }
  return {};
}

ChaosHost::ChaosHost(Program program, std::string txt, History& history, Rng rng, std::function<double()> now)
    : program_(program),
      txt_(std::move(txt)),
      history_(history),
      rng_(rng),
      now_(std::move(now)),
      limit_(program == Program::Rovan ? 20 : 15) {}

ChaosHost::~ChaosHost() = default;

bool ChaosHost::Bind(int64_t handle, std::string& error) {
  socket_ = platform::HostMessageSocket::Bind(handle, error);
  return socket_ != nullptr;
}

int64_t ChaosHost::Handle() const { return socket_ ? socket_->Handle() : 0; }

void ChaosHost::NewSession(int session, int64_t pid) {
  session_ = session;
  pid_ = pid;
  announced_ = false;
  closedBack_ = false;
  tasks_.clear();
  open_.clear();
  answerFileFreeAt_ = 0;
  messageFileFreeAt_ = 0;
  closeInWaitPort_ = -1;
  closeDue_ = false;
  echoed_ = false;
  watchingFiles_ = false;
  filesAtClose_.clear();
  sameTextAt_.assign(sameTextAt_.size(), -1);
  if (socket_) socket_->ReceiveAll({});
}

void ChaosHost::Record(EventKind kind, int terminal, const std::string& token, const std::string& code,
                       const std::string& detail, int flag) {
  Recorder{&history_, ProgramName(program_), session_, now_}.Add("host", kind, terminal, token, code, detail, 0, flag);
}

bool ChaosHost::Post(int64_t message, int64_t wParam, int64_t lParam) {
  return pid_ != 0 && platform::PostHostMessage(pid_, {message, wParam, lParam});
}

bool ChaosHost::Holding() const {
  double now = now_();
  for (const auto& open : open_) {
    if (!open.settled && now < open.receivedAt + limit_ + 1) return true;
  }
  return !tasks_.empty();
}

void ChaosHost::Receive() {
  if (!socket_) return;
  for (const auto& m : socket_->ReceiveAll([this](const std::string& text) {
         Record(EventKind::Fault, 0, "", "", Cat("malformed message ", text));
       })) {
    OnMessage(m);
  }
}

void ChaosHost::Collect() {
  Receive();
  WatchRequestFiles();
}

ChaosHost::FileMarks ChaosHost::RequestFiles() const {
  FileMarks marks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(txt_, error)) {
    std::string name = entry.path().filename().string();
    bool request = name.size() == 6 && (name[0] == 'T' || name[0] == 't') && std::isdigit(static_cast<unsigned char>(name[1])) &&
                   (name.substr(2) == ".Txt" || name.substr(2) == ".txt" || name.substr(2) == ".TXT");
    struct stat info {};
    if (!request || stat(entry.path().c_str(), &info) != 0) continue;
    marks.emplace_back(name, Cat(info.st_ino, " ", info.st_size, " ", info.st_mtim.tv_sec, ".", info.st_mtim.tv_nsec));
  }
  std::sort(marks.begin(), marks.end());
  return marks;
}

void ChaosHost::WatchRequestFiles() {
  if (!watchingFiles_) return;
  FileMarks now = RequestFiles();
  for (const auto& file : now) {
    if (std::find(filesAtClose_.begin(), filesAtClose_.end(), file) != filesAtClose_.end()) continue;
    Record(EventKind::HostNotice, 0, "", "", Cat("request file ", file.first, " written (", file.second, ")"));
  }
  filesAtClose_ = std::move(now);
}

void ChaosHost::CloseWhileHeld() {
  echoed_ = true;
  watchingFiles_ = true;
  filesAtClose_ = RequestFiles();
  Record(EventKind::CloseHeld, 0, "", "", "16 0 0 posted while a request is held");
}

void ChaosHost::Step() {
  Receive();
  WatchRequestFiles();
  double now = now_();
  // Tasks may add tasks: take the due ones out first.
  std::vector<Task> due;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->at <= now) {
      due.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const Task& a, const Task& b) { return a.at < b.at; });
  for (auto& task : due) task.run();
}

void ChaosHost::OnMessage(const platform::HostMessage& m) {
  bool rovan = program_ == Program::Rovan;
  // After its close echo the program may post nothing; what it does is
  // recorded for the oracle and not acted on.
  if (echoed_) {
    Record(EventKind::HostNotice, 0, "", "", Cat(m.message, " ", m.wParam, " ", m.lParam));
    return;
  }
  if (m.message == platform::kWmClose) {
    closedBack_ = true;
    echoed_ = true;
    Record(EventKind::CloseEchoed, 0, "", "", "16 0 0");
    // A request file's write already under way must not finish after this.
    watchingFiles_ = true;
    filesAtClose_ = RequestFiles();
    return;
  }
  if (m.message != platform::kWmHost) return;
  if (rovan && m.wParam != 0 && m.wParam == m.lParam) {
    announced_ = true;
  } else if (!rovan && m.wParam == 0 && m.lParam > 12) {
    announced_ = true;
  } else if (rovan && m.wParam == 0 && m.lParam >= 1 && m.lParam <= 8) {
    OnRequest(static_cast<int>(m.lParam));
  } else if (!rovan && m.lParam == 1 && m.wParam >= 1) {
    OnRequest(1);
  } else if (m.lParam == 11) {
    Post(platform::kWmHost, 0, 11);  // the download may go
    Record(EventKind::Fault, 0, "", "", "download permitted");
  }
}

std::string ChaosHost::AnswerFile(int port) const {
  return program_ == Program::Rovan ? Cat("R", port, ".Txt") : std::string("R1.txt");
}

void ChaosHost::OnRequest(int port) {
  std::string name = program_ == Program::Rovan ? Cat("T", port, ".Txt") : std::string("T1.txt");
  if (closeInWaitPort_ >= 0 && (closeInWaitPort_ == 0 || closeInWaitPort_ == port)) {
    // The program waits for this file to be read (rovan up to 5 s before the
    // line's next request; dorvik up to its answer limit): a close comes first.
    closeInWaitPort_ = -1;
    double after = closeInWaitAfter_;
    Record(EventKind::Fault, 0, "", "", Cat(name, " left unread; the close follows in ", static_cast<int>(after * 1000), " ms"));
    // It did reach the host, which only takes no notice of it (a read of
    // the bytes is invisible to the program): the oracle must not count it
    // lost when the wait outlasts its window.
    if (auto lines = platform::ReadLines(txt_, name); lines && !lines->empty()) {
      std::string data;
      for (size_t i = 1; i < lines->size(); ++i) data += (*lines)[i];
      const std::string& header = (*lines)[0];
      int terminal = header.size() >= 8 ? std::atoi(header.substr(5, 3).c_str()) : 0;
      Record(EventKind::HostReceived, terminal, FindToken(data), header.substr(0, 4), header);
    }
    ++misbehaviours;
    Later(after, [this] { closeDue_ = true; });
    return;
  }
  auto lines = platform::ReadLines(txt_, name);
  if (!lines || lines->empty()) {
    Record(EventKind::Fault, 0, "", "", Cat("a notice for ", name, ", which is missing or empty"));
    return;
  }
  ++requests;
  const std::string& header = (*lines)[0];
  std::string code = header.substr(0, 4);
  int terminal = header.size() >= 8 ? std::atoi(header.substr(5, 3).c_str()) : 0;
  std::string data;
  for (size_t i = 1; i < lines->size(); ++i) data += (*lines)[i];
  std::string token = FindToken(data);
  double now = now_();
  lastRequestAt_[static_cast<size_t>(port)] = now;
  Record(EventKind::HostReceived, terminal, token, code, header);
  if (code == kTimeQueryCode || code == kShortMessageCode || token.empty()) return;  // no answer is awaited
  open_.push_back({now, port, false});
  Answer(port, *lines, token, terminal, now);
}

void ChaosHost::Answer(int port, const std::vector<std::string>& request, const std::string& token, int terminal,
                       double receivedAt) {
  bool rovan = program_ == Program::Rovan;
  const std::string& header = request[0];
  std::string code = header.substr(0, 4);
  bool login = rovan && (code == "DL  " || code == "XGMM");
  std::vector<std::string> lines{header};
  std::string shown;
  if (login) {
    bool accept = rng_.Chance(0.8);
    lines.push_back(Cat(accept ? "1 " : "0 ", token));
    shown = Cat("login ", accept ? "1 " : "2 ", token);
  } else if (sameText_ && SameTextFree(terminal)) {
    lines.push_back("OK SAME");
    shown = "OK SAME";
  } else {
    lines.push_back(Cat("OK ", token));
    for (int i = rng_.Range(0, 3); i > 0; --i) lines.push_back(Cat("L", i, " ", token));
    shown = JoinShown(std::vector<std::string>(lines.begin() + 1, lines.end()));
  }
  bool inPlace = shown == "OK SAME";
  if (inPlace) sameTextAt_[static_cast<size_t>(terminal) % sameTextAt_.size()] = now_();

  Reply reply = Reply::Now;
  if (chaotic_) {
    int draw = rng_.Range(0, 99);
    reply = draw < 35 ? Reply::Now : draw < 55 ? Reply::LateIn : draw < 63 ? Reply::LateOut : draw < 70 ? Reply::Never
          : draw < 76 ? Reply::Twice : draw < 83 ? Reply::TwiceLate : draw < 88 ? Reply::Damaged : draw < 93 ? Reply::Short
          : Reply::OutOfOrder;
    // Rovan writes each line's answer at once, so a later notice would find
    // the next answer; dorvik's one reply file waits while we say so.
    if (reply == Reply::TwiceLate && (rovan || now_() < answerFileFreeAt_)) reply = Reply::Twice;
    if (reply == Reply::Short && login) reply = Reply::Now;  // the rules leave a login without its verdict open
    if (reply == Reply::OutOfOrder && !rovan) reply = Reply::Twice;
    if (reply != Reply::Now) ++misbehaviours;
  }
  // The program still waits for a withheld answer until its limit, and
  // polls nothing meanwhile: the request stays open (Holding) until then.
  auto withheld = [&](const char* why) { Record(EventKind::HostWithheld, terminal, token, code, why); };
  auto write = [=, this](double delay, std::vector<std::string> file, std::string text, bool mayBeDue) {
    bool same = inPlace && text == "OK SAME";
    Later(delay, [=, this] { WriteAnswer(port, file, token, terminal, text, receivedAt, mayBeDue, same); });
  };
  switch (reply) {
    case Reply::Now: write(rng_.Uniform(0.002, 0.05), lines, shown, true); break;
    case Reply::LateIn: write(rng_.Uniform(0.3, limit_ - 4), lines, shown, true); break;
    case Reply::LateOut:
      withheld("late");
      write(rng_.Uniform(limit_ + 0.5, limit_ + 4), lines, shown, false);
      break;
    case Reply::Never: withheld("never"); break;
    case Reply::Twice: {
      write(rng_.Uniform(0.002, 0.3), lines, shown, true);
      double again = rng_.Uniform(0.35, 1.2);
      Later(again, [this, port] {
        Post(platform::kWmHost, 0, port);
        Record(EventKind::Fault, 0, "", "", Cat("the answer notice for ", AnswerFile(port), " again"));
        answerFileFreeAt_ = std::max(answerFileFreeAt_, now_() + 3);
      });
      break;
    }
    case Reply::TwiceLate: {
      double again = rng_.Uniform(1.0, 2.0);
      Later(rng_.Uniform(0.002, 0.3), [=, this] {
        WriteAnswer(port, lines, token, terminal, shown, receivedAt, true, inPlace);
        // The next answer waits past the repeated notice, which so finds the
        // file unchanged while the terminal's next request may be in.
        answerFileFreeAt_ = std::max(answerFileFreeAt_, now_() + again + 0.5);
        Later(again, [this, port] {
          Post(platform::kWmHost, 0, port);
          Record(EventKind::Fault, 0, "", "", Cat("the answer notice for the unchanged ", AnswerFile(port), " again, late"));
          answerFileFreeAt_ = std::max(answerFileFreeAt_, now_() + 3);
        });
      });
      break;
    }
    case Reply::Damaged: {
      withheld("damaged");
      std::vector<std::string> damaged = lines;
      if (rovan) {
        damaged[0] = Cat(code, " 999");  // a header that names another terminal
      } else if (rng_.Chance(0.5)) {
        damaged[0] = Cat(code, " x?z");  // names no terminal
      } else {
        damaged.clear();  // no file at all
      }
      Later(rng_.Uniform(0.002, 0.3), [=, this] {
        if (damaged.empty()) {
          platform::RemoveFile(txt_, AnswerFile(port));
        } else {
          platform::ReplaceLines(txt_, AnswerFile(port), damaged);
        }
        Post(platform::kWmHost, 0, port);
        Record(EventKind::Fault, terminal, token, code, damaged.empty() ? "answer notice without its file" : "damaged answer header");
        answerFileFreeAt_ = std::max(answerFileFreeAt_, now_() + 3);
      });
      break;
    }
    case Reply::Short:
      if (rovan) {
        withheld("header only");
        Later(rng_.Uniform(0.002, 0.3), [=, this] {
          platform::ReplaceLines(txt_, AnswerFile(port), {header});
          Post(platform::kWmHost, 0, port);
          Record(EventKind::Fault, terminal, token, code, "answer of its header alone");
        });
      } else {
        write(rng_.Uniform(0.002, 0.3), {header}, "", true);  // the terminal gets the end of the reply alone
      }
      break;
    case Reply::OutOfOrder: {
      int other = port == 1 ? 2 : 1;
      Later(0.001, [=, this] {
        platform::ReplaceLines(txt_, AnswerFile(other), {header, Cat("DECOY ", token)});
        Post(platform::kWmHost, 0, other);
        Record(EventKind::Fault, terminal, token, code, Cat("an answer with the same header on line ", other));
      });
      write(rng_.Uniform(0.1, 0.6), lines, shown, true);
      break;
    }
  }
}

bool ChaosHost::SameTextFree(int terminal) const {
  double at = sameTextAt_[static_cast<size_t>(terminal) % sameTextAt_.size()];
  if (at < 0) return true;
  for (const auto& e : history_.Session(ProgramName(program_), session_)) {
    if (e.kind == EventKind::TerminalAnswer && e.terminal == terminal && e.detail == "OK SAME" && e.at > at) return true;
  }
  return false;
}

bool ChaosHost::WriteInPlace(int port, const std::vector<std::string>& lines) {
  std::string path = Cat(txt_, "/", AnswerFile(port));
  if (auto found = platform::FindFile(txt_, AnswerFile(port))) path = *found;
  struct stat old {};
  bool had = stat(path.c_str(), &old) == 0;
  std::string bytes;
  for (const auto& line : lines) bytes += line + "\r\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (had) {
    // A copy that keeps its stamp, or a rewrite on a file system that keeps
    // whole seconds, within the second of the last one.
    timespec stamp = old.st_mtim;
    if (rng_.Chance(0.5)) stamp.tv_nsec = 0;
    timespec both[2] = {stamp, stamp};
    futimens(fd, both);
  }
  close(fd);
  return written;
}

void ChaosHost::WriteAnswer(int port, const std::vector<std::string>& lines, const std::string& token, int terminal,
                            const std::string& shown, double receivedAt, bool mayBeDue, bool inPlace) {
  double now = now_();
  bool rovan = program_ == Program::Rovan;
  // Dorvik reads the one reply file when its job runs: a new one waits
  // until the last notice had its time.
  if (!rovan && now < answerFileFreeAt_) {
    Later(answerFileFreeAt_ - now,
          [=, this] { WriteAnswer(port, lines, token, terminal, shown, receivedAt, mayBeDue, inPlace); });
    return;
  }
  // A late answer that would overwrite the answer of a newer request on the
  // same line would be the host's own fault, not the program's.
  if (rovan && lastRequestAt_[static_cast<size_t>(port)] > receivedAt) {
    Record(EventKind::Fault, terminal, token, "", "late answer left out: a newer request on its line");
    return;
  }
  bool due = mayBeDue && now - receivedAt < limit_ - 2;
  if (!(inPlace ? WriteInPlace(port, lines) : platform::ReplaceLines(txt_, AnswerFile(port), lines))) {
    Record(EventKind::Fault, terminal, token, "", "the host could not write its answer");
    return;
  }
  Post(platform::kWmHost, 0, port);
  ++answers;
  Record(EventKind::HostAnswered, terminal, token, lines[0].substr(0, 4), shown, due ? 1 : 0);
  if (due) {
    for (auto& open : open_) {
      if (open.receivedAt == receivedAt) open.settled = true;
    }
  }
  answerFileFreeAt_ = std::max(answerFileFreeAt_, now + (due ? 0.3 : 3.0));
}

void ChaosHost::PostShortMessage(int recipient, int sender, const std::string& text, const std::string& token) {
  double now = now_();
  bool rovan = program_ == Program::Rovan;
  std::string file = rovan ? "DX.Txt" : "DX.txt";
  // Rovan takes the file away once read; the next one waits for that.
  bool waiting = rovan ? platform::FindFile(txt_, file).has_value() && now < messageFileFreeAt_ : now < messageFileFreeAt_;
  if (waiting) {
    Later(0.05, [=, this] { PostShortMessage(recipient, sender, text, token); });
    return;
  }
  char head[16];
  std::snprintf(head, sizeof head, "%03d %03d ", rovan ? 200 : sender, recipient);
  platform::ReplaceLines(txt_, file, {Cat(head, text)});
  Post(platform::kWmHost, 0, 0);
  Record(EventKind::MessagePosted, recipient, token, "", Cat(std::string(head, 3), "|", text));
  messageFileFreeAt_ = now + (rovan ? 2.0 : rng_.Uniform(0.1, 1.5));
}

void ChaosHost::AskDownload() {
  Post(platform::kWmHost, 0, 12);
  Record(EventKind::Fault, 0, "", "", "asked for the download (host message 12)");
}

}  // namespace chaos
