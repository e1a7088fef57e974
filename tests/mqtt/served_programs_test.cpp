// The gateway as the programs' host: one mailbox for Rovan and Dorvik, told
// apart by their messages' shapes; request files read with their line and
// terminal; answers written only while the program still waits; logins and
// download permission by local policy; the programs served again after the
// gateway restarts, and the ones it started ended with it.
//
// A fake program is a real process (/bin/sleep, so /proc holds its
// environment and program file) whose mailbox the test binds at its pid.
#include "mqtt-gateway/served_programs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "mqtt-gateway/program_messages.h"
#include "mqtt-gateway/program_processes.h"
#include "mqtt-gateway/window_login.h"
#include "platform/cp936.h"
#include "platform/exchange_files.h"
#include "tests/support/temp_folder.h"

namespace mqtt_gateway {
namespace {

using Kind = ProgramEvent::Kind;
using platform::HostMessage;

// Every message a program posts, and most that the gateway posts back, carry this code first;
// ClassifyProgramMessage treats any other first field as Unknown, except kWmClose, whose only
// recognised form is with both other fields zero.
constexpr int64_t kHost = platform::kWmHost;

// The environment a process started with, once the kernel has set it up:
// the spawn returns as the new program is loaded, a moment before.
std::vector<std::string> EnvironmentOnceRunning(pid_t pid) {
  // StartEnvironment can come back empty while the kernel is still loading the new program. This
  // polls every millisecond for up to two seconds and returns an empty vector if time runs out,
  // which FakeProgram's constructor reports as a failure.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::optional<std::vector<std::string>> environment;
  // The assignment inside the condition keeps the latest attempt in `environment`, so the value
  // read after the loop is the one that ended it.
  while (!(environment = StartEnvironment(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return environment.value_or(std::vector<std::string>{});
}

// Ends a program a test started, should the test stop half-way.
struct EndedAtTheEnd {
  // This is a reference so the destructor sees a pid assigned after construction: the Start test
  // builds this while its pid is still 0 and fills the pid in later.
  pid_t& pid;
  ~EndedAtTheEnd() {
    // WNOHANG returns 0 only for a child of this process that is still running. It returns -1 once
    // someone has reaped the child, such as the gateway, so the kill is never sent to a pid that
    // may have been given to another process.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {  // still our running child
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A program the test plays: a process with the given environment and a
// mailbox at its pid, announcing once it runs (as a real program does).
class FakeProgram {
 public:
  // The process sleeps 60 s, so it outlives any test. The constructor waits until /proc shows the
  // process's environment, so the gateway can find the home variable when the program announces.
  // It then binds a mailbox at the pid, so messages posted to this handle arrive in Received.
  explicit FakeProgram(const std::vector<std::string>& environment) {
    std::string reason;
    // On failure pid_ stays 0, and End then skips the kill and the wait.
    pid_ = SpawnProgram("/bin/sleep", {"60"}, environment, reason).value_or(0);
    EXPECT_GT(pid_, 0) << reason;
    EXPECT_FALSE(EnvironmentOnceRunning(pid_).empty());
    std::string error;
    mailbox_ = platform::HostMessageSocket::Bind(pid_, error);
    EXPECT_TRUE(mailbox_) << error;
  }
  ~FakeProgram() { End(); }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // The handle is the pid. It is the same number the mailbox is bound at and the one a program
  // puts in its announce message.
  int64_t Handle() const { return pid_; }
  // The ASSERT returns only from Post, so a failed post fails the test but the caller goes on.
  void Post(int64_t host, HostMessage message) { ASSERT_TRUE(platform::PostHostMessage(host, message)); }
  // What the host posted to it, all of it.
  std::vector<HostMessage> Received() { return mailbox_ ? mailbox_->ReceiveAll({}) : std::vector<HostMessage>{}; }
  // The mailbox is dropped before the process is killed. Once the socket is gone the gateway
  // cannot reach the program, and Answer then reports ProgramGone. pid_ goes back to 0, so a later
  // call or the destructor does nothing.
  void End() {
    mailbox_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  std::unique_ptr<platform::HostMessageSocket> mailbox_;
};

// Keeps only the events of one kind, in the order Receive or Tick returned them.
std::vector<ProgramEvent> OfKind(const std::vector<ProgramEvent>& events, Kind kind) {
  std::vector<ProgramEvent> found;
  for (const auto& event : events) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

// Joins the event texts, one per line. The tests print this on failure to show what the gateway
// said.
std::string Texts(const std::vector<ProgramEvent>& events) {
  std::string text;
  for (const auto& event : events) text += event.text + "\n";
  return text;
}

// Sets a variable of our environment for one test, and puts it back.
class ScopedVariable {
 public:
  // setenv is called with overwrite set. name_ keeps the pointer it was given, so callers pass
  // string literals that live past this object.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Puts back the value saved at construction. If the variable was unset before, it is unset again
  // rather than left set to an empty string.
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ServedProgramsTest : public testing::Test {
 protected:
  // Each program's TXT folder gets a register file and a second list file before any test runs.
  // Rovan's files end in ".Txt" and Dorvik's in ".txt", which is the form the checks below read
  // back. A register entry such as "1  Com1" or "1COM3" maps a port to a line: Lines("rovan")
  // becomes {"Com1","Com2"} and port 2 is read as "Com2".
  void SetUp() override {
    // The message folder is made readable by its owner only before any gateway or mailbox uses it.
    chmod(messages_.Path().c_str(), 0700);
    rovanTxt_ = rovanHome_.Path() + "/TXT";
    dorvikTxt_ = dorvikHome_.Path() + "/TXT";
    platform::WriteLines(rovanTxt_, "基站.Txt", {"1  Com1", "2  Com2"});
    platform::WriteLines(rovanTxt_, "点菜机.Txt", {"0011", "0072"});
    platform::WriteLines(dorvikTxt_, "基站.txt", {"1COM3"});
    platform::WriteLines(dorvikTxt_, "点菜机.txt", {"0091"});
  }
  // A test that needs to move time passes a VirtualClock. The gateway is checked here and still
  // returned, so the caller's ASSERT_TRUE can stop the test.
  std::unique_ptr<ServedPrograms> OpenGateway(int64_t handle, platform::Clock* clock = nullptr) {
    std::string reason;
    auto gateway = ServedPrograms::Open(handle, state_.Path(), reason, clock);
    EXPECT_TRUE(gateway) << reason;
    return gateway;
  }
  // The home variable names the folder the gateway's BaseFolder then reports, and under which it
  // looks for TXT.
  std::unique_ptr<FakeProgram> Rovan() {
    return std::make_unique<FakeProgram>(std::vector<std::string>{"ROVAN_HOME=" + rovanHome_.Path(), "PATH=/usr/bin:/bin"});
  }
  std::unique_ptr<FakeProgram> Dorvik() {
    return std::make_unique<FakeProgram>(std::vector<std::string>{"DORVIK_HOME=" + dorvikHome_.Path(), "PATH=/usr/bin:/bin"});
  }
  // Both programs announced to `gateway`.
  void Announce(ServedPrograms& gateway, FakeProgram* rovan, FakeProgram* dorvik) {
    // Rovan announces with its handle in both later fields, Dorvik with 0 and then its handle.
    // These are the two announce shapes ClassifyProgramMessage tells apart.
    if (rovan != nullptr) rovan->Post(gateway.Handle(), {kHost, rovan->Handle(), rovan->Handle()});
    if (dorvik != nullptr) dorvik->Post(gateway.Handle(), {kHost, 0, dorvik->Handle()});
    auto events = gateway.Receive();
    // Adding the two bools counts the programs that announced, for example 2 when both did, and
    // each of them must yield exactly one Attached event.
    ASSERT_EQ(OfKind(events, Kind::Attached).size(), (rovan != nullptr) + (dorvik != nullptr)) << Texts(events);
  }

  // Members are built in declaration order. messages_ therefore exists before messageFolder_
  // points HOSTMSG_DIR at it, and both are in place before SetUp or any mailbox binding.
  testing_support::TempFolder messages_, state_, rovanHome_, dorvikHome_;
  ScopedVariable messageFolder_{"HOSTMSG_DIR", messages_.Path()};
  std::string rovanTxt_, dorvikTxt_;
  // Tests that open several gateways step this value, because a handle whose mailbox another
  // gateway still reads cannot be taken again.
  int64_t nextHandle_ = 4000000;  // handles no process here has
};

// The table pins the edges of each shape. With a zero second field, a third field of 1 or 8 is a
// Rovan request for that port, 10 is a login and 11 a download, while 0, 9 and 12 are Unknown.
// With a third field of 1, a second field of 1, 17 or 10000 is a Dorvik request, but 10001 or -5
// is Unknown. 4321,4321 is a Rovan announce, but 4321,4322 and 12,12 are not.
TEST(ProgramMessages, EachShapeSaysWhoPostedItAndWhat) {
  using K = ProgramMessageKind;
  struct Case {
    HostMessage message;
    K kind;
    int64_t handle;
    int port;
  } cases[] = {
      {{kHost, 4321, 4321}, K::RovanAnnounce, 4321, 0},
      {{kHost, 0, 4321}, K::DorvikAnnounce, 4321, 0},
      {{kHost, 0, 1}, K::RovanRequest, 0, 1},
      {{kHost, 0, 8}, K::RovanRequest, 0, 8},
      {{kHost, 1, 1}, K::DorvikRequest, 0, 1},
      {{kHost, 10000, 1}, K::DorvikRequest, 0, 1},
      {{kHost, 0, 10}, K::Login, 0, 0},
      {{kHost, 0, 11}, K::Download, 0, 0},
      {{platform::kWmClose, 0, 0}, K::Ended, 0, 0},
      // Nothing the programs post:
      {{kHost, 0, 9}, K::Unknown, 0, 0},
      {{kHost, 0, 12}, K::Unknown, 0, 0},
      {{kHost, 0, 0}, K::Unknown, 0, 0},
      {{kHost, 12, 12}, K::Unknown, 0, 0},
      {{kHost, 4321, 4322}, K::Unknown, 0, 0},
      {{kHost, 10001, 1}, K::Unknown, 0, 0},
      {{kHost, -5, 1}, K::Unknown, 0, 0},
      {{kHost, 0, -3}, K::Unknown, 0, 0},
      {{1924, 4321, 0}, K::Unknown, 0, 0},
      {{platform::kWmClose, 1, 0}, K::Unknown, 0, 0},
  };
  for (const auto& c : cases) {
    ProgramMessage m = ClassifyProgramMessage(c.message);
    // The formatted message names the failing case in each expectation's output.
    std::string what = platform::FormatHostMessage(c.message);
    EXPECT_EQ(m.kind, c.kind) << what;
    EXPECT_EQ(m.handle, c.handle) << what;
    EXPECT_EQ(m.port, c.port) << what;
  }
}

TEST_F(ServedProgramsTest, AnnouncedProgramsAreServedFromTheFoldersTheirEnvironmentsName) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  EXPECT_FALSE(gateway->Serves("rovan"));
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  Announce(*gateway, rovan.get(), dorvik.get());
  EXPECT_EQ(gateway->BaseFolder("rovan"), rovanHome_.Path());
  EXPECT_EQ(gateway->BaseFolder("dorvik"), dorvikHome_.Path());
  EXPECT_EQ(gateway->Lines("rovan"), (std::vector<std::string>{"Com1", "Com2"}));
  EXPECT_EQ(gateway->Lines("dorvik"), (std::vector<std::string>{"COM3"}));
  // A program the gateway did not start itself has no address the gateway chose, so it reports an
  // empty string.
  EXPECT_EQ(gateway->MetricsAddress("rovan"), "") << "not started here: the gateway cannot say";
  for (const auto& program : gateway->Programs()) EXPECT_FALSE(program.startedHere) << program.name;
}

// The programs' own units post to mailboxes of their own (rovan 1, dorvik 2).
TEST_F(ServedProgramsTest, AProgramPostingToAFurtherMailboxIsServedLikeOnePostingToTheHandle) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  std::string reason;
  // The extra mailbox is read together with the main one. Fds lists the main descriptor first, and
  // a caller polls all of them.
  ASSERT_TRUE(gateway->AlsoListen(nextHandle_ + 1, reason)) << reason;
  EXPECT_EQ(gateway->Fds().size(), 2u);
  EXPECT_EQ(gateway->Fds()[0], gateway->Fd());
  auto dorvik = Dorvik();
  // An announce arriving at the extra mailbox attaches Dorvik just as one posted to the main
  // handle would.
  dorvik->Post(nextHandle_ + 1, {kHost, 0, dorvik->Handle()});
  auto events = gateway->Receive();
  ASSERT_EQ(OfKind(events, Kind::Attached).size(), 1u) << Texts(events);
  EXPECT_TRUE(gateway->Serves("dorvik"));
  auto other = OpenGateway(nextHandle_ + 2);
  // Once a mailbox has a reader, a second gateway can take it neither as an extra mailbox nor as
  // its main one, and the reason it gives says so.
  EXPECT_FALSE(other->AlsoListen(nextHandle_ + 1, reason)) << "a mailbox another gateway reads";
  EXPECT_NE(reason.find("another process"), std::string::npos) << reason;
  reason.clear();
  EXPECT_FALSE(ServedPrograms::Open(nextHandle_, state_.Path(), reason)) << "nor its main mailbox";
  EXPECT_NE(reason.find("another process"), std::string::npos) << reason;
}

TEST_F(ServedProgramsTest, WithoutAHomeVariableTheFolderIsTheOneTheProgramFallsBackTo) {
  // /bin/sleep lives in a system folder: the program's data folder then.
  testing_support::TempFolder data;
  FakeProgram rovan({"XDG_DATA_HOME=" + data.Path(), "PATH=/usr/bin:/bin"});
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  Announce(*gateway, &rovan, nullptr);
  // With no DORVIK_HOME or ROVAN_HOME in the program's environment, the folder is the program's
  // name under XDG_DATA_HOME. A data path of D gives D + "/rovan".
  EXPECT_EQ(gateway->BaseFolder("rovan"), data.Path() + "/rovan");
}

// The code is the first four characters of the request's first line, so "KT   007" gives "KT  ",
// and the terminal is the field after it, "007". The line comes from the notice's port through the
// register. Rovan's KJ and DX need no answer, while KT and Dorvik's ZDCX do. The file "t2.txt" is
// still found for port 2 even though it is written in lower case.
TEST_F(ServedProgramsTest, ARequestIsReadAtItsNoticeWithItsLineAndTerminal) {
  struct Case {
    std::string program;
    std::string file;
    std::vector<std::string> lines;
    HostMessage notice;
    std::string line, terminal, code;
    int port;
    bool awaitsAnswer;
  } cases[] = {
      {"rovan", "t2.txt", {"KT   007", "0012 01 00004"}, {kHost, 0, 2}, "Com2", "007", "KT  ", 2, true},
      {"rovan", "T1.Txt", {"KJ   001"}, {kHost, 0, 1}, "Com1", "001", "KJ  ", 1, false},
      {"rovan", "T1.Txt", {"DX   001", "200 01"}, {kHost, 0, 1}, "Com1", "001", "DX  ", 1, false},
      {"dorvik", "T1.txt", {"ZDCX 009", "000000000012"}, {kHost, 17, 1}, "COM3", "009", "ZDCX", 1, true},
  };
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  Announce(*gateway, rovan.get(), dorvik.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.file);
    FakeProgram& poster = c.program == "rovan" ? *rovan : *dorvik;
    std::string folder = c.program == "rovan" ? rovanTxt_ : dorvikTxt_;
    platform::WriteLines(folder, c.file, c.lines);
    // Written a while before the notice is read (a gateway held up): the
    // program's wait counts from the file.
    timespec past[2] = {{0, UTIME_OMIT}, {1765670400, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/" + c.file).c_str(), past, 0), 0);
    poster.Post(gateway->Handle(), c.notice);
    auto events = gateway->Receive();
    auto requests = OfKind(events, Kind::Request);
    ASSERT_EQ(requests.size(), 1u) << Texts(events);
    const ProgramRequest& r = requests[0].request;
    EXPECT_EQ(r.program, c.program);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.terminal, c.terminal);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.awaitsAnswer, c.awaitsAnswer);
    EXPECT_EQ(r.cp936Lines, c.lines);
    // The time is taken from the file, not from when the notice was read. This lets the flow count
    // the program's wait from when the request was really written.
    EXPECT_EQ(r.fileWrittenUnixMs, 1765670400500);
  }
}

// Each failure gives exactly one Note and no Request: T1.Txt is missing; "KT 7" has no terminal
// where one is expected; port 5 has no register entry; and a notice with a nonzero second field is
// a Dorvik request, which cannot be placed while Dorvik is not served.
TEST_F(ServedProgramsTest, ARequestThatCannotBeReadOrPlacedIsANoteAndNothingElse) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  Announce(*gateway, rovan.get(), nullptr);
  platform::WriteLines(rovanTxt_, "T2.Txt", {"KT 7"});
  platform::WriteLines(rovanTxt_, "T5.Txt", {"KT   007"});
  struct Case {
    const char* what;
    HostMessage notice;
  } cases[] = {
      {"no request file", {kHost, 0, 1}},
      {"line 1 without a terminal", {kHost, 0, 2}},
      {"a port no register line has", {kHost, 0, 5}},
      {"dorvik, which never announced", {kHost, 3, 1}},
  };
  for (const auto& c : cases) {
    rovan->Post(gateway->Handle(), c.notice);
    auto events = gateway->Receive();
    EXPECT_EQ(events.size(), 1u) << c.what << "\n" << Texts(events);
    EXPECT_EQ(OfKind(events, Kind::Note).size(), 1u) << c.what;
  }
  // A failed request posts nothing back, so the program goes on with its own wait.
  EXPECT_TRUE(rovan->Received().empty()) << "nothing posted to the program";
}

TEST_F(ServedProgramsTest, AnAnswerIsWrittenAndNoticedOnlyWhileTheProgramWaitsForIt) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  Announce(*gateway, rovan.get(), dorvik.get());
  std::vector<std::string> request{"KT   007", "0012 01 00004"};
  std::vector<std::string> answer{platform::Utf8ToCp936("开台成功"), "OK"};
  platform::WriteLines(rovanTxt_, "T2.Txt", request);

  // The answer file starts with the request's first line, then the answer lines, and the notice
  // that follows repeats the port as {kHost, 0, 2}.
  EXPECT_EQ(gateway->Answer("rovan", 2, request, answer), HandOver::Done);
  EXPECT_EQ(platform::ReadLines(rovanTxt_, "R2.Txt"), (std::vector<std::string>{"KT   007", answer[0], "OK"}));
  EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{kHost, 0, 2}}));

  // The program took the next request: the old answer must not reach it.
  platform::RemoveFile(rovanTxt_, "R2.Txt");
  platform::WriteLines(rovanTxt_, "T2.Txt", {"KT   008", "0013 01 00002"});
  // The request file now holds a different request, and port 1 has none at all. In both cases
  // Answer reports NotWaiting without writing R2.Txt or posting anything.
  EXPECT_EQ(gateway->Answer("rovan", 2, request, answer), HandOver::NotWaiting);
  EXPECT_EQ(gateway->Answer("rovan", 1, request, answer), HandOver::NotWaiting) << "no T1.Txt at all";
  EXPECT_FALSE(platform::FindFile(rovanTxt_, "R2.Txt"));
  EXPECT_TRUE(rovan->Received().empty());

  std::vector<std::string> dorvikRequest{"ZDCX 009", "000000000012"};
  platform::WriteLines(dorvikTxt_, "T1.txt", dorvikRequest);
  // A directory at the temporary name stops the answer file from being made. Answer then reports
  // Failed, and no notice is posted for a file that does not exist.
  std::filesystem::create_directory(dorvikTxt_ + "/.R1.txt.tmp");  // the answer file cannot be made
  EXPECT_EQ(gateway->Answer("dorvik", 1, dorvikRequest, {"OK"}), HandOver::Failed);
  EXPECT_TRUE(dorvik->Received().empty()) << "no notice without its file";
  std::filesystem::remove(dorvikTxt_ + "/.R1.txt.tmp");
  EXPECT_EQ(gateway->Answer("dorvik", 1, dorvikRequest, {"OK"}), HandOver::Done);
  EXPECT_EQ(platform::ReadLines(dorvikTxt_, "R1.txt"), (std::vector<std::string>{"ZDCX 009", "OK"}));
  EXPECT_EQ(dorvik->Received(), (std::vector<HostMessage>{{kHost, 0, 1}}));

  // Its mailbox gone, the program cannot be told.
  dorvik->End();
  EXPECT_EQ(gateway->Answer("dorvik", 1, dorvikRequest, {"OK"}), HandOver::ProgramGone);
  // Both a program whose mailbox is gone and a name the gateway does not serve give ProgramGone.
  EXPECT_EQ(gateway->Answer("nobody", 1, dorvikRequest, {"OK"}), HandOver::ProgramGone);
}

TEST_F(ServedProgramsTest, AShortMessageGoesToTheProgramsFileWithItsNotice) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  Announce(*gateway, rovan.get(), dorvik.get());
  std::string text = platform::Utf8ToCp936("12号桌的菜已好");
  // The line written is the third argument, then the terminal, then the text: "200 007 " followed
  // by the CP936 text. The notice that follows is {kHost, 0, 0}.
  EXPECT_TRUE(gateway->SendMessage("rovan", "007", "200", text));
  EXPECT_EQ(platform::ReadLines(rovanTxt_, "DX.Txt"), (std::vector<std::string>{"200 007 " + text}));
  EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{kHost, 0, 0}}));
  // Rovan removes the file once read: until then a second would replace it.
  EXPECT_FALSE(gateway->SendMessage("rovan", "008", "200", "next"));
  EXPECT_EQ(platform::ReadLines(rovanTxt_, "DX.Txt"), (std::vector<std::string>{"200 007 " + text}));
  platform::RemoveFile(rovanTxt_, "DX.Txt");
  EXPECT_TRUE(gateway->SendMessage("rovan", "008", "200", "next"));
  EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{kHost, 0, 0}}));
  platform::RemoveFile(rovanTxt_, "DX.Txt");
  EXPECT_TRUE(gateway->SendMessage("dorvik", "009", "008", "hello"));
  EXPECT_EQ(platform::ReadLines(dorvikTxt_, "DX.txt"), (std::vector<std::string>{"008 009 hello"}));
  EXPECT_EQ(dorvik->Received(), (std::vector<HostMessage>{{kHost, 0, 0}}));

  // A terminal not in the three-digit form and a text holding a line break are both refused before
  // anything is written or posted.
  EXPECT_FALSE(gateway->SendMessage("rovan", "7", "200", "x"));
  EXPECT_FALSE(gateway->SendMessage("rovan", "007", "200", "two\r\nlines"));
  EXPECT_TRUE(rovan->Received().empty());
}

// The login notice says nothing of who asks: the program whose DL file
// holds a request is answered, and no other is told anything.
// Dorvik reads DX.txt when it handles the notice: a second message written
// before then would be read for both notices, and the first never.
TEST_F(ServedProgramsTest, ADorvikMessageWaitsUntilDorvikHasReadTheLastOne) {
  // The virtual clock lets the test move time without waiting for it.
  platform::VirtualClock clock;
  auto gateway = OpenGateway(nextHandle_, &clock);
  ASSERT_TRUE(gateway);
  auto dorvik = Dorvik();
  Announce(*gateway, nullptr, dorvik.get());
  ASSERT_TRUE(gateway->SendMessage("dorvik", "009", "008", "first"));
  EXPECT_FALSE(gateway->SendMessage("dorvik", "009", "008", "second"));
  // This read by the test stands for Dorvik's own read, which the gateway sees through the file's
  // access time. That is why a filesystem mounted without access times needs the clock branch
  // below.
  EXPECT_EQ(platform::ReadLines(dorvikTxt_, "DX.txt"), (std::vector<std::string>{"008 009 first"}));  // Dorvik reads it
  struct statvfs system {};
  ASSERT_EQ(statvfs(dorvikTxt_.c_str(), &system), 0);
  if ((system.f_flag & ST_NOATIME) != 0) {
    // No access times here: only the clock can show the rule.
    clock.Advance(3000);
    // Without access times to look at, a message that has waited 3000 ms on the clock goes out
    // anyway.
    EXPECT_TRUE(gateway->SendMessage("dorvik", "009", "008", "second")) << "unread after 3 s: sent all the same";
    return;
  }
  EXPECT_TRUE(gateway->SendMessage("dorvik", "009", "008", "second")) << "read: the next may go";
  // Dorvik busy for longer than any fixed wait: the next still waits for it.
  clock.Advance(60000);
  // Sixty seconds later the third message is still refused, because nothing has read the second
  // since it was written. Only the two sent messages produced notices.
  EXPECT_FALSE(gateway->SendMessage("dorvik", "009", "008", "third"));
  EXPECT_EQ(dorvik->Received().size(), 2u);
}

TEST_F(ServedProgramsTest, AWindowLoginIsAnsweredToTheProgramThatAskedWithTheOperatorsVerdict) {
  // The file holds a comment line, then one user and password per line, split on runs of spaces
  // ("boss  s3cret").
  std::ofstream(state_.Path() + "/operators") << "# user password\n0001 1234\nboss  s3cret\n";
  std::string rovanRequest = LoginRequestLine("rovan", "0001", "1234");
  std::string dorvikRequest = LoginRequestLine("dorvik", "boss", "s3cret");
  // The two programs write their requests in different forms: Rovan's is "user password", and
  // Dorvik's keeps two trailing spaces.
  ASSERT_EQ(rovanRequest, "0001 1234");
  ASSERT_EQ(dorvikRequest, "boss s3cret  ");
  struct Case {
    const char* what;
    bool withDorvik;
    std::optional<std::string> rovanFile, dorvikFile;  // DL files before the notice
    bool dorvikNewer;
    std::string rovanAfter, dorvikAfter;  // "" when the program is not told
  } cases[] = {
      {"rovan alone, accepted", false, rovanRequest, std::nullopt, false, "1", ""},
      {"rovan alone, wrong password", false, "0001 9999", std::nullopt, false, "0", ""},
      {"dorvik asks, rovan's file holds its verdict", true, "1", dorvikRequest, false, "", "1"},
      {"dorvik asks, rovan has no file", true, std::nullopt, "boss wrong   ", false, "", "0"},
      {"both hold a request: dorvik's is newer", true, rovanRequest, dorvikRequest, true, "", "1"},
      {"both hold a request: rovan's is newer", true, rovanRequest, dorvikRequest, false, "1", ""},
  };
  // The login notice always comes from Rovan, yet the gateway chooses whom to answer from the DL
  // files alone. It writes "1" for accepted or "0" for refused into the chosen program's file and
  // posts the notice back to that program. A file that already holds a verdict is not a request:
  // in the third case Rovan's "1" is passed over and Dorvik is answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::RemoveFile(rovanTxt_, "DL.Txt");
    platform::RemoveFile(dorvikTxt_, "DL.txt");
    // Each case gets a new handle, since the previous case's gateway may still hold its mailbox
    // until it is destroyed.
    auto gateway = OpenGateway(nextHandle_++);
    ASSERT_TRUE(gateway);
    auto rovan = Rovan();
    auto dorvik = c.withDorvik ? Dorvik() : nullptr;
    Announce(*gateway, rovan.get(), dorvik.get());
    // write(c.dorvikNewer) writes Rovan's file first when Dorvik's must be the newer one. The
    // second call then writes the other, so the later file always belongs to the program that
    // should win.
    auto write = [&](bool forRovan) {
      const auto& content = forRovan ? c.rovanFile : c.dorvikFile;
      if (content) platform::WriteLines(forRovan ? rovanTxt_ : dorvikTxt_, LoginFileName(forRovan ? "rovan" : "dorvik"), {*content});
    };
    write(c.dorvikNewer);
    // The pause keeps the two files' write times apart, so which file is newer is settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // file times apart
    write(!c.dorvikNewer);
    rovan->Post(gateway->Handle(), {kHost, 0, 10});
    auto events = gateway->Receive();
    // The check is safe with no Dorvik. Received drains the mailbox, so each program is checked
    // only once per case.
    auto told = [](FakeProgram* program) { return program != nullptr && !program->Received().empty(); };
    EXPECT_EQ(told(rovan.get()), !c.rovanAfter.empty()) << Texts(events);
    EXPECT_EQ(told(dorvik.get()), !c.dorvikAfter.empty()) << Texts(events);
    if (!c.rovanAfter.empty()) {
      EXPECT_EQ(platform::ReadLines(rovanTxt_, "DL.Txt"), (std::vector<std::string>{c.rovanAfter}));
    }
    if (!c.dorvikAfter.empty()) {
      EXPECT_EQ(platform::ReadLines(dorvikTxt_, "DL.txt"), (std::vector<std::string>{c.dorvikAfter}));
    } else if (c.dorvikFile) {
      EXPECT_EQ(platform::ReadLines(dorvikTxt_, "DL.txt"), (std::vector<std::string>{*c.dorvikFile})) << "left alone";
    }
  }
}

TEST_F(ServedProgramsTest, WithoutAnOperatorsFileEveryLoginIsRefusedAndThatIsSaidOnce) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  Announce(*gateway, rovan.get(), nullptr);
  int said = 0;
  for (int login = 0; login < 2; ++login) {
    platform::WriteLines(rovanTxt_, "DL.Txt", {LoginRequestLine("rovan", "0001", "1234")});
    rovan->Post(gateway->Handle(), {kHost, 0, 10});
    // The bool adds 1 for each event that mentions the operators file. Over two logins the total
    // must stay 1.
    for (const auto& event : gateway->Receive()) said += event.text.find("operators") != std::string::npos;
    EXPECT_EQ(platform::ReadLines(rovanTxt_, "DL.Txt"), (std::vector<std::string>{"0"}));
    // Each refused login is answered with the same login notice, {kHost, 0, 10}, after "0" has
    // been written.
    EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{kHost, 0, 10}}));
  }
  EXPECT_EQ(said, 1);

  // A notice while no file holds a request: not answered (Rovan would read
  // the old verdict as this login's).
  rovan->Post(gateway->Handle(), {kHost, 0, 10});
  auto events = gateway->Receive();
  EXPECT_EQ(OfKind(events, Kind::Note).size(), 1u) << Texts(events);
  EXPECT_TRUE(rovan->Received().empty());
}

TEST_F(ServedProgramsTest, ADownloadIsPermittedAtOnceToEveryServedProgram) {
  // Neither acts on a permission it did not ask for.
  for (bool withDorvik : {false, true}) {
    auto gateway = OpenGateway(nextHandle_++);
    ASSERT_TRUE(gateway);
    auto rovan = Rovan();
    auto dorvik = withDorvik ? Dorvik() : nullptr;
    Announce(*gateway, rovan.get(), dorvik.get());
    // One program's download notice gives every served program a {kHost, 0, 11} permission at
    // once, Dorvik included even though it never asked.
    rovan->Post(gateway->Handle(), {kHost, 0, 11});
    gateway->Receive();
    EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{kHost, 0, 11}}));
    if (dorvik) {
      EXPECT_EQ(dorvik->Received(), (std::vector<HostMessage>{{kHost, 0, 11}}));
    }
  }
}

TEST_F(ServedProgramsTest, AProgramThatEndsIsNoLongerServed) {
  auto gateway = OpenGateway(nextHandle_);
  ASSERT_TRUE(gateway);
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  Announce(*gateway, rovan.get(), dorvik.get());
  dorvik->End();
  // Dorvik's process was killed without a word, so it is Tick that finds the process gone and
  // reports it Ended.
  auto events = gateway->Tick();
  auto ended = OfKind(events, Kind::Ended);
  ASSERT_EQ(ended.size(), 1u) << Texts(events);
  EXPECT_EQ(ended[0].program, "dorvik");
  EXPECT_FALSE(gateway->Serves("dorvik"));
  // The one left posts WM_CLOSE back as it ends, still running for a moment.
  rovan->Post(gateway->Handle(), {platform::kWmClose, 0, 0});
  // A kWmClose with both other fields zero is read as Ended, although the process still runs for a
  // moment.
  ended = OfKind(gateway->Receive(), Kind::Ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].program, "rovan");
  EXPECT_FALSE(gateway->Serves("rovan"));
}

TEST_F(ServedProgramsTest, AfterARestartProgramsStillRunningAreServedAndToldTheNewHandle) {
  auto rovan = Rovan();
  auto dorvik = Dorvik();
  auto gone = Rovan();
  int64_t firstHandle = nextHandle_;
  {
    auto gateway = OpenGateway(firstHandle);
    ASSERT_TRUE(gateway);
    Announce(*gateway, gone.get(), dorvik.get());
    // Rovan's second announce replaces gone's attachment. The records therefore keep only the
    // later Rovan, and gone is not told of the new gateway below.
    Announce(*gateway, rovan.get(), nullptr);  // a second rovan takes the first's place
  }
  {
    auto gateway = OpenGateway(firstHandle + 1);
    ASSERT_TRUE(gateway);
    // At opening, the gateway reads the previous run's records and tells each recorded program
    // still running of its new handle, in the second field of this message.
    EXPECT_EQ(rovan->Received(), (std::vector<HostMessage>{{1924, firstHandle + 1, 0}}));
    EXPECT_TRUE(gone->Received().empty());
    // Both recorded programs come back as Attached events at the first Receive, without announcing
    // again.
    auto attached = OfKind(gateway->Receive(), Kind::Attached);
    EXPECT_EQ(attached.size(), 2u);
    // Served at once, Dorvik too, which never announces again.
    EXPECT_EQ(gateway->BaseFolder("dorvik"), dorvikHome_.Path());
    EXPECT_EQ(gateway->Lines("rovan"), (std::vector<std::string>{"Com1", "Com2"}));
    std::vector<std::string> request{"ZDCX 009"};
    platform::WriteLines(dorvikTxt_, "T1.txt", request);
    // This clears anything Dorvik was sent at reopening, so the next check sees only the answer's
    // notice.
    dorvik->Received();
    EXPECT_EQ(gateway->Answer("dorvik", 1, request, {"OK"}), HandOver::Done);
    EXPECT_EQ(dorvik->Received(), (std::vector<HostMessage>{{kHost, 0, 1}}));
  }
  // A program ended meanwhile is not served. Dorvik still posts to the
  // handle it announced to; with handle 0 the gateway takes that mailbox
  // again, as nobody reads it now.
  rovan->End();
  // With handle 0 the gateway takes the handle programs announced to, as recorded, provided no one
  // reads that mailbox. Rovan ended meanwhile, so only Dorvik is served again.
  auto gateway = OpenGateway(0);
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->Handle(), firstHandle);
  EXPECT_FALSE(gateway->Serves("rovan"));
  ASSERT_TRUE(gateway->Serves("dorvik"));
  platform::WriteLines(dorvikTxt_, "T1.txt", {"ZDCX 009"});
  // A nonzero second field makes this a Dorvik request for port 1, posted to the old handle the
  // gateway has taken back.
  dorvik->Post(firstHandle, {kHost, 2, 1});
  EXPECT_EQ(OfKind(gateway->Receive(), Kind::Request).size(), 1u);
}

TEST_F(ServedProgramsTest, TheRecordedMailboxIsNotTakenWhileSomeoneReadsIt) {
  auto rovan = Rovan();
  int64_t firstHandle = nextHandle_;
  {
    auto gateway = OpenGateway(firstHandle);
    ASSERT_TRUE(gateway);
    Announce(*gateway, rovan.get(), nullptr);
  }
  std::string error;
  // Another reader now holds the recorded handle's mailbox.
  auto other = platform::HostMessageSocket::Bind(firstHandle, error);
  ASSERT_TRUE(other) << error;
  auto gateway = OpenGateway(0);
  ASSERT_TRUE(gateway);
  // With the recorded mailbox taken, handle 0 falls back to the gateway's own pid.
  EXPECT_EQ(gateway->Handle(), getpid());
}

// /bin/sleep stands in for a program: it takes our handle as its seconds.
TEST_F(ServedProgramsTest, AStartedProgramGetsOurHandleAndAMetricsAddressAndIsNotStartedTwice) {
  pid_t pid = 0;
  // This ends the started program if an ASSERT stops the test before the stop sequence below.
  EndedAtTheEnd ended{pid};
  {
    // The home variable set here for the gateway is found again in the started program's
    // environment, so the start passes it on.
    ScopedVariable home("ROVAN_HOME", rovanHome_.Path());
    auto gateway = OpenGateway(nextHandle_);
    ASSERT_TRUE(gateway);
    std::string reason;
    ASSERT_TRUE(gateway->Start("rovan", "/bin/sleep", reason)) << reason;
    ASSERT_EQ(gateway->Programs().size(), 1u);
    // The gateway's end at the close of this block does not end the program. The second gateway
    // finds the same pid running.
    pid = gateway->Programs()[0].pid;
    EXPECT_TRUE(gateway->Programs()[0].startedHere);
    EXPECT_EQ(gateway->BaseFolder("rovan"), rovanHome_.Path());
    std::string address = gateway->MetricsAddress("rovan");
    // The address is on the loopback interface. The program gets it through ROVAN_METRICS_ADDRESS
    // in its environment.
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    auto environment = EnvironmentOnceRunning(pid);
    EXPECT_EQ(EnvironmentValue(environment, "ROVAN_METRICS_ADDRESS"), address);
    EXPECT_EQ(EnvironmentValue(environment, "ROVAN_HOME"), rovanHome_.Path());
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // /proc cmdline separates arguments with NUL bytes, so "/bin/sleep" plus its NUL is 11 bytes.
    // The only argument is the gateway's handle in decimal, which /bin/sleep takes as seconds, so
    // it runs on.
    EXPECT_EQ(arguments, std::string("/bin/sleep\0", 11) + std::to_string(nextHandle_) + std::string("\0", 1));
  }
  auto gateway = OpenGateway(nextHandle_ + 1);
  ASSERT_TRUE(gateway);
  std::string reason;
  std::string link = state_.Path() + "/sleep-link";  // the same program file by another path
  std::filesystem::create_symlink("/bin/sleep", link);
  // The link resolves to the same program file, so the running pid is attached again. A different
  // file, /bin/true, is refused while Rovan runs.
  ASSERT_TRUE(gateway->Start("rovan", link, reason)) << reason;
  ASSERT_EQ(gateway->Programs().size(), 1u);
  EXPECT_EQ(gateway->Programs()[0].pid, pid) << "attached again, not started twice";
  EXPECT_FALSE(gateway->Start("rovan", "/bin/true", reason)) << "another program file while it runs";

  // Not reachable by message (no mailbox): it is ended by SIGTERM.
  gateway->BeginStop();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gateway->Stopped() && std::chrono::steady_clock::now() < until) {
    gateway->Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gateway->Stopped());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // this test's child, not the second gateway's
  // A SIGTERM death shows that the signal ended it, not a later kill or its own exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ServedProgramsTest, AStartedProgramThatIgnoresWmCloseIsKilledAfterTenSeconds) {
  // With the virtual clock, the test sets the ten-second close limit exactly instead of waiting it
  // out.
  platform::VirtualClock clock;
  auto gateway = OpenGateway(nextHandle_, &clock);
  ASSERT_TRUE(gateway);
  std::string reason;
  {
    ScopedVariable home("ROVAN_HOME", rovanHome_.Path());
    ASSERT_TRUE(gateway->Start("rovan", "/bin/sleep", reason)) << reason;
  }
  pid_t pid = gateway->Programs()[0].pid;
  EndedAtTheEnd ended{pid};
  std::string error;
  // Binding at the program's pid gives it a mailbox. The gateway then asks it to close by message,
  // and the test lets the message go unanswered.
  auto mailbox = platform::HostMessageSocket::Bind(pid, error);  // it takes messages, and ignores WM_CLOSE
  ASSERT_TRUE(mailbox) << error;
  // The tick lets the gateway see the program it started as served before the stop begins.
  gateway->Tick();
  EXPECT_TRUE(gateway->Serves("rovan"));

  gateway->BeginStop();
  EXPECT_EQ(mailbox->ReceiveAll({}), (std::vector<HostMessage>{{platform::kWmClose, 0, 0}}));
  // One millisecond short of kCloseLimitMs the program still runs and the gateway is not Stopped.
  // The next millisecond makes the gateway kill it and say "killed" in an event.
  clock.Advance(ServedPrograms::kCloseLimitMs - 1);
  gateway->Tick();
  EXPECT_FALSE(gateway->Stopped());
  EXPECT_TRUE(ProcessRuns(pid, 0));
  clock.Advance(1);
  auto events = gateway->Tick();
  EXPECT_NE(Texts(events).find("killed"), std::string::npos) << Texts(events);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The kill happens at once, but the process takes real time to die and be reaped, so the wait is
  // on the steady clock rather than the virtual one.
  while (!gateway->Stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gateway->Stopped());
  EXPECT_FALSE(ProcessRuns(pid, 0));
  // -1 means the gateway has already reaped the child, so nothing is left for the test to wait on.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by the gateway";
}

TEST(ProgramRecords, WhatIsWrittenIsReadBackAndLinesItCannotTakeAreSkipped) {
  testing_support::TempFolder folder;
  // A base folder with a space in it must survive the round trip unchanged.
  ProgramRecords records{4321, {{"rovan", 100, 100, 777, true, 4321, "127.0.0.1:9464", "/srv/my restaurant"},
                                {"dorvik", 200, 200, 0, false, 4000, "", "/srv/d"}}};
  std::string path = folder.Path() + "/programs";
  ASSERT_TRUE(WriteProgramRecords(path, records));
  EXPECT_EQ(ReadProgramRecords(path), records);
  // Appended lines that cannot be read are skipped without losing the good records before them: a
  // record for an unknown program, a Rovan record with a non-numeric field, and a line with no
  // known form.
  std::ofstream(path, std::ios::app) << "program vim 1 1 0 0 0 - /x\nprogram rovan x\ngarbage\n";
  EXPECT_EQ(ReadProgramRecords(path), records);
  // A missing file reads as empty records, not as an error.
  EXPECT_EQ(ReadProgramRecords(folder.Path() + "/none"), ProgramRecords{});
}

}  // namespace
}  // namespace mqtt_gateway
