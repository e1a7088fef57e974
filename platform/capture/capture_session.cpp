/*
 * Records line traffic into pcapng files without making the lines wait. Settings come from
 * <PREFIX>_CAPTURE environment variables, and Start opens the first file before it launches a
 * writer thread. Each LineTap pushes chunks into a fixed-slot queue, and a push never blocks;
 * chunks that cannot be queued are counted on their line. The writer thread drains the queue,
 * writes an interface block the first time an id appears, writes each chunk as an enhanced packet
 * block, and marks drops with comment blocks. A failed write marks the session broken, calls the
 * stopped callback once and counts later chunks as lost.
 */
#include "platform/capture/capture_session.h"

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace platform::capture {

namespace {
// The writer looks at the queue this often when idle; 1024 slots hold far
// more than 8 lines at 19200 baud can fill meanwhile.
constexpr int kIdleWaitMs = 10;

std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PositiveNumber(const std::string& text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  // strtoll stops at the first non-digit, so "12MB" fails on the leftover 'M', and "0" and "-3"
  // fail the value test.
  return !text.empty() && *end == '\0' && value > 0;
}
}  // namespace

bool CaptureSizesFromEnvironment(const std::string& prefix, CaptureSettings& settings, std::string& error) {
  long long number = 0;
  if (std::string mb = Env(prefix + "_CAPTURE_MB"); !mb.empty()) {
    if (!PositiveNumber(mb, number)) {
      error = prefix + "_CAPTURE_MB must be a whole number of megabytes above 0, not '" + mb + "'";
      return false;
    }
    // Megabytes become bytes by a shift of 20 bits: 5 gives 5242880.
    settings.fileLimitBytes = static_cast<uint64_t>(number) << 20;
  }
  if (std::string files = Env(prefix + "_CAPTURE_FILES"); !files.empty()) {
    if (!PositiveNumber(files, number)) {
      error = prefix + "_CAPTURE_FILES must be a whole number above 0, not '" + files + "'";
      return false;
    }
    settings.filesKept = static_cast<int>(number);
  }
  return true;
}

std::string TimestampedCaptureFile(std::string folder, const std::string& program) {
  if (!folder.ends_with('/')) folder += '/';
  // Any other mkdir failure shows up later, when the capture file cannot be created in the folder.
  mkdir(folder.c_str(), 0755);  // an existing folder stays as it is
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // Two captures started within one second must not share a file.
  std::string base = folder + program + "-" + stamp;
  std::string path = base + ".pcapng";
  struct stat info {};
  // When <base>.pcapng exists, <base>-2.pcapng is tried, then -3, until a name is free. lstat also
  // counts a dangling link as taken.
  for (int again = 2; lstat(path.c_str(), &info) == 0; ++again) path = base + "-" + std::to_string(again) + ".pcapng";
  return path;
}

std::optional<CaptureSettings> CaptureSettingsFromEnvironment(const std::string& prefix, const std::string& program,
                                                             std::string& error) {
  std::string target = Env(prefix + "_CAPTURE");
  if (target.empty()) return std::nullopt;
  CaptureSettings settings;
  // RD_VERSION is joined to the literal at compile time, so it must expand to a string literal.
  settings.application = program + " " RD_VERSION;
  if (!CaptureSizesFromEnvironment(prefix, settings, error)) return std::nullopt;
  // A target ending in "/" counts as a folder even when it does not exist yet, and
  // TimestampedCaptureFile creates it.
  settings.firstFile = target.ends_with('/') || IsFolder(target) ? TimestampedCaptureFile(target, program) : target;
  return settings;
}

LineTap::LineTap(std::shared_ptr<CaptureSession> session, uint32_t interfaceId, CapturedLine& line)
    : session_(std::move(session)), interfaceId_(interfaceId), line_(line) {}

void LineTap::Record(Direction direction, std::string_view bytes, int64_t unixMicros) {
  session_->Push(interfaceId_, line_, direction, bytes, unixMicros);
}

int64_t LineTap::NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

CaptureSession::CaptureSession(const CaptureSettings& settings, std::function<void(const std::string&)> report,
                               std::function<void()> stopped)
    : settings_(settings),
      report_(std::move(report)),
      stopped_(std::move(stopped)),
      queue_(settings.queueSlots),
      files_(settings.firstFile, settings.fileLimitBytes, settings.filesKept, report_) {}

std::shared_ptr<CaptureSession> CaptureSession::Start(const CaptureSettings& settings,
                                                      std::function<void(const std::string&)> report,
                                                      std::string& error, std::function<void()> stopped) {
  std::shared_ptr<CaptureSession> session(new CaptureSession(settings, std::move(report), std::move(stopped)));
  // The header callback holds a raw pointer, which is sound because files_ belongs to the session.
  // For the first file known_ is still empty, so the header holds only the section block.
  if (!session->files_.Open([raw = session.get()] { return raw->Header(); }, error)) return nullptr;
  session->currentPath_ = session->files_.CurrentPath();
  // The writer starts only after the first file is open, so a failed Open returns null and leaves
  // no thread to join.
  session->writer_ = std::thread([raw = session.get()] { raw->Run(); });
  return session;
}

CaptureSession::~CaptureSession() { Close(); }

void CaptureSession::Close() {
  // Only the first Close wakes the writer. A later call only joins, and skips the join on the
  // writer thread itself, because a thread cannot join itself.
  if (stopping_.exchange(true)) {
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    return;
  }
  wake_.Signal();
  if (writer_.joinable()) writer_.join();
}

std::shared_ptr<LineTap> CaptureSession::Tap(const std::string& lineName, uint16_t linkType,
                                              const std::string& description) {
  std::lock_guard guard(interfacesLock_);
  uint32_t id = 0;
  // Lines are matched by name and link type, so asking twice reuses the id. Ids are indices into
  // interfaces_, and entries are only ever appended.
  for (; id < interfaces_.size(); ++id) {
    if (interfaces_[id]->name == lineName && interfaces_[id]->linkType == linkType) break;
  }
  if (id == interfaces_.size()) {
    // Each interface is held by unique_ptr, so the reference given to the tap survives when the
    // vector grows.
    auto added = std::make_unique<Interface>();
    added->name = lineName;
    added->linkType = linkType;
    added->description = description;
    interfaces_.push_back(std::move(added));
  }
  // The tap keeps a shared_ptr to the session, so the session lives as long as any tap.
  return std::make_shared<LineTap>(shared_from_this(), id, *interfaces_[id]);
}

void CaptureSession::Push(uint32_t interfaceId, CapturedLine& line, Direction direction, std::string_view bytes,
                          int64_t unixMicros) {
  // A chunk longer than one slot goes as several pieces with one time stamp.
  do {
    // A chunk of 2.5 times kChunkPieceBytes goes as three pieces. An empty chunk still pushes one
    // empty piece, because the body runs once.
    std::string_view piece = bytes.substr(0, kChunkPieceBytes);
    bytes.remove_prefix(piece.size());
    // After stopping is seen, or when the queue is full, the piece is counted as dropped on its
    // line and the caller goes on.
    if (stopping_.load(std::memory_order_relaxed) || !queue_.TryPush(interfaceId, direction, unixMicros, piece)) {
      line.droppedChunks.fetch_add(1, std::memory_order_relaxed);
      line.droppedBytes.fetch_add(piece.size(), std::memory_order_relaxed);
    }
  } while (!bytes.empty());
}

void CaptureSession::Run() {
  for (;;) {
    // The flag is read before the drain, so at least one full drain follows a stop request; the
    // loop after the exit empties what remains.
    bool stopping = stopping_.load();
    size_t written = DrainOnce();
    if (stopping) break;
    // The writer sleeps only when a drain found nothing. poll returns early when Close signals,
    // and otherwise after kIdleWaitMs.
    if (written == 0) {
      pollfd wake{wake_.Fd(), POLLIN, 0};
      if (poll(&wake, 1, kIdleWaitMs) > 0) wake_.Clear();
    }
  }
  while (DrainOnce() > 0) {
  }
  files_.Close();
}

size_t CaptureSession::DrainOnce() {
  size_t count = 0;
  while (count < queue_.Capacity() && queue_.TryPop([this](const QueuedChunk& chunk) { WriteChunk(chunk); })) ++count;
  ReportDrops();
  return count;
}

void CaptureSession::LearnInterfaces(uint32_t upTo) {
  std::vector<Interface*> added;
  {
    std::lock_guard guard(interfacesLock_);
    // Pointers are copied under the lock and written outside it, so taps can be added during disk
    // writes. Ids are declared in order, as pcapng numbers interfaces by the order of their
    // blocks.
    for (size_t i = known_.size(); i < interfaces_.size() && i <= upTo; ++i) added.push_back(interfaces_[i].get());
  }
  for (Interface* line : added) {
    known_.push_back(line);
    Write(InterfaceBlock(line->linkType, line->name, line->description));
  }
}

void CaptureSession::WriteChunk(const QueuedChunk& chunk) {
  if (chunk.interfaceId >= known_.size()) LearnInterfaces(chunk.interfaceId);
  // Interfaces are learned even when the session is broken, so known_ keeps step with the ids
  // ReportDrops walks.
  if (broken_) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  PacketBlock packet;
  packet.interfaceId = chunk.interfaceId;
  packet.unixMicros = chunk.unixMicros;
  packet.direction = chunk.direction;
  packet.data = chunk.Bytes();
  Write(EnhancedPacketBlock(packet));
  // broken_ may have been set by this very Write, and then the chunk counts as lost, not recorded.
  if (!broken_) {
    chunks_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(chunk.size, std::memory_order_relaxed);
  } else {
    lost_.fetch_add(1, std::memory_order_relaxed);
  }
}

void CaptureSession::ReportDrops() {
  size_t count;
  {
    std::lock_guard guard(interfacesLock_);
    count = interfaces_.size();
  }
  // count is read once under the lock; taps added later are handled on the next drain.
  for (uint32_t id = 0; id < count; ++id) {
    if (id >= known_.size()) LearnInterfaces(id);
    Interface* line = known_[id];
    uint64_t chunks = line->droppedChunks.load(std::memory_order_relaxed);
    uint64_t bytes = line->droppedBytes.load(std::memory_order_relaxed);
    // Only new drops are reported. With 10 dropped and 7 already reported, a note for 3 chunks is
    // written and the reported count becomes 10.
    if (chunks == line->reportedChunks) continue;
    uint64_t newChunks = chunks - line->reportedChunks;
    uint64_t newBytes = bytes - line->reportedBytes;
    line->reportedChunks = chunks;
    line->reportedBytes = bytes;
    lost_.fetch_add(newChunks, std::memory_order_relaxed);
    // A block without bytes: it marks the gap on the line's own interface.
    std::string comment = "capture queue full: " + std::to_string(newChunks) + " chunks (" + std::to_string(newBytes) +
                          " bytes) of " + line->name + " were not recorded before this point";
    PacketBlock note;
    note.interfaceId = id;
    note.unixMicros = LineTap::NowMicros();
    note.direction = Direction::None;
    note.dropCount = newChunks;
    note.comment = comment;
    // On a broken session this Write returns at once, but lost_ has already counted the dropped
    // chunks.
    Write(EnhancedPacketBlock(note));
  }
}

void CaptureSession::Write(const std::string& block) {
  if (broken_) return;
  std::string error;
  // After the first failure every Write returns early, so stopped_ and report_ are each called
  // once.
  if (!files_.Write(block, error)) {
    broken_ = true;
    if (stopped_) stopped_();
    if (report_) report_("capture stopped: " + error + "; the lines go on unrecorded");
  }
  std::lock_guard guard(pathLock_);
  // A rotation inside files_.Write may have moved to a new file. CurrentFile reads the path from
  // other threads under pathLock_.
  currentPath_ = files_.CurrentPath();
}

std::string CaptureSession::Header() const {
  std::string head = SectionHeaderBlock(settings_.application);
  // Each rotated file repeats the section header and every interface known so far, so it can be
  // read on its own.
  for (const Interface* line : known_) head += InterfaceBlock(line->linkType, line->name, line->description);
  return head;
}

// The three counters are loaded one by one, so together they need not describe a single instant.
CaptureTotals CaptureSession::Totals() const { return {chunks_.load(), bytes_.load(), lost_.load()}; }

std::string CaptureSession::CurrentFile() const {
  std::lock_guard guard(pathLock_);
  return currentPath_;
}

}  // namespace platform::capture
