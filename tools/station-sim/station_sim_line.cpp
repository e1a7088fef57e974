/*
 * Runs a StationSimulator behind a pseudo-terminal whose link is named after the upper-cased port
 * under comportDir. Start launches a thread that polls the master side, feeds each read into the
 * simulator and writes back any reply. With, WaitFor and Send all use the same lock as that
 * thread, so tests can script or inspect the simulator while it runs. Stop, which the destructor
 * also calls, sets the stop flag and joins the thread.
 */
#include "tools/station-sim/station_sim_line.h"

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
}  // namespace

StationSimLine::StationSimLine(const std::string& comportDir, const std::string& portName, int stationNumber)
    : pty_(comportDir + "/" + Upper(portName)), sim_(stationNumber) {}

StationSimLine::~StationSimLine() { Stop(); }

void StationSimLine::With(const std::function<void(StationSimulator&)>& edit) {
  std::lock_guard guard(lock_);
  edit(sim_);
}

bool StationSimLine::WaitFor(const std::function<bool(StationSimulator&)>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Checks every 2 ms and releases the lock while sleeping so the reader thread can keep feeding
  // the simulator. A last check after the deadline lets a timeout of 0 still test once.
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

void StationSimLine::Send(const std::string& bytes) {
  // Holding the lock keeps these bytes from interleaving with a reply being written by Run.
  std::lock_guard guard(lock_);
  [[maybe_unused]] ssize_t n = write(pty_.MasterFd(), bytes.data(), bytes.size());
}

void StationSimLine::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void StationSimLine::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StationSimLine::Run() {
  char buffer[1024];
  while (!stop_) {
    pollfd in{pty_.MasterFd(), POLLIN, 0};
    // The 50 ms timeout bounds how long Stop waits for the loop to see stop_.
    if (poll(&in, 1, 50) <= 0) continue;
    ssize_t n = read(pty_.MasterFd(), buffer, sizeof buffer);
    if (n <= 0) continue;
    std::lock_guard guard(lock_);
    std::string reply = sim_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (!reply.empty()) [[maybe_unused]] ssize_t w = write(pty_.MasterFd(), reply.data(), reply.size());
  }
}

}  // namespace tools
