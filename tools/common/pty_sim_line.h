#pragma once
// Runs a simulator on a pseudo-terminal in its own thread: what the program
// writes is fed to the simulator, and its replies are written back (after
// their delay, if any). Tests reach the simulator under the line's lock.
// With an adapter latency, what the simulator sends passes a simulated
// USB-serial adapter on its way to the program, as on a real line.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/wake_event.h"
#include "tools/common/pty_line.h"
#include "tools/common/usb_serial_adapter.h"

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
    SendFromDevice(bytes);
    wake_.Signal();  // the line's thread takes the adapter's new release time
  }
  // The simulator's bytes reach the program through a USB-serial adapter
  // whose latency timer runs `ms` (1 to 255); 0: straight onto the pty.
  void SetAdapterLatency(int ms) {
    std::lock_guard guard(lock_);
    adapterLatency_ = std::chrono::milliseconds(ms);
    StartAdapter();
    wake_.Signal();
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
  // Under lock_. A plugged-in adapter starts its latency timer afresh.
  void StartAdapter() {
    adapter_.reset();
    if (adapterLatency_.count() > 0) adapter_.emplace(adapterLatency_, std::chrono::steady_clock::now());
  }
  // Under lock_: the simulator's bytes, held by the adapter if there is one.
  void SendFromDevice(const std::string& bytes) {
    if (!adapter_) {
      WriteAll(bytes);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    adapter_->Receive(bytes, now);
    WriteAll(adapter_->Deliver(now));
  }
  // What the adapter lets go by now reaches the program; returns when it
  // lets go next (time_point::max() when it holds nothing).
  std::chrono::steady_clock::time_point ReleaseDue() {
    std::lock_guard guard(lock_);
    if (!adapter_) return std::chrono::steady_clock::time_point::max();
    WriteAll(adapter_->Deliver(std::chrono::steady_clock::now()));
    return adapter_->NextRelease();
  }
  // A reply's delay, during which the adapter still lets go on time.
  void PauseFor(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
      auto next = std::min(ReleaseDue(), until);
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_until(next);
    }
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
      adapter_.reset();  // what it held goes with it
      replugAt_ = now + std::chrono::milliseconds(ms);
    }
    if (!pty_ && now >= replugAt_) {
      pty_ = std::make_unique<PtyLine>(linkPath_);
      StartAdapter();
    }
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
      // Wakes for the program's bytes, for the adapter's next release, or
      // at the latest after 50 ms to see whether to stop or unplug.
      auto wakeAt = std::min(ReleaseDue(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      auto wait = std::max(wakeAt - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd in[2] = {{master, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
      int ready = ppoll(in, 2, &timeout, nullptr);
      if (in[1].revents != 0) wake_.Clear();
      if (ready <= 0 || in[0].revents == 0) continue;
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      carried_ += static_cast<uint64_t>(n);
      std::vector<TimedReply> replies;
      {
        std::lock_guard guard(lock_);
        replies = sim_.Replies(std::string_view(buffer, static_cast<size_t>(n)));
      }
      for (const auto& reply : replies) {
        if (reply.delayMs > 0) PauseFor(reply.delayMs);
        std::lock_guard guard(lock_);
        SendFromDevice(reply.bytes);
      }
    }
  }

  std::string linkPath_;
  std::unique_ptr<PtyLine> pty_;  // none while unplugged
  std::chrono::steady_clock::time_point replugAt_;
  std::atomic<int> unplugMs_{-1};
  std::atomic<uint64_t> carried_{0};
  std::chrono::milliseconds adapterLatency_{0};
  std::optional<UsbSerialAdapter> adapter_;  // none without an adapter latency, or while unplugged
  platform::WakeEvent wake_;
  Sim sim_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tools
