#pragma once
// A bounded queue of captured chunks from many link threads to the one
// writer thread. Pushing never waits: a full queue refuses the chunk at once
// (the caller counts it as dropped). Lock-free: each slot carries a sequence
// number that says whose turn it is (a producer's or the writer's).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/capture/pcapng_blocks.h"

namespace platform::capture {

// Larger chunks are queued as several pieces of this size.
inline constexpr size_t kChunkPieceBytes = 1024;

struct QueuedChunk {
  uint32_t interfaceId = 0;
  Direction direction = Direction::Received;
  uint16_t size = 0;
  int64_t unixMicros = 0;
  char data[kChunkPieceBytes];
  std::string_view Bytes() const { return {data, size}; }
};

class ChunkQueue {
 public:
  // `slots` is rounded up to a power of two.
  explicit ChunkQueue(size_t slots);
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  // False when the queue is full; `bytes` must fit one piece.
  bool TryPush(uint32_t interfaceId, Direction direction, int64_t unixMicros, std::string_view bytes);
  // The writer's side (one thread only): hands the oldest chunk to `use`
  // and frees its slot; false when empty.
  template <class Use>
  bool TryPop(Use&& use) {
    size_t pos = dequeue_.load(std::memory_order_relaxed);
    Slot& slot = slots_[pos & mask_];
    if (slot.turn.load(std::memory_order_acquire) != pos + 1) return false;
    dequeue_.store(pos + 1, std::memory_order_relaxed);
    use(static_cast<const QueuedChunk&>(slot.chunk));
    slot.turn.store(pos + mask_ + 1, std::memory_order_release);
    return true;
  }
  size_t Capacity() const { return mask_ + 1; }

 private:
  struct Slot {
    std::atomic<size_t> turn{0};
    QueuedChunk chunk;
  };
  size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<size_t> enqueue_{0};
  alignas(64) std::atomic<size_t> dequeue_{0};
};

}  // namespace platform::capture
