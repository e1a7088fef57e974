/*
 * Each accessor takes its owner's mutex and returns a copy, so readers on other threads get a
 * snapshot of the pending terminals, the resend list or the time reply, never a reference into
 * shared state.
 */
#include "dorvik/station/station_state.h"

#include <algorithm>

namespace dorvik {

void DownloadLists::SetPending(std::vector<int> terminals) {
  std::lock_guard guard(lock_);
  pending_ = std::move(terminals);
}

void DownloadLists::RemovePending(int terminal) {
  std::lock_guard guard(lock_);
  // Removes every occurrence of the terminal; a terminal that is not listed changes nothing.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), terminal), pending_.end());
}

std::vector<int> DownloadLists::Pending() {
  std::lock_guard guard(lock_);
  return pending_;
}

void DownloadLists::ClearResend() {
  std::lock_guard guard(lock_);
  resend_.clear();
}

bool DownloadLists::AddResend(ResendEntry entry) {
  std::lock_guard guard(lock_);
  // Once the list holds kResendListSize entries, later ones are refused; old ones are never
  // replaced.
  if (resend_.size() >= kResendListSize) return false;
  resend_.push_back(std::move(entry));
  return true;
}

std::vector<ResendEntry> DownloadLists::Resend() {
  std::lock_guard guard(lock_);
  return resend_;
}

void StationState::SetTimeReply(const std::string& content) {
  std::lock_guard guard(lock_);
  timeReply_ = content;
}

std::string StationState::TimeReply() {
  std::lock_guard guard(lock_);
  return timeReply_;
}

}  // namespace dorvik
