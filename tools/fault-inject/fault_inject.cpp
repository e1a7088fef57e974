// Fault injection for the file and descriptor calls of rovan, dorvik and the
// simulators, loaded with LD_PRELOAD. An LD_PRELOAD library rather than a
// hook in platform/: it reaches every call the real program makes (our own
// files, the C++ streams of the logs, the serial lines) without a test path
// in the shipped code, and the same binaries run with and without it.
//
//   RD_FAULTS="call:glob:action[:times=N];..."
//     call    open | write | rename | fsync | read | unlink
//     glob    matched (fnmatch) against the base name of the file; for a
//             descriptor, the name it was opened with; for rename, either name
//     action  fail=ERRNO (ENOSPC, EIO, EACCES, EROFS, ...) or stall=MS
//     times=N only the first N matching calls
//   RD_FAULTS_FILE=path  the rules, one per line or separated by ';', read
//                        again whenever the file changes
//   RD_FAULTS_LOG=path   one line appended for every fault applied
//
// What a rule reaches: open rules also fail fopen; write and read rules
// reach write(2) and read(2) as the program calls them, the C++ streams
// included, but not stdio's fwrite/fflush, whose writes glibc makes inside
// itself. Files a test must be able to fail are therefore written with
// write(2): the line captures are, so "write:*.pcapng:fail=ENOSPC" fails
// every capture file (the first and the rotated ones) and
// "open:*.pcapng:fail=EACCES" their creation.
//
// Only plain C calls are used inside the interposed functions (no iostreams,
// no allocation on the call path), and the real functions are reached with
// dlsym(RTLD_NEXT), so sanitizer interceptors behind us still run.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Call { kOpen, kWrite, kRename, kFsync, kRead, kUnlink, kCallCount };
const char* const kCallNames[kCallCount] = {"open", "write", "rename", "fsync", "read", "unlink"};

struct Rule {
  Call call;
  char glob[128];
  int failErrno;  // 0: stall instead
  int stallMs;
  int times;      // -1: always
  std::atomic<int> used;
};

constexpr int kMaxRules = 32;
struct RuleSet {
  Rule rules[kMaxRules];
  int count = 0;
  RuleSet* previous = nullptr;  // kept reachable, so leak checkers stay quiet
};

// Rule sets are swapped in whole and never freed: a call still reading the
// old set stays safe, and a test changes its rules a handful of times. Each
// new set holds the one before it.
std::atomic<RuleSet*> g_rules{nullptr};
pthread_mutex_t g_reloadLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_loaded{false};
struct timespec g_fileStamp = {0, 0};
std::atomic<long long> g_nextCheckMs{0};

constexpr int kMaxTrackedFd = 4096;
char g_fdNames[kMaxTrackedFd][96];
pthread_mutex_t g_fdLock = PTHREAD_MUTEX_INITIALIZER;

template <typename F>
F Real(F& slot, const char* name) {
  if (!slot) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return slot;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using FsyncFn = int (*)(int);
using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using CloseFn = int (*)(int);

OpenFn real_open, real_open64;
OpenatFn real_openat, real_openat64;
FopenFn real_fopen, real_fopen64;
WriteFn real_write;
ReadFn real_read;
RenameFn real_rename;
RenameatFn real_renameat;
Renameat2Fn real_renameat2;
FsyncFn real_fsync, real_fdatasync;
UnlinkFn real_unlink, real_remove;
UnlinkatFn real_unlinkat;
CloseFn real_close;

long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char* BaseName(const char* path) {
  if (!path) return "";
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int ErrnoByName(const char* name) {
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EROFS", EROFS},
                {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN},
                {"EINTR", EINTR},   {"EBADF", EBADF},   {"EFBIG", EFBIG},   {"ENXIO", ENXIO}};
  for (const auto& entry : kNames)
    if (strcmp(entry.name, name) == 0) return entry.value;
  int number = atoi(name);
  return number > 0 ? number : EIO;
}

// Parses "call:glob:action[:times=N]"; false for a malformed rule.
bool ParseRule(const char* text, Rule& rule) {
  char copy[256];
  snprintf(copy, sizeof copy, "%s", text);
  char* fields[4] = {};
  int count = 0;
  for (char* save = nullptr, *part = strtok_r(copy, ":", &save); part && count < 4; part = strtok_r(nullptr, ":", &save))
    fields[count++] = part;
  if (count < 3) return false;
  int call = -1;
  for (int i = 0; i < kCallCount; ++i)
    if (strcmp(fields[0], kCallNames[i]) == 0) call = i;
  if (call < 0) return false;
  rule.call = static_cast<Call>(call);
  snprintf(rule.glob, sizeof rule.glob, "%s", fields[1]);
  rule.failErrno = 0;
  rule.stallMs = 0;
  if (strncmp(fields[2], "fail=", 5) == 0) {
    rule.failErrno = ErrnoByName(fields[2] + 5);
  } else if (strncmp(fields[2], "stall=", 6) == 0) {
    rule.stallMs = atoi(fields[2] + 6);
  } else {
    return false;
  }
  rule.times = -1;
  if (count == 4 && strncmp(fields[3], "times=", 6) == 0) rule.times = atoi(fields[3] + 6);
  rule.used.store(0);
  return true;
}

RuleSet* ParseRules(const char* text) {
  RuleSet* set = new RuleSet();
  const char* at = text;
  while (*at && set->count < kMaxRules) {
    size_t length = strcspn(at, ";\n");
    char one[256];
    size_t copied = length < sizeof one - 1 ? length : sizeof one - 1;
    memcpy(one, at, copied);
    one[copied] = '\0';
    // Blanks around a rule (and a CR of a CR LF file) are not part of it.
    char* start = one;
    while (*start == ' ' || *start == '\t') ++start;
    for (char* end = start + strlen(start); end > start && (end[-1] == ' ' || end[-1] == '\r' || end[-1] == '\t');)
      *--end = '\0';
    if (*start && *start != '#' && ParseRule(start, set->rules[set->count])) ++set->count;
    at += length;
    if (*at) ++at;
  }
  return set;
}

void ReloadFromFile(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) {
    if (g_fileStamp.tv_sec != 0 || g_fileStamp.tv_nsec != 0 || !g_rules.load()) {
      g_fileStamp = {0, 0};
      RuleSet* empty = new RuleSet();
      empty->previous = g_rules.load();
      g_rules.store(empty);
    }
    return;
  }
  if (g_rules.load() && info.st_mtim.tv_sec == g_fileStamp.tv_sec && info.st_mtim.tv_nsec == g_fileStamp.tv_nsec) return;
  g_fileStamp = info.st_mtim;
  char text[4096] = {};
  int fd = Real(real_open, "open")(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = Real(real_read, "read")(fd, text, sizeof text - 1);
    if (n > 0) text[n] = '\0';
    Real(real_close, "close")(fd);
  }
  RuleSet* parsed = ParseRules(text);
  parsed->previous = g_rules.load();
  g_rules.store(parsed);
}

RuleSet* CurrentRules() {
  const char* file = getenv("RD_FAULTS_FILE");
  if (file && *file) {
    long long now = NowMs();
    if (now >= g_nextCheckMs.load(std::memory_order_relaxed)) {
      pthread_mutex_lock(&g_reloadLock);
      ReloadFromFile(file);
      g_nextCheckMs.store(now + 50, std::memory_order_relaxed);
      pthread_mutex_unlock(&g_reloadLock);
    }
    return g_rules.load();
  }
  if (!g_loaded.load()) {
    pthread_mutex_lock(&g_reloadLock);
    if (!g_loaded.load()) {
      const char* text = getenv("RD_FAULTS");
      g_rules.store(ParseRules(text ? text : ""));
      g_loaded.store(true);
    }
    pthread_mutex_unlock(&g_reloadLock);
  }
  return g_rules.load();
}

void LogFault(const Rule& rule, const char* name) {
  const char* path = getenv("RD_FAULTS_LOG");
  if (!path || !*path) return;
  char line[320];
  int length = rule.failErrno ? snprintf(line, sizeof line, "%d %s %s fail %s\n", getpid(), kCallNames[rule.call], name,
                                         strerrorname_np(rule.failErrno))
                              : snprintf(line, sizeof line, "%d %s %s stall %d\n", getpid(), kCallNames[rule.call],
                                         name, rule.stallMs);
  int fd = Real(real_open, "open")(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0) (void)!Real(real_write, "write")(fd, line, static_cast<size_t>(length));
  Real(real_close, "close")(fd);
}

// Applies the first rule for `call` that matches either name: a stall sleeps
// here and lets the call go on; a failure returns its errno (0: go on).
int Inject(Call call, const char* name, const char* otherName = nullptr) {
  RuleSet* set = CurrentRules();
  if (!set || set->count == 0) return 0;
  for (int i = 0; i < set->count; ++i) {
    Rule& rule = set->rules[i];
    if (rule.call != call) continue;
    const char* matched = nullptr;
    if (name && *name && fnmatch(rule.glob, name, 0) == 0) matched = name;
    else if (otherName && *otherName && fnmatch(rule.glob, otherName, 0) == 0) matched = otherName;
    if (!matched) continue;
    if (rule.times >= 0 && rule.used.fetch_add(1) >= rule.times) continue;
    LogFault(rule, matched);
    if (rule.failErrno) return rule.failErrno;
    struct timespec pause = {rule.stallMs / 1000, (rule.stallMs % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return 0;
  }
  return 0;
}

void Remember(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  pthread_mutex_lock(&g_fdLock);
  snprintf(g_fdNames[fd], sizeof g_fdNames[fd], "%s", BaseName(path));
  pthread_mutex_unlock(&g_fdLock);
}

// Copies the name `fd` was opened with into `name` (empty when unknown).
void NameOf(int fd, char (&name)[96]) {
  name[0] = '\0';
  if (fd < 0 || fd >= kMaxTrackedFd) return;
  pthread_mutex_lock(&g_fdLock);
  memcpy(name, g_fdNames[fd], sizeof name);
  pthread_mutex_unlock(&g_fdLock);
}

bool TakesMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int OpenCommon(OpenFn& slot, const char* symbol, const char* path, int flags, mode_t mode) {
  if (int error = Inject(kOpen, BaseName(path))) {
    errno = error;
    return -1;
  }
  int fd = Real(slot, symbol)(path, flags, mode);
  if (fd >= 0) Remember(fd, path);
  return fd;
}

int OpenatCommon(OpenatFn& slot, const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
  if (int error = Inject(kOpen, BaseName(path))) {
    errno = error;
    return -1;
  }
  int fd = Real(slot, symbol)(dirfd, path, flags, mode);
  if (fd >= 0) Remember(fd, path);
  return fd;
}

FILE* FopenCommon(FopenFn& slot, const char* symbol, const char* path, const char* mode) {
  if (int error = Inject(kOpen, BaseName(path))) {
    errno = error;
    return nullptr;
  }
  FILE* file = Real(slot, symbol)(path, mode);
  if (file) Remember(fileno(file), path);
  return file;
}

int FsyncCommon(FsyncFn& slot, const char* symbol, int fd) {
  char name[96];
  NameOf(fd, name);
  if (int error = Inject(kFsync, name)) {
    errno = error;
    return -1;
  }
  return Real(slot, symbol)(fd);
}

int UnlinkCommon(UnlinkFn& slot, const char* symbol, const char* path) {
  if (int error = Inject(kUnlink, BaseName(path))) {
    errno = error;
    return -1;
  }
  return Real(slot, symbol)(path);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return OpenCommon(real_open, "open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return OpenCommon(real_open64, "open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return OpenatCommon(real_openat, "openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  return OpenatCommon(real_openat64, "openat64", dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return FopenCommon(real_fopen, "fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return FopenCommon(real_fopen64, "fopen64", path, mode); }

ssize_t write(int fd, const void* buffer, size_t count) {
  char name[96];
  NameOf(fd, name);
  if (name[0]) {
    if (int error = Inject(kWrite, name)) {
      errno = error;
      return -1;
    }
  }
  return Real(real_write, "write")(fd, buffer, count);
}

ssize_t read(int fd, void* buffer, size_t count) {
  char name[96];
  NameOf(fd, name);
  if (name[0]) {
    if (int error = Inject(kRead, name)) {
      errno = error;
      return -1;
    }
  }
  return Real(real_read, "read")(fd, buffer, count);
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxTrackedFd) {
    pthread_mutex_lock(&g_fdLock);
    g_fdNames[fd][0] = '\0';
    pthread_mutex_unlock(&g_fdLock);
  }
  return Real(real_close, "close")(fd);
}

int fsync(int fd) { return FsyncCommon(real_fsync, "fsync", fd); }
int fdatasync(int fd) { return FsyncCommon(real_fdatasync, "fdatasync", fd); }

int rename(const char* from, const char* to) {
  if (int error = Inject(kRename, BaseName(from), BaseName(to))) {
    errno = error;
    return -1;
  }
  return Real(real_rename, "rename")(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (int error = Inject(kRename, BaseName(from), BaseName(to))) {
    errno = error;
    return -1;
  }
  return Real(real_renameat, "renameat")(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (int error = Inject(kRename, BaseName(from), BaseName(to))) {
    errno = error;
    return -1;
  }
  return Real(real_renameat2, "renameat2")(fromDir, from, toDir, to, flags);
}

int unlink(const char* path) { return UnlinkCommon(real_unlink, "unlink", path); }
int remove(const char* path) { return UnlinkCommon(real_remove, "remove", path); }

int unlinkat(int dirfd, const char* path, int flags) {
  if (int error = Inject(kUnlink, BaseName(path))) {
    errno = error;
    return -1;
  }
  return Real(real_unlinkat, "unlinkat")(dirfd, path, flags);
}

}  // extern "C"
