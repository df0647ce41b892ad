/*
 * Keeps node state records in numbered files, of which only the newest is written. Open replays
 * the files it finds and starts a new one; Append frames a record and writes it, and syncLocked
 * puts written records on the disk. Compact starts a file, fills it with a snapshot and then
 * removes the older ones. mu_ guards the state, but syncLocked lets it go while the disk works, so
 * its callers first see that flushing_ is false, and the current file may change meanwhile.
 */
#include "gateway/node_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <vector>

#include "common/message.h"
#include "gateway/queue_format.h"

namespace gateway {
namespace {

// "nodes-GGGGGGGGGGGGGGGGGGGG.log": G the file's generation; a snapshot starts a generation and
// makes every earlier one useless.
std::string fileName(uint64_t generation) {
  char name[48];
  std::snprintf(name, sizeof name, "nodes-%020llu.log",
                static_cast<unsigned long long>(generation));
  return name;
}

// Takes only the shape fileName writes: 6 characters, 20 digits and 4 characters, 30 in all. Other
// files in the directory are thus neither read nor removed.
bool parseFileName(const std::string& name, uint64_t& generation) {
  if (name.size() != 30 || name.compare(0, 6, "nodes-") != 0 || name.compare(26, 4, ".log") != 0) {
    return false;
  }
  generation = 0;
  for (size_t i = 6; i < 26; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    generation = generation * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}

std::vector<std::pair<uint64_t, std::string>> listFiles(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      uint64_t g = 0;
      if (parseFileName(e->d_name, g)) out.emplace_back(g, dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

common::Result<std::unique_ptr<NodeJournal>> NodeJournal::Open(const NodeJournalOptions& options,
                                                               const Visit& restore) {
  std::unique_ptr<NodeJournal> j(new NodeJournal(options));
  auto opened = OpenDirectory(options.dir, "node journal directory");
  if (opened.error) return {nullptr, opened.error};
  j->dirFd_ = std::move(opened.value);
  uint64_t last = 0;
  for (const auto& [generation, path] : listFiles(options.dir)) {
    // Counted before the file is opened, so that the generation of an unreadable file is not used
    // again, which would truncate it.
    last = std::max(last, generation);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
      common::Printf("Node journal {} cannot be read: {}\n", path,
                     common::SystemError("open", path, errno).text());
      continue;
    }
    SegmentReader reader = FileReader(fd.get(), 0, static_cast<uint64_t>(st.st_size));
    RecordMeta meta;
    std::string data;
    for (;;) {
      const SegmentReader::Step step = reader.Next(meta, data);
      if (step == SegmentReader::Step::kRecord) {
        restore(data);
        continue;
      }
      if (step == SegmentReader::Step::kIoError) {
        j->damaged_ += static_cast<uint64_t>(st.st_size) - reader.offset();
      }
      if (step != SegmentReader::Step::kNewer) break;
    }
    j->damaged_ += reader.damaged();
    if (reader.damaged() > 0) {
      common::Printf("Node journal {}: skipped {} damaged bytes\n", path, reader.damaged());
    }
    j->older_ += static_cast<uint64_t>(st.st_size);
  }
  // Declared after j, so that a failed return unlocks mu_ before the destructor of j locks it.
  std::unique_lock lock(j->mu_);
  // Never appended to: a file cut by a crash stays as it was, read but not written after.
  if (common::Error e = j->openFileLocked(last + 1)) return {nullptr, e};
  if (common::Error e = j->syncLocked(lock)) return {nullptr, e};
  j->running_ = true;
  return {std::move(j), {}};
}

void NodeJournal::noteErrorLocked(const common::Error& e) {
  ++errors_;
  const auto now = std::chrono::steady_clock::now();
  if (!running_ || (logged_ && now - lastLog_ < std::chrono::seconds(10))) return;
  logged_ = true;
  lastLog_ = now;
  common::Printf(
      "Node journal: {}; the nodes' running totals are kept in memory only until it can be "
      "written\n",
      e.text());
}

NodeJournal::~NodeJournal() {
  std::unique_lock lock(mu_);
  while (flushing_) synced_.wait(lock);
  std::ignore = syncLocked(lock);
}

common::Error NodeJournal::openFileLocked(uint64_t generation) {
  const std::string path = options_.dir + "/" + fileName(generation);
  // O_APPEND makes the next write start at the file's end again after writeLocked has cut off a
  // partial record.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    common::Error e = common::SystemError("create", path, errno);
    noteErrorLocked(e);
    return e;
  }
  if (fd_ && dirty_) {
    // Flushed now: what it holds must be on the disk before a snapshot replaces it.
    ::fdatasync(fd_->get());
  }
  // A flush running without the lock holds its own reference, so the old descriptor stays open
  // until it is done.
  fd_ = std::make_shared<Fd>(fd);
  generation_ = generation;
  older_ += size_;
  size_ = 0;
  seq_ = 0;
  dirUnsynced_ = true;
  return {};
}

common::Error NodeJournal::writeLocked(std::string_view record,
                                       std::unique_lock<std::mutex>& lock) {
  buffer_.clear();
  // The framing depends on the offset in the file, so size_ must be the file's true length; it
  // moves on only after a full write.
  FrameRecord(size_, RecordMeta{kRecordFormat, 0, ++seq_, 0}, record, buffer_);
  if (!WriteFull(fd_->get(), buffer_.data(), buffer_.size())) {
    common::Error e = common::SystemError("write node journal in", options_.dir, errno);
    noteErrorLocked(e);
    // A part of a record must not stay in front of the next one.
    if (::ftruncate(fd_->get(), static_cast<off_t>(size_)) != 0) {
      // If the part cannot be cut off, the next record goes to a new file instead of behind it.
      std::ignore = openFileLocked(generation_ + 1);
    }
    return e;
  }
  if (buffer_.capacity() > (size_t{1} << 20)) std::string().swap(buffer_);
  size_ += FramedSize(size_, record.size());
  ++written_;
  dirty_ = true;
  if (options_.syncAlways) {
    // One flush can serve several appends: if records 6 and 7 are written while 5 is being
    // flushed, both wait, then one of them flushes up to 7 and the other returns. After another's
    // failed flush, a waiter tries its own.
    const uint64_t mine = written_;
    while (flushed_ < mine) {
      if (flushing_) {
        synced_.wait(lock);
        continue;
      }
      if (common::Error e = syncLocked(lock)) return e;
    }
  }
  return {};
}

common::Error NodeJournal::syncLocked(std::unique_lock<std::mutex>& lock) {
  if (!dirty_ && !dirUnsynced_) return {};
  flushing_ = true;
  const uint64_t upto = written_;
  const SharedFd fd = fd_;
  const bool dir = dirUnsynced_;
  // Cleared before the lock goes, so that a write during the flush marks the file dirty again; put
  // back on failure.
  dirty_ = false;
  dirUnsynced_ = false;
  lock.unlock();
  common::Error e;
  if (::fdatasync(fd->get()) != 0)
    e = common::SystemError("flush node journal in", options_.dir, errno);
  if (!e && dir && ::fsync(dirFd_->get()) != 0) {
    e = common::SystemError("flush directory", options_.dir, errno);
  }
  lock.lock();
  flushing_ = false;
  if (e) {
    noteErrorLocked(e);
    dirty_ = true;
    dirUnsynced_ = dirUnsynced_ || dir;
  } else {
    flushed_ = std::max(flushed_, upto);
  }
  synced_.notify_all();
  return e;
}

common::Error NodeJournal::Append(std::string_view record) {
  std::unique_lock lock(mu_);
  return writeLocked(record, lock);
}

common::Error NodeJournal::Flush() {
  std::unique_lock lock(mu_);
  // Success here does not cover records written since the running flush began: they leave dirty_
  // set for the next call.
  if (flushing_) return {};
  return syncLocked(lock);
}

common::Error NodeJournal::Compact(const Snapshot& snapshot, bool force) {
  std::lock_guard one(compactMu_);
  uint64_t generation;
  {
    std::unique_lock lock(mu_);
    // With compactAt at 64 MiB and a last snapshot of 20 MiB, the rewrite waits for 80 MiB, so
    // that a large state is not rewritten after little growth. snapshot_ is 0 after a start, which
    // leaves compactAt alone to decide.
    if (!force && size_ + older_ < std::max(options_.compactAt, 4 * snapshot_)) return {};
    if (common::Error e = openFileLocked(generation_ + 1)) return e;
    // Remembered because a failed write may start a later file meanwhile; only files below this
    // one are replaced.
    generation = generation_;
  }
  uint64_t written = 0;
  common::Error failed;
  // The lock is taken for one record at a time, so appends get in between. After a failure the
  // rest is skipped and the older files stay.
  snapshot([&](std::string_view record) {
    if (failed) return;
    std::unique_lock lock(mu_);
    failed = writeLocked(record, lock);
    written += record.size();
  });
  if (failed) return failed;
  {
    // The snapshot on the disk before the files it replaces go.
    std::unique_lock lock(mu_);
    while (flushing_) synced_.wait(lock);
    dirty_ = true;
    if (common::Error e = syncLocked(lock)) return e;
    snapshot_ = written;
  }
  bool removed = false;
  for (const auto& [g, path] : listFiles(options_.dir)) {
    if (g >= generation) continue;
    if (::unlink(path.c_str()) == 0) removed = true;
  }
  std::unique_lock lock(mu_);
  older_ = 0;
  if (removed) {
    dirUnsynced_ = true;
    while (flushing_) synced_.wait(lock);
    return syncLocked(lock);
  }
  return {};
}

uint64_t NodeJournal::bytes() const {
  std::lock_guard lock(mu_);
  return size_ + older_;
}

uint64_t NodeJournal::errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace gateway
