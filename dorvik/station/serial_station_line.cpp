/*
 * Keeps the station's serial line behind one mutex, so the send thread's writes never meet the
 * reader's close or reopen of the descriptor, and runs the reader thread that moves arriving bytes
 * into the input ring. The reader polls the line and a stop event together and pushes each read
 * chunk as one ring entry. It stops reading while the ring is full. On a hang-up or a failed read
 * it closes the line and tries to open it again, with a delay that doubles from 1 s up to 5 s.
 * Health counters record the bytes, losses, returns and time lost.
 */
#include "dorvik/station/serial_station_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dorvik/health/dorvik_health.h"
#include "platform/capture/capture_switch.h"

namespace dorvik {

bool SerialStationLine::IsOpen() const {
  std::lock_guard guard(lock_);
  return line_.IsOpen();
}

// Only the bytes the line actually took are captured and counted. A negative result (a write
// error) skips capture, counting and NoteOutput alike.
bool SerialStationLine::Write(std::string_view bytes) {
  std::lock_guard guard(lock_);
  int written = line_.Write(bytes);
  if (tap && written > 0) tap->Sent(bytes.substr(0, static_cast<size_t>(written)));
  if (written > 0) Health().station.bytesOut.Add(static_cast<uint64_t>(written));
  bool whole = written == static_cast<int>(bytes.size());
  // A write error is the reader's to find (it loses the line); this is the
  // line that is there and takes nothing, or part of a frame.
  if (written >= 0) NoteOutput(whole, static_cast<size_t>(written), bytes.size());
  return whole;
}

void SerialStationLine::ReportOutputTo(std::function<void(const std::string&)> report) {
  std::lock_guard guard(lock_);
  report_ = std::move(report);
}

// Called from Write with lock_ held. It reports only changes of episode: the first short write
// marks the start, and the first whole write after it reports how long the line was held. Writes
// in between say nothing. Example: 3 of 20 bytes taken is said once, and a later whole write says
// "sends again after 2.4 s".
void SerialStationLine::NoteOutput(bool whole, size_t taken, size_t size) {
  bool held = !whole;
  if (held == outputHeld_) return;  // the same episode goes on
  auto now = std::chrono::steady_clock::now();
  std::string said;
  if (held) {
    outputHeld_ = true;
    outputHeldSince_ = now;
    said = portName_ + ": the line takes no output (" + std::to_string(taken) + " of " + std::to_string(size) +
           " bytes of a frame taken); frames are not sent until it does";
  } else {
    outputHeld_ = false;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - outputHeldSince_).count());
    said = portName_ + ": the line sends again after " + seconds + " s";
  }
  if (report_) report_(said);
}

int SerialStationLine::PendingOutput() {
  std::lock_guard guard(lock_);
  return line_.PendingOutput();
}

void SerialStationLine::DiscardOutput() {
  std::lock_guard guard(lock_);
  line_.PurgeOutput();
}

int SerialStationLine::Fd() const {
  std::lock_guard guard(lock_);
  return line_.Fd();
}

void SerialStationLine::Close() {
  std::lock_guard guard(lock_);
  line_.Close();
}

// The port is opened before the lock is taken, so a slow open never blocks the send thread; only
// moving the new line into line_ happens under the lock.
bool SerialStationLine::Reopen(std::string& detail) {
  platform::SerialOpenError error;
  platform::SerialLine opened = platform::SerialLine::Open(portName_, error, detail);
  if (!opened.IsOpen()) return false;
  std::lock_guard guard(lock_);
  line_ = std::move(opened);
  return true;
}

platform::LineLatency SerialStationLine::Latency() const {
  std::lock_guard guard(lock_);
  return line_.Latency();
}

// A closed line is skipped. Every call records the latency in the health metrics, but it is traced
// only when it differs from the last traced value; latencySaid_ starts empty, so the first open is
// always traced.
void StationPortReader::SayLatency() {
  if (line_.Fd() < 0) return;
  platform::LineLatency got = line_.Latency();
  Health().station.latency.Record(got);
  if (latencySaid_ == got) return;
  latencySaid_ = got;
  trace_(line_.PortName() + ": " + got.Describe());
}

// The output reports go to the trace before the thread runs; a second Start does not start another
// thread.
void StationPortReader::Start() {
  line_.ReportOutputTo(trace_);
  SayLatency();
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

// Stop signals both places the loop can wait: the stop event ends the poll in Run and in Rest, and
// the ring is woken too. The report hook is removed only after the thread has joined.
void StationPortReader::Stop() {
  stopping_ = true;
  stop_.Signal();
  ring_.Wake();
  if (thread_.joinable()) thread_.join();
  line_.ReportOutputTo(nullptr);
}

// The poll result is ignored; whether the time ran out or the stop event fired, only stopping_
// decides.
bool StationPortReader::Rest(int ms) {
  pollfd stop{stop_.Fd(), POLLIN, 0};
  poll(&stop, 1, ms);
  return !stopping_;
}

// Each loss restarts the backoff at kFirstReopenMs and records lostSince_, from which TryReopen
// measures the outage.
void StationPortReader::Lose(const std::string& reason) {
  line_.Close();
  lost_ = true;
  lostSince_ = std::chrono::steady_clock::now();
  reopenDelayMs_ = kFirstReopenMs;
  reopenAt_ = lostSince_ + std::chrono::milliseconds(reopenDelayMs_);
  Health().station.up.Set(0);
  Health().station.losses.Add();
  trace_(line_.PortName() + " lost (" + reason + "); opening it again every 1 to 5 s");
  if (onLineState) onLineState(false, reason);
}

void StationPortReader::TryReopen() {
  auto now = std::chrono::steady_clock::now();
  std::string detail;
  if (!line_.Reopen(detail)) {
    // Each failed attempt doubles the delay up to the cap: 1000, 2000, 4000, 5000, 5000 ms.
    reopenDelayMs_ = std::min(reopenDelayMs_ * 2, kLongestReopenMs);
    reopenAt_ = now + std::chrono::milliseconds(reopenDelayMs_);
    return;
  }
  lost_ = false;
  SayLatency();
  now = std::chrono::steady_clock::now();  // opening takes its time: lost until now
  Health().station.up.Set(1);
  Health().station.returns.Add();
  Health().station.lostMs.Add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lostSince_).count()));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - lostSince_).count());
  trace_(line_.PortName() + " back after " + seconds + " s; polling resumes");
  if (onLineState) onLineState(true, "");
}

void StationPortReader::Run() {
  char buffer[1024];
  bool heldReported = false;
  while (!stopping_) {
    progress.Bump();
    // While the line is lost, the loop sleeps until reopenAt_ plus 1 ms, so it wakes after the
    // deadline rather than just before it, then tries one reopen. Each pass still bumps progress.
    if (lost_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reopenAt_ - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        Rest(static_cast<int>(left.count()) + 1);
      } else {
        TryReopen();
      }
      continue;
    }
    // With the ring full nothing is read, so the bytes wait in the driver. The trace is said once
    // per full spell; heldReported resets on the next pass that finds room.
    if (ring_.Full()) {
      if (!heldReported) trace_("input ring full: input held in the line until the receiver catches up");
      heldReported = true;
      ring_.WaitForRoom(100);
      continue;
    }
    heldReported = false;
    int fd = line_.Fd();
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    // A timeout, a poll error or the stop signal starts the next pass, which checks stopping_
    // again.
    if (poll(fds, 2, 500) <= 0 || fds[1].revents != 0) continue;
    // A hang-up or error is treated as a loss only when no input is pending; with POLLIN still
    // set, the read below comes first.
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      Lose("the device hung up");
      continue;
    }
    // Bytes that arrived before a hang-up are read first: a request that
    // came in whole still reaches the host.
    ssize_t n = read(fd, buffer, sizeof buffer);
    // EAGAIN, EWOULDBLOCK and EINTR only retry; any other error loses the line.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      Lose(std::string("read failed: ") + std::strerror(errno));
      continue;
    }
    if (n == 0) {
      Lose("the device hung up");  // end of file on a terminal line
      continue;
    }
    Health().station.bytesIn.Add(static_cast<uint64_t>(n));
    if (onQueued) onQueued();
    if (line_.tap) line_.tap->Received(std::string_view(buffer, static_cast<size_t>(n)));
    ring_.Push(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace dorvik
