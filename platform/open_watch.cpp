/*
 * Keeps a non-blocking inotify watch on a folder and a set of names seen opened. Expect and Opened
 * first drain every waiting event into the set. Expect then forgets the name, so only opens after
 * it count.
 */
#include "platform/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>

namespace platform {

OpenWatch::OpenWatch(const std::string& folder) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) close(fd_);
}

// Only bytes below 0x80 are lowered, so "Req.TXT" and "req.txt" share one key while UTF-8 bytes
// stay as they are.
std::string OpenWatch::Key(const std::string& name) const {
  std::string key = name;
  for (char& c : key) {
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

void OpenWatch::Collect() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Opens of the watched folder itself carry no name (len 0) and are passed over.
      if (event->len > 0 && (event->mask & IN_OPEN) != 0) opened_.insert(Key(event->name));
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void OpenWatch::Expect(const std::string& name) {
  Collect();
  opened_.erase(Key(name));
}

bool OpenWatch::Opened(const std::string& name) {
  Collect();
  return opened_.count(Key(name)) != 0;
}

}  // namespace platform
