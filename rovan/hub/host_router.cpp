/*
 * Maps each incoming message to the HostAction the main window takes, learning the host's window
 * handle from announcements along the way. It also serialises posts to the host, so that none
 * follows the confirmed close. ConfirmClose first shuts the hand-over gate, then sets
 * closeConfirmed_ under postLock_ before its own post; Post checks that flag under the same lock.
 */
#include "rovan/hub/host_router.h"

namespace rovan {

HostAction HostRouter::Route(const platform::HostMessage& m) {
  switch (m.message) {
    case kMsgAnnounce:
      hostWindow_ = m.wParam;
      // An announcement with a zero handle clears the known host and is not answered.
      return hostWindow_ != 0 ? HostAction::Announce : HostAction::None;
    case platform::kWmHost:
      if (hostWindow_ == 0) {
        // While no host is known every 0x500 is taken as its announcement.
        hostWindow_ = m.lParam;
        return HostAction::None;
      }
      switch (m.lParam) {
        case 12:
          return HostAction::ShowDownloadPage;
        case 11:
          return HostAction::ForwardDownloadPermission;
        case 10:
          return HostAction::LoginAnswerReady;
        case 0:
          return HostAction::ShortMessageReady;
        default:
          return HostAction::ForwardToLink;
      }
    case kMsgTrayCallback:
      return m.lParam == kLeftButtonDown ? HostAction::OpenFromTray : HostAction::None;
    case kMsgSysCommand:
      return m.wParam == kScMinimize ? HostAction::HideToTray : HostAction::None;
    case platform::kWmClose:
      return HostAction::Close;
    case kMsgActivate:
      return HostAction::Activate;
    default:
      return HostAction::Unknown;
  }
}

bool HostRouter::Post(const platform::HostMessage& message) {
  std::lock_guard guard(postLock_);
  if (closeConfirmed_) return false;
  return poster_(HostWindow(), message);
}

bool HostRouter::ConfirmClose(const std::function<void(const std::string&)>& log) {
  std::string undone = handOvers_.Shut(kCloseHandOverWaitMs);
  if (!undone.empty() && log) {
    log("request not handed to the host: its file " + undone + " was still being renamed into place at the close");
  }
  std::lock_guard guard(postLock_);
  // A second call finds the flag set and posts nothing, so WM_CLOSE goes out at most once.
  if (closeConfirmed_) return false;
  closeConfirmed_ = true;
  return poster_(HostWindow(), {platform::kWmClose, 0, 0});
}

bool HostRouter::CloseConfirmed() const {
  std::lock_guard guard(postLock_);
  return closeConfirmed_;
}

}  // namespace rovan
