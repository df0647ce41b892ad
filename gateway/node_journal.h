#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "gateway/queue_files.h"

namespace gateway {

struct NodeJournalOptions {
  std::string dir;  // created when missing
  // As the queues: flushed before Append returns, or at least every syncEvery (by Flush).
  bool syncAlways = false;
  // Rewritten as one snapshot once its files pass this, or four times the last snapshot.
  uint64_t compactAt = uint64_t{64} << 20;
};

// What the gateway knows of each node that must outlive it: the running totals of its counters
// and the identity of its last sample, so that after a restart counters go on from where the
// stores have them and a sample sent again is known. An append-only log of opaque state records,
// the newest of each node winning (the caller tells newest by a version inside the record); it is
// rewritten as one snapshot when it grows, never holding more than a snapshot and what came after.
// Records are block-framed as the queues' are. Thread-safe.
class NodeJournal {
 public:
  using Visit = std::function<void(std::string_view record)>;
  // Writes every node's state with the given writer.
  using Snapshot = std::function<void(const Visit& write)>;

  // Opens the journal in options.dir, handing `restore` every intact record, oldest first. A
  // damaged record costs at most the rest of its block; what was lost is said in `damaged`.
  static common::Result<std::unique_ptr<NodeJournal>> Open(const NodeJournalOptions& options,
                                                           const Visit& restore);
  ~NodeJournal();
  NodeJournal(const NodeJournal&) = delete;
  NodeJournal& operator=(const NodeJournal&) = delete;

  // Appends one node's state: in the kernel on return (with syncAlways, on the disk).
  common::Error Append(std::string_view record);
  // Flushes what was appended since the last flush (the gateway's timer, every --queue-sync).
  common::Error Flush();
  // When the journal has grown past its bound (or `force`), writes `snapshot` to a file of its
  // own, flushes it and removes the older files. Appends go on meanwhile, to the new file.
  common::Error Compact(const Snapshot& snapshot, bool force = false);

  uint64_t bytes() const;
  uint64_t damagedBytes() const { return damaged_; }
  uint64_t errors() const;

 private:
  explicit NodeJournal(NodeJournalOptions options) : options_(std::move(options)) {}
  common::Error openFileLocked(uint64_t generation);
  common::Error writeLocked(std::string_view record, std::unique_lock<std::mutex>& lock);
  common::Error syncLocked(std::unique_lock<std::mutex>& lock);
  // Counts a failure and, once running and at most every 10 s, logs it: every caller's failure
  // is told here, once.
  void noteErrorLocked(const common::Error& e);

  const NodeJournalOptions options_;
  mutable std::mutex mu_;
  std::condition_variable synced_;
  std::mutex compactMu_;  // one compaction at a time
  SharedFd dirFd_;
  SharedFd fd_;
  uint64_t generation_ = 0;
  uint64_t size_ = 0;      // of the current file
  uint64_t older_ = 0;     // bytes of the older files still there
  uint64_t snapshot_ = 0;  // bytes of the last snapshot
  uint64_t seq_ = 0;
  uint64_t written_ = 0, flushed_ = 0;  // appends, and how many of them are flushed
  bool flushing_ = false;
  bool dirty_ = false;
  bool dirUnsynced_ = false;
  uint64_t damaged_ = 0;
  uint64_t errors_ = 0;
  bool running_ = false;  // past Open, whose failures its caller tells
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
  std::string buffer_;
};

}  // namespace gateway
