#pragma once
// MsgServ: the TCP message server through which programs on the network
// tell Rovan that a terminal has messages waiting. One thread serves every
// client through poll(), with limits, so that no client can hold the link,
// the host messages or the window: at most 256 connections, 30 s to complete
// an exchange, 5 minutes of quiet between exchanges, lengths of four digits
// only; each client is read once per round, so one that never pauses
// cannot hold the others or the stop. When all 256 are taken, the
// connection longest without a completed exchange gives way to a new one,
// whether idle or halfway through one; a client that vanished without
// closing is found by TCP keep-alive.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/wake_event.h"
#include "rovan/messages/msgserv_exchange.h"

namespace rovan {

inline constexpr int kMsgServPort = 6701;
inline constexpr size_t kMsgServMaxClients = 256;
inline constexpr int kMsgServExchangeLimitMs = 30000;
inline constexpr int kMsgServIdleLimitMs = 300000;
// What one client may have read in one round of the server, at most a few
// hundred exchanges.
inline constexpr size_t kMsgServReadPerRound = 4096;
// Keep-alive probes after a minute of silence, every 10 s, 3 unanswered:
// a peer gone without a word is dropped after about 90 s.
inline constexpr int kMsgServKeepAliveIdleS = 60;
inline constexpr int kMsgServKeepAliveIntervalS = 10;
inline constexpr int kMsgServKeepAliveProbes = 3;

struct MsgServSettings {
  int port = kMsgServPort;  // 0: a port the system chooses
  std::string address;      // empty: every interface
  int exchangeLimitMs = kMsgServExchangeLimitMs;
  int idleLimitMs = kMsgServIdleLimitMs;  // between exchanges
};

// ROVAN_MSGSERV_PORT and ROVAN_MSGSERV_ADDRESS, else port 6701 on every
// interface.
MsgServSettings MsgServSettingsFromEnvironment();

class MessageServer {
 public:
  // `onMessage` runs on the server's thread for every completed exchange.
  MessageServer(MsgServSettings settings, std::function<void(const MsgServMessage&)> onMessage,
                std::function<void(const std::string&)> log);
  ~MessageServer();
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;

  // Binds and starts serving; false (logged) when the port cannot be had.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  size_t Clients() const { return clients_; }
  // Connections pushed out to make room for new ones.
  uint64_t Refused() const { return refused_; }

 private:
  struct Client {
    MsgServExchange exchange;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point quietSince;  // end of its last exchange, or its arrival
    std::string reply;  // still to be written
    bool exchanged = false;  // completed at least one exchange
  };
  void Run();
  void Accept();
  // Full: closes the connection that has waited longest since it arrived or
  // completed its last exchange, whether idle or in the middle of one.
  void MakeRoom();
  // False when the client is to be closed.
  bool Serve(int fd, Client& client);
  // Writes what replies the socket takes; false when the client is to be closed.
  bool Flush(int fd, Client& client);
  void Close(int fd);
  // Logs the 1st, 10th, 100th ... time of the same kind, so that a flood of
  // bad clients cannot fill the error log.
  void Note(const std::string& kind);

  MsgServSettings settings_;
  std::function<void(const MsgServMessage&)> onMessage_;
  std::function<void(const std::string&)> log_;
  int listener_ = -1;
  int port_ = 0;
  std::map<int, Client> clientsByFd_;
  std::map<std::string, long> noted_;
  std::atomic<size_t> clients_{0};
  std::atomic<uint64_t> refused_{0};
  platform::WakeEvent stop_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace rovan
