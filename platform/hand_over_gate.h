#pragma once
// Stands between a file handed to the host and the program's close: once the
// close is confirmed the host takes nothing more, so no file may appear
// under a handed-over name after it. The file is written under a hidden
// name first; only its rename into place passes the gate. The close shuts
// the gate and waits, bounded, for a rename under way; one that outlasts
// the wait finds its hidden file removed and fails.
#include <condition_variable>
#include <mutex>
#include <string>

namespace platform {

class HandOverGate {
 public:
  // Before renaming `hidden` into place: false once the gate is shut.
  bool Enter(const std::string& hidden);
  // After the rename, whether it succeeded or not.
  void Leave();
  // Shuts the gate. A rename under way gets up to `ms` to end; after that
  // its hidden file is removed, so that it cannot put anything in place.
  // The file so removed; empty when no rename had to be undone.
  std::string Shut(int ms);
  bool Shut() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable left_;
  std::string renaming_;  // the hidden file being renamed, empty when none
  bool shut_ = false;
};

}  // namespace platform
