#include "gateway/queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "gateway/queue_disk.h"

namespace gateway {
namespace {

// Records held in memory. What Read handed out stays until acknowledged, so that the bound and
// Stats cover it; at the bound unread records go first (counted), then handed-out ones (which the
// reader holds and counts).
class MemoryQueue final : public Queue {
 public:
  explicit MemoryQueue(const QueueOptions& options) : maxBytes_(options.maxBytes) {}

  common::Error Append(std::string_view data, uint32_t samples, int64_t oldestMs) override {
    std::lock_guard lock(mu_);
    if (closed_) return common::Error("memory queue: closed");
    const uint64_t size = data.size() + kQueueRecordOverhead;
    while (!entries_.empty() && bytes_ + size > maxBytes_) dropOldestLocked();
    entries_.push_back(Entry{QueueRecord{nextSeq_++, samples, oldestMs, std::string(data)}, false});
    bytes_ += size;
    samples_ += samples;
    cv_.notify_one();
    return {};
  }

  bool Read(QueueRecord& out, std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(mu_);
    while (!closed_ && unread_ == entries_.size()) {
      if (cv_.wait_until(lock, until) == std::cv_status::timeout && unread_ == entries_.size()) {
        return false;
      }
    }
    if (closed_) return false;
    out = entries_[unread_++].record;
    return true;
  }

  void Ack(uint64_t seq) override {
    std::lock_guard lock(mu_);
    // Drops at the bound leave gaps in the seqs, so the record is looked up, not indexed; only
    // what Read handed out can be acknowledged.
    const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(unread_);
    const auto it = std::lower_bound(entries_.begin(), end, seq,
                                     [](const Entry& e, uint64_t s) { return e.record.seq < s; });
    if (it == end || it->record.seq != seq) return;
    it->acked = true;
    while (!entries_.empty() && entries_.front().acked) popFrontLocked();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  QueueStats Stats() const override {
    std::lock_guard lock(mu_);
    QueueStats s;
    s.bytes = bytes_;
    s.records = entries_.size();
    s.samples = samples_;
    if (!entries_.empty()) s.oldestMs = entries_.front().record.oldestMs;
    s.droppedFullSamples = droppedFullSamples_;
    return s;
  }

 private:
  struct Entry {
    QueueRecord record;
    bool acked;
  };

  void popFrontLocked() {
    bytes_ -= entries_.front().record.data.size() + kQueueRecordOverhead;
    samples_ -= entries_.front().record.samples;
    entries_.pop_front();
    if (unread_ > 0) --unread_;
  }

  void dropOldestLocked() {
    if (unread_ < entries_.size()) {
      const auto it = entries_.begin() + static_cast<std::ptrdiff_t>(unread_);
      droppedFullSamples_ += it->record.samples;
      bytes_ -= it->record.data.size() + kQueueRecordOverhead;
      samples_ -= it->record.samples;
      entries_.erase(it);
      return;
    }
    popFrontLocked();
  }

  const uint64_t maxBytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> entries_;
  size_t unread_ = 0;  // entries_[0, unread_) were handed out by Read
  uint64_t nextSeq_ = 1;
  uint64_t bytes_ = 0;
  uint64_t samples_ = 0;
  uint64_t droppedFullSamples_ = 0;
  bool closed_ = false;
};

}  // namespace

common::Result<std::unique_ptr<Queue>> OpenQueue(const QueueOptions& options) {
  if (!options.dir.empty()) return OpenDiskQueue(options);
  return {std::make_unique<MemoryQueue>(options), {}};
}

}  // namespace gateway
