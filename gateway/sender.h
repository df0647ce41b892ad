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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/queue.h"
#include "gateway/write_client.h"

namespace gateway {

// A queued record: one upload's series for one node, as an uncompressed remote-write
// WriteRequest. WriteRequests concatenate into one WriteRequest, so a batch is the records'
// payloads end to end, compressed once.
std::string EncodeRecord(std::string_view node, int64_t newestMs, std::string_view writeRequest);

struct RecordView {
  std::string_view node;
  int64_t newestMs = 0;
  std::string_view writeRequest;
};
// Nothing when `data` is not a record of this format.
std::optional<RecordView> ParseRecord(std::string_view data);

struct SenderOptions {
  WriteClientOptions client;
  std::string name;  // the store, in messages: its URL without credentials
  // Requests in flight at once; a node always goes through the same lane, so its samples reach
  // the store in order.
  size_t lanes = 4;
  size_t batchSamples = 10000;                 // a request holds at most this many samples,
  size_t batchBytes = size_t{8} << 20;         // and this many bytes before compression,
  std::chrono::milliseconds batchDelay{1000};  // and waits at most this long to fill
  std::chrono::milliseconds minBackoff{250};   // the first retry's wait, doubled on each failure
  std::chrono::milliseconds maxBackoff{5000};  // up to this, less a random part of up to half
  std::chrono::milliseconds maxRetryAfter{300000};  // a store's Retry-After is honoured up to this
  // Samples older than this when they would be sent are dropped as too old; none: no bound.
  std::optional<std::chrono::milliseconds> maxSampleAge;
  // What is read from the queue and not acknowledged yet, at most (at least one record): about a
  // full batch for each lane; more only holds memory a backlog does not need.
  size_t readAheadBytes = size_t{4} << 20;
};

// What a sender did, cumulative.
struct SenderCounters {
  static constexpr size_t kBuckets = 12;
  static constexpr std::array<double, kBuckets> kLatencyBounds = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  uint64_t samplesSent = 0;
  uint64_t retries = 0;
  uint64_t splitRequests = 0;  // requests holding part of a refused one
  uint64_t droppedTooOld = 0;
  uint64_t droppedRejected = 0;
  std::map<std::string, uint64_t> requests;  // by HTTP status, or "error" when none came
  std::array<uint64_t, kBuckets> latencyBuckets{};
  uint64_t latencyCount = 0;
  double latencySum = 0;
  // The latest request that failed or was refused: what went wrong, and when (the wall clock, in
  // ms since the epoch; 0 when none has).
  std::string lastError;
  int64_t lastErrorMs = 0;
};

// Sends a queue's records to one store: a reader hands each record to its node's lane; each lane
// batches, posts, and on failure waits (capped exponential backoff with jitter, or the store's
// Retry-After) and tries again, forever, since a store that is away comes back. A refusal that may
// concern only some of a request's nodes is offered again in halves by node; a refusal of the whole
// request (credentials, address, a redirect) is not. A refusal for age drops what is proven too old
// in a few requests. Records are acknowledged once delivered or dropped.
class Sender {
 public:
  // Starts at once; `queue` outlives the sender.
  Sender(Queue& queue, SenderOptions options);
  ~Sender();  // Stop(0ms, false) unless stopped
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // With `sendBacklog`, sends until every queued record is acknowledged or `budget` passes;
  // without, only lets the requests under way finish. Either way ends a transfer still under way
  // at the end of `budget` and returns with the sender stopped; what is not acknowledged stays in
  // the queue.
  void Stop(std::chrono::milliseconds budget, bool sendBacklog);

  SenderCounters Counters() const;

  // The Authorization header value (empty: none) of every lane's next request. Thread-safe.
  void SetAuthorization(const std::string& authorization);

 private:
  using Clock = std::chrono::steady_clock;
  struct Item {
    uint64_t seq = 0;
    uint32_t samples = 0;
    int64_t oldestMs = 0;
    int64_t newestMs = 0;
    std::string data;
    size_t nodeAt = 0, nodeLen = 0, payloadAt = 0;
    Clock::time_point arrived;
    std::string_view node() const { return std::string_view(data).substr(nodeAt, nodeLen); }
    std::string_view payload() const { return std::string_view(data).substr(payloadAt); }
  };
  struct Lane {
    std::deque<std::unique_ptr<Item>> inbox;
    size_t inboxSamples = 0;
    std::condition_variable wake;
    std::thread thread;
    bool busy = false;
    WriteClient* client = nullptr;  // while the lane's thread runs
  };
  using Part = std::vector<Item*>;

  void ReadLoop();
  void LaneLoop(size_t index);
  // Delivers or drops every item of `batch`; false when stopped first (what is left unresolved
  // stays unacknowledged).
  bool Resolve(std::vector<std::unique_ptr<Item>>& batch, WriteClient& client, std::string& raw,
               std::string& body);
  // Waits `wait` or until stopped; false when stopped.
  bool Pause(std::chrono::milliseconds wait);
  std::chrono::milliseconds Backoff(int failures);
  // Drops and counts items too old to send; returns how many samples.
  size_t DropAged(Part& part, std::vector<bool>& resolved,
                  const std::vector<std::unique_ptr<Item>>& batch);
  void Log(Clock::time_point& last, const std::string& text);

  Queue& queue_;
  const SenderOptions options_;

  mutable std::mutex mu_;
  std::condition_variable room_;  // the reader: in-flight bytes fell, or stop
  std::condition_variable idle_;  // Stop: a lane finished its batch
  std::vector<std::unique_ptr<Lane>> lanes_;
  size_t inflightBytes_ = 0;  // read from the queue and not yet acknowledged
  size_t inflightRecords_ = 0;
  bool flushing_ = false;  // batches go out without waiting to fill
  bool stopped_ = false;
  SenderCounters counters_;
  Clock::time_point lastFailureLog_{}, lastRefusalLog_{}, lastTooOldLog_{};
  uint64_t unloggedRefused_ = 0, unloggedTooOld_ = 0;
  std::string loggedLocation_;
  std::string authorization_;  // for lanes whose client is not made yet

  std::atomic<bool> stopping_{false};  // no new requests
  std::atomic<bool> abort_{false};     // ends a transfer under way
  std::thread reader_;
};

}  // namespace gateway
