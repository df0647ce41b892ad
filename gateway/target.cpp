/*
 * Joins a queue and a sender into one store's write path and reports on both. An upload is encoded
 * and put in its node's lane of the queue, and the sender takes it from there, so a caller learns
 * whether the queue took the record, not whether the store did. Drain ends this once: it refuses
 * new records, stops the sender, then closes the queue. Status and WriteMetrics combine the
 * sender's counters, the queue's figures and the drop counts kept here.
 */
#include "gateway/target.h"

#include <fmt/format.h>

#include <utility>

#include "common/message.h"
#include "gateway/clock.h"
#include "gateway/exposition.h"
#include "gateway/remote_write.h"
#include "gateway/store_url.h"

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLogEvery{10};

}  // namespace

common::Result<std::unique_ptr<Target>> Target::Open(TargetOptions options) {
  options.queue.description = UrlWithoutCredentials(options.url);
  // Finds a record's lane from its bytes alone, by the same LaneOf as Append, so a node's records
  // stay together; bytes that do not parse go to lane 0.
  options.queue.laneOfLegacy = [](std::string_view data, size_t lanes) {
    std::optional<RecordView> v = ParseRecord(data);
    return v ? LaneOf(v->node, lanes) : 0;
  };
  auto queue = OpenQueue(options.queue);
  if (queue.error) return {nullptr, queue.error};
  return {std::unique_ptr<Target>(new Target(std::move(options), std::move(queue.value))), {}};
}

// The order of the fields matters: name_ is built from options_ after the move, and the sender is
// given a reference to the queue, so sender_ is declared after queue_ and destroyed before it.
Target::Target(TargetOptions options, std::unique_ptr<Queue> queue)
    : options_(std::move(options)),
      name_(UrlWithoutCredentials(options_.url)),
      queue_(std::move(queue)) {
  SenderOptions s = options_.sender;
  s.client.url = options_.url;
  s.client.authorization = options_.authorization;
  s.name = name_;
  sender_ = std::make_unique<Sender>(*queue_, std::move(s));
}

Target::~Target() { Drain(0ms); }

common::Error Target::Append(std::string_view node, std::string_view record, uint32_t samples,
                             int64_t oldestMs) {
  if (closed_) {
    droppedShutdown_ += samples;
    return common::Error("the gateway is stopping");
  }
  common::Error e = queue_->Append(LaneOf(node, queue_->Lanes()), record, samples, oldestMs);
  if (!e) return e;
  droppedWriteError_ += samples;
  // The text is kept even when nothing is printed, so Status has the latest failure while the log
  // gets at most one line in ten seconds.
  std::lock_guard lock(logMu_);
  lastWriteError_ = "the queue cannot be written: " + e.text();
  lastWriteErrorMs_ = WallMs();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastErrorLog_ >= kLogEvery) {
    lastErrorLog_ = now;
    common::Printf("Remote write queue of {} cannot be written: {}\n", name_, e.text());
  }
  return e;
}

common::Error Target::Enqueue(std::string_view node, const std::vector<Sample>& samples) {
  if (samples.empty()) return {};
  int64_t oldest = INT64_MAX;
  for (const Sample& s : samples) oldest = std::min(oldest, s.timestampMs);
  return Append(node, EncodeUpload(node, samples), static_cast<uint32_t>(samples.size()), oldest);
}

void Target::CountUploadDrops(uint64_t outOfOrder, uint64_t restamped) {
  if (outOfOrder > 0) droppedOutOfOrder_ += outOfOrder;
  if (restamped > 0) restamped_ += restamped;
}

void Target::Drain(std::chrono::milliseconds budget) {
  // Held to the end, so a second caller waits until the first has finished and then returns on
  // closed_.
  std::lock_guard lock(drainMu_);
  // Set before the sender stops, so that calls to Append from here on are turned away.
  if (closed_.exchange(true)) return;
  sender_->Stop(budget, !durable());
  if (!durable()) {
    // What a memory queue still holds dies with the process.
    if (uint64_t left = queue_->Stats().samples; left > 0) {
      droppedShutdown_ += left;
      common::Printf("Remote write to {} stopped with {} samples unsent\n", name_, left);
    }
  }
  // Closed last, since the sender works on the queue until it has stopped and the count of unsent
  // samples is taken from it.
  queue_->Close();
}

StoreStatus Target::Status(int64_t nowMs) const {
  const SenderCounters c = sender_->Counters();
  const QueueStats q = queue_->Stats();
  StoreStatus s;
  s.name = name_;
  s.queueBytes = q.bytes;
  s.queueLimitBytes = options_.queue.maxBytes;
  s.queueSamples = q.samples;
  // A sample stamped ahead of nowMs would give a negative lag: with nowMs at 10000, an oldest
  // sample at 7500 gives 2.5 seconds and one at 12000 gives 0.
  if (q.oldestMs)
    s.lagSeconds = std::max<double>(0, static_cast<double>(nowMs - *q.oldestMs) / 1000);
  s.lastError = c.lastError;
  s.lastErrorMs = c.lastErrorMs;
  // The newest of the sender's, the queue's and Append's errors wins; on equal times the one
  // checked earlier stays.
  if (q.lastErrorMs > s.lastErrorMs) {
    s.lastError = "the queue's files: " + q.lastError;
    s.lastErrorMs = q.lastErrorMs;
  }
  s.queueErrors.assign(q.errors.begin(), q.errors.end());
  {
    std::lock_guard lock(logMu_);
    if (lastWriteErrorMs_ > s.lastErrorMs) {
      s.lastError = lastWriteError_;
      s.lastErrorMs = lastWriteErrorMs_;
    }
  }
  s.requests.assign(c.requests.begin(), c.requests.end());
  s.dropped = {
      {"too_old", c.droppedTooOld},
      {"queue_full", q.droppedFullSamples},
      {"rejected", c.droppedRejected},
      {"out_of_order", droppedOutOfOrder_.load()},
      {"write_error", droppedWriteError_.load()},
      {"shutdown", droppedShutdown_.load()},
  };
  return s;
}

void Target::WriteMetrics(const std::vector<const Target*>& targets, std::string& out) {
  struct Seen {
    const Target* target;
    SenderCounters c;
    QueueStats q;
  };
  if (targets.empty()) return;
  // Each target's sender and queue are read once up front, so their figures agree from family to
  // family; the counts kept in Target itself are loaded when their line is written.
  std::vector<Seen> seen;
  seen.reserve(targets.size());
  for (const Target* t : targets) seen.push_back({t, t->sender_->Counters(), t->queue_->Stats()});
  // Each family's head once, then its series of every target.
  Own family = Own::kUploads;
  auto head = [&](Own f) {
    family = f;
    AppendFamilyHead(out, f);
  };
  // Writes under the family of the last head call, so head has to run before the lines of its
  // family.
  auto line = [&](const Seen& s, double value, Label extra = {}, std::string_view suffix = {}) {
    Sample sample{fmt::format("{}{}", NameOf(family), suffix), {}, value, 0};
    if (!extra.name.empty()) sample.labels.push_back(std::move(extra));  // sorts before "target"
    sample.labels.push_back({"target", s.target->name_});
    AppendSampleLine(out, sample, false);
  };
  head(Own::kSamplesSent);
  for (const Seen& s : seen) line(s, static_cast<double>(s.c.samplesSent));
  head(Own::kWriteRequests);
  for (const Seen& s : seen) {
    for (const auto& [code, n] : s.c.requests) line(s, static_cast<double>(n), {"code", code});
  }
  head(Own::kRetries);
  for (const Seen& s : seen) line(s, static_cast<double>(s.c.retries));
  head(Own::kSplitRequests);
  for (const Seen& s : seen) line(s, static_cast<double>(s.c.splitRequests));
  head(Own::kDroppedSamples);
  for (const Seen& s : seen) {
    const std::pair<const char*, uint64_t> drops[] = {
        {"too_old", s.c.droppedTooOld},
        {"queue_full", s.q.droppedFullSamples},
        {"rejected", s.c.droppedRejected},
        {"out_of_order", s.target->droppedOutOfOrder_.load()},
        {"write_error", s.target->droppedWriteError_.load()},
        {"shutdown", s.target->droppedShutdown_.load()},
    };
    for (const auto& [reason, n] : drops) line(s, static_cast<double>(n), {"reason", reason});
  }
  head(Own::kRestampedSamples);
  for (const Seen& s : seen) line(s, static_cast<double>(s.target->restamped_.load()));
  head(Own::kQueueBytes);
  for (const Seen& s : seen) line(s, static_cast<double>(s.q.bytes));
  head(Own::kQueueSamples);
  for (const Seen& s : seen) line(s, static_cast<double>(s.q.samples));
  head(Own::kQueueLimitBytes);
  for (const Seen& s : seen) line(s, static_cast<double>(s.target->options_.queue.maxBytes));
  head(Own::kQueueOldestSample);
  for (const Seen& s : seen) {
    // No line when the queue reports no oldest sample: a 0 would read as one from 1970.
    if (s.q.oldestMs) line(s, static_cast<double>(*s.q.oldestMs) / 1000);
  }
  head(Own::kQueueDamagedBytes);
  for (const Seen& s : seen) line(s, static_cast<double>(s.q.damagedBytes));
  head(Own::kQueueErrors);
  for (const Seen& s : seen) {
    // The list is fixed, so a kind that has not failed yet is still exported, as 0.
    for (const char* op : {"open", "read", "write", "flush", "remove"}) {
      const auto it = s.q.errors.find(op);
      line(s, static_cast<double>(it == s.q.errors.end() ? 0 : it->second), {"op", op});
    }
  }
  head(Own::kResentSamples);
  for (const Seen& s : seen) line(s, static_cast<double>(s.c.samplesResent));
  head(Own::kWriteDuration);
  for (const Seen& s : seen) {
    // The text format wants cumulative buckets and no sum is taken here: the sender's counts are
    // written as they are, and "+Inf" repeats the total count.
    for (size_t i = 0; i < SenderCounters::kBuckets; ++i) {
      std::string le;
      AppendSampleValue(le, SenderCounters::kLatencyBounds[i]);
      line(s, static_cast<double>(s.c.latencyBuckets[i]), {"le", le}, "_bucket");
    }
    line(s, static_cast<double>(s.c.latencyCount), {"le", "+Inf"}, "_bucket");
    line(s, s.c.latencySum, {}, "_sum");
    line(s, static_cast<double>(s.c.latencyCount), {}, "_count");
  }
}

}  // namespace gateway
