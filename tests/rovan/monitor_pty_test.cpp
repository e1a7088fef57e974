// The monitoring list fed by a running link thread over a real pty: a waiter
// logs in on a simulated terminal and the list shows it, while the link
// never waits for the window.
#include <QTest>
#include <gtest/gtest.h>

#include "platform/cp936.h"
#include "rovan/hub/monitor_page.h"
#include "rovan/link/read_thread.h"
#include "tests/support/temp_folder.h"
#include "tools/terminal-sim/sim_line.h"

namespace rovan {
namespace {

// Logs the waiter in, as the host's positive answer does.
class LoginHost final : public ITranslator {
 public:
  void Translate(TReadThread& link, TMComDcj&, TDcjXx& terminal) override {
    link.SetLogin(std::atoi(terminal.Number.c_str()), "0001", platform::Utf8ToCp936("张三"));
    link.SendAnswer(CommandFrame(terminal.Address(), kAckPacket));
  }
};

// Asks the window for a refresh without waiting for it.
class PostingUi final : public SilentLinkUi {
 public:
  explicit PostingUi(TMonitorPage& page) : page_(page) {}
  void RefreshTerminalList() override {
    QMetaObject::invokeMethod(&page_, [this] { page_.RefreshTerminalList(); }, Qt::QueuedConnection);
  }

 private:
  TMonitorPage& page_;
};

TEST(MonitorOverPty, AWaiterWhoLogsInShowsInTheList) {
  testing_support::TempFolder lines;
  setenv("COMPORT_DIR", lines.Path().c_str(), 1);
  tools::SimLine line(lines.Path(), "Com1");
  line.With([](tools::TerminalSimulator& sim) {
    sim.AddTerminal(11);
    sim.AddTerminal(12).requests.push_back({29, "waiter    00011234", 50});
  });
  line.Start();

  TMonitorPage page;
  PostingUi ui(page);
  PortPool pool(platform::SystemClock(), ui);
  pool.ports.emplace_back();
  pool.ports[0].PortName = "Com1";
  for (const char* number : {"011", "012"}) {
    pool.ports[0].Terminals.emplace_back();
    pool.ports[0].Terminals.back().Number = number;
  }
  page.readTerminals = [&pool](size_t index) {
    std::vector<TerminalShown> shown;
    std::lock_guard guard(pool.displayLock);
    for (const auto& terminal : pool.ports[index].Terminals) shown.push_back({terminal.LoginFlag, terminal.WaiterName});
    return shown;
  };
  page.SetPorts({{"Com1", {"011", "012"}}});
  TReadThread link(pool, platform::SystemClock(), ui, lines.Path());
  LoginHost host;
  link.SetTranslator(&host);
  link.Create(std::make_shared<SystemPortOpener>());
  link.Start();

  for (int i = 0; i < 100 && page.ImageIndex(1) != 1; ++i) QTest::qWait(50);
  link.Terminate();
  link.Join();
  unsetenv("COMPORT_DIR");
  EXPECT_EQ(page.ImageIndex(1), 1);
  EXPECT_EQ(page.CellText(1, 1), QString::fromUtf8("张三"));
  EXPECT_EQ(page.CellText(1, 2), QString::fromUtf8("开机"));
  EXPECT_EQ(page.ImageIndex(0), 0);
  EXPECT_EQ(page.CellText(0, 2), QString::fromUtf8("关机"));
}

}  // namespace
}  // namespace rovan
