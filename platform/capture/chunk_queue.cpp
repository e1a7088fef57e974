/*
 * Producer side of the bounded queue: a pusher claims a position by compare-exchange on enqueue_,
 * fills that slot and then publishes it by advancing the slot's turn, which TryPop waits for.
 */
#include "platform/capture/chunk_queue.h"

#include <cstring>

namespace platform::capture {

namespace {
size_t PowerOfTwoAtLeast(size_t n) {
  // Starting at 2 gives at least two slots even for 0 or 1; 1000 becomes 1024.
  size_t p = 2;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

ChunkQueue::ChunkQueue(size_t slots) : mask_(PowerOfTwoAtLeast(slots) - 1), slots_(new Slot[mask_ + 1]) {
  // Slot i first expects the producer at position i.
  for (size_t i = 0; i <= mask_; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
}

bool ChunkQueue::TryPush(uint32_t interfaceId, Direction direction, int64_t unixMicros, std::string_view bytes) {
  size_t pos = enqueue_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[pos & mask_];
    size_t turn = slot->turn.load(std::memory_order_acquire);
    // Zero: slot free for pos. Negative: the slot still holds an unread chunk from one lap
    // earlier. Positive: another producer took pos, so reload.
    auto diff = static_cast<std::ptrdiff_t>(turn) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // the writer has not freed this slot yet: full
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
  QueuedChunk& chunk = slot->chunk;
  chunk.interfaceId = interfaceId;
  chunk.direction = direction;
  chunk.unixMicros = unixMicros;
  chunk.size = static_cast<uint16_t>(bytes.size());
  std::memcpy(chunk.data, bytes.data(), bytes.size());
  // Turn pos + 1 tells TryPop this slot is filled.
  slot->turn.store(pos + 1, std::memory_order_release);
  return true;
}

}  // namespace platform::capture
