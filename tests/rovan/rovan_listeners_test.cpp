// rovan's network listeners against clients that never pause: the message
// server serves everyone else, and a close ends rovan promptly whatever the
// clients do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/rovan/rovan_process_fixture.h"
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

}  // namespace
}  // namespace rovan
