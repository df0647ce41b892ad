#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "gateway/queue_format.h"

// Small pieces of the durable queue that touch files: descriptors, whole writes, directory
// flushes, the saved-position file, and files set aside.
namespace gateway {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<Fd>;

// write(2) of all of `n` bytes; false with errno set (ENOSPC for a write that makes no progress).
bool WriteFull(int fd, const void* buf, size_t n);
// pread(2) of `n` bytes, short only at the end of the file; -1 with errno set.
ssize_t PreadFull(int fd, void* buf, size_t n, off_t offset);
// A reader of the records of the file open as `fd`, from `start` up to `limit`.
SegmentReader FileReader(int fd, uint64_t start, uint64_t limit);
// fsync of a directory, by path; the system's error text on failure.
common::Error SyncDirectory(const std::string& dir);
// The directory `dir`, made when missing (and then flushed in its parent, whose entry for it is as
// much a part of what it holds as its files), open for flushing. `what` names it in errors.
common::Result<SharedFd> OpenDirectory(const std::string& dir, const std::string& what);
// Replaces `path` by `content` durably: written to path.tmp, flushed, renamed over path, and the
// directory `dirFd` flushed.
common::Error ReplaceFile(const std::string& path, const std::string& content, int dirFd);
// Renames `path` to path.<why>-<time>, so that an operator finds it; the new name, or empty with
// errno set.
std::string SetAside(const std::string& path, const char* why);

// A lane's saved position (see LanePosition): a file of slots written in turn, allocated in full
// when made so that saving a position never needs room on a full disk.
class PositionFile {
 public:
  PositionFile() = default;
  // Reads the file at `path` when it exists. A file that cannot be read is set aside (the
  // position is lost, the records are not: they are sent again). Never fails: a file that cannot
  // be made now is made by a later Store.
  struct Loaded {
    LanePosition position;
    uint64_t damagedBytes = 0;
    std::string problem;   // what was wrong with the file, for a message; empty when nothing
    bool rewrite = false;  // it should be written anew (Rewrite) before it is used
    bool lost = false;     // missing, unreadable or without an intact entry
  };
  Loaded Load(const std::string& path);
  // Writes `position` to the kernel; creates the file first when missing. The directory needs a
  // flush afterwards when `created` is set.
  common::Error Store(const LanePosition& position, bool& created);
  // Replaces the file by one holding only `position`, flushed, as ReplaceFile does.
  common::Error Rewrite(const LanePosition& position, int dirFd);
  // Flushes what Store wrote since the last Sync.
  common::Error Sync();
  // The descriptor to flush when Store wrote since the last flush (then no longer dirty), for a
  // flush outside a lock; MarkDirty when that flush fails.
  SharedFd TakeDirty();
  void MarkDirty() { dirty_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SharedFd fd_;
  uint64_t counter_ = 0;
  bool dirty_ = false;
};

}  // namespace gateway
