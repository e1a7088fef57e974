// The gateway's broker link against a real mosquitto (and, for a broker
// that speaks only MQTT 3.1.1, a scripted one): acknowledged publications,
// subscriptions, the retained state and last will, reconnection with the
// persistent session after a broker restart.
#include "mqtt-gateway/broker_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/forked_child.h"
#include "tests/support/mosquitto_broker.h"

namespace mqtt_gateway {
namespace {

using Kind = BrokerEvent::Kind;
using Clock = std::chrono::steady_clock;

// Every test link gets the same will: "offline" on the state topic, which the retained-state tests
// look for.
BrokerSettings SettingsFor(int port, const std::string& clientId) {
  BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.clientId = clientId;
  settings.willTopic = "rd/test/gateway/state";
  settings.willPayload = "offline";
  return settings;
}

// What the link said, waited for on its wake descriptor as the gateway's
// loop does.
class Events {
 public:
  explicit Events(BrokerLink& link) : link_(link) {}
  // Looks first through events already taken but not claimed; a match is removed and returned,
  // others stay for later waits. Otherwise it waits on the wake descriptor for the time left,
  // takes the link's new events and looks again. Returns nothing once the deadline has passed.
  std::optional<BrokerEvent> WaitFor(const std::function<bool(const BrokerEvent&)>& match, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (auto event = seen_.begin(); event != seen_.end(); ++event) {
        if (!match(*event)) continue;
        BrokerEvent found = *event;
        seen_.erase(event);
        return found;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd wake{link_.WakeFd(), POLLIN, 0};
      poll(&wake, 1, static_cast<int>(left));
      for (auto& event : link_.TakeEvents()) seen_.push_back(std::move(event));
    }
  }
  std::optional<BrokerEvent> WaitFor(Kind kind, int ms) {
    return WaitFor([kind](const BrokerEvent& event) { return event.kind == kind; }, ms);
  }
  // A Published event carries the mid of the publication it acknowledges, so acknowledgements can
  // be waited for in any order.
  std::optional<BrokerEvent> WaitForAcknowledgement(int mid, int ms) {
    return WaitFor([mid](const BrokerEvent& event) { return event.kind == Kind::Published && event.mid == mid; }, ms);
  }
  std::optional<BrokerEvent> WaitForMessage(const std::string& topic, int ms) {
    return WaitFor([&](const BrokerEvent& event) { return event.kind == Kind::Message && event.topic == topic; }, ms);
  }
  // QoS 1 is "at least once": a message whose acknowledgement a broker stop
  // cut off comes again, so the one wanted is picked by its payload.
  std::optional<BrokerEvent> WaitForMessage(const std::string& topic, const std::string& payload, int ms) {
    return WaitFor(
        [&](const BrokerEvent& event) {
          return event.kind == Kind::Message && event.topic == topic && event.payload == payload;
        },
        ms);
  }
  // Events taken but not yet matched by any wait.
  const std::vector<BrokerEvent>& Unclaimed() const { return seen_; }

 private:
  BrokerLink& link_;
  std::vector<BrokerEvent> seen_;
};

// Runs a shell command with stderr discarded and returns its stdout; a failed popen gives an empty
// string.
std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// "1 offline" for a retained "offline"; "" when nothing is retained.
std::string RetainedOn(int port, const std::string& topic) {
  // -C 1 takes one message, -W 1 gives up after a second, and -F prints the retain flag and
  // payload, so only a retained message prints "1 ...".
  std::string got = Run("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -t '" + topic +
                        "' -C 1 -W 1 -F '%r %p'");
  while (!got.empty() && got.back() == '\n') got.pop_back();
  return got;
}

bool WaitRetained(int port, const std::string& topic, const std::string& expected, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // Checks at least once even with no time left, then every 50 ms until the deadline.
  do {
    if (RetainedOn(port, topic) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

void PublishFromOutside(int port, const std::string& topic, const std::string& payload) {
  // A QoS 1 publication from a separate client, so the link receives it as any outside message.
  Run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t '" + topic + "' -m '" + payload + "'");
}

// Connected, with "online" retained and acknowledged on the state topic.
struct OnlineLink {
  std::unique_ptr<BrokerLink> link;
  std::unique_ptr<Events> events;
};

// A function with a return value cannot use ASSERT, so failures are added and the partly built
// link returned; callers check link before use.
OnlineLink StartOnline(const BrokerSettings& settings) {
  OnlineLink online;
  std::string reason;
  online.link = BrokerLink::Start(settings, reason);
  if (!online.link) {
    ADD_FAILURE() << reason;
    return online;
  }
  online.events = std::make_unique<Events>(*online.link);
  if (!online.events->WaitFor(Kind::Connected, 3000)) {
    ADD_FAILURE() << "never connected";
    return online;
  }
  int mid = online.link->Publish(settings.willTopic, "online", 1, true);
  // mid 0 or below means the link refused the publication.
  if (mid <= 0 || !online.events->WaitForAcknowledgement(mid, 3000)) ADD_FAILURE() << "online was not acknowledged";
  return online;
}

TEST(BrokerLink, PublishesWithAcknowledgementAndReceivesWhatItSubscribed) {
  testing_support::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  std::string reason;
  auto link = BrokerLink::Start(SettingsFor(broker.Port(), "rd-test-publish"), reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  auto connected = events.WaitFor(Kind::Connected, 3000);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->reason, "MQTT 5");
  EXPECT_TRUE(link->Connected());

  // The '+' filter matches the Com1 answer topic used further on.
  ASSERT_TRUE(link->Subscribe("rd/test/+/answer", 1));
  int mid = link->Publish("rd/test/gateway/state", "online", 1, true);
  ASSERT_GT(mid, 0);
  auto acknowledged = events.WaitForAcknowledgement(mid, 3000);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->reason, "");
  EXPECT_EQ(RetainedOn(broker.Port(), "rd/test/gateway/state"), "1 online");

  // Two publications in a row are told apart by their mids.
  int first = link->Publish("rd/test/a/request", "{\"id\":\"1\"}", 1, false);
  int second = link->Publish("rd/test/a/request", "{\"id\":\"2\"}", 1, false);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  // The second is waited for first; the first's acknowledgement, if it came meanwhile, stays among
  // the collected events.
  EXPECT_TRUE(events.WaitForAcknowledgement(second, 3000));
  EXPECT_TRUE(events.WaitForAcknowledgement(first, 3000));

  // A subscription needs the SUBACK before a message can be routed: retry.
  std::optional<BrokerEvent> message;
  // Up to 20 tries of 250 ms each, since a message published before the SUBACK is not routed to
  // the link.
  for (int attempt = 0; attempt < 20 && !message; ++attempt) {
    PublishFromOutside(broker.Port(), "rd/test/Com1/answer", "{\"id\":\"x\"}");
    message = events.WaitForMessage("rd/test/Com1/answer", 250);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, "{\"id\":\"x\"}");
}

TEST(BrokerLink, RefusesAPublicationItCannotQueue) {
  testing_support::MosquittoBroker broker;
  std::string reason;
  auto link = BrokerLink::Start(SettingsFor(broker.Port(), "rd-test-refuse"), reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  ASSERT_TRUE(events.WaitFor(Kind::Connected, 3000));
  // A wildcard or an empty topic cannot be published to, so Publish returns mid 0; a '#' not at
  // the end of a filter makes Subscribe fail.
  EXPECT_EQ(link->Publish("rd/test/+/request", "x", 1, false), 0);
  EXPECT_EQ(link->Publish("", "x", 1, false), 0);
  EXPECT_FALSE(link->Subscribe("rd/#/x", 1));
}

// The state topic shows "offline" when the gateway ends in any way but its
// clean stop: the broker publishes the last will.
TEST(BrokerLink, LastWillIsPublishedRetainedWhenTheGatewayEndsWithoutStop) {
  testing_support::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  BrokerSettings settings = SettingsFor(broker.Port(), "rd-test-will");

  // The child goes online, reports it through the pipe, then kills itself so the connection ends
  // with no clean disconnect.
  auto killed = testing_support::RunForked([&](int report) {
    auto online = StartOnline(settings);
    if (online.link && online.link->Connected()) [[maybe_unused]] auto n = write(report, "online", 6);
    kill(getpid(), SIGKILL);
  });
  ASSERT_EQ(killed.said, "online");
  // The broker replaces the retained "online" with the will's "offline".
  EXPECT_TRUE(WaitRetained(broker.Port(), settings.willTopic, "1 offline", 3000));

  auto online = StartOnline(settings);
  ASSERT_TRUE(online.link);
  ASSERT_EQ(RetainedOn(broker.Port(), settings.willTopic), "1 online");
  // Events holds a reference to the link, so it is dropped first; dropping the link without Stop
  // leads to the retained "offline" again.
  online.events.reset();
  online.link.reset();
  EXPECT_TRUE(WaitRetained(broker.Port(), settings.willTopic, "1 offline", 3000));
}

TEST(BrokerLink, StopPublishesItsStateRetainedAndLeavesNoWill) {
  testing_support::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  BrokerSettings settings = SettingsFor(broker.Port(), "rd-test-stop");
  // A will payload different from Stop's "offline" shows which of the two ended up retained.
  settings.willPayload = "lost";  // told apart from the stop's own "offline"
  auto online = StartOnline(settings);
  auto& link = online.link;
  ASSERT_TRUE(link);

  EXPECT_TRUE(link->Stop(settings.willTopic, "offline", 3000));
  EXPECT_FALSE(link->Connected());
  // Once the broker has seen the clean end, a will would have been published.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  // Waits for the broker to log the disconnect, up to 3 s, so the retained check below comes after
  // the broker has handled it.
  while (broker.Log().find("Client rd-test-stop disconnected.") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(broker.Log().find("Client rd-test-stop disconnected."), std::string::npos) << broker.Log();
  EXPECT_EQ(RetainedOn(broker.Port(), settings.willTopic), "1 offline");
  online.events.reset();
  link.reset();
  // Still "offline" after the link is gone: the broker sent no "lost" will.
  EXPECT_EQ(RetainedOn(broker.Port(), settings.willTopic), "1 offline");
}

// Twice, so that the second connection's session is as persistent as the
// first's: messages for the gateway published while it was away, and its
// own publications made while away, both get through once it is back.
TEST(BrokerLink, ReconnectsAfterABrokerRestartAndGetsWhatWaitedInItsSession) {
  testing_support::MosquittoBroker broker;
  ASSERT_TRUE(broker.Running());
  std::string reason;
  auto link = BrokerLink::Start(SettingsFor(broker.Port(), "rd-test-session"), reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  ASSERT_TRUE(events.WaitFor(Kind::Connected, 3000));
  ASSERT_TRUE(link->Subscribe("rd/test/#", 1));
  // A fixed pause in place of waiting for the SUBACK, so the subscription stands before the first
  // restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the SUBACK

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    ASSERT_TRUE(broker.Stop());
    auto down = events.WaitFor(Kind::Disconnected, 3000);
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->reason.empty());
    EXPECT_FALSE(link->Connected());
    // Published while the broker is down; a positive mid shows the link kept it to send after
    // reconnecting.
    int held = link->Publish("rd/test/gateway/held", "held " + std::to_string(round), 1, false);
    EXPECT_GT(held, 0) << "a QoS 1 publication while disconnected waits in the link";

    ASSERT_TRUE(broker.Restart());
    std::string answer = "answer " + std::to_string(round);
    // Published while the link is still away, so the broker can only deliver it from the stored
    // session.
    PublishFromOutside(broker.Port(), "rd/test/Com1/001/answer", answer);
    // If the link were back already, the answer would arrive live and the session would not be
    // tested.
    ASSERT_FALSE(link->Connected()) << "reconnected before the answer was published: nothing was shown";

    auto up = events.WaitFor(Kind::Connected, 4000);
    ASSERT_TRUE(up);
    // sessionPresent shows the broker kept the session across the restart.
    EXPECT_TRUE(up->sessionPresent);
    EXPECT_TRUE(events.WaitForMessage("rd/test/Com1/001/answer", answer, 3000)) << broker.Log();
    EXPECT_TRUE(events.WaitForAcknowledgement(held, 3000));
    // The held publication matches the link's own rd/test/# subscription, so it comes back to it
    // as a message.
    EXPECT_TRUE(events.WaitForMessage("rd/test/gateway/held", "held " + std::to_string(round), 3000));
  }
}

TEST(BrokerLink, LogsInWithUserAndPasswordAndKeepsTryingWhenRefused) {
  const std::string password = "s3cret-Word";
  // The broker accepts this one user and password.
  testing_support::MosquittoBroker broker(std::vector<testing_support::BrokerUser>{{"gateway", password}});
  ASSERT_TRUE(broker.Running());

  BrokerSettings good = SettingsFor(broker.Port(), "rd-test-user");
  good.user = "gateway";
  good.password = password;
  std::string reason;
  auto link = BrokerLink::Start(good, reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  EXPECT_TRUE(events.WaitFor(Kind::Connected, 3000));

  BrokerSettings wrong = SettingsFor(broker.Port(), "rd-test-wrong");
  wrong.user = "gateway";
  wrong.password = password + "x";
  auto refused = BrokerLink::Start(wrong, reason);
  ASSERT_TRUE(refused) << reason;
  Events refusals(*refused);
  auto down = refusals.WaitFor(Kind::Disconnected, 3000);
  ASSERT_TRUE(down);
  EXPECT_NE(down->reason.find("Not authorized"), std::string::npos) << down->reason;
  // The refusal reason never contains the password.
  EXPECT_EQ(down->reason.find(password), std::string::npos);
  // A refusal is no reason to give up: the broker's users may change.
  auto attempts = [&] {
    std::string log = broker.Log();
    int count = 0;
    // Each refused attempt leaves this text in the broker log; two or more within 3 s show the
    // link tried again after the refusal.
    for (size_t at = 0; (at = log.find("(0, 135)", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (attempts() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(attempts(), 2) << broker.Log();
  // Told once per episode, not once per attempt.
  EXPECT_FALSE(refusals.WaitFor(Kind::Disconnected, 200));
  EXPECT_FALSE(refused->Connected());
}

TEST(BrokerLink, SpeaksTlsToABrokerWhoseCertificateItsCaSignedAndKeepsTryingOtherwise) {
  testing_support::BrokerOptions options;
  options.tls = true;
  testing_support::MosquittoBroker broker(options);
  ASSERT_TRUE(broker.Running()) << broker.Log();

  BrokerSettings trusting = SettingsFor(broker.Port(), "rd-test-tls");
  trusting.tls = true;
  // The broker's own CA file lets the link verify the broker's certificate.
  trusting.caFile = broker.CaFile();
  std::string reason;
  auto link = BrokerLink::Start(trusting, reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  ASSERT_TRUE(events.WaitFor(Kind::Connected, 3000)) << broker.Log();
  int mid = link->Publish("rd/test/tls", "over TLS", 1, false);
  ASSERT_GT(mid, 0);
  EXPECT_TRUE(events.WaitForAcknowledgement(mid, 3000));

  // The system's CAs did not sign the test's certificate.
  BrokerSettings doubting = SettingsFor(broker.Port(), "rd-test-tls-refused");
  doubting.tls = true;
  // No caFile: the link verifies with the system's CAs and fails the handshake.
  auto refused = BrokerLink::Start(doubting, reason);
  ASSERT_TRUE(refused) << reason;
  Events refusals(*refused);
  auto down = refusals.WaitFor(Kind::Disconnected, 3000);
  ASSERT_TRUE(down);
  EXPECT_NE(down->reason.find("certificate verify failed"), std::string::npos) << down->reason;
  auto handshakes = [&] {
    std::string log = broker.Log();
    int count = 0;
    // Each failed handshake leaves "OpenSSL Error" in the broker log; two or more show the link
    // did not give up.
    for (size_t at = 0; (at = log.find("OpenSSL Error", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (handshakes() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(handshakes(), 2) << "gave up after a failed handshake: " << down->reason << "\n" << broker.Log();
  EXPECT_FALSE(refused->Connected());
}

// A broker that speaks only MQTT 3.1.1: answers an MQTT 5 CONNECT with the
// 3.1.1 refusal "unacceptable protocol version", accepts a 3.1.1 one.
class ThreeOneOneBroker {
 public:
  // Binds a loopback socket with port 0, so the system picks a free port, which getsockname then
  // reads back.
  ThreeOneOneBroker() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ThreeOneOneBroker() {
    done_ = true;
    thread_.join();
    for (int fd : connections_) close(fd);
    close(listener_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  // Polls in 50 ms steps so the destructor's done_ is seen soon. Each connection's first packet is
  // recorded; an MQTT 5 CONNECT is refused and closed, any other accepted and kept open until the
  // destructor.
  void Serve() {
    while (!done_) {
      pollfd incoming{listener_, POLLIN, 0};
      if (poll(&incoming, 1, 50) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.push_back(fd);
      std::string connect = ReadPacket(fd);
      {
        std::lock_guard lock(mutex_);
        connects_.push_back(connect);
      }
      // Byte 8 of a CONNECT with a one-byte length is its protocol level.
      bool v5 = connect.size() > 8 && connect[8] == 5;
      const unsigned char refused[] = {0x20, 2, 0, 1}, accepted[] = {0x20, 2, 0, 0};
      [[maybe_unused]] auto n = write(fd, v5 ? refused : accepted, 4);
      if (v5) {
        close(fd);
        connections_.pop_back();
      }
    }
  }
  // Reads until the fixed header and its one-byte remaining length are in, or on EOF or one second
  // without data; a longer length field is not handled.
  static std::string ReadPacket(int fd) {
    std::string packet;
    char buffer[512];
    pollfd readable{fd, POLLIN, 0};
    while (poll(&readable, 1, 1000) > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      packet.append(buffer, static_cast<size_t>(n));
      if (packet.size() >= 2 && packet.size() >= 2u + static_cast<unsigned char>(packet[1])) break;
    }
    return packet;
  }

  int listener_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<int> connections_;
  // Guards connects_, which the serving thread appends to while the test reads it; connections_ is
  // touched only by that thread and by the destructor after join.
  std::mutex mutex_;
  std::vector<std::string> connects_;
};

TEST(BrokerLink, SpeaksMqtt311ToABrokerThatRefusesMqtt5) {
  ThreeOneOneBroker broker;
  std::string reason;
  auto link = BrokerLink::Start(SettingsFor(broker.Port(), "rd-test-311"), reason);
  ASSERT_TRUE(link) << reason;
  Events events(*link);
  auto connected = events.WaitFor(Kind::Connected, 3000);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->reason, "MQTT 3.1.1");

  auto connects = broker.Connects();
  // Two CONNECTs: the refused MQTT 5 one, then the 3.1.1 one at level 4.
  ASSERT_EQ(connects.size(), 2u);
  ASSERT_GT(connects[0].size(), 15u);
  ASSERT_GT(connects[1].size(), 11u);
  EXPECT_EQ(connects[0][8], 5);
  EXPECT_EQ(connects[1][8], 4);
  // Clean start / clean session off in both, and the MQTT 5 session lasts a day.
  EXPECT_EQ(connects[0][9] & 0x02, 0);
  EXPECT_EQ(connects[1][9] & 0x02, 0);
  // After flags (9), keep-alive (10 to 11) and the property length (12) comes property 0x11, the
  // session expiry interval, with 0x00015180 seconds, which is 86400.
  EXPECT_EQ(connects[0].substr(13, 5), std::string("\x11\x00\x01\x51\x80", 5));
}

// A broker back from a long outage is reached again within 4 s: requests
// taken meanwhile would expire waiting for a longer pause.
TEST(BrokerLink, WaitsLongerAfterEachFailedAttemptUpToFourSeconds) {
  std::vector<int> waits;
  for (int failures = 0; failures < 8; ++failures) waits.push_back(ReconnectDelaySeconds(failures));
  // The delay doubles from 1 s per failure and stops at 4 s from the third failure on, for any
  // count.
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(ReconnectDelaySeconds(1000), 4);
}

TEST(BrokerLink, RefusesSettingsItCannotUse) {
  struct Row {
    const char* name;
    std::function<void(BrokerSettings&)> change;
    const char* reason;
  };
  for (const auto& row : std::vector<Row>{
           {"no host", [](BrokerSettings& s) { s.host.clear(); }, "host"},
           {"no client id", [](BrokerSettings& s) { s.clientId.clear(); }, "client id"},
           {"missing CA file",
            [](BrokerSettings& s) {
              s.tls = true;
              s.caFile = "/nonexistent/ca.pem";
              // The password is set only here, so finding it in the reason would mean Start leaked
              // it.
              s.password = "pw-never-told";
            },
            "/nonexistent/ca.pem"},
       }) {
    SCOPED_TRACE(row.name);
    BrokerSettings settings = SettingsFor(1883, "rd-test-settings");
    row.change(settings);
    std::string reason;
    // Start returns no link and names the unusable setting in reason.
    EXPECT_FALSE(BrokerLink::Start(settings, reason));
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find("pw-never-told"), std::string::npos);
  }
}

}  // namespace
}  // namespace mqtt_gateway
