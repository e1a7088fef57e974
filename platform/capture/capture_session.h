#pragma once
// A running capture: link threads hand every chunk their lines read or
// write to a LineTap, which stamps it and tries to queue it; a writer thread
// turns the queue into pcapng blocks. A link thread never waits for the
// writer or the disk: when the queue is full the chunk is counted as lost
// and the file later says so in a comment on that line's interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture/capture_files.h"
#include "platform/capture/chunk_queue.h"
#include "platform/wake_event.h"

namespace platform::capture {

struct CaptureSettings {
  std::string firstFile;  // the first file's path
  uint64_t fileLimitBytes = 100ull << 20;
  int filesKept = 10;
  size_t queueSlots = 1024;
  std::string application;  // written into the section header
};

// Reads <PREFIX>_CAPTURE (a file, or a folder: an existing one or a name
// ending in '/'), <PREFIX>_CAPTURE_MB (size of one file, default 100) and
// <PREFIX>_CAPTURE_FILES (files kept, default 10). nullopt when capture is
// off, or with `error` set when a value is wrong.
std::optional<CaptureSettings> CaptureSettingsFromEnvironment(const std::string& prefix, const std::string& program,
                                                             std::string& error);

// Reads <PREFIX>_CAPTURE_MB and <PREFIX>_CAPTURE_FILES into `settings`.
bool CaptureSizesFromEnvironment(const std::string& prefix, CaptureSettings& settings, std::string& error);
// "<folder>/<program>-YYYYmmdd-HHMMSS.pcapng", the folder made if missing.
std::string TimestampedCaptureFile(std::string folder, const std::string& program);

class CaptureSession;

// What the session keeps of one line (an interface of the file).
struct CapturedLine {
  std::string name;
  uint16_t linkType = 0;
  std::string description;
  std::atomic<uint64_t> droppedChunks{0};
  std::atomic<uint64_t> droppedBytes{0};
  uint64_t reportedChunks = 0;  // the writer's: drops already noted in the file
  uint64_t reportedBytes = 0;
};

// One line's entry into the capture. Safe to call from any thread.
class LineTap {
 public:
  LineTap(std::shared_ptr<CaptureSession> session, uint32_t interfaceId, CapturedLine& line);
  void Sent(std::string_view bytes) { Record(Direction::Sent, bytes, NowMicros()); }
  void Received(std::string_view bytes) { Record(Direction::Received, bytes, NowMicros()); }
  void Record(Direction direction, std::string_view bytes, int64_t unixMicros);
  static int64_t NowMicros();
  const CaptureSession* Session() const { return session_.get(); }

 private:
  std::shared_ptr<CaptureSession> session_;
  uint32_t interfaceId_;
  CapturedLine& line_;
};

struct CaptureTotals {
  uint64_t chunks = 0;   // written: taken by the disk
  uint64_t bytes = 0;    // of the lines, written
  uint64_t dropped = 0;  // chunks refused by a full queue or lost to a disk error
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  // Opens the first file and starts the writer; nullptr with `error` when
  // the file cannot be created. `report` hears a disk error once (and a
  // rotated name passed over); `stopped`, called just before, that the disk
  // ended the capture.
  static std::shared_ptr<CaptureSession> Start(const CaptureSettings& settings,
                                               std::function<void(const std::string&)> report, std::string& error,
                                               std::function<void()> stopped = nullptr);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // The tap of a line; a line opened again under the same name and link
  // type keeps its interface.
  std::shared_ptr<LineTap> Tap(const std::string& lineName, uint16_t linkType, const std::string& description);
  // Writes out everything queued so far, then ends the writer. Chunks
  // tapped afterwards are counted as dropped.
  void Close();
  CaptureTotals Totals() const;
  std::string CurrentFile() const;

 private:
  friend class LineTap;
  using Interface = CapturedLine;
  CaptureSession(const CaptureSettings& settings, std::function<void(const std::string&)> report,
                 std::function<void()> stopped);
  void Push(uint32_t interfaceId, CapturedLine& line, Direction direction, std::string_view bytes, int64_t unixMicros);
  void Run();
  size_t DrainOnce();
  void WriteChunk(const QueuedChunk& chunk);
  void LearnInterfaces(uint32_t upTo);
  void ReportDrops();
  void Write(const std::string& block);
  std::string Header() const;

  CaptureSettings settings_;
  std::function<void(const std::string&)> report_;
  std::function<void()> stopped_;
  ChunkQueue queue_;
  mutable std::mutex interfacesLock_;  // taken to add a line, never per chunk
  std::vector<std::unique_ptr<Interface>> interfaces_;
  std::vector<Interface*> known_;  // the writer's copy: those with a block written
  CaptureFiles files_;
  bool broken_ = false;  // writer only: a disk error ended the writing
  std::atomic<uint64_t> chunks_{0}, bytes_{0}, lost_{0};
  mutable std::mutex pathLock_;
  std::string currentPath_;
  std::atomic<bool> stopping_{false};
  WakeEvent wake_;
  std::thread writer_;
};

}  // namespace platform::capture
