/*
 * Lets an operator switch capture on and off while lines keep running with the taps they got at
 * open. CaptureSwitch holds the current CaptureSession in an atomic shared pointer next to an
 * active flag. A SwitchedTap checks the flag, loads the session and asks it for a LineTap, asking
 * again whenever the session has changed. Start and Stop take controlLock_. Stop hands the stopped
 * session to a closer thread that drains and closes it, and the destructor joins those threads.
 */
#include "platform/capture/capture_switch.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform::capture {

SwitchedTap::SwitchedTap(std::shared_ptr<CaptureSwitch> owner, std::string lineName, uint16_t linkType,
                         std::string description)
    : owner_(std::move(owner)),
      lineName_(std::move(lineName)),
      linkType_(linkType),
      description_(std::move(description)) {}

bool SwitchedTap::Active() const { return owner_->Active(); }

void SwitchedTap::Record(Direction direction, std::string_view bytes, int64_t unixMicros) {
  if (!owner_->Active()) return;
  std::shared_ptr<CaptureSession> session = owner_->Session();
  // Active can still read true just after Stop cleared the session, so a null session records
  // nothing.
  if (!session) return;
  std::shared_ptr<LineTap> tap = tap_.load();
  // A stored tap is tied to the session it came from, so after Stop and a new Start the pointers
  // differ and a tap into the new session is fetched.
  if (!tap || tap->Session() != session.get()) {
    // Two threads of one line may both get here; the session hands both the
    // same interface, so either stored tap is right.
    tap = session->Tap(lineName_, linkType_, description_);
    tap_.store(tap);
  }
  tap->Record(direction, bytes, unixMicros);
}

CaptureSwitch::~CaptureSwitch() {
  Stop();
  std::lock_guard guard(controlLock_);
  // Joining every closer waits until each stopped capture is written out, so no writer can still
  // call the `refused` lambda that captures `this`.
  for (std::thread& closer : closers_) closer.join();
}

bool CaptureSwitch::Start(const CaptureSettings& settings, std::string& error) {
  Stop();
  // Numbers each start, the first being 1.
  uint64_t start = started_.fetch_add(1) + 1;
  // The session's writer calls this, and this switch outlives its writers.
  auto refused = [this, start] {
    // A writer's failure turns the switch off only if no later Start has happened: start 1's
    // writer failing after start 2 sees started_ at 2 and leaves active_ alone.
    if (started_.load() == start) active_.store(false);
  };
  auto session = CaptureSession::Start(settings, report_, error, refused);
  if (!session) return false;
  std::lock_guard guard(controlLock_);
  // The session is stored before active_ turns true.
  session_.store(std::move(session));
  active_.store(true);
  return true;
}

std::string CaptureSwitch::Stop() {
  std::lock_guard guard(controlLock_);
  active_.store(false);
  // Taps load null from here on; a tap already holding the shared pointer keeps the session alive
  // until it returns.
  std::shared_ptr<CaptureSession> stopped = session_.exchange(nullptr);
  if (!stopped) return "";
  // The path is read before the session is handed to the closer thread.
  std::string path = stopped->CurrentFile();
  // Closing waits for the writer and the disk, which a stalled disk can make
  // long: never on the caller's (the window's) thread.
  closers_.emplace_back([stopped = std::move(stopped)] { stopped->Close(); });
  return path;
}

std::string CaptureSwitch::CurrentFile() const {
  auto session = Session();
  return session ? session->CurrentFile() : "";
}

CaptureTotals CaptureSwitch::Totals() const {
  auto session = Session();
  return session ? session->Totals() : CaptureTotals{};
}

std::shared_ptr<SwitchedTap> CaptureSwitch::Tap(const std::string& lineName, uint16_t linkType,
                                                const std::string& description) {
  return std::make_shared<SwitchedTap>(shared_from_this(), lineName, linkType, description);
}

CaptureSettings CaptureSettingsForButton(const std::string& prefix, const std::string& program,
                                         const std::string& defaultFolder, std::string& error) {
  CaptureSettings settings;
  // RD_VERSION is joined as a string literal, giving "<program> <version>".
  settings.application = program + " " RD_VERSION;
  // On a bad size value the settings return with an empty firstFile and `error` set.
  if (!CaptureSizesFromEnvironment(prefix, settings, error)) return settings;
  std::string folder = defaultFolder;
  if (const char* named = std::getenv((prefix + "_CAPTURE").c_str()); named != nullptr && *named != '\0') {
    std::string target = named;
    struct stat info {};
    // A trailing '/' counts as a folder even when it does not exist yet; otherwise stat decides.
    bool isFolder = target.ends_with('/') || (stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    if (isFolder) {
      folder = target;
    } else {
      size_t slash = target.rfind('/');
      // "logs/run.pcapng" gives "logs/", a bare "run.pcapng" gives ".".
      folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    }
  }
  settings.firstFile = TimestampedCaptureFile(folder, program);
  return settings;
}

std::optional<std::string> StartCaptureFromEnvironment(CaptureSwitch& capture, const std::string& prefix,
                                                       const std::string& program,
                                                       const std::function<void(const std::string&)>& report) {
  std::string error;
  auto settings = CaptureSettingsFromEnvironment(prefix, program, error);
  if (!settings) {
    // An empty error means capture is simply off, which is not reported.
    if (!error.empty()) report("capture not started: " + error);
    return std::nullopt;
  }
  if (!capture.Start(*settings, error)) {
    report("capture not started: " + error);
    return std::nullopt;
  }
  return settings->firstFile;
}

}  // namespace platform::capture
