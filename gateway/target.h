#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/remote_write.h"
#include "gateway/series.h"

namespace prometheus {
class WriteRequest;
}

namespace gateway {

struct TargetOptions {
  std::string url;
  std::string authorization;  // the whole Authorization header value, or empty
  // The queue's bound in encoded bytes: sealed requests plus an estimate of the batch being filled.
  size_t queue_bytes = 256u << 20;
  size_t batch_samples = 10000;                  // a batch is sealed at this many samples,
  std::chrono::milliseconds batch_delay{1000};   // or when its first sample has waited this long
  std::chrono::milliseconds timeout{30000};      // one request, connection included
  std::chrono::milliseconds min_backoff{250};    // the first retry's wait, doubled on each failure
  std::chrono::milliseconds max_backoff{10000};  // up to this
  // A node not enqueued for this long has its last timestamp forgotten, so the map stays as large
  // as the live fleet.
  std::chrono::seconds node_ttl{3600};
};

// The URL with any user name and password of its authority removed: the name of a target in
// messages and self-metrics.
std::string UrlWithoutCredentials(const std::string& url);

// One remote-write store: a queue bounded in bytes, drained by its own sender thread, which retries
// network errors, 5xx and 429 with capped exponential backoff and drops a batch the store refuses
// with any other 4xx, after offering a batch of several nodes again in halves so that only the
// nodes the store refuses are dropped. Every method is thread-safe and none waits on the network.
class Target {
 public:
  explicit Target(TargetOptions options);
  ~Target();  // stops the sender at once when Drain was not called; what is queued is dropped
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Queues `samples` of `node`, taking them over. A sample not later than the last one queued for
  // that node on this target is refused and counted: a store refuses a whole request for one sample
  // that goes back in time, and one node's clock must not cost the others their samples. When the
  // queue passes its bound, its oldest batches are dropped, counted and logged. Waits (2 s at
  // most) while the target's encoder is behind, so that uploads slow down to what it encodes.
  void Enqueue(const std::string& node, std::vector<Sample> samples);
  // True when the queue had to drop to make room and has not delivered a batch since, or is at its
  // bound.
  bool Full() const;
  // Sends what is queued for at most `budget`, then stops the sender; what is left is dropped and
  // counted. Later calls to Enqueue count their samples as dropped.
  void Drain(std::chrono::milliseconds budget);
  // This target's self-metrics in the text format. Into a page where another target already wrote
  // a family, its lines join that family, so each family keeps one TYPE line and stays together.
  void WriteMetrics(std::string& out) const;

  const std::string& name() const { return name_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Batch {
    std::vector<Sample> pending;  // until the sender encodes them into body
    bool unencoded = false;
    size_t estimate = 0;  // what it counts in the queue until encoded
    std::string body;     // the encoded request
    size_t samples = 0;
    bool dropped = false;  // taken out of the queue for room while the sender held it
    size_t bytes() const { return unencoded ? estimate : body.size(); }
  };
  struct NodeMark {
    int64_t last_ms = 0;
    Clock::time_point seen;
  };
  enum class Outcome { kSent, kRetry, kRefused, kAborted };
  static constexpr size_t kBuckets = 12;

  // All of the following with mu_ held.
  void SealLocked();
  void MakeRoomLocked(Clock::time_point now);
  void ForgetIdleNodesLocked(Clock::time_point now);
  void DropLocked(const char* reason, size_t samples);
  // Encodes the queued batches not yet encoded, in order, letting go of `lock` meanwhile; false
  // when there were none.
  bool EncodeQueued(std::unique_lock<std::mutex>& lock);
  // The sealed batches not encoded yet, at the back of the queue.
  size_t UnencodedLocked() const;

  // The encoder thread: encodes what is sealed while the sender waits on the store.
  void Encode();
  void Run();
  // One POST of `batch`; fills `detail` with what went wrong and `status` with the HTTP status, if
  // any.
  Outcome Post(const Batch& batch, std::string& detail, long& status);
  // With mu_ held: puts `halves` in place of the refused batch at the front of the queue.
  void SplitLocked(RequestHalves halves);
  void ObserveLatency(double seconds);

  const TargetOptions options_;
  const std::string name_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // the sender: a batch, a deadline, a stop
  std::condition_variable drained_;  // Drain: the queue emptied
  std::condition_variable encode_;   // the encoder: a sealed batch, a stop
  std::condition_variable encoded_;  // Enqueue: the encoder caught up
  std::vector<Sample> filling_;
  std::unique_ptr<prometheus::WriteRequest> scratch_;  // the encoder's, reused by every encoding
  size_t filling_bytes_ = 0;
  Clock::time_point filling_since_;
  std::deque<std::shared_ptr<Batch>> queue_;  // oldest first; the front may be in flight
  size_t queued_bytes_ = 0;
  uint64_t seals_ = 0;
  std::shared_ptr<Batch> sending_;  // the batch the sender holds, if any
  bool overflowed_ = false;
  bool draining_ = false;
  bool stopped_ = false;
  std::unordered_map<std::string, NodeMark> nodes_;
  Clock::time_point last_sweep_;

  // Counters, with mu_ held.
  uint64_t samples_sent_ = 0;
  uint64_t retries_ = 0;
  uint64_t split_requests_ = 0;               // requests holding half of a refused one
  std::map<std::string, uint64_t> requests_;  // by HTTP status, or "error" when none came
  std::map<std::string, uint64_t> dropped_;   // by reason
  std::array<uint64_t, kBuckets> latency_buckets_{};
  uint64_t latency_count_ = 0;
  double latency_sum_ = 0;
  // Messages about repeated events are written at most every kLogEvery, with what was held back.
  Clock::time_point last_full_log_{};
  size_t unlogged_full_drops_ = 0;
  Clock::time_point last_failure_log_{};
  Clock::time_point last_refusal_log_{};
  size_t unlogged_refusals_ = 0;

  std::atomic<bool> abort_{false};  // ends a transfer under way (Drain past its budget)
  void* curl_ = nullptr;            // CURL*, used only by the sender thread
  std::thread sender_;
  std::thread encoder_;
};

}  // namespace gateway
