/*
 * Stands in front of the C library's file calls for the whole process, so that a test can watch
 * them or make chosen ones fail. The wrappers at the bottom work out a path for the call and ask
 * check(), which consults the rules queued by Fail() and logs an event while recording is on. A
 * nonzero answer becomes errno and a return of -1 without touching the file system; otherwise the
 * call goes on to the real function. Rules and events share one mutex, while two atomic flags keep
 * the idle path cheap.
 */
#include "tests/support/faults/syscall_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace testsupport::faults {
namespace {

struct Rule {
  Op op;
  std::string match;
  int error;
  // Failures left to hand out; check() counts it down and drops the rule when it runs out.
  int count;
};

std::mutex mu;
std::vector<Rule> rules;
std::vector<Event> events;
std::atomic<bool> armed{false};
std::atomic<bool> recording{false};

// RTLD_NEXT looks past this program's own definition; a plain lookup could find the wrapper again
// and recurse without end.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string fdPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  // readlink() adds no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path, which matches nothing but a rule with an empty `match`.
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The errno a call must fail with, or 0; records the call.
int check(Op op, const std::string& path, bool directory = false) {
  if (!armed && !recording) return 0;
  std::lock_guard lock(mu);
  int error = 0;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    // The first matching rule in the order of the Fail() calls wins and is the one used up. With
    // EIO queued twice and then ENOSPC for the same path, three calls get EIO, EIO, ENOSPC.
    if (it->op == op && path.find(it->match) != std::string::npos) {
      error = it->error;
      // Erasing invalidates `it`, so the loop has to end right after.
      if (--it->count <= 0) rules.erase(it);
      break;
    }
  }
  armed = !rules.empty();
  // Logged before the real call runs, so `error` holds the injected errno and not one from the
  // system.
  if (recording) events.push_back(Event{op, path, directory, error});
  return error;
}

bool isDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int openCommon(const char* name, int dirfd, const char* path, int flags, mode_t mode, bool at) {
  if (armed || recording) {
    std::string p = path;
    // Gives rules a full path to match: "b" relative to a descriptor for /tmp/a becomes /tmp/a/b.
    // Paths relative to the working directory stay as the caller wrote them.
    if (at && dirfd != AT_FDCWD && !p.empty() && p[0] != '/') p = fdPath(dirfd) + "/" + p;
    // The flag decides, not whether the file exists: opening an existing file with O_CREAT counts
    // as kCreate.
    if (int e = check((flags & O_CREAT) != 0 ? Op::kCreate : Op::kOpen, p)) {
      errno = e;
      return -1;
    }
  }
  if (at) {
    using Fn = int (*)(int, const char*, int, ...);
    static Fn real = next<Fn>(name);
    return real(dirfd, path, flags, mode);
  }
  using Fn = int (*)(const char*, int, ...);
  static Fn real = next<Fn>(name);
  return real(path, flags, mode);
}

mode_t modeOf(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int flushCommon(const char* name, int fd) {
  if (armed || recording) {
    if (int e = check(Op::kFlush, fdPath(fd), isDirectory(fd))) {
      errno = e;
      return -1;
    }
  }
  using Fn = int (*)(int);
  static Fn realFsync = next<Fn>("fsync");
  static Fn realFdatasync = next<Fn>("fdatasync");
  // The second letter tells the two apart: 'd' in "fdatasync", 's' in "fsync".
  return (name[1] == 'd' ? realFdatasync : realFsync)(fd);
}

}  // namespace

void Fail(Op op, const std::string& match, int error, int count) {
  std::lock_guard lock(mu);
  rules.push_back(Rule{op, match, error, count});
  armed = true;
}

// Leaves the recording flag alone, so clearing in the middle of a recording starts a fresh list.
void Clear() {
  std::lock_guard lock(mu);
  rules.clear();
  events.clear();
  armed = false;
}

void Record(bool on) { recording = on; }

std::vector<Event> Events() {
  std::lock_guard lock(mu);
  return events;
}

}  // namespace testsupport::faults

using testsupport::faults::Op;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = testsupport::faults::modeOf(flags, ap);
  va_end(ap);
  return testsupport::faults::openCommon("open", AT_FDCWD, path, flags, mode, false);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = testsupport::faults::modeOf(flags, ap);
  va_end(ap);
  return testsupport::faults::openCommon("open64", AT_FDCWD, path, flags, mode, false);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = testsupport::faults::modeOf(flags, ap);
  va_end(ap);
  return testsupport::faults::openCommon("openat", dirfd, path, flags, mode, true);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = testsupport::faults::modeOf(flags, ap);
  va_end(ap);
  return testsupport::faults::openCommon("openat64", dirfd, path, flags, mode, true);
}

int fsync(int fd) { return testsupport::faults::flushCommon("fsync", fd); }
int fdatasync(int fd) { return testsupport::faults::flushCommon("fdatasync", fd); }

int rename(const char* from, const char* to) {
  // Rules see the target alone; one that matches just the source name does not fire.
  if (int e = testsupport::faults::check(Op::kRename, to)) {
    errno = e;
    return -1;
  }
  using Fn = int (*)(const char*, const char*);
  static Fn real = testsupport::faults::next<Fn>("rename");
  return real(from, to);
}

int unlink(const char* path) {
  if (int e = testsupport::faults::check(Op::kRemove, path)) {
    errno = e;
    return -1;
  }
  using Fn = int (*)(const char*);
  static Fn real = testsupport::faults::next<Fn>("unlink");
  return real(path);
}

int truncate(const char* path, off_t length) {
  if (int e = testsupport::faults::check(Op::kTruncate, path)) {
    errno = e;
    return -1;
  }
  using Fn = int (*)(const char*, off_t);
  static Fn real = testsupport::faults::next<Fn>("truncate");
  return real(path, length);
}

int ftruncate(int fd, off_t length) {
  // Tested here as well as in check(), to spare the readlink() when nothing is armed or recorded.
  if (testsupport::faults::armed || testsupport::faults::recording) {
    if (int e = testsupport::faults::check(Op::kTruncate, testsupport::faults::fdPath(fd))) {
      errno = e;
      return -1;
    }
  }
  using Fn = int (*)(int, off_t);
  static Fn real = testsupport::faults::next<Fn>("ftruncate");
  return real(fd, length);
}

}  // extern "C"
