#pragma once
// The gateway's one connection to its MQTT broker. A network thread of the
// link's own connects, reconnects and runs the protocol; everything it
// learns is queued as a BrokerEvent and announced on WakeFd(), so the
// gateway's loop thread does all the work.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wake_event.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace mqtt_gateway {

struct BrokerSettings {
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile, certFile, keyFile, user, password;
  std::string clientId;  // stable: "rovan-dorvik-mqtt-<site>" -> persistent session
  std::string willTopic, willPayload;  // retained, QoS 1
  int keepAliveSeconds = 30;
};

struct BrokerEvent {
  enum class Kind { Connected, Disconnected, Published, Message };
  Kind kind;
  int mid = 0;                 // Published: the message id the broker acknowledged
  std::string topic, payload;  // Message
  std::string reason;          // Disconnected: why (for the log); Published: the broker's refusal, else ""
  bool sessionPresent = false;  // Connected: the broker kept our session (and subscriptions)
};

// Which protocol the next connection attempt speaks.
enum class MqttProtocol { V5, V311 };
// A broker that answers an MQTT 5 CONNECT with "unsupported protocol
// version" is spoken to in 3.1.1 from then on; nothing else changes it.
MqttProtocol ProtocolAfterConnack(MqttProtocol current, int connackReason);
// The wait after the (n + 1)-th failed attempt in a row: 1, 2, 4, 8, 16,
// then 30 seconds. A connection that was up is tried again after 1 second.
int ReconnectDelaySeconds(int failures);

class BrokerLink {
 public:
  // Starts connecting in the background and keeps reconnecting for as long
  // as it lives, whatever the broker answered. MQTT 5 first; persistent
  // session (clean start off, session expiry one day in MQTT 5) so that QoS 1
  // messages for the gateway wait for it while it is away. Null with a
  // reason (never holding the password) when the settings cannot be used.
  static std::unique_ptr<BrokerLink> Start(const BrokerSettings& settings, std::string& reason);
  // Without Stop(): the connection ends as a lost one would (the broker
  // publishes the last will).
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  int WakeFd() const { return wake_.Fd(); }  // readable while events wait
  std::vector<BrokerEvent> TakeEvents();     // drains; clears the wake fd

  // Queues a publication; its mid (> 0), or 0 when it was refused (a bad
  // topic; QoS 0 while disconnected). While disconnected a QoS 1 publication
  // is held by the link and sent after the next Connected; its Published
  // comes then.
  int Publish(const std::string& topic, const std::string& payload, int qos, bool retain);
  bool Subscribe(const std::string& pattern, int qos);  // call after each Connected
  bool Connected() const { return connected_; }
  // Clean stop: publishes `payload` retained on `topic` (QoS 1), waits up to
  // `waitMs` for its acknowledgement (not at all while disconnected),
  // disconnects (no last will then) and ends the network thread. True when
  // the broker acknowledged the publication.
  bool Stop(const std::string& topic, const std::string& payload, int waitMs);

 private:
  explicit BrokerLink(BrokerSettings settings);
  void Push(BrokerEvent event);
  void Run();
  bool ConnectOnce(std::string& failure);
  void WaitBeforeReconnect(int failures);
  void EndThread();

  static void OnConnect(mosquitto*, void* self, int reason, int flags, const mosquitto_property*);
  static void OnDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  std::string LibraryError();  // " (what the library last logged as an error)", or ""

  BrokerSettings settings_;
  mosquitto* mosq_ = nullptr;
  platform::WakeEvent wake_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<BrokerEvent> events_;
  bool stopping_ = false;
  std::string libraryError_;

  std::atomic<bool> connected_{false};
  std::atomic<MqttProtocol> protocol_{MqttProtocol::V5};
  // Only the network thread touches these.
  bool sessionUp_ = false;        // CONNACK accepted on the current connection
  std::string refusal_;           // why the broker refused the last CONNECT
  std::string disconnectReason_;  // why the current connection ended
  std::string lastDownReason_;    // the Disconnected told since the last Connected
  std::thread thread_;
};

}  // namespace mqtt_gateway
