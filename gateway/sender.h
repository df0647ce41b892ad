#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

struct SenderOptions {
  WriteClientOptions client;
  std::string name;                     // the store, in messages: its URL without credentials
  size_t batchSamples = 10000;          // a request holds at most this many samples,
  size_t batchBytes = size_t{8} << 20;  // and this many bytes before compression,
  std::chrono::milliseconds batchDelay{1000};  // and waits at most this long to fill
  std::chrono::milliseconds minBackoff{250};   // the first retry's wait, doubled on each failure
  std::chrono::milliseconds maxBackoff{5000};  // up to this, less a random part of up to half
  std::chrono::milliseconds maxRetryAfter{300000};  // a store's Retry-After is honoured up to this
  // Samples older than this when they would be sent are dropped as too old; none: no bound.
  std::optional<std::chrono::milliseconds> maxSampleAge;
};

// What a sender did, cumulative.
struct SenderCounters {
  static constexpr size_t kBuckets = 12;
  static constexpr std::array<double, kBuckets> kLatencyBounds = {
      0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
  uint64_t samplesSent = 0;
  // Samples handed out again after a restart (they were being sent at the stop), taken by the
  // store again or refused as points it holds already; counted in neither samplesSent nor a drop.
  uint64_t samplesResent = 0;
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

// Sends a queue's records to one store, a thread per lane of the queue: each reads a batch of its
// lane, posts it, and on failure waits (capped exponential backoff with jitter, or the store's
// Retry-After up to a cap) and tries again, forever, since a store that is away comes back. A
// refusal is split as PlanRefusal says, so that it costs only the points it concerns. A batch is
// confirmed to the queue once every record of it is delivered or settled, in order, so a restart
// sends again only what was being sent.
class Sender {
 public:
  // Starts at once; `queue` outlives the sender.
  Sender(Queue& queue, SenderOptions options);
  ~Sender();  // Stop(0ms, false) unless stopped
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // With `sendBacklog`, sends until every queued record is confirmed or `budget` passes; without,
  // only lets the requests under way finish. Either way ends a transfer still under way at the end
  // of `budget` and returns with the sender stopped; what is not confirmed stays in the queue.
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
    bool resent = false;
    bool resolved = false;
    std::string data;
    size_t nodeAt = 0, nodeLen = 0, payloadAt = 0;
    std::string_view node() const { return std::string_view(data).substr(nodeAt, nodeLen); }
    std::string_view payload() const { return std::string_view(data).substr(payloadAt); }
  };
  struct Lane {
    std::thread thread;
    bool busy = false;
    WriteClient* client = nullptr;  // while the lane's thread runs
  };
  using Part = std::vector<Item*>;

  void LaneLoop(size_t index);
  // Delivers or settles every item of `batch`, unless stopped first.
  void Resolve(std::vector<Item>& batch, WriteClient& client, std::string& raw, std::string& body);
  // Waits `wait` or until stopped; false when stopped.
  bool Pause(std::chrono::milliseconds wait);
  std::chrono::milliseconds Backoff(int failures);
  // Settles an item: counts it by `reason` ("sent", "held", "too_old", "rejected").
  void Settle(Item& item, const char* reason);
  // Prints `text` unless a line was printed through `last` less than kLogEvery ago; whether it did.
  bool Log(Clock::time_point& last, const std::string& text);
  void NoteFailure(const WriteOutcome& outcome);
  void NoteDelivery();

  Queue& queue_;
  const SenderOptions options_;

  mutable std::mutex mu_;
  std::condition_variable idle_;  // Stop: a lane finished its batch; lanes pausing
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool flushing_ = false;  // batches go out without waiting to fill
  bool stopped_ = false;
  SenderCounters counters_;
  Clock::time_point lastFailureLog_{}, lastRefusalLog_{}, lastTooOldLog_{}, lastStateLog_{};
  uint64_t unloggedRefused_ = 0, unloggedTooOld_ = 0;
  bool away_ = false;        // the store's latest request failed
  bool awayLogged_ = false;  // and that was said
  Clock::time_point awaySince_{};
  std::string loggedLocation_;
  std::string authorization_;  // for lanes whose client is not made yet

  std::atomic<bool> stopping_{false};  // no new requests
  std::atomic<bool> abort_{false};     // ends a transfer under way
};

}  // namespace gateway
