#pragma once
// The records of one base-station line and of one terminal behind it.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovan/link/serial_port.h"

namespace rovan {

struct TerminalHealth;
struct LineHealth;

struct TDcjXx {
  std::string Number;  // as the register gives it, e.g. "007"
  std::string WaiterCode;
  std::string WaiterName;
  char LoginFlag = '0';
  std::vector<std::string> Packets;  // pieces of the last answer
  int NextPacket = 0;
  uint8_t AnswerType = 0;
  uint8_t State = 0;
  int PendingCount = 0;  // guarded by PortPool::messageLock
  double LoginTime = 0;
  double RepeatTime = 0;
  std::string RepeatKey;
  std::string Header;
  std::deque<std::string> MessageQueue;  // guarded by PortPool::messageLock
  int RecordLen = 0;
  // Its link-health counters, when the program keeps them (see LinkHealth).
  TerminalHealth* Health = nullptr;

  // The frame address: the number's value (the register keeps 1 to 253).
  uint8_t Address() const;
};

struct TMComDcj {
  std::unique_ptr<ISerialPort> Handle;
  uint8_t State = 0;  // 0 polling, 1 sending
  int TermIndex = 0;
  std::string PortName;
  std::vector<TDcjXx> Terminals;
  std::string RxBuffer;
  std::string Request;
  int LastIndex = 0;
  int Retries = 0;
  std::string LastSent;
  double LastActivity = 0;

  // Not in the register: the last frame was a single reply (time frame,
  // login reply, waiting message), so its acknowledgement ends the exchange.
  bool SendingSingleFrame = false;
  // A passing read fault is reported once per episode.
  bool LineErrorReported = false;
  // The device is gone (hung up, failed, or it did not open): it is opened
  // again by name at ReopenAt, backing off from 1 s to 5 s.
  bool Lost = false;
  double LostSince = 0;
  double ReopenAt = 0;
  double ReopenDelay = 0;
  LineHealth* Health = nullptr;  // its counters, when the program keeps them
  // A whole frame came since the last one went out: the reply wait that
  // then runs out ends the exchange, it is no time-out of the terminal.
  bool HeardSinceSent = false;
  // The line took the last frame whole; a reply wait after a frame it did
  // not take is no time-out of the terminal either.
  bool LastSentWhole = false;
  // The line takes no output (held, or its queue full): said once per
  // episode, and when it sends again.
  bool OutputHeld = false;
  double OutputHeldSince = 0;
  // What the line got asking for low latency as it last said it: said when
  // it first opens, and again only when a reopened line gets otherwise.
  std::optional<platform::LineLatency> LatencySaid;
};

inline constexpr uint8_t kOfferedState = 253;

}  // namespace rovan
