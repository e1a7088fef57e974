// The programs' lines and terminals as the gateway publishes them: their
// Prometheus text read into retained state and health payloads, only what
// changed handed out, counters held back, a program out of reach told once,
// and a scrape of a real endpoint that never holds up its caller.
#include "mqtt-gateway/program_health.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt-gateway/prometheus_text.h"
#include "platform/listen_address.h"
#include "platform/wake_event.h"

namespace mqtt_gateway {

// gtest finds this through argument-dependent lookup, so it must stay in mqtt_gateway; failed
// comparisons of update vectors then show each topic and payload.
void PrintTo(const RetainedUpdate& update, std::ostream* out) { *out << update.topicSuffix << " " << update.payload; }

namespace {

// Every test uses this gateway clock in Unix milliseconds; the expected "since" times below are
// kNow plus the step offsets.
constexpr int64_t kNow = 1765670400000;  // 2025-12-14T00:00:00.000Z

// Builds the exposition text for terminal "7" on line Com1; a lastHeardSeconds of zero or less
// leaves the last-heard series out, which the health payload shows as a null last_heard.
std::string Terminal7(int polls, int answers, int timeouts, double lastHeardSeconds, int loggedIn) {
  std::string labels = "{line=\"Com1\",terminal=\"7\"}";
  std::string text = "rovan_terminal_polls_total" + labels + " " + std::to_string(polls) + "\n" +
                     "rovan_terminal_answers_total" + labels + " " + std::to_string(answers) + "\n" +
                     "rovan_terminal_timeouts_total" + labels + " " + std::to_string(timeouts) + "\n" +
                     "rovan_terminal_logged_in" + labels + " " + std::to_string(loggedIn) + "\n";
  if (lastHeardSeconds > 0) {
    char heard[64];
    // Three decimals keep fractions such as .5, so 1765670399.5 s reaches the parser as a time 500
    // ms before kNow.
    std::snprintf(heard, sizeof heard, "%.3f", lastHeardSeconds);
    text += "rovan_terminal_last_heard_timestamp_seconds" + labels + " " + heard + "\n";
  }
  return text;
}

std::string Com1(int up) { return "rovan_line_up{line=\"Com1\"} " + std::to_string(up) + "\n"; }

struct TextCase {
  const char* what;
  const char* program;
  std::string text;
  std::vector<RetainedUpdate> expected;
};

TEST(ProgramHealthText, MetricsBecomeLineStatesAndTerminalHealth) {
  // A line gauge of 1 is up since kNow, the gateway's own time; a 0 with a lost-since series is
  // down since the program's time, here 9 750 ms before kNow; lines with an unclosed label set, a
  // non-numeric value, no value or two trailing fields are dropped, while a trailing label comma,
  // one timestamp, CRLF and a blank before the labels are accepted; names holding "/" or "#",
  // terminal "+", "0" or four digits, and another program's prefix yield nothing; terminal "12"
  // becomes "012", and without a timeouts series that field is omitted.
  const TextCase cases[] = {
      {"a line up is up since the gateway saw it", "rovan",
       "# HELP rovan_line_up 1 while the line is open, 0 while it is lost.\n"
       "# TYPE rovan_line_up gauge\n"
       "rovan_line_up{line=\"Com1\"} 1\n"
       "rovan_line_losses_total{line=\"Com1\"} 0\n",
       {{"rovan/Com1/state", R"({"state":"up","since":"2025-12-14T00:00:00.000Z"})"}}},
      {"a lost line is down since the program lost it", "rovan",
       "rovan_line_up{line=\"Com2\"} 0\n"
       "rovan_line_lost_since_timestamp_seconds{line=\"Com2\"} 1765670390.25\n",
       {{"rovan/Com2/state", R"({"state":"down","since":"2025-12-13T23:59:50.250Z"})"}}},
      {"a terminal's health, its other series passed over", "rovan",
       Terminal7(120, 118, 2, 1765670399.5, 1) +
           "rovan_terminal_retries_total{line=\"Com1\",terminal=\"7\"} 1\n"
           "rovan_terminal_waiter_info{line=\"Com1\",terminal=\"7\",waiter=\"王 \\\"小\\\" \\\\ 二\"} 1\n"
           "rovan_host_answer_seconds_bucket{line=\"Com1\",terminal=\"7\",le=\"+Inf\"} 4\n"
           "rovan_host_answer_seconds_sum{line=\"Com1\",terminal=\"7\"} Nan\n"
           "rovan_requests_waiting 0\n",
       {{"rovan/Com1/007/health",
         R"({"last_heard":"2025-12-13T23:59:59.500Z","polls":120,"answers":118,"timeouts":2,"logged_in":true})"}}},
      {"a terminal never heard and nobody logged in", "rovan", Terminal7(3, 0, 3, 0, 0),
       {{"rovan/Com1/007/health", R"({"last_heard":null,"polls":3,"answers":0,"timeouts":3,"logged_in":false})"}}},
      {"lines that cannot be read are skipped, the rest kept", "rovan",
       "rovan_line_up{line=\"Com1\" 1\n"
       "rovan_line_up{line=\"Com3\"} one\n"
       "rovan_line_up{line=\"Com4\"}\n"
       "this is no metric at all\n"
       "rovan_line_up{line=\"Com5\"} 1 12 13\n"
       "rovan_line_up{line=\"Com6\",} 1 1765670400000\r\n"
       "  # an indented comment\n"
       "\n"
       "rovan_line_up {line=\"Com7\"} 0\n",
       {{"rovan/Com6/state", R"({"state":"up","since":"2025-12-14T00:00:00.000Z"})"},
        {"rovan/Com7/state", R"({"state":"down","since":"2025-12-14T00:00:00.000Z"})"}}},
      {"dorvik's station line and a terminal without a time-out count", "dorvik",
       "dorvik_build_info{version=\"1.0\"} 1\n"
       "dorvik_station_up{line=\"COM3\"} 1\n"
       "dorvik_terminal_polls_total{line=\"COM3\",terminal=\"12\"} 40\n"
       "dorvik_terminal_answers_total{line=\"COM3\",terminal=\"12\"} 39\n"
       "dorvik_terminal_requests_total{line=\"COM3\",terminal=\"12\"} 2\n"
       "dorvik_terminal_last_heard_timestamp_seconds{line=\"COM3\",terminal=\"12\"} 1765670398\n"
       "dorvik_terminal_logged_in{line=\"COM3\",terminal=\"12\"} 0\n",
       {{"dorvik/COM3/012/health",
         R"({"last_heard":"2025-12-13T23:59:58.000Z","polls":40,"answers":39,"logged_in":false})"},
        {"dorvik/COM3/state", R"({"state":"up","since":"2025-12-14T00:00:00.000Z"})"}}},
      {"names that cannot stand in a topic are left out", "rovan",
       "rovan_line_up{line=\"Com/1\"} 1\n"
       "rovan_line_up{line=\"#\"} 1\n"
       "rovan_terminal_polls_total{line=\"Com1\",terminal=\"1000\"} 1\n"
       "rovan_terminal_polls_total{line=\"Com1\",terminal=\"+\"} 1\n"
       "rovan_terminal_polls_total{line=\"Com1\",terminal=\"0\"} 1\n",
       {}},
      {"another program's series are not this one's", "dorvik", Com1(1) + Terminal7(1, 1, 0, 1765670399.5, 1), {}},
  };
  // The case's what names the failing case in the message.
  for (const TextCase& c : cases) {
    EXPECT_EQ(HealthFromMetrics(c.program, c.text, kNow), c.expected) << c.what;
  }
}

TEST(ProgramHealthText, SampleLinesAreReadAsTheExpositionWritesThem) {
  MetricSample sample;
  ASSERT_TRUE(ParseSampleLine(R"(x{a="q\"\\\n",b="",} +Inf)", sample));
  EXPECT_EQ(sample.name, "x");
  ASSERT_EQ(sample.labels.size(), 2u);
  EXPECT_EQ(*sample.Label("a"), "q\"\\\n");
  EXPECT_EQ(*sample.Label("b"), "");
  EXPECT_EQ(sample.Label("c"), nullptr);
  EXPECT_TRUE(std::isinf(sample.value) && sample.value > 0);
  ASSERT_TRUE(ParseSampleLine("y NaN", sample));
  EXPECT_TRUE(std::isnan(sample.value));
  ASSERT_TRUE(ParseSampleLine("z 1.234567890123457e+17", sample));
  EXPECT_EQ(sample.value, 1.234567890123457e+17);
  for (const char* bad : {"x{a=\"unended} 1", "x{a=b} 1", "x 1 2 3", "x", "{a=\"b\"} 1", "x{a=\"b\"}1", "9x 1"}) {
    EXPECT_FALSE(ParseSampleLine(bad, sample)) << bad;
  }
  // Comments and blank lines are passed over without counting, so only "broken{" counts as
  // skipped: two samples, one skip.
  MetricsText text = ParseMetricsText("# TYPE x gauge\nx 1\nbroken{\n\nx{a=\"1\"} 2\n");
  EXPECT_EQ(text.samples.size(), 2u);
  EXPECT_EQ(text.skippedLines, 1u);
}

std::vector<std::string> Topics(const std::vector<RetainedUpdate>& updates) {
  std::vector<std::string> topics;
  for (const auto& update : updates) topics.push_back(update.topicSuffix);
  return topics;
}

// The first scrape hands out every topic; TakeChanges then empties the pending list, and a scrape
// identical in every value hands out nothing.
TEST(ProgramHealthChanges, OnlyWhatChangedIsHandedOutAndTheFirstScrapeHandsOutAll) {
  HealthChanges health("rovan");
  health.Scraped(Com1(1) + Terminal7(10, 10, 0, 1765670399.5, 0), kNow);
  EXPECT_EQ(Topics(health.TakeChanges()), (std::vector<std::string>{"rovan/Com1/007/health", "rovan/Com1/state"}));
  EXPECT_TRUE(health.TakeChanges().empty()) << "each change once";

  health.Scraped(Com1(1) + Terminal7(10, 10, 0, 1765670399.5, 0), kNow + 5000);
  EXPECT_TRUE(health.TakeChanges().empty()) << "nothing changed";

  // The line lost: its state and its terminals' numbers go out together.
  health.Scraped(Com1(0) + Terminal7(11, 10, 1, 1765670399.5, 0), kNow + 10000);
  auto changes = health.TakeChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].payload,
            R"({"last_heard":"2025-12-13T23:59:59.500Z","polls":11,"answers":10,"timeouts":1,"logged_in":false})");
  EXPECT_EQ(changes[1].payload, R"({"state":"down","since":"2025-12-14T00:00:10.000Z"})");

  // What is handed out is what a reconnected broker gets again.
  EXPECT_EQ(health.Current(), changes);
}

// One terminal's timeline: a first sight, a login, a logout or being heard again after 30 s of
// silence goes out at once; changes in counters or last-heard time alone wait until 30 s after the
// terminal's last publication, then go out even if nothing moved since. At 205000 the last
// publication was at 61000, so the counters leave at once; at 215000 they wait, and at 235000, 30
// s on, they leave.
TEST(ProgramHealthChanges, CountersAloneWaitHalfAMinuteWhileNewsGoesAtOnce) {
  struct Step {
    const char* what;
    int64_t atMs;  // after kNow
    std::string terminal;
    bool published;
  };
  // The first heard time is kNow in seconds, so heard + n means last heard n s after kNow; at
  // 60000 the terminal had been quiet since heard + 25, 35 s earlier.
  const double heard = 1765670400.0;
  const Step steps[] = {
      {"first sight", 0, Terminal7(10, 10, 0, heard, 0), true},
      {"counters moved", 5000, Terminal7(20, 20, 0, heard + 5, 0), false},
      {"a waiter logged in", 10000, Terminal7(30, 30, 0, heard + 10, 1), true},
      {"counters moved again", 15000, Terminal7(40, 40, 0, heard + 15, 1), false},
      {"counters, still within 30 s of the login", 35000, Terminal7(60, 50, 10, heard + 25, 1), false},
      {"30 s after the last publication: the counters go out", 40000, Terminal7(70, 50, 20, heard + 25, 1), true},
      {"silent, timeouts rising", 45000, Terminal7(80, 50, 30, heard + 25, 1), false},
      {"heard again after 30 s of silence", 60000, Terminal7(90, 60, 30, heard + 59, 1), true},
      {"the waiter logged out", 61000, Terminal7(91, 61, 30, heard + 60, 0), true},
      {"nothing new at all, even after long", 200000, Terminal7(91, 61, 30, heard + 60, 0), false},
      {"silent again: counters after a quiet half minute go out at once", 205000, Terminal7(95, 61, 34, heard + 60, 0),
       true},
      {"held back", 215000, Terminal7(99, 61, 38, heard + 60, 0), false},
      {"the held-back counters go out when due, though nothing moved since", 235000,
       Terminal7(99, 61, 38, heard + 60, 0), true},
  };
  // One tracker runs through all steps because each verdict depends on when this terminal was last
  // published; the line stays up, so only the terminal's topic is watched.
  HealthChanges health("rovan");
  for (const Step& step : steps) {
    health.Scraped(Com1(1) + step.terminal, kNow + step.atMs);
    bool published = false;
    for (const auto& update : health.TakeChanges()) {
      published = published || update.topicSuffix == "rovan/Com1/007/health";
    }
    EXPECT_EQ(published, step.published) << step.what;
  }
}

// An up line keeps the time the gateway first saw it up; dorvik sends no lost-since series, so the
// down time is the first scrape that saw 0 (kNow + 10000), not the later one, while rovan's own
// lost-since time beats the scrape time.
TEST(ProgramHealthChanges, UpSinceTheGatewaySawItAndDownSinceTheProgramLostIt) {
  HealthChanges health("dorvik");
  auto station = [](int up) { return "dorvik_station_up{line=\"COM3\"} " + std::to_string(up) + "\n"; };
  health.Scraped(station(1), kNow);
  EXPECT_EQ(health.TakeChanges()[0].payload, R"({"state":"up","since":"2025-12-14T00:00:00.000Z"})");
  health.Scraped(station(1), kNow + 5000);
  EXPECT_TRUE(health.TakeChanges().empty()) << "still up since the first sight";
  // dorvik tells no time of the loss: since the gateway first saw it down.
  health.Scraped(station(0), kNow + 10000);
  health.Scraped(station(0), kNow + 15000);
  EXPECT_EQ(health.TakeChanges()[0].payload, R"({"state":"down","since":"2025-12-14T00:00:10.000Z"})");
  health.Scraped(station(1), kNow + 20000);
  EXPECT_EQ(health.TakeChanges()[0].payload, R"({"state":"up","since":"2025-12-14T00:00:20.000Z"})") << "back";

  HealthChanges rovan("rovan");
  rovan.Scraped(Com1(1), kNow);
  rovan.Scraped(Com1(0) + "rovan_line_lost_since_timestamp_seconds{line=\"Com1\"} 1765670403.5\n", kNow + 5000);
  auto changes = rovan.TakeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, R"({"state":"down","since":"2025-12-14T00:00:03.500Z"})");
}

// A single failure is ignored and a success resets the count; the second failure in a row marks
// every known line unknown since the first failure of the run (kNow + 15000) and adds one note
// naming the endpoint and reason. Terminals get no update, further failures stay silent, and
// recovery republishes every topic, up since the recovery, with one more note.
TEST(ProgramHealthChanges, TwoFailedScrapesInARowTellEveryLineUnknownOnce) {
  HealthChanges health("rovan", "127.0.0.1:9464");
  std::string text = Com1(1) + "rovan_line_up{line=\"Com2\"} 1\n" + Terminal7(1, 1, 0, 1765670399.5, 0);
  health.Scraped(text, kNow);
  health.TakeChanges();

  health.ScrapeFailed("cannot connect: Connection refused", kNow + 5000);
  EXPECT_TRUE(health.TakeChanges().empty()) << "one failure may be a busy moment";
  health.Scraped(text, kNow + 10000);
  health.ScrapeFailed("cannot connect: Connection refused", kNow + 15000);
  EXPECT_TRUE(health.TakeChanges().empty()) << "a success in between starts the count again";
  EXPECT_TRUE(health.TakeNotes().empty());

  health.ScrapeFailed("no answer within 2000 ms", kNow + 20000);
  std::string unknown =
      R"({"state":"unknown","reason":"rovan cannot be reached: no answer within 2000 ms",)"
      R"("since":"2025-12-14T00:00:15.000Z"})";
  EXPECT_EQ(health.TakeChanges(),
            (std::vector<RetainedUpdate>{{"rovan/Com1/state", unknown}, {"rovan/Com2/state", unknown}}));
  auto notes = health.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("127.0.0.1:9464"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("no answer within 2000 ms"), std::string::npos) << notes[0];

  health.ScrapeFailed("no answer within 2000 ms", kNow + 25000);
  EXPECT_TRUE(health.TakeChanges().empty()) << "told once";
  EXPECT_TRUE(health.TakeNotes().empty());

  // Back: up since now, and the terminals' numbers fresh with it.
  health.Scraped(Com1(1) + "rovan_line_up{line=\"Com2\"} 1\n" + Terminal7(2, 2, 0, 1765670429.5, 0), kNow + 30000);
  auto back = health.TakeChanges();
  EXPECT_EQ(Topics(back), (std::vector<std::string>{"rovan/Com1/007/health", "rovan/Com1/state", "rovan/Com2/state"}));
  EXPECT_EQ(back[1].payload, R"({"state":"up","since":"2025-12-14T00:00:30.000Z"})");
  EXPECT_EQ(health.TakeNotes().size(), 1u);
}

// A text with unreadable lines is noted once however often it repeats; a clean scrape ends the
// episode, so the next broken one is noted again.
TEST(ProgramHealthChanges, TroubleInTheTextIsNotedOncePerEpisode) {
  HealthChanges health("rovan");
  std::string broken = Com1(1) + "rovan_line_up{line=\"Com2\" 1\n";
  health.Scraped(broken, kNow);
  health.Scraped(broken, kNow + 5000);
  EXPECT_EQ(health.TakeNotes().size(), 1u);
  health.Scraped(Com1(1), kNow + 10000);
  health.Scraped(broken, kNow + 15000);
  EXPECT_EQ(health.TakeNotes().size(), 1u) << "broken again after a clean scrape";
}

// A socket that answers every connection the way a test asks.
class TinyMetricsServer {
 public:
  // Answer replies 200 with the body, NotFound replies 404, and Silent reads the request but never
  // answers or closes until the server stops.
  enum class Behaviour { Answer, Silent, NotFound };
  // Port 0 lets the system pick a free port; the thread starts only after the listener exists,
  // since Run polls it at once.
  TinyMetricsServer(Behaviour behaviour, std::string body) : behaviour_(behaviour), body_(std::move(body)) {
    std::string error;
    listeners_ = platform::ListeningSockets::Open("127.0.0.1:0", error);
    EXPECT_FALSE(listeners_.Empty()) << error;
    thread_ = std::thread([this] { Run(); });
  }
  // Signalling the wake event breaks Run out of its poll; joining before the members are destroyed
  // keeps Run from touching closed descriptors.
  ~TinyMetricsServer() {
    stop_.Signal();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(listeners_.Port()); }
  // Run writes firstRequest_ on its own thread, so reads take the same mutex.
  std::string FirstRequest() {
    std::lock_guard lock(mutex_);
    return firstRequest_;
  }

 private:
  // Serves one connection at a time on the server's thread; Silent connections are kept in held so
  // the client sees neither an answer nor a close.
  void Run() {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{listeners_.Fds()[0], POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
      poll(fds, 2, -1);
      // The stop event is checked before accepting, so the destructor ends the loop even with a
      // connection pending.
      if (fds[1].revents != 0) break;
      int fd = accept4(listeners_.Fds()[0], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads until the blank line ending the headers, giving up after 2 s without data or when
      // the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, 2000) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        if (firstRequest_.empty()) firstRequest_ = request;
      }
      if (behaviour_ == Behaviour::Silent) {
        held.push_back(fd);
        continue;
      }
      std::string answer = behaviour_ == Behaviour::Answer
                               ? "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n" + body_
                               : "HTTP/1.0 404 Not Found\r\n\r\n";
      // MSG_NOSIGNAL keeps a client that already gave up from raising SIGPIPE in the test process.
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    }
    // Held connections are closed only when the server stops.
    for (int fd : held) close(fd);
  }

  Behaviour behaviour_;
  std::string body_;
  platform::ListeningSockets listeners_;
  platform::WakeEvent stop_;
  std::mutex mutex_;
  std::string firstRequest_;
  std::thread thread_;
};

// True only if the descriptor turns readable within ms; 0 makes it a check that does not wait.
bool WaitReadable(int fd, int ms) {
  pollfd in{fd, POLLIN, 0};
  return poll(&in, 1, ms) == 1;
}

// Tick starts a scrape on another thread and sets the next one kScrapeEveryMs later; the wake
// descriptor turns readable when results wait, and TakeChanges quiets it again. The results match
// reading the same text at kNow, the time of the Tick, and the request is a plain GET /metrics
// over HTTP/1.0.
TEST(ProgramHealthScrape, ARealEndpointIsScrapedOnItsOwnThread) {
  std::string text = "# TYPE rovan_line_up gauge\n" + Com1(1) + Terminal7(5, 4, 1, 1765670399.5, 1);
  TinyMetricsServer server(TinyMetricsServer::Behaviour::Answer, text);
  ProgramHealth health("rovan", server.Address());
  health.Tick(kNow);
  EXPECT_EQ(health.NextScrapeUnixMs(), kNow + kScrapeEveryMs);
  ASSERT_TRUE(WaitReadable(health.WakeFd(), 3000));
  EXPECT_EQ(health.TakeChanges(), HealthFromMetrics("rovan", text, kNow));
  EXPECT_FALSE(WaitReadable(health.WakeFd(), 0)) << "taken: the wake descriptor is quiet again";
  EXPECT_EQ(server.FirstRequest().rfind("GET /metrics HTTP/1.0\r\n", 0), 0u) << server.FirstRequest();

  // One second later the next scrape is not due, so no results arrive.
  health.Tick(kNow + 1000);
  EXPECT_FALSE(WaitReadable(health.WakeFd(), 200)) << "not due yet";
}

TEST(ProgramHealthScrape, AProgramThatDoesNotAnswerWellFailsTheScrapeWithAReason) {
  struct Case {
    const char* what;
    TinyMetricsServer::Behaviour behaviour;
    std::string body;
    const char* reason;
  };
  const Case cases[] = {
      {"silent", TinyMetricsServer::Behaviour::Silent, "", "no answer within 300 ms"},
      {"not found", TinyMetricsServer::Behaviour::NotFound, "", "HTTP 404"},
      {"too much", TinyMetricsServer::Behaviour::Answer, std::string(5000, '#'), "over 4096 bytes"},
  };
  // Limits of 300 ms and 4096 bytes keep each failing fetch well under the 1500 ms checked below.
  FetchLimits limits{300, 4096};
  for (const Case& c : cases) {
    TinyMetricsServer server(c.behaviour, c.body);
    auto started = std::chrono::steady_clock::now();
    ScrapeResult result = FetchMetrics(server.Address(), limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << c.what;
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << c.what << ": " << result.reason;
  }
  // Nobody listening: refused at once.
  int port = 0;
  {
    TinyMetricsServer gone(TinyMetricsServer::Behaviour::Answer, "");
    port = std::stoi(gone.Address().substr(10));
  }
  ScrapeResult refused = FetchMetrics("127.0.0.1:" + std::to_string(port), limits);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.reason.find("cannot connect"), std::string::npos) << refused.reason;
}

// Tick returns at once while the silent server holds the request, and a due Tick during a running
// scrape starts no second request. After the first timeout a further Tick starts one more scrape;
// its failure is the second in a row, giving one note but no unknown states, since no line was
// ever seen.
TEST(ProgramHealthScrape, ASilentProgramNeverHoldsUpTheLoop) {
  TinyMetricsServer server(TinyMetricsServer::Behaviour::Silent, "");
  ProgramHealth health("rovan", server.Address(), FetchLimits{300, 4096});
  auto started = std::chrono::steady_clock::now();
  health.Tick(kNow);
  health.Tick(kNow + kScrapeEveryMs);  // due, but one scrape at a time: no second request
  EXPECT_TRUE(health.TakeChanges().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitReadable(health.WakeFd(), 3000));
  health.Tick(kNow + kScrapeEveryMs);
  ASSERT_TRUE(WaitReadable(health.WakeFd(), 3000));
  EXPECT_TRUE(health.TakeChanges().empty()) << "no line was ever known";
  auto notes = health.TakeNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("no answer within 300 ms"), std::string::npos) << notes[0];
}

}  // namespace
}  // namespace mqtt_gateway
