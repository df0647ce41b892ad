#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gateway/queue.h"
#include "gateway/sender.h"
#include "gateway/series.h"
#include "gateway/store_status.h"
#include "gateway/upload_record.h"

namespace gateway {

struct TargetOptions {
  std::string url;
  std::string authorization;  // the whole Authorization header value, or empty
  // The queue; dir empty: in memory. Its description is set to the URL without credentials; its
  // lanes are the requests in flight at once, a node always in the same one.
  QueueOptions queue;
  // The sending policy; its client and name are set from url and authorization.
  SenderOptions sender;
};


// One remote-write store: a queue (durable on disk, or memory) that uploads append to, and a
// sender that drains it (see Sender). Append is thread-safe and never waits on the store.
class Target {
 public:
  // Opens the queue (what a durable one holds from before is sent first) and starts the sender.
  static common::Result<std::unique_ptr<Target>> Open(TargetOptions options);
  ~Target();  // Drain(0) unless drained
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Queues a record of EncodeUpload for `node` holding `samples` samples, the oldest at
  // `oldestMs`, in the node's lane. Returns once it is in the queue (for a durable queue: in the
  // kernel, or on the disk with sync always). On error nothing was queued, the samples are
  // counted as dropped (write_error) and the text says why.
  common::Error Append(std::string_view node, std::string_view record, uint32_t samples,
                       int64_t oldestMs);
  // EncodeUpload and Append.
  common::Error Enqueue(std::string_view node, const std::vector<Sample>& samples);
  // Samples of an upload dropped before reaching the queues, by reason, and samples re-stamped
  // for their node's clock: counted with every target, since every store misses or sees them.
  void CountUploadDrops(uint64_t outOfOrder, uint64_t restamped);
  // Stops taking records and stops the sender within `budget`. A memory queue is sent for at most
  // `budget` and what is left is dropped (counted as shutdown); a durable queue only finishes the
  // requests under way and keeps the rest for the next start.
  void Drain(std::chrono::milliseconds budget);
  // The stores' self-metrics in the text format: each family once, with a series per target.
  static void WriteMetrics(const std::vector<const Target*>& targets, std::string& out);
  // What the status page shows of this store, `nowMs` by the wall clock: the queue, how far the
  // store lags, the latest failure (of a request, or of writing the queue), requests by status and
  // samples dropped by reason.
  StoreStatus Status(int64_t nowMs) const;
  // The Authorization header value (empty: none) of this store's next requests. Thread-safe.
  void SetAuthorization(const std::string& authorization) {
    sender_->SetAuthorization(authorization);
  }

  const std::string& name() const { return name_; }
  bool durable() const { return !options_.queue.dir.empty(); }

 private:
  Target(TargetOptions options, std::unique_ptr<Queue> queue);

  const TargetOptions options_;
  const std::string name_;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<Sender> sender_;

  std::mutex drainMu_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> droppedOutOfOrder_{0};
  std::atomic<uint64_t> droppedWriteError_{0};
  std::atomic<uint64_t> droppedShutdown_{0};
  std::atomic<uint64_t> restamped_{0};
  mutable std::mutex logMu_;  // guards the three below
  std::chrono::steady_clock::time_point lastErrorLog_{};
  std::string lastWriteError_;
  int64_t lastWriteErrorMs_ = 0;
};

}  // namespace gateway
