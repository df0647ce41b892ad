#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gateway {

// What a record costs beyond its data, in memory and on disk alike, so that a bound means the same
// in both queues.
inline constexpr size_t kQueueRecordOverhead = 36;

struct QueueOptions {
  // Where the queue's files live; empty: in memory only, lost with the process.
  std::string dir;
  // What the queue is for (a store's URL without credentials), kept in the directory so that an
  // operator can tell which store it belongs to.
  std::string description;
  // The bound on what is queued (bytes of records and their framing); at the bound the oldest
  // records not being sent are dropped to take new ones.
  size_t maxBytes = size_t{4} << 30;
  // When written data is flushed to the disk: before Append returns (one flush shared by every
  // Append waiting for it), or at least every syncEvery.
  bool syncAlways = false;
  std::chrono::milliseconds syncEvery{1000};
  // Logs, each read and confirmed in order by one reader. A durable queue that still holds
  // records of another count keeps that count until it is empty (see Queue::Lanes).
  size_t lanes = 4;
  // The lane of a record of a queue of an older format, given the lane count; lane 0 when unset.
  std::function<size_t(std::string_view data, size_t lanes)> laneOfLegacy;
};

// One record as Append was given it.
struct QueueRecord {
  uint64_t seq = 0;      // increasing in append order across lanes, also across restarts
  uint32_t samples = 0;  // as given to Append
  int64_t oldestMs = 0;  // as given to Append
  std::string data;
  // Handed out before the last restart and never confirmed: the store may hold it already.
  bool resent = false;
};

// How Read fills a batch: at least one record; more while within maxSamples and maxBytes (of
// data); it waits for more until the first record has been readable for `delay`.
struct ReadLimits {
  size_t maxSamples = 10000;
  size_t maxBytes = size_t{8} << 20;
  std::chrono::milliseconds delay{1000};
};

// Operations on the queue's files that failed, by kind ("open", "read", "write", "flush",
// "remove"); each was retried or reported to the caller, never a reason to skip a record.
using QueueErrors = std::map<std::string, uint64_t>;

struct QueueStats {
  // Appended and not yet confirmed (being sent included), framing included.
  uint64_t bytes = 0;
  uint64_t records = 0;
  uint64_t samples = 0;
  std::optional<int64_t> oldestMs;  // of the oldest record not yet confirmed
  // Cumulative since the queue was opened.
  uint64_t droppedFullSamples = 0;  // dropped at the bound or to make room on a full disk
  uint64_t damagedBytes = 0;        // cut off or set aside as damaged or unreadable
  uint64_t writeErrors = 0;         // Appends that failed
  QueueErrors errors;
  std::string lastError;  // the latest failed operation on a file, and when (wall clock, ms)
  int64_t lastErrorMs = 0;
};

// A FIFO of opaque records per lane, in memory or durable on disk (block-framed, checksummed
// records in segment files, and a saved position per lane). Thread-safe: any thread may Append;
// each lane has one reader, which Reads a batch, resolves it and Confirms it, in order.
class Queue {
 public:
  virtual ~Queue() = default;

  // The lanes records are appended to and read from: the options' count, or for a durable queue
  // that holds records written with another count, that count until they are sent.
  virtual size_t Lanes() const = 0;
  // Appends a record to `lane`. Returns once it is written to the kernel (with syncAlways, flushed
  // to the disk, and only then readable), so that a kill of the process loses nothing Append
  // returned for. Makes room at the bound, or on a full disk, by dropping the oldest records not
  // being sent (counted). On error nothing was appended and the text names the file and the
  // system's error.
  virtual common::Error Append(size_t lane, std::string_view data, uint32_t samples,
                               int64_t oldestMs) = 0;
  // Hands out the lane's next records after those handed out before, in append order, as
  // `limits` say; waits for the first until `until` or Close. False when there is none.
  virtual bool Read(size_t lane, const ReadLimits& limits, std::vector<QueueRecord>& out,
                    std::chrono::steady_clock::time_point until) = 0;
  // Every record of `lane` handed out up to `seq` was delivered or given up on: it is freed and,
  // durable, not handed out again after a restart. Records handed out after it stay in flight.
  virtual void Confirm(size_t lane, uint64_t seq) = 0;
  // Wakes waiting Reads, which then return false; flushes what is written and the positions.
  // Nothing is dropped: a durable queue hands out every unconfirmed record again on the next open.
  virtual void Close() = 0;
  virtual QueueStats Stats() const = 0;
};

// A durable queue in options.dir (created when missing), or a memory queue when dir is empty.
// Damaged data found at open is cut off or set aside and counted, never a reason to fail; an error
// means the directory cannot be used at all, and then no file of it was changed.
common::Result<std::unique_ptr<Queue>> OpenQueue(const QueueOptions& options);

}  // namespace gateway
