#include "mqtt-gateway/broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

namespace mqtt_gateway {
namespace {

constexpr int kSessionExpirySeconds = 24 * 60 * 60;
// Short: while the gateway is away every request it takes expires within
// 13 to 18 s, so a broker that is back must not wait long for it.
constexpr int kLongestReconnectDelaySeconds = 4;
// How long a stopping link goes on running the protocol to get its
// DISCONNECT out.
constexpr auto kDisconnectGrace = std::chrono::seconds(1);

std::once_flag libraryReady;

BrokerEvent EventOf(BrokerEvent::Kind kind) {
  BrokerEvent event;
  event.kind = kind;
  return event;
}

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttProtocol ProtocolAfterConnack(MqttProtocol current, int connackReason) {
  if (current == MqttProtocol::V5 && connackReason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) return MqttProtocol::V311;
  return current;
}

int ReconnectDelaySeconds(int failures) {
  if (failures >= 3) return kLongestReconnectDelaySeconds;
  return std::min(kLongestReconnectDelaySeconds, 1 << std::max(failures, 0));
}

BrokerLink::BrokerLink(BrokerSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<BrokerLink> BrokerLink::Start(const BrokerSettings& settings, std::string& reason) {
  if (settings.host.empty() || settings.port < 1 || settings.port > 65535) {
    reason = "the broker's host and port are needed";
    return nullptr;
  }
  if (settings.clientId.empty()) {
    reason = "a persistent session needs a client id";
    return nullptr;
  }
  if (settings.keepAliveSeconds < 5) {
    reason = "the keep-alive must be at least 5 seconds";
    return nullptr;
  }
  std::call_once(libraryReady, [] { mosquitto_lib_init(); });
  std::unique_ptr<BrokerLink> link(new BrokerLink(settings));
  // clean_session false: MQTT 5's clean start off, 3.1.1's clean session off.
  link->mosq_ = mosquitto_new(settings.clientId.c_str(), false, link.get());
  if (link->mosq_ == nullptr) {
    reason = std::string("cannot make the MQTT client: ") + std::strerror(errno);
    return nullptr;
  }
  mosquitto* mosq = link->mosq_;
  mosquitto_threaded_set(mosq, true);
  // A request, an acknowledgement and an expiry are each one small packet:
  // without this each publication after an acknowledgement waits for the
  // broker's delayed acknowledgement of the TCP segment (some 40 ms).
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  int rc = MOSQ_ERR_SUCCESS;
  if (settings.tls) {
    auto orNull = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    // Without a CA file, the system's CAs (the library wants a CA file or folder).
    const char* caFolder = settings.caFile.empty() ? "/etc/ssl/certs" : nullptr;
    if (settings.caFile.empty()) mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    rc = mosquitto_tls_set(mosq, orNull(settings.caFile), caFolder, orNull(settings.certFile),
                           orNull(settings.keyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      reason = "the TLS files cannot be used (CA " + settings.caFile + ", certificate " + settings.certFile +
               ", key " + settings.keyFile + "): " + ErrorText(rc);
      return nullptr;
    }
  }
  if (!settings.user.empty()) {
    rc = mosquitto_username_pw_set(mosq, settings.user.c_str(),
                                   settings.password.empty() ? nullptr : settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      reason = "the user name cannot be used: " + ErrorText(rc);
      return nullptr;
    }
  }
  if (!settings.willTopic.empty()) {
    rc = mosquitto_will_set(mosq, settings.willTopic.c_str(), static_cast<int>(settings.willPayload.size()),
                            settings.willPayload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      reason = "the last will on " + settings.willTopic + " cannot be used: " + ErrorText(rc);
      return nullptr;
    }
  }
  mosquitto_connect_v5_callback_set(mosq, &BrokerLink::OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq, &BrokerLink::OnDisconnect);
  mosquitto_publish_v5_callback_set(mosq, &BrokerLink::OnPublish);
  mosquitto_message_v5_callback_set(mosq, &BrokerLink::OnMessage);
  mosquitto_log_callback_set(mosq, &BrokerLink::OnLog);
  link->thread_ = std::thread([raw = link.get()] { raw->Run(); });
  return link;
}

BrokerLink::~BrokerLink() {
  EndThread();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void BrokerLink::EndThread() {
  if (!thread_.joinable()) return;
  // Ends the connection as a lost one would: in MQTT 5 the broker is asked
  // to publish the will; a 3.1.1 connection ends within a second, when the
  // network thread next looks, and its socket closes unannounced.
  if (connected_ && protocol_ == MqttProtocol::V5)
    mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  connected_ = false;
}

void BrokerLink::Push(BrokerEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    wake_.Signal();
  }
  changed_.notify_all();
}

std::vector<BrokerEvent> BrokerLink::TakeEvents() {
  std::lock_guard lock(mutex_);
  wake_.Clear();
  std::vector<BrokerEvent> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return taken;
}

int BrokerLink::Publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  if (payload.size() > static_cast<size_t>(INT_MAX)) return 0;
  int mid = 0;
  int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                retain, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) return mid;
  // The library keeps a QoS 1 or 2 publication made while disconnected and
  // sends it once connected again.
  if (rc == MOSQ_ERR_NO_CONN && qos > 0) return mid;
  return 0;
}

bool BrokerLink::Subscribe(const std::string& pattern, int qos) {
  return mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

bool BrokerLink::Stop(const std::string& topic, const std::string& payload, int waitMs) {
  if (!thread_.joinable()) return false;
  bool acknowledged = false;
  if (connected_) {
    int mid = Publish(topic, payload, 1, true);
    std::unique_lock lock(mutex_);
    acknowledged = mid > 0 && changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const BrokerEvent& event) {
        return event.kind == BrokerEvent::Kind::Published && event.mid == mid && event.reason.empty();
      });
    });
  }
  // A normal DISCONNECT: the broker drops the will, keeps the session. It
  // is queued before the network thread is told to end, which it does once
  // nothing is left to write.
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  connected_ = false;
  return acknowledged;
}

void BrokerLink::Run() {
  int failures = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    MqttProtocol spoken = protocol_;
    sessionUp_ = false;
    refusal_.clear();
    std::string failure;
    if (ConnectOnce(failure)) {
      std::optional<std::chrono::steady_clock::time_point> giveUpAt;
      for (;;) {
        int rc = mosquitto_loop(mosq_, 1000, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
          if (failure.empty()) failure = ErrorText(rc) + LibraryError();
          break;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
          auto now = std::chrono::steady_clock::now();
          if (!giveUpAt) giveUpAt = now + kDisconnectGrace;
          if (!mosquitto_want_write(mosq_) || now >= *giveUpAt) break;
        }
      }
      // The broker's own words say more than the library's error.
      if (!refusal_.empty()) failure = refusal_;
      else if (!disconnectReason_.empty()) failure = disconnectReason_;
    }
    connected_ = false;
    failures = sessionUp_ ? 0 : failures + 1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (sessionUp_ || failure != lastDownReason_) {
      lastDownReason_ = failure;
      BrokerEvent event = EventOf(BrokerEvent::Kind::Disconnected);
      event.reason = failure;
      Push(std::move(event));
    }
    // A broker that named the protocol it speaks is asked again at once.
    if (protocol_ != spoken) continue;
    WaitBeforeReconnect(std::max(0, failures - 1));
  }
}

bool BrokerLink::ConnectOnce(std::string& failure) {
  disconnectReason_.clear();
  {
    std::lock_guard lock(mutex_);
    libraryError_.clear();
  }
  bool v5 = protocol_ == MqttProtocol::V5;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_property* properties = nullptr;
  // Without it an MQTT 5 session ends with its connection.
  if (v5) mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySeconds);
  int rc = mosquitto_connect_bind_v5(mosq_, settings_.host.c_str(), settings_.port, settings_.keepAliveSeconds,
                                     nullptr, properties);
  mosquitto_property_free_all(&properties);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  failure = settings_.host + ":" + std::to_string(settings_.port) + ": " + ErrorText(rc) + LibraryError();
  return false;
}

void BrokerLink::WaitBeforeReconnect(int failures) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(ReconnectDelaySeconds(failures)), [this] { return stopping_; });
}

void BrokerLink::OnConnect(mosquitto*, void* self, int reason, int flags, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  if (reason == 0) {
    link->sessionUp_ = true;
    link->connected_ = true;
    link->lastDownReason_.clear();
    BrokerEvent event = EventOf(BrokerEvent::Kind::Connected);
    event.sessionPresent = (flags & 1) != 0;
    event.reason = link->protocol_ == MqttProtocol::V5 ? "MQTT 5" : "MQTT 3.1.1";
    link->Push(std::move(event));
    return;
  }
  link->refusal_ = std::string("the broker refused the connection: ") +
                   (link->protocol_ == MqttProtocol::V5 ? mosquitto_reason_string(reason)
                                                         : mosquitto_connack_string(reason));
  link->protocol_ = ProtocolAfterConnack(link->protocol_, reason);
}

void BrokerLink::OnDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  link->connected_ = false;
  // Library errors are small numbers; the broker's DISCONNECT reasons are 0x80 and above.
  if (reason >= 0x80)
    link->disconnectReason_ = std::string("the broker ended the connection: ") + mosquitto_reason_string(reason);
  else if (reason != MOSQ_ERR_SUCCESS)
    link->disconnectReason_ = mosquitto_strerror(reason);
}

void BrokerLink::OnPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  BrokerEvent event = EventOf(BrokerEvent::Kind::Published);
  event.mid = mid;
  if (reason >= 0x80) event.reason = std::string("the broker refused it: ") + mosquitto_reason_string(reason);
  link->Push(std::move(event));
}

std::string BrokerLink::LibraryError() {
  std::lock_guard lock(mutex_);
  return libraryError_.empty() ? "" : " (" + libraryError_ + ")";
}

// The library says what went wrong in a TLS handshake only in its log.
void BrokerLink::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* link = static_cast<BrokerLink*>(self);
  std::lock_guard lock(link->mutex_);
  link->libraryError_ = text;
}

void BrokerLink::OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
  auto* link = static_cast<BrokerLink*>(self);
  BrokerEvent event = EventOf(BrokerEvent::Kind::Message);
  event.topic = message->topic != nullptr ? message->topic : "";
  if (message->payload != nullptr && message->payloadlen > 0)
    event.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  link->Push(std::move(event));
}

}  // namespace mqtt_gateway
