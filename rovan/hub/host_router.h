#pragma once
// What each message to Rovan's main window asks for. Host messages arrive as
// datagrams on Rovan's socket; window-system events (tray click, minimise)
// take the same numbers, so a host or a test can send them too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/hand_over_gate.h"
#include "platform/host_messages.h"

namespace rovan {

inline constexpr int64_t kMsgAnnounce = 0x784;
inline constexpr int64_t kMsgTrayCallback = 0x401;
inline constexpr int64_t kMsgSysCommand = 0x112;
inline constexpr int64_t kMsgActivate = 0x0006;  // a second copy asks the running one to come forward
inline constexpr int64_t kScMinimize = 0xF020;
inline constexpr int64_t kLeftButtonDown = 0x201;
// How long the close waits for a request file's rename under way before it
// undoes it: a rename takes well under a millisecond, a close at most 2 s.
inline constexpr int kCloseHandOverWaitMs = 300;

enum class HostAction {
  None,
  Announce,                   // post 0x500 (own handle, own handle) to the host
  ShowDownloadPage,           // host message 12
  ForwardDownloadPermission,  // host message 11 -> thread message 0x501
  LoginAnswerReady,           // host message 10
  ShortMessageReady,          // host message 0
  ForwardToLink,              // any other host message -> thread message 0x500
  OpenFromTray,
  HideToTray,
  Close,
  Activate,
  Unknown,
};

// How a message reaches the host window (the platform's post, or a test's).
using HostPoster = std::function<bool(int64_t window, const platform::HostMessage& message)>;

class HostRouter {
 public:
  explicit HostRouter(int64_t hostWindow, HostPoster poster = platform::PostHostMessage)
      : hostWindow_(hostWindow), poster_(std::move(poster)) {}
  HostAction Route(const platform::HostMessage& message);
  // Read by the link thread for every notice while the window's thread may
  // learn a new host: hence atomic.
  int64_t HostWindow() const { return hostWindow_.load(); }

  // Posts to the host from any thread; refused (false) once the close is
  // confirmed, as the host takes nothing after it.
  bool Post(const platform::HostMessage& message);
  // Posts WM_CLOSE back: the host's last word from us. A notice racing it on
  // the link thread goes out before it or not at all, never after it; so
  // does a request file (the hand-over gate is shut first; one undone there
  // is told to `log`).
  bool ConfirmClose(const std::function<void(const std::string&)>& log = {});
  bool CloseConfirmed() const;
  platform::HandOverGate& HandOvers() { return handOvers_; }

 private:
  std::atomic<int64_t> hostWindow_;
  HostPoster poster_;
  mutable std::mutex postLock_;
  bool closeConfirmed_ = false;  // under postLock_
  platform::HandOverGate handOvers_;
};

}  // namespace rovan
