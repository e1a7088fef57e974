// The message server: its exchange, the terminal a message names, and the
// server itself over real TCP on the loopback, with hostile clients.
#include "rovan/messages/message_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rovan/messages/short_messages.h"
#include "tests/support/fake_link.h"
#include "tests/support/loopback_client.h"

namespace rovan {
namespace {

using Result = MsgServExchange::Result;

TEST(MsgServExchange, TakesTheExchangeHoweverItArrives) {
  // Every exchange is two fields, each preceded by a four-digit decimal length, and the second one
  // is the message: "0004", four characters, "0005", "012hi".
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Result> results;
    std::vector<std::string> messages;
  } cases[] = {
      {"at once", {"0004Sue 0005012hi"}, {Result::Complete}, {"012hi"}},
      {"byte by byte", {"0", "002", "K", "i", "000", "3", "01", "2"},
       {Result::NeedMore, Result::NeedMore, Result::NeedMore, Result::NeedMore, Result::NeedMore, Result::NeedMore,
        Result::NeedMore, Result::Complete},
       {"012"}},
      {"two in one read", {"00000003012" "00000003007"}, {Result::Complete}, {"012", "007"}},
      {"an empty message", {"0002ab0000"}, {Result::Complete}, {""}},
      {"a length that is no number", {"00x1"}, {Result::Refused}, {}},
      {"a second length that is no number", {"0000-001"}, {Result::Refused}, {}},
  };
  // Pieces are fed in turn; after each Complete the message is taken and the exchange is fed
  // nothing, to release any further exchange already buffered.
  for (const auto& c : cases) {
    MsgServExchange exchange;
    std::vector<std::string> messages;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      Result result = exchange.Feed(c.pieces[i]);
      EXPECT_EQ(result, c.results[i]) << c.name << ", piece " << i;
      while (result == Result::Complete) {
        messages.push_back(exchange.Take().message);
        result = exchange.Feed({});
      }
    }
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

TEST(MsgServExchange, TheTerminalIsTheNumberInTheFirstThreeCharacters) {
  struct Case {
    std::string message;
    std::optional<int> terminal;
  } cases[] = {
      {"012 your order", 12}, {" 5 ", 5}, {"1.5", std::nullopt}, {"ab1", 0}, {"2.0", 2},
      {"...", 0},             {"", 0},    {"1..", 0},           {"7", 7},   {"-12", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MsgServTerminal(c.message), c.terminal) << '"' << c.message << '"';
}

TEST(MsgServExchange, TheFirstMatchingTerminalOfEveryLineIsOfferedItsMessages) {
  testing_support::FakeLinkFixture f;
  f.AddLine("Com1", {12});
  f.AddLine("Com2", {3, 12});
  f.pool.ports[0].Terminals.push_back(f.pool.ports[0].Terminals[0]);  // 012 twice on line 1
  // One terminal is offered the message on each of the two lines, hence 2.
  EXPECT_EQ(NotifyPendingMessages(f.pool, "012"), 2);
  EXPECT_EQ(f.pool.ports[0].Terminals[0].PendingCount, 1);
  EXPECT_EQ(f.pool.ports[0].Terminals[1].PendingCount, 0) << "only the first of a line";
  EXPECT_EQ(f.pool.ports[1].Terminals[1].PendingCount, 1);
  // Only the pending count is raised; no frame is put in the terminal's queue.
  EXPECT_TRUE(f.pool.ports[1].Terminals[1].MessageQueue.empty()) << "no frame is queued";
  EXPECT_EQ(NotifyPendingMessages(f.pool, "1.5"), 0);
  EXPECT_EQ(NotifyPendingMessages(f.pool, "ab1"), 0) << "terminal 0 is nobody's";
}

using Client = testing_support::LoopbackClient;

class ServerTest : public ::testing::Test {
 protected:
  static constexpr int kExchangeLimitMs = 2000;  // 30 s in Rovan
  // The callbacks run on the server's threads, so both lists are kept under the lock.
  ServerTest()
      : server({0, "127.0.0.1", kExchangeLimitMs},
               [this](const MsgServMessage& m) {
                 std::lock_guard guard(lock);
                 messages.push_back(m.message);
               },
               [this](const std::string& text) {
                 std::lock_guard guard(lock);
                 logged.push_back(text);
               }) {}
  std::vector<std::string> Messages() {
    std::lock_guard guard(lock);
    return messages;
  }
  std::mutex lock;
  std::vector<std::string> messages, logged;
  MessageServer server;
};

TEST_F(ServerTest, AnswersOkAndKeepsTheConnectionForMoreExchanges) {
  ASSERT_TRUE(server.Start());
  Client client(server.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("0005kitch0003012");
  // The reply is "OK" padded with blanks to 16 characters.
  EXPECT_EQ(client.Read(16, 2000), "OK              ");
  client.Send("00000005008hi");
  EXPECT_EQ(client.Read(16, 2000), "OK              ") << "the connection stays for another exchange";
  EXPECT_EQ(Messages(), (std::vector<std::string>{"012", "008hi"}));
  // Waits longer than the exchange limit between exchanges; that limit must not close a connection
  // with no exchange in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(kExchangeLimitMs + 300));
  client.Send("00000003009");
  EXPECT_EQ(client.Read(16, 2000), "OK              ") << "an idle connection between exchanges is kept";
}

TEST_F(ServerTest, HostileClientsAreClosedAndAWellBehavedOneIsStillServed) {
  ASSERT_TRUE(server.Start());
  Client good(server.Port());
  ASSERT_TRUE(good.Connected());
  good.Send("0004good0003011");
  ASSERT_EQ(good.Read(16, 2000), "OK              ");

  // A flood: the server keeps 256 connections; the silent ones give way to
  // each other, and the client that has talked stays.
  std::vector<std::unique_ptr<Client>> flood;
  // 300 connections, more than the server's 256 places.
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<Client>(server.Port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int closedAtOnce = 0;
  for (auto& client : flood) closedAtOnce += client->Closed();
  // At least 45 of the flood, those beyond 256 places, are closed at once.
  EXPECT_GE(closedAtOnce, 300 - 255) << "beyond 256 connections";
  EXPECT_LE(server.Clients(), kMsgServMaxClients);
  good.Send("0004good0003012");
  EXPECT_EQ(good.Read(16, 2000), "OK              ") << "the client that came first is still served";

  // The idle ones of the flood are closed once their time is up, and room
  // is made for new clients.
  int closedLater = 0;
  // Every flood client must read "<closed>" within the exchange limit plus a second.
  for (auto& client : flood) closedLater += client->Read(1, kExchangeLimitMs + 1000) == "<closed>";
  EXPECT_EQ(closedLater, 300);
  Client garbage(server.Port());
  garbage.Send("GET / HTTP/1.1\r\n\r\n");
  // An HTTP request has no numeric length, so the connection is closed at once.
  EXPECT_EQ(garbage.Read(1, 2000), "<closed>") << "a length that is no number";
  Client half(server.Port());
  half.Send("0005kit");
  // Half an exchange is left to run out its time and is then closed.
  EXPECT_EQ(half.Read(1, kExchangeLimitMs + 1000), "<closed>") << "an exchange not complete within its limit";
  Client late(server.Port());
  late.Send("00000003007");
  EXPECT_EQ(late.Read(16, 2000), "OK              ");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"011", "012", "007"}));
  {
    std::lock_guard guard(lock);
    // Hundreds of closed connections may give at most eight log lines.
    EXPECT_LE(logged.size(), 8u) << "the flood is logged sparingly";
  }
}

// Connections that finished their exchanges and then say nothing (or whose
// client vanished) must not hold the server's places for good: they are
// closed after the idle limit, and when every place is taken the one quiet
// the longest gives way to a newcomer.
TEST(MessageServer, IdleConnectionsGiveWayAndEndAtTheIdleLimit) {
  constexpr int kIdleLimitMs = 1500;
  std::atomic<int> served{0};
  // The exchange limit is 30 s and the idle limit 1.5 s, so any closing seen here comes from the
  // idle limit.
  MessageServer server({0, "127.0.0.1", 30000, kIdleLimitMs}, [&](const MsgServMessage&) { ++served; },
                       [](const std::string&) {});
  ASSERT_TRUE(server.Start());
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < kMsgServMaxClients; ++i) {
    idle.push_back(std::make_unique<Client>(server.Port()));
    idle.back()->Send("00000003012");
    ASSERT_EQ(idle.back()->Read(16, 2000), "OK              ") << i;
  }
  ASSERT_EQ(server.Clients(), kMsgServMaxClients);

  Client newcomer(server.Port());
  newcomer.Send("00000003013");
  EXPECT_EQ(newcomer.Read(16, 2000), "OK              ") << "a genuine client is served when all places are idle";
  // The connection that has been quiet the longest, the first one, gives up its place.
  EXPECT_EQ(idle.front()->Read(1, 500), "<closed>") << "the one quiet the longest made room";
  EXPECT_FALSE(idle.back()->Closed());

  // After the idle limit every connection, the newcomer too, must be closed and the server left
  // with none.
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleLimitMs + 500));
  int closed = 0;
  for (auto& client : idle) closed += client->Read(1, 1000) == "<closed>";
  EXPECT_EQ(closed, static_cast<int>(kMsgServMaxClients)) << "every idle connection ends at the limit";
  EXPECT_EQ(newcomer.Read(1, 1000), "<closed>");
  EXPECT_EQ(server.Clients(), 0u);
  // Each of the 256 idle clients and the newcomer had one message served.
  EXPECT_EQ(served.load(), static_cast<int>(kMsgServMaxClients) + 1);
}

TEST(MessageServer, APortInUseIsLoggedAndNothingElseStops) {
  std::vector<std::string> logged;
  MessageServer first({0, "127.0.0.1", 500}, [](const MsgServMessage&) {}, [](const std::string&) {});
  ASSERT_TRUE(first.Start());
  MessageServer second({first.Port(), "127.0.0.1", 500}, [](const MsgServMessage&) {},
                       [&](const std::string& text) { logged.push_back(text); });
  // Start fails and logs a single line naming the port, and the first server keeps running.
  EXPECT_FALSE(second.Start());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cannot listen on port " + std::to_string(first.Port())), std::string::npos);
}

}  // namespace
}  // namespace rovan
