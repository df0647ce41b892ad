/*
 * Does the file work beneath a durable queue: full reads and writes that resume after
 * interruption, directory flushes, whole-file replacement, and a lane's saved position.
 * PositionFile takes its path, and the counter that picks the next slot, from Load, so Load comes
 * before Store or Rewrite. Store overwrites one slot in place and marks the file dirty; Sync, or a
 * flush of the descriptor from TakeDirty, then makes it durable. Rewrite goes through ReplaceFile
 * and builds a new file instead.
 */
#include "gateway/queue_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "common/message.h"

namespace gateway {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool WriteFull(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return leaves errno unset, so one is supplied here; looping on it could spin forever.
    if (r == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// Each pass asks for what is left at a shifted offset: if 100 bytes are wanted and 60 arrive, the
// next call asks for 40 at offset + 60. If that returns 0, the result is 60.
ssize_t PreadFull(int fd, void* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

SegmentReader FileReader(int fd, uint64_t start, uint64_t limit) {
  // The lambda holds only the descriptor number, so the caller must keep the file open while the
  // reader is in use.
  return SegmentReader(
      [fd](void* buf, size_t n, uint64_t off) {
        return PreadFull(fd, buf, n, static_cast<off_t>(off));
      },
      start, limit);
}

common::Error SyncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) return common::SystemError("flush directory", dir, errno);
  return {};
}

common::Result<SharedFd> OpenDirectory(const std::string& dir, const std::string& what) {
  if (::mkdir(dir.c_str(), 0750) == 0) {
    const size_t slash = dir.find_last_of('/');
    // "/a/b" gives "/a", "/q" gives "/", and a bare "q" gives ".".
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : dir.substr(0, slash);
    // A failed parent flush is only printed; the directory exists and is still opened.
    if (common::Error e = SyncDirectory(parent)) common::Printf("{}\n", e.text());
  } else if (errno != EEXIST) {
    return {nullptr, common::SystemError("create " + what, dir, errno)};
  }
  // EEXIST also covers a plain file of that name, which O_DIRECTORY rejects here.
  auto fd = std::make_shared<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd->ok()) return {nullptr, common::SystemError("open " + what, dir, errno)};
  return {fd, {}};
}

common::Error ReplaceFile(const std::string& path, const std::string& content, int dirFd) {
  const std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
    // The data must be flushed before the rename, or a crash could leave the final name on
    // incomplete content.
    if (!fd.ok() || !WriteFull(fd.get(), content.data(), content.size()) ||
        ::fdatasync(fd.get()) != 0) {
      // Saved first because unlink, and the close in Fd's destructor, may change errno.
      const int e = errno;
      ::unlink(tmp.c_str());
      return common::SystemError("write", tmp, e);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return common::SystemError("rename to", path, e);
  }
  if (::fsync(dirFd) != 0) return common::SystemError("flush the directory of", path, errno);
  return {};
}

std::string SetAside(const std::string& path, const char* why) {
  std::string to = path + "." + why + "-" + std::to_string(std::time(nullptr));
  if (::rename(path.c_str(), to.c_str()) != 0) return {};
  return to;
}

PositionFile::Loaded PositionFile::Load(const std::string& path) {
  path_ = path;
  Loaded out;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link counts as not regular and is set aside below.
  if (::lstat(path.c_str(), &st) != 0) {
    out.lost = true;
    return out;
  }
  std::string bytes;
  bool readable = S_ISREG(st.st_mode);
  if (readable) {
    // Only the slots matter; anything grown past them is damage, read no further than a bound.
    bytes.resize(static_cast<size_t>(std::min<off_t>(st.st_size, off_t{1} << 20)));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd.ok() ? PreadFull(fd.get(), bytes.data(), bytes.size(), 0) : -1;
    if (n < 0) {
      readable = false;
    } else {
      bytes.resize(static_cast<size_t>(n));
    }
  }
  if (!readable) {
    out.lost = true;
    out.damagedBytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    const std::string to = SetAside(path, "unreadable");
    out.problem = "cannot be read; " +
                  (to.empty() ? std::string("could not set it aside") : "set aside as " + to) +
                  "; its lane's records are all sent again";
    return out;
  }
  const PositionFileContent c = ParsePositionFile(bytes);
  // Bytes beyond the 1 MiB read bound count as damage too: a 3 MiB file adds 2 MiB to what the
  // parser reports.
  out.damagedBytes = c.damagedBytes + static_cast<uint64_t>(st.st_size) - bytes.size();
  if (c.newest) {
    out.position = c.newest->position;
    // Continuing one past the newest counter makes the next write the newest entry and puts it in
    // the following slot.
    counter_ = c.newest->counter + 1;
  } else {
    out.lost = true;
  }
  // A file of the wrong size is rewritten even when no byte is damaged, but then without a problem
  // text.
  if (out.damagedBytes > 0 || static_cast<size_t>(st.st_size) != kPositionFileSize) {
    out.rewrite = true;
    if (out.damagedBytes > 0) {
      out.problem = "held " + std::to_string(out.damagedBytes) + " damaged bytes";
    }
  }
  return out;
}

common::Error PositionFile::Rewrite(const LanePosition& position, int dirFd) {
  std::string content(kPositionFileSize, '\0');
  EncodePositionSlot(counter_, position,
                     reinterpret_cast<unsigned char*>(content.data()) +
                         (counter_ % kPositionSlots) * kPositionSlot);
  // The rename puts a different file at path_. A kept descriptor would still point to the old one,
  // so later Stores would be lost; dropping it makes the next Store reopen by name.
  fd_.reset();
  if (common::Error e = ReplaceFile(path_, content, dirFd)) return e;
  ++counter_;
  return {};
}

common::Error PositionFile::Store(const LanePosition& position, bool& created) {
  created = false;
  if (!fd_ || !fd_->ok()) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
      if (fd >= 0) {
        created = true;
        // posix_fallocate returns its error number and does not set errno, hence rc in the checks.
        // EOPNOTSUPP and EINVAL fall back to ftruncate, which sets the size without reserving
        // blocks.
        const int rc = ::posix_fallocate(fd, 0, kPositionFileSize);
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL) {
          ::close(fd);
          ::unlink(path_.c_str());
          return common::SystemError("create", path_, rc);
        }
        if (rc != 0 && ::ftruncate(fd, kPositionFileSize) != 0) {
          const int e = errno;
          ::close(fd);
          ::unlink(path_.c_str());
          return common::SystemError("create", path_, e);
        }
      }
    }
    if (fd < 0) return common::SystemError("open", path_, errno);
    fd_ = std::make_shared<Fd>(fd);
  }
  unsigned char slot[kPositionSlot];
  EncodePositionSlot(counter_, position, slot);
  // The counter modulo the slot count picks the slot, so successive saves rotate and a torn write
  // harms only the slot being written.
  const off_t at = static_cast<off_t>((counter_ % kPositionSlots) * kPositionSlot);
  ssize_t n;
  do {
    n = ::pwrite(fd_->get(), slot, sizeof slot, at);
  } while (n < 0 && errno == EINTR);
  // A short write counts as failure. The counter then stays put, so a retry goes to the same slot
  // and leaves the others alone.
  if (n != static_cast<ssize_t>(sizeof slot)) {
    return common::SystemError("write", path_, n < 0 ? errno : ENOSPC);
  }
  ++counter_;
  dirty_ = true;
  return {};
}

SharedFd PositionFile::TakeDirty() {
  if (!dirty_ || !fd_) return nullptr;
  // Cleared before the caller flushes, so a Store made during that flush marks the file dirty
  // again. The shared pointer keeps the descriptor open even if Rewrite drops fd_ meanwhile.
  dirty_ = false;
  return fd_;
}

common::Error PositionFile::Sync() {
  if (!dirty_ || !fd_) return {};
  // On failure dirty_ stays set, so the next Sync tries again.
  if (::fdatasync(fd_->get()) != 0) return common::SystemError("flush", path_, errno);
  dirty_ = false;
  return {};
}

}  // namespace gateway
