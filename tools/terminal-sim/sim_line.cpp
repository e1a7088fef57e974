/*
 * Runs a TerminalSimulator behind a pseudo-terminal. Start launches a thread that polls the master
 * side, feeds each read to the simulator under lock_, and writes the returned replies back. With
 * and WaitFor let other threads change or inspect the simulator under the same lock. Stop sets
 * stop_ and joins the thread, and the destructor calls it.
 */
#include "tools/terminal-sim/sim_line.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace tools {

namespace {
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd out{fd, POLLOUT, 0};
      // If the pty stays full for 100 ms, or poll fails, the rest of the reply is dropped rather
      // than blocking the loop.
      if (poll(&out, 1, 100) <= 0) return;
    }
  }
}
}  // namespace

SimLine::SimLine(const std::string& comportDir, const std::string& portName)
    : pty_(comportDir + "/" + Upper(portName)), sim_(portName) {}

SimLine::~SimLine() { Stop(); }

void SimLine::With(const std::function<void(TerminalSimulator&)>& edit) {
  std::lock_guard guard(lock_);
  edit(sim_);
}

bool SimLine::WaitFor(const std::function<bool(TerminalSimulator&)>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard guard(lock_);
      if (done(sim_)) return true;
    }
    // WaitFor rechecks about every 2 ms and makes one last check after the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard guard(lock_);
  return done(sim_);
}

void SimLine::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void SimLine::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SimLine::Run() {
  char buffer[512];
  while (!stop_) {
    pollfd in{pty_.MasterFd(), POLLIN, 0};
    // The 50 ms timeout bounds how long Stop waits for the loop to see stop_.
    if (poll(&in, 1, 50) <= 0) continue;
    ssize_t n = read(pty_.MasterFd(), buffer, sizeof buffer);
    if (n <= 0) continue;
    std::vector<SimReply> replies;
    {
      std::lock_guard guard(lock_);
      replies = sim_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
    if (onBytes) onBytes();
    // Delays and writes happen after the lock is released, so With and WaitFor are not held up by
    // a delayed reply.
    for (const auto& reply : replies) {
      if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
      WriteAll(pty_.MasterFd(), reply.bytes);
    }
  }
}

}  // namespace tools
