#pragma once
// The link thread's own message queue: the main window forwards host notices
// (0x500 answer ready, 0x501 download permission) here, and the reply and
// permission waits block on it with a time-out.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "platform/wake_event.h"

namespace rovan {

inline constexpr uint32_t kMsgQuit = 0x0012;
inline constexpr uint32_t kMsgHost = 0x0500;
inline constexpr uint32_t kMsgDownloadPermission = 0x0501;

struct ThreadMessage {
  uint32_t message = 0;
  int64_t wParam = 0;
  int64_t lParam = 0;
};

class ThreadMessageQueue {
 public:
  void Post(const ThreadMessage& message);
  // Empties the queue; returns how many messages numbered `counted` it held.
  size_t DiscardAll(uint32_t counted = 0);
  // Takes the first message numbered at most `maxMessage`, waiting up to
  // `timeoutMs` on `clock`. Messages above the limit stay queued.
  std::optional<ThreadMessage> Take(platform::Clock& clock, double timeoutMs, uint32_t maxMessage = UINT32_MAX);
  size_t Size();

 private:
  std::optional<ThreadMessage> TakeNow(uint32_t maxMessage);

  std::mutex lock_;
  std::deque<ThreadMessage> messages_;
  platform::WakeEvent posted_;
};

}  // namespace rovan
