#pragma once
// What a message on the gateway's one mailbox means. Rovan and Dorvik post
// to the same handle and neither says who it is, so a message is told apart
// by its shape alone: the two programs' announces and request notices never
// share one (a process id is far above the 1..8 of Rovan's ports).
#include <cstdint>
#include <string>

#include "platform/host_messages.h"

namespace mqtt_gateway {

enum class ProgramMessageKind {
  RovanAnnounce,   // 1280 h h (h > 12)
  DorvikAnnounce,  // 1280 0 h (h > 12)
  RovanRequest,    // 1280 0 n (n 1..8): T<n>.Txt holds a request
  DorvikRequest,   // 1280 c 1 (c >= 1): T1.txt holds a request
  Login,           // 1280 0 10 from either: DL file holds a window login
  Download,        // 1280 0 11 from either: a download asks for permission
  Ended,           // 16 0 0: a program confirms it is ending
  Unknown,
};

struct ProgramMessage {
  ProgramMessageKind kind = ProgramMessageKind::Unknown;
  int64_t handle = 0;  // announces: the program's handle
  int port = 0;        // requests: n of T<n>.Txt (Dorvik: 1)
};

ProgramMessage ClassifyProgramMessage(const platform::HostMessage& message);

// "rovan" or "dorvik" for announces and requests, "" otherwise.
std::string ProgramOf(ProgramMessageKind kind);

}  // namespace mqtt_gateway
