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
      : pty_(comportDir + "/" + Upper(portName)), sim_(std::move(sim)) {}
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
  void Start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const PtyLine& Pty() const { return pty_; }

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
  void WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(pty_.MasterFd(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      pollfd out{pty_.MasterFd(), POLLOUT, 0};
      if (poll(&out, 1, 100) <= 0) return;
    }
  }
  void Run() {
    char buffer[1024];
    while (!stop_) {
      pollfd in{pty_.MasterFd(), POLLIN, 0};
      if (poll(&in, 1, 50) <= 0) continue;
      ssize_t n = read(pty_.MasterFd(), buffer, sizeof buffer);
      if (n <= 0) continue;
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

  PtyLine pty_;
  Sim sim_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tools
