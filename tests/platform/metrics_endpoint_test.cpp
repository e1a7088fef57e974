// The metrics endpoint over real sockets: the request head as it arrives,
// then clients that send half a request, never finish or never stop
// connecting, beside a scrape that must still be answered; and the
// addresses it listens on, IPv6 among them.
#include "platform/metrics/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/listen_address.h"
#include "platform/metrics/http_request_head.h"
#include "tests/support/http_get.h"
#include "tests/support/loopback_client.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using Head = HttpRequestHead::Result;
using testing_support::HttpGet;
using testing_support::LoopbackClient;

// Each case feeds its pieces, in order, into a fresh HttpRequestHead. Only the result of the last
// Feed call is checked. Method and Path are expected to stay empty unless the head ends Complete.
// In the endless-headers case the 23-byte request line is followed by kHttpRequestHeadLimit more
// bytes and no blank line, so the total passes the limit before the head can end.
TEST(HttpRequestHead, TakesTheHeadHoweverItArrives) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Head result;
    std::string method, path;
  } cases[] = {
      {"at once", {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"}, Head::Complete, "GET", "/metrics"},
      {"byte by byte", {"G", "ET /metrics HTTP/1.0\r", "\n", "\r", "\n"}, Head::Complete, "GET", "/metrics"},
      {"bare line feeds", {"HEAD /metrics HTTP/1.0\nHost: x\n\n"}, Head::Complete, "HEAD", "/metrics"},
      {"a query", {"GET /metrics?name[]=up HTTP/1.1\r\n\r\n"}, Head::Complete, "GET", "/metrics"},
      {"half a head", {"GET /metrics HTTP/1.1\r\nHost: x\r\n"}, Head::NeedMore, "", ""},
      {"no version", {"GET /metrics\r\n\r\n"}, Head::Malformed, "", ""},
      {"a target that is no path", {"GET metrics HTTP/1.1\r\n\r\n"}, Head::Malformed, "", ""},
      {"the message server's talk", {"0005kitch0003012\n\n"}, Head::Malformed, "", ""},
      {"endless headers", {"GET /metrics HTTP/1.1\r\n", std::string(kHttpRequestHeadLimit, 'x')}, Head::TooLarge, "", ""},
  };
  for (const auto& c : cases) {
    HttpRequestHead head;
    // NeedMore is the starting value because an unfinished head is the state before any input;
    // every listed case feeds at least one piece, so this value is always overwritten.
    Head result = Head::NeedMore;
    // Earlier results are overwritten. The byte-by-byte case therefore shows only that the head
    // completes when its final line feed arrives, while Method and Path must still hold what was
    // gathered across all five pieces.
    for (const auto& piece : c.pieces) result = head.Feed(piece);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(head.Method(), c.method) << c.name;
    EXPECT_EQ(head.Path(), c.path) << c.name;
  }
}

// Start serves a collector that returns one gauge, test_up with label line="Com1" and value 1, on
// every scrape. The scrape tests search each body for that exact sample.
class Endpoint : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which the tests read back through Port(). Omitted
  // limits take ScrapeLimits' own defaults.
  std::unique_ptr<MetricsEndpoint> Start(ScrapeLimits limits = {}, const std::string& address = "127.0.0.1:0") {
    std::string error;
    auto endpoint = MetricsEndpoint::Start(
        address,
        [] {
          MetricFamilies families;
          families.Gauge("test_up", "Whether the test runs.", {{"line", "Com1"}}, 1);
          return families.Take();
        },
        error, limits);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros return from the function and
    // cannot be used in one that returns a value. Each caller asserts on the pointer instead.
    EXPECT_TRUE(endpoint) << error;
    return endpoint;
  }
  // Measured on the steady clock, so wall-clock changes during a test cannot shorten or stretch
  // the elapsed time.
  static long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }
};

// Eight clients each send a request line and a header, then stop before the blank line, so each
// holds a connection with a head that never completes. Each of the four scrapes must still be
// answered within 5000 ms.
TEST_F(Endpoint, AScrapeIsAnsweredWhileOtherClientsHoldHalfARequest) {
  auto endpoint = Start();
  ASSERT_TRUE(endpoint);
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(endpoint->Port()));
    held.back()->Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the blank line
  }
  // The pause gives the endpoint time to accept the eight connections and read their partial heads
  // before any scrape competes with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int scrape = 0; scrape < 4; ++scrape) {
    auto start = Clock::now();
    auto body = HttpGet(endpoint->Port(), "/metrics", 5000);
    ASSERT_TRUE(body) << "scrape " << scrape << " failed after " << MsSince(start) << " ms";
    EXPECT_NE(body->find("test_up{line=\"Com1\"} 1"), std::string::npos) << *body;
    EXPECT_LT(MsSince(start), 5000) << "not served after the held ones";
  }
  for (auto& client : held) EXPECT_FALSE(client->Closed()) << "their time is not up yet";
}

// Limits are given as {places, milliseconds allowed for a whole head}; the place count's meaning
// follows from the eviction test below. Here there are 64 places and 400 ms.
TEST_F(Endpoint, AHeadNotWholeInTimeIsClosedHoweverSlowlyItTrickles) {
  constexpr int kRequestMs = 400;
  auto endpoint = Start({64, kRequestMs});
  ASSERT_TRUE(endpoint);
  LoopbackClient silent(endpoint->Port());
  LoopbackClient trickle(endpoint->Port());
  auto start = Clock::now();
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool closed = false;
  // The head is 40 bytes, and each byte is followed by a read lasting about 50 ms. Sending all of
  // it would take roughly 2000 ms, far past 400 ms, so the close must be timed from the connection
  // and not from the latest byte. The loop stops at the first sign of a close.
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    trickle.Send(head.substr(i, 1));  // a byte at a time never earns more time
    closed = trickle.Read(1, 50) == "<closed>";
  }
  // If every byte went out before the close was seen, wait up to 2 s more for it.
  if (!closed) closed = trickle.Read(1, 2000) == "<closed>";
  EXPECT_TRUE(closed);
  // The 50 ms slack below the limit allows for timer granularity; the 1500 ms above it allows for
  // scheduling delays.
  EXPECT_GE(MsSince(start), kRequestMs - 50);
  EXPECT_LT(MsSince(start), kRequestMs + 1500);
  // The silent client connected just before the trickling one, so its 400 ms are also over by now.
  EXPECT_EQ(silent.Read(1, 2000), "<closed>") << "a connection that says nothing is closed too";
  EXPECT_TRUE(HttpGet(endpoint->Port(), "/metrics")) << "and scrapes go on";
}

// There are four places and 10 s per head, which is long enough that no client here is closed for
// time. Ten clients connect 20 ms apart, and each holds a place with the partial head "GET /". The
// six oldest must be pushed out, and the newest must stay open.
TEST_F(Endpoint, WhenEveryPlaceIsTakenTheLongestWaitingGivesWay) {
  auto endpoint = Start({4, 10000});
  ASSERT_TRUE(endpoint);
  std::vector<std::unique_ptr<LoopbackClient>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<LoopbackClient>(endpoint->Port()));
    held.back()->Send("GET /");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int closed = 0;
  // Each client gets a 100 ms read; a read that shows "<closed>" counts that client as evicted.
  for (auto& client : held) closed += client->Read(1, 100) == "<closed>";
  EXPECT_EQ(closed, 10 - 4) << "the newest four keep their places";
  EXPECT_FALSE(held.back()->Closed());
  EXPECT_TRUE(HttpGet(endpoint->Port(), "/metrics")) << "a scrape still finds room";
}

// Each case opens its own connection and reads up to 4096 bytes for 2 s. The reply must begin with
// the expected status line and then show the close. The 400 case sends the same bytes that the
// head parser rejects as Malformed above.
TEST_F(Endpoint, AnswersOtherRequestsWithTheirStatus) {
  auto endpoint = Start();
  ASSERT_TRUE(endpoint);
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"0005kitch0003012\r\n\r\n", "HTTP/1.1 400 "},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    LoopbackClient client(endpoint->Port());
    client.Send(c.request);
    std::string answer = client.Read(4096, 2000);
    EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << c.request;
    EXPECT_NE(answer.find("<closed>"), std::string::npos) << "one request per connection";
  }
}

// Whether this machine can listen on its IPv6 loopback.
bool HasIpv6Loopback() {
  // Binding a throwaway socket to ::1 with port 0 shows whether IPv6 loopback is usable. The
  // socket is closed before returning, so no port stays held. A failed socket() call, as on a host
  // without IPv6, also yields false.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// localhost is checked first so that this part runs even on machines that skip the IPv6 part. For
// "[::1]:0" and the wildcard "[::]:0" alike, a client connecting to ::1 must get the test_up
// sample.
TEST_F(Endpoint, ServesIpv6AddressesAndNames) {
  auto onName = Start({}, "localhost:0");
  ASSERT_TRUE(onName);
  EXPECT_TRUE(HttpGet(onName->Port(), "/metrics")) << "localhost is served on 127.0.0.1";
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const char* address : {"[::1]:0", "[::]:0"}) {
    auto endpoint = Start({}, address);
    ASSERT_TRUE(endpoint) << address;
    auto body = testing_support::HttpGetAt("::1", endpoint->Port(), "/metrics");
    ASSERT_TRUE(body) << address;
    EXPECT_NE(body->find("test_up"), std::string::npos) << address;
  }
}

// holder keeps a listening socket on a system-chosen port. Start is then pointed at that exact
// port, must fail, and must put both the address and the reason into error.
TEST(ListeningSockets, APortAnotherProgramHoldsIsRefusedWithTheReason) {
  std::string error;
  auto holder = ListeningSockets::Open("127.0.0.1:0", error);
  ASSERT_FALSE(holder.Empty()) << error;
  std::string address = "127.0.0.1:" + std::to_string(holder.Port());
  auto second = MetricsEndpoint::Start(address, [] { return std::vector<prometheus::MetricFamily>{}; }, error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("cannot serve metrics on " + address), std::string::npos) << error;
  EXPECT_NE(error.find("another program holds the port"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform
