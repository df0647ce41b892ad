#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace gateway {

struct QueueOptions {
  // Where the queue's files live; empty: in memory only, lost with the process.
  std::string dir;
  // What the queue is for (a store's URL without credentials), kept in the directory so that an
  // operator can tell which store it belongs to.
  std::string description;
  // The bound on what is queued (bytes of records and their framing); at the bound the oldest
  // records are dropped to take new ones.
  size_t maxBytes = size_t{4} << 30;
  // When written data is flushed to the disk: before Append returns (one flush shared by every
  // Append waiting for it), or at least every syncEvery.
  bool syncAlways = false;
  std::chrono::milliseconds syncEvery{1000};
  // What Read may hold in memory ahead of the reader, whatever the backlog.
  size_t readAheadBytes = size_t{2} << 20;
};

// One record as Append was given it.
struct QueueRecord {
  uint64_t seq = 0;      // increasing in append order, also across restarts of a durable queue
  uint32_t samples = 0;  // as given to Append
  int64_t oldestMs = 0;  // as given to Append
  std::string data;
};

struct QueueStats {
  uint64_t bytes = 0;               // queued: appended and not acknowledged, framing included
  uint64_t records = 0;             // the same in records
  uint64_t samples = 0;             // the same in samples
  std::optional<int64_t> oldestMs;  // of the oldest record still queued
  // Cumulative since the queue was opened.
  uint64_t droppedFullSamples = 0;  // unread records dropped at the bound
  uint64_t damagedBytes = 0;        // cut off or set aside at open as damaged or unreadable
  uint64_t writeErrors = 0;         // Appends that failed
};

// A FIFO of opaque records, in memory or durable on disk (framed, checksummed records in segment
// files). Thread-safe: any thread may Append while one reader Reads and Acks.
class Queue {
 public:
  virtual ~Queue() = default;

  // Appends a record. Returns once it is written to the kernel (with syncAlways, flushed to the
  // disk), so that a kill of the process loses nothing Append returned for. Makes room at the bound
  // by dropping the oldest unread records (counted). On error nothing was appended and the text
  // names the file and the system's error.
  virtual common::Error Append(std::string_view data, uint32_t samples, int64_t oldestMs) = 0;
  // Hands out the next record not yet read in this process's life, in append order; waits for one
  // until `until` or Close. False when there is none.
  virtual bool Read(QueueRecord& out, std::chrono::steady_clock::time_point until) = 0;
  // The record `seq` was delivered or given up on. Acks may come in any order; what is freed (and,
  // durable, not handed out again after a restart) is the prefix of acknowledged records. Records
  // handed out by Read and later dropped at the bound are the reader's to count, not the queue's.
  virtual void Ack(uint64_t seq) = 0;
  // Wakes a waiting Read, which then returns false; flushes what is written. Nothing is dropped:
  // a durable queue hands out every unacknowledged record again on the next open.
  virtual void Close() = 0;
  virtual QueueStats Stats() const = 0;
};

// A durable queue in options.dir (created when missing), or a memory queue when dir is empty.
// Damaged data found at open is cut off or set aside and counted, never a reason to fail; an error
// means the directory cannot be used at all.
common::Result<std::unique_ptr<Queue>> OpenQueue(const QueueOptions& options);

}  // namespace gateway
