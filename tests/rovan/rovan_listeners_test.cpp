// rovan's network listeners against clients that never pause or never
// finish: the message server and the metrics endpoint serve everyone else,
// and a close ends rovan promptly whatever the clients do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "rovan/messages/message_server.h"
#include "tests/rovan/rovan_process_fixture.h"
#include "tests/support/http_get.h"
#include "tests/support/loopback_client.h"
#include "tools/common/loopback_port.h"

namespace rovan {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A message-server client that streams complete exchanges without pause and
// reads its answers as they come, until rovan goes or the test ends.
class FloodingClient {
 public:
  explicit FloodingClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~FloodingClient() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint64_t Answered() const { return answered_ / 16; }

 private:
  void Run() {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "00000003007";
    size_t offset = 0;
    char sink[65536];
    while (!done_) {
      pollfd both{fd_, POLLIN | POLLOUT, 0};
      if (poll(&both, 1, 100) < 0) return;
      if ((both.revents & (POLLERR | POLLHUP)) != 0) return;
      if ((both.revents & POLLIN) != 0) {
        ssize_t n = recv(fd_, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        if (n > 0) answered_ += static_cast<uint64_t>(n);
      }
      if ((both.revents & POLLOUT) != 0) {
        ssize_t n = send(fd_, batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return;
        if (n > 0) offset = (offset + static_cast<size_t>(n)) % batch.size();
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> answered_{0};
  std::thread thread_;
};

// One client that keeps sending must neither lock the others out nor hold
// rovan's end: each client gets a bounded share of every round.
TEST_F(RovanProcess, AClientThatNeverPausesLocksNobodyOutAndHoldsNoClose) {
  int port = tools::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  setenv("ROVAN_MSGSERV_PORT", std::to_string(port).c_str(), 1);
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  const std::string ok = "OK" + std::string(14, ' ');
  for (int tries = 0; tries < 50 && !testing_support::LoopbackClient(port).Connected(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is still starting
  }

  FloodingClient flood(port);
  auto start = Clock::now();
  while (flood.Answered() < 1000 && MsSince(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(flood.Answered(), 1000u) << "the flood is being served";

  testing_support::LoopbackClient other(port);
  ASSERT_TRUE(other.Connected());
  other.Send("0005kitch0003008");
  EXPECT_EQ(other.Read(ok.size(), 3000), ok) << "a second client is answered while the flood goes on";

  auto closing = Clock::now();
  ASSERT_TRUE(platform::PostHostMessage(rovan->Pid(), {platform::kWmClose, 0, 0}));
  auto code = rovan->WaitExit(2000);
  EXPECT_EQ(code, std::optional<int>(0)) << "rovan ends within 2 s of the close, flood or not (" << MsSince(closing)
                                         << " ms)";
  EXPECT_TRUE(NextOf(platform::kWmClose, 1000)) << "the close is confirmed to the host";
}

// One client holding every place with half an exchange (a length, then
// nothing) must not lock the others out: the connection waiting longest
// without completing an exchange gives way, whether mid-exchange or idle.
TEST_F(RovanProcess, HalfExchangesOnEveryPlaceLockNobodyOut) {
  int port = tools::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  setenv("ROVAN_MSGSERV_PORT", std::to_string(port).c_str(), 1);
  auto rovan = StartRovan();
  ASSERT_TRUE(Next());
  const std::string ok = "OK" + std::string(14, ' ');
  for (int tries = 0; tries < 50 && !testing_support::LoopbackClient(port).Connected(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server is still starting
  }

  std::vector<std::unique_ptr<testing_support::LoopbackClient>> halves;
  for (size_t i = 0; i < kMsgServMaxClients; ++i) {
    halves.push_back(std::make_unique<testing_support::LoopbackClient>(port));
    ASSERT_TRUE(halves.back()->Connected());
    halves.back()->Send("0005");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every half has been read

  for (int probe = 0; probe < 3; ++probe) {
    testing_support::LoopbackClient good(port);
    ASSERT_TRUE(good.Connected());
    good.Send("0005probe0003007");
    EXPECT_EQ(good.Read(ok.size(), 3000), ok) << "probe " << probe << " is answered though every place was taken";
  }
  EXPECT_EQ(halves.front()->Read(1, 1000), "<closed>") << "the oldest half exchange gave way";
  EXPECT_FALSE(halves.back()->Closed()) << "the newest half exchange is still waiting";
  Close(*rovan, rovan->Pid());
}

// The port rovan says it serves its metrics on, from its output.
int MetricsPort(const std::string& outputFile, int ms = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::regex said("Prometheus on port ([0-9]+)");
  while (Clock::now() < deadline) {
    std::ifstream in(outputFile);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch found;
    std::string all = text.str();
    if (std::regex_search(all, found, said)) return std::stoi(found[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A client that sends half a request to the metrics endpoint, never the
// rest, and connects again whenever it is closed.
class HalfRequestClient {
 public:
  explicit HalfRequestClient(int port) : thread_([this, port] { Run(port); }) {}
  ~HalfRequestClient() {
    done_ = true;
    thread_.join();
  }

 private:
  void Run(int port) {
    while (!done_) {
      testing_support::LoopbackClient client(port);
      client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      while (!done_ && client.Read(1, 50) != "<closed>") {
      }
    }
  }
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Prometheus scrapes every few seconds with a time limit of its own: a
// client that never finishes its request must not make one of them fail.
TEST_F(RovanProcess, AClientHoldingHalfARequestDelaysNoScrape) {
  setenv("ROVAN_METRICS_ADDRESS", "127.0.0.1:0", 1);
  std::string output = root.Path() + "/rovan.out";
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  unsetenv("ROVAN_METRICS_ADDRESS");
  int port = MetricsPort(output);
  ASSERT_GT(port, 0) << "rovan says where its metrics are";
  ASSERT_TRUE(NextOf(0x500));
  ASSERT_TRUE(testing_support::HttpGet(port, "/metrics"));

  HalfRequestClient slow(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int answered = 0;
  for (int scrape = 0; scrape < 4; ++scrape) {
    // A generous limit: the point is that the scrape is not queued behind the slow client.
    auto body = testing_support::HttpGet(port, "/metrics", 5000);
    answered += body && body->find("rovan_requests_waiting") != std::string::npos;
  }
  EXPECT_EQ(answered, 4);
  Close(rovan, rovan.Pid());
}

// Whether this machine can listen on its IPv6 loopback.
bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST_F(RovanProcess, ServesItsMetricsOnTheIpv6Loopback) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  setenv("ROVAN_METRICS_ADDRESS", "[::1]:0", 1);
  std::string output = root.Path() + "/rovan.out";
  ChildProcess rovan(ROVAN_BINARY, {std::to_string(kHostHandle)}, output);
  unsetenv("ROVAN_METRICS_ADDRESS");
  int port = MetricsPort(output);
  ASSERT_GT(port, 0) << "rovan serves [::1]";
  auto body = testing_support::HttpGetAt("::1", port, "/metrics");
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("rovan_requests_waiting"), std::string::npos);
  ASSERT_TRUE(NextOf(0x500));
  Close(rovan, rovan.Pid());
}

}  // namespace
}  // namespace rovan
