#pragma once
// Runs a simulator on a pseudo-terminal in its own thread: what the program
// writes is fed to the simulator, and its replies are written back (after
// their delay, if any). Tests reach the simulator under the line's lock.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tools/common/pty_line.h"

namespace tools {

struct TimedReply {
  std::string bytes;
  int delayMs = 0;
};

// `Sim` offers std::vector<TimedReply> Replies(std::string_view written).
template <class Sim>
class PtySimLine {
 public:
  PtySimLine(const std::string& comportDir, const std::string& portName)
      : PtySimLine(comportDir, portName, MakeSim(portName)) {}
  PtySimLine(const std::string& comportDir, const std::string& portName, Sim sim)
      : linkPath_(comportDir + "/" + Upper(portName)),
        pty_(std::make_unique<PtyLine>(linkPath_)),
        sim_(std::move(sim)) {}
  ~PtySimLine() { Stop(); }
  PtySimLine(const PtySimLine&) = delete;
  PtySimLine& operator=(const PtySimLine&) = delete;

  void With(const std::function<void(Sim&)>& edit) {
    std::lock_guard guard(lock_);
    edit(sim_);
  }
  // Waits (real time) until `done` holds, checked under the lock.
  bool WaitFor(const std::function<bool(Sim&)>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard guard(lock_);
        if (done(sim_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard guard(lock_);
    return done(sim_);
  }
  // Writes the device's own bytes (unsolicited frames).
  void Send(const std::string& bytes) {
    std::lock_guard guard(lock_);
    WriteAll(bytes);
  }
  // The adapter is pulled out: the pty closes (the program's side hangs up)
  // and its link goes; after `ms` a new pty appears under the same name, as
  // a udev rule brings a replugged adapter back. Done by the line's thread.
  void Unplug(int ms) { unplugMs_ = ms; }
  // The line's output is held (flow control): the program's writes are not
  // taken until it is released.
  void HoldOutput(bool held) {
    std::lock_guard guard(lock_);
    if (pty_) pty_->HoldOutput(held);
  }
  bool Plugged() {
    std::lock_guard guard(lock_);
    return pty_ != nullptr;
  }
  // Every byte the program's side wrote that reached the simulator.
  uint64_t Carried() const { return carried_.load(); }
  void Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& LinkPath() const { return linkPath_; }
  // The pty's slave device (empty while unplugged).
  std::string SlavePath() {
    std::lock_guard guard(lock_);
    return pty_ ? pty_->SlavePath() : std::string();
  }

 private:
  // A simulator that names its line in its log takes the port name.
  static Sim MakeSim(const std::string& portName) {
    if constexpr (std::is_constructible_v<Sim, std::string>) {
      return Sim(portName);
    } else {
      return Sim();
    }
  }
  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
  // Under lock_. Bytes for an unplugged line are lost, as on a real one.
  void WriteAll(const std::string& bytes) {
    if (!pty_) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(pty_->MasterFd(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      pollfd out{pty_->MasterFd(), POLLOUT, 0};
      if (poll(&out, 1, 100) <= 0) return;
    }
  }
  // The pty's master, once any unplugging or replugging is done; -1 while
  // the line is out.
  int CurrentMaster() {
    std::lock_guard guard(lock_);
    auto now = std::chrono::steady_clock::now();
    if (int ms = unplugMs_.exchange(-1); ms >= 0) {
      pty_.reset();
      replugAt_ = now + std::chrono::milliseconds(ms);
    }
    if (!pty_ && now >= replugAt_) pty_ = std::make_unique<PtyLine>(linkPath_);
    return pty_ ? pty_->MasterFd() : -1;
  }
  void Run() {
    char buffer[1024];
    while (!stop_) {
      int master = CurrentMaster();
      if (master < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd in{master, POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      carried_ += static_cast<uint64_t>(n);
      std::vector<TimedReply> replies;
      {
        std::lock_guard guard(lock_);
        replies = sim_.Replies(std::string_view(buffer, static_cast<size_t>(n)));
      }
      for (const auto& reply : replies) {
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        std::lock_guard guard(lock_);
        WriteAll(reply.bytes);
      }
    }
  }

  std::string linkPath_;
  std::unique_ptr<PtyLine> pty_;  // none while unplugged
  std::chrono::steady_clock::time_point replugAt_;
  std::atomic<int> unplugMs_{-1};
  std::atomic<uint64_t> carried_{0};
  Sim sim_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tools
