// link-demo: runs Rovan's radio link on the lines of a register, with a
// stand-in host that answers every request at once. It shows the link
// working against the terminal simulator before the full program exists.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/base_folder.h"
#include "platform/clock.h"
#include "platform/cp936.h"
#include "rovan/link/read_thread.h"

namespace {

// Set by the SIGINT and SIGTERM handlers in main and polled by its wait loop, which ends the run
// once it is true.
std::atomic<bool> g_stop{false};
// Say holds this lock for each line, so that a line is written whole even when the UI and the host
// print from different threads.
std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard guard(g_out);
  std::cout << line << std::endl;
}

class ConsoleUi final : public rovan::SilentLinkUi {
 public:
  // Captions and texts are converted from CP936 to UTF-8 before they reach the console.
  void ShowMessage(const std::string& text, const std::string& caption) override {
    Say("link-demo: [" + platform::Cp936ToUtf8(caption) + "] " + platform::Cp936ToUtf8(text));
  }
  void AssertLog(const std::string& message, const std::string& unit, int line) override {
    Say("link-demo: error " + message + " " + unit + "--" + std::to_string(line));
  }
};

// Lays answer lines out in 20-byte screen lines and 50-byte pieces.
std::vector<std::string> Pieces(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    std::string padded = line.substr(0, 20);
    padded.resize(20, ' ');
    text += padded;
  }
  std::vector<std::string> pieces;
  // Each answer line is cut or padded to exactly 20 bytes, then the text is sliced every 50 bytes.
  // Four lines give 80 bytes, which become pieces of 50 and 30.
  for (size_t at = 0; at < text.size(); at += 50) pieces.push_back(text.substr(at, 50));
  return pieces;
}

class StandInHost final : public rovan::ITranslator {
 public:
  void Translate(rovan::TReadThread& link, rovan::TMComDcj& port, rovan::TDcjXx& terminal) override {
    // The terminal's State holds the type of the request being answered.
    uint8_t type = terminal.State;
    Say("link-demo: " + port.PortName + " terminal " + terminal.Number + " request type " + std::to_string(type) +
        " data \"" + platform::Cp936ToUtf8(port.Request) + "\"");
    if (type == rovan::kTimeType) return;  // the time frame is already on its way
    // Type 28 gets a single acknowledgement command frame and no answer pieces.
    if (type == 28) {
      link.SendAnswer(rovan::CommandFrame(terminal.Address(), rovan::kAckPacket));
      return;
    }
    // The answer text is kept in CP936, the same encoding in which the request arrives. Four
    // 20-byte lines make two pieces.
    std::vector<std::string> lines = {platform::Utf8ToCp936("已收到请求"), "type " + std::to_string(type),
                                      "terminal " + terminal.Number, platform::Utf8ToCp936("谢谢")};
    terminal.Packets = Pieces(lines);
    // NextPacket is reset before SendNextPacket, so sending starts at the first piece of the new
    // answer.
    terminal.NextPacket = 0;
    link.SendNextPacket();
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  // Stopping at i + 1 < argc makes a trailing --seconds with no value be ignored. A value of 0 or
  // less runs until a signal arrives.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });

  std::string exchange = platform::ExchangeFolder(platform::BaseFolder("ROVAN_HOME", "rovan"));
  ConsoleUi ui;
  rovan::PortPool pool(platform::SystemClock(), ui);
  if (!pool.LoadRegister(exchange)) {
    Say("link-demo: cannot read the register in " + exchange);
    return 1;
  }
  for (const auto& port : pool.ports) Say("link-demo: line " + port.PortName + " with " + std::to_string(port.Terminals.size()) + " terminals");
  // The host is attached before Create and Start, so requests are translated from the first one
  // on.
  rovan::TReadThread link(pool, platform::SystemClock(), ui, exchange);
  StandInHost host;
  link.SetTranslator(&host);
  link.Create(std::make_shared<rovan::SystemPortOpener>());
  link.Start();
  double start = platform::SystemClock().NowMs();
  // The loop polls every 50 ms and stops on a signal or after seconds × 1000 ms. Terminate is then
  // followed by Join.
  while (!g_stop && (seconds <= 0 || platform::SystemClock().NowMs() - start < seconds * 1000)) {
    platform::SystemClock().SleepMs(50);
  }
  link.Terminate();
  link.Join();
  Say("link-demo: stopped");
  return 0;
}
