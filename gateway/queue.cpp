/*
 * Chooses between a queue on disk and one in memory, and holds the whole of the latter. Append
 * puts a record at the back of its lane, Read copies it out and Confirm removes it; until then it
 * counts in the totals, and Append may drop it only while it has not been handed out. One mutex
 * guards all lanes, and sequence numbers run across them, so the smallest belongs to the oldest
 * record of the queue.
 */
#include "gateway/queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "gateway/queue_disk.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Records held in memory, a deque per lane. What Read handed out stays until confirmed, so that
// the bound and Stats cover it; at the bound the oldest records not handed out go (counted), and
// a record being sent is never dropped.
class MemoryQueue final : public Queue {
 public:
  explicit MemoryQueue(const QueueOptions& options)
      : maxBytes_(options.maxBytes), lanes_(std::max<size_t>(1, options.lanes)) {}

  size_t Lanes() const override { return lanes_.size(); }

  common::Error Append(size_t lane, std::string_view data, uint32_t samples,
                       int64_t oldestMs) override {
    std::lock_guard lock(mu_);
    if (closed_) return common::Error("memory queue: closed");
    if (lane >= lanes_.size())
      return common::Error("memory queue: no lane " + std::to_string(lane));
    const uint64_t size = data.size() + kQueueRecordOverhead;
    // When no unread record is left, the new one is taken even past the bound: with maxBytes_
    // 1000, 700 handed out and 200 unread, a record of 400 drops the 200 and leaves 1100.
    while (bytes_ + size > maxBytes_ && dropOldestUnreadLocked()) {
    }
    Lane& l = lanes_[lane];
    l.entries.push_back(
        Entry{QueueRecord{nextSeq_++, samples, oldestMs, std::string(data), false}, Clock::now()});
    bytes_ += size;
    samples_ += samples;
    ++records_;
    l.readable.notify_all();
    return {};
  }

  bool Read(size_t lane, const ReadLimits& limits, std::vector<QueueRecord>& out,
            Clock::time_point until) override {
    std::unique_lock lock(mu_);
    if (lane >= lanes_.size()) return false;
    Lane& l = lanes_[lane];
    for (;;) {
      if (closed_) return false;
      if (l.handed < l.entries.size()) {
        size_t samples = 0, bytes = 0;
        bool full = false;
        for (size_t i = l.handed; i < l.entries.size() && !full; ++i) {
          samples += l.entries[i].record.samples;
          bytes += l.entries[i].record.data.size();
          full = samples >= limits.maxSamples || bytes >= limits.maxBytes;
        }
        // The delay runs from the first unread record: with a delay of 200 ms, a record 150 ms old
        // waits 50 ms more, unless the batch fills or `until` comes first.
        const Clock::time_point due = l.entries[l.handed].readyAt + limits.delay;
        const Clock::time_point now = Clock::now();
        if (full || now >= due) {
          handOutLocked(l, limits, out);
          return true;
        }
        if (now >= until) return false;
        // Everything is worked out again after a wake, as Append may have dropped the record
        // waited for.
        l.readable.wait_until(lock, std::min(due, until));
        continue;
      }
      // A record that arrives just at the deadline is still looked at in another round.
      if (l.readable.wait_until(lock, until) == std::cv_status::timeout &&
          l.handed == l.entries.size()) {
        return false;
      }
    }
  }

  void Confirm(size_t lane, uint64_t seq) override {
    std::lock_guard lock(mu_);
    if (lane >= lanes_.size()) return;
    Lane& l = lanes_[lane];
    // Stops at the handed-out records, so that a seq too high cannot remove records not yet read.
    while (l.handed > 0 && l.entries.front().record.seq <= seq) {
      removeLocked(l.entries.front().record);
      l.entries.pop_front();
      --l.handed;
    }
  }

  // Records still held are not handed out after this, as Read tests closed_ first.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Lane& l : lanes_) l.readable.notify_all();
  }

  QueueStats Stats() const override {
    std::lock_guard lock(mu_);
    QueueStats s;
    s.bytes = bytes_;
    s.records = records_;
    s.samples = samples_;
    for (const Lane& l : lanes_) {
      if (!l.entries.empty() && (!s.oldestMs || l.entries.front().record.oldestMs < *s.oldestMs)) {
        s.oldestMs = l.entries.front().record.oldestMs;
      }
    }
    s.droppedFullSamples = droppedFullSamples_;
    return s;
  }

 private:
  struct Entry {
    QueueRecord record;
    // When the record was appended; Read adds the delay.
    Clock::time_point readyAt;
  };
  struct Lane {
    std::deque<Entry> entries;
    size_t handed = 0;  // entries[0, handed) were handed out and are not confirmed
    std::condition_variable readable;
  };

  void handOutLocked(Lane& l, const ReadLimits& limits, std::vector<QueueRecord>& out) {
    size_t samples = 0, bytes = 0;
    while (l.handed < l.entries.size()) {
      const QueueRecord& r = l.entries[l.handed].record;
      // The first record goes out even when it alone passes the limits, or it would block its
      // lane; this needs `out` to be empty on entry. With maxSamples 100 and records of 60 and 50
      // samples, only the first goes.
      if (!out.empty() &&
          (samples + r.samples > limits.maxSamples || bytes + r.data.size() > limits.maxBytes)) {
        break;
      }
      samples += r.samples;
      bytes += r.data.size();
      out.push_back(r);
      ++l.handed;
    }
  }

  void removeLocked(const QueueRecord& r) {
    bytes_ -= r.data.size() + kQueueRecordOverhead;
    samples_ -= r.samples;
    --records_;
  }

  // Drops the oldest record of any lane that is not being sent; false when there is none.
  bool dropOldestUnreadLocked() {
    Lane* victim = nullptr;
    for (Lane& l : lanes_) {
      if (l.handed < l.entries.size() &&
          (victim == nullptr ||
           l.entries[l.handed].record.seq < victim->entries[victim->handed].record.seq)) {
        victim = &l;
      }
    }
    if (victim == nullptr) return false;
    // Once this entry is erased, `handed` already points at the next unread one.
    const auto it = victim->entries.begin() + static_cast<std::ptrdiff_t>(victim->handed);
    droppedFullSamples_ += it->record.samples;
    removeLocked(it->record);
    victim->entries.erase(it);
    return true;
  }

  const uint64_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<Lane> lanes_;
  uint64_t nextSeq_ = 1;
  uint64_t bytes_ = 0;
  uint64_t samples_ = 0;
  uint64_t records_ = 0;
  uint64_t droppedFullSamples_ = 0;
  bool closed_ = false;
};

}  // namespace

common::Result<std::unique_ptr<Queue>> OpenQueue(const QueueOptions& options) {
  if (!options.dir.empty()) return OpenDiskQueue(options);
  return {std::make_unique<MemoryQueue>(options), {}};
}

}  // namespace gateway
