#include "gateway/queue_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/message.h"
#include "gateway/clock.h"
#include "gateway/queue_files.h"
#include "gateway/queue_format.h"
#include "gateway/queue_legacy.h"
#include "gateway/queue_recovery.h"

namespace gateway {
namespace {

// The queue directory holds:
//   queue-info                   the format, the store, the lane count
//   lock                         locked by the process using the queue
//   lane-LL-SSSS…SSSS.seg        a lane's records from seq SSS on, block-framed (queue_format.h)
//   lane-LL.pos                  the lane's saved position
// Each lane is read and confirmed strictly in order by one reader, so its position is exact: a
// restart hands out again only what was being sent, flagged as such, never a record confirmed
// earlier. Every create, rename and delete is followed by a flush of the directory, under the
// same discipline as the records.

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLogEvery{10};
constexpr std::chrono::milliseconds kMinRetry{250};
constexpr std::chrono::milliseconds kMaxRetry{5000};

bool isSpaceError(int e) { return e == ENOSPC || e == EDQUOT; }

class DiskQueue final : public Queue {
 public:
  explicit DiskQueue(const QueueOptions& options)
      : options_(options),
        segmentMax_(
            std::clamp<uint64_t>(options.maxBytes / 8, 4 * kQueueBlock, uint64_t{32} << 20)) {}

  ~DiskQueue() override {
    if (lock_) Close();
  }

  common::Error Open();

  size_t Lanes() const override { return lanes_.size(); }
  common::Error Append(size_t lane, std::string_view data, uint32_t samples,
                       int64_t oldestMs) override;
  bool Read(size_t lane, const ReadLimits& limits, std::vector<QueueRecord>& out,
            Clock::time_point until) override;
  void Confirm(size_t lane, uint64_t seq) override;
  void Close() override;
  QueueStats Stats() const override;

  size_t AheadBytes() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lanes_) n += l->aheadBytes;
    return n;
  }

 private:
  // Waits on a flush under syncAlways: set once the flush that covers its record is done.
  struct Waiter {
    bool done = false;
    common::Error error;
  };
  struct Segment {
    uint64_t firstSeq = 0;
    std::string path;
    uint64_t size = 0;      // bytes written (or found intact at open)
    uint64_t readable = 0;  // bytes a reader may read: all but what awaits a flush under always
    uint64_t lastSeq = 0;
    // Records on disk not yet loaded, handed out or dropped.
    uint64_t records = 0, bytes = 0, samples = 0;
    std::optional<int64_t> firstOldestMs;  // of the first of them, or older
    int ahead = 0;                         // records of it read ahead
    int inflight = 0;                      // records of it handed out, not confirmed
    bool newer = false;                    // holds records of a newer format
    bool scanned = false;                  // its damage was counted at open
    SharedFd fd;                           // while it takes appends
  };
  struct Ahead {
    QueueRecord record;
    uint64_t segment;
    Clock::time_point readyAt;
  };
  struct InFlight {
    uint64_t seq;
    uint64_t bytes;
    uint32_t samples;
    int64_t oldestMs;
    uint64_t segment;
  };
  struct Pending {
    uint64_t seq;
    uint64_t bytes;
    uint32_t samples;
    int64_t oldestMs;
    uint64_t segment;
    uint64_t end;  // the segment's size after it
    std::shared_ptr<Waiter> waiter;
  };
  struct Lane {
    size_t index = 0;
    std::deque<Segment> segments;  // by firstSeq; the last takes appends while `writing`
    bool writing = false;
    bool dirty = false;  // written since the last flush began
    // The reader: in the first segment from cursorSegment on, at cursorOffset.
    uint64_t cursorSegment = 0;
    uint64_t cursorOffset = 0;
    uint64_t lastLoaded = 0;  // seq of the last record read ahead or dropped at the cursor
    std::deque<Ahead> ahead;
    size_t aheadBytes = 0;
    size_t aheadSamples = 0;
    std::deque<InFlight> inflight;
    std::deque<Pending> pending;
    LanePosition position;
    LanePosition atOpen;      // what the records found at open were judged by
    uint64_t resentUpTo = 0;  // records up to this seq may be held by the store already
    uint64_t droppedTo = 0;   // the newest record dropped in this run
    PositionFile file;
    uint64_t epoch = 0;  // changes when something else moves the cursor
    SharedFd readFd;
    uint64_t readFdSegment = 0;
    std::string readBuffer;  // the reader's, between loads
    Clock::time_point retryAt{};
    int failures = 0;
    std::condition_variable readable;
  };

  std::string path(const std::string& name) const { return options_.dir + "/" + name; }
  // The first segment from `firstSeq` on.
  static std::deque<Segment>::iterator segmentAt(Lane& l, uint64_t firstSeq);
  Segment* findSegment(Lane& l, uint64_t firstSeq);
  Segment* cursorLocked(Lane& l);
  void advanceCursorLocked(Lane& l);
  void maybeRemoveLocked(Lane& l, uint64_t firstSeq);
  void storePositionLocked(Lane& l);
  void noteErrorLocked(const std::string& op, const std::string& text);
  // Whether a line of kind `key` may be logged now (at most one every kLogEvery); if so, counts it.
  bool logDueLocked(const std::string& key);
  // Drops the first record of the lane's read-ahead, counted as dropped; its samples.
  uint32_t dropAheadFrontLocked(Lane& l);
  void failedIoLocked(Lane& l, const std::string& op, const std::string& text);

  common::Error appendLocked(std::unique_lock<std::mutex>& lock, Lane& l, std::string_view data,
                             uint32_t samples, int64_t oldestMs);
  // Writes the next record (seq nextSeq_) and counts it. With a waiter it becomes readable once
  // flushed; without one at once.
  common::Error writeLocked(Lane& l, std::string_view data, uint32_t samples, int64_t oldestMs,
                            const std::shared_ptr<Waiter>& waiter, int& err);
  common::Error openWriteSegmentLocked(Lane& l, uint64_t seq);
  void rotateLocked(Lane& l);
  void makeRoomLocked(uint64_t need);
  // Drops the oldest record not being sent of the lanes not in `skip`; a lane that cannot drop
  // now joins `skip`. False when no lane is left to try.
  bool dropOneLocked(std::vector<Lane*>& touched, std::vector<Lane*>& skip);
  // Reads the lane's next record into the read-ahead when it has none there; false when there is
  // none to read now.
  bool loadOneLocked(Lane& l);
  void takeAheadLocked(Lane& l, Segment& s, const RecordMeta& meta, std::string data,
                       Clock::time_point readyAt);
  bool freeDiskLocked();
  void countDroppedLocked(Lane& l, uint64_t seq, uint64_t bytes, uint32_t samples);
  void settlePositionLocked(Lane& l);

  bool loadLocked(std::unique_lock<std::mutex>& lock, Lane& l, const ReadLimits& limits);
  void handOutLocked(Lane& l, const ReadLimits& limits, std::vector<QueueRecord>& out);

  // Flushes what was written; under syncAlways makes it readable, or cuts it back on failure.
  void syncLocked(std::unique_lock<std::mutex>& lock);
  void cutBackLocked(const common::Error& e);
  void syncPositions(std::unique_lock<std::mutex>& lock);
  void flusher();

  const QueueOptions options_;
  uint64_t segmentMax_;

  mutable std::mutex mu_;
  std::condition_variable syncedCv_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::unique_ptr<Fd> lock_;  // held (flock) for the queue's life
  SharedFd dirFd_;
  bool closed_ = false;
  uint64_t nextSeq_ = 1;
  std::string buffer_;  // one record framed, reused

  uint64_t bytes_ = 0, records_ = 0, samples_ = 0;
  uint64_t droppedFullSamples_ = 0, damagedBytes_ = 0, writeErrors_ = 0;
  QueueErrors errors_;
  std::string lastError_;
  int64_t lastErrorMs_ = 0;
  std::map<std::string, Clock::time_point> lastLog_;

  // Rotated out before their flush, by path: a file removed is not flushed, and its space comes
  // back only once no descriptor holds it.
  std::vector<std::pair<std::string, SharedFd>> unsynced_;
  bool dirUnsynced_ = false;
  bool syncing_ = false;
  bool flushFailed_ = false;  // the latest flush failed: what it covered is flushed again

  std::thread flusher_;
  std::condition_variable flusherCv_;
  bool stopFlusher_ = false;
};

std::deque<DiskQueue::Segment>::iterator DiskQueue::segmentAt(Lane& l, uint64_t firstSeq) {
  return std::lower_bound(l.segments.begin(), l.segments.end(), firstSeq,
                          [](const Segment& s, uint64_t f) { return s.firstSeq < f; });
}

DiskQueue::Segment* DiskQueue::findSegment(Lane& l, uint64_t firstSeq) {
  auto it = segmentAt(l, firstSeq);
  return it != l.segments.end() && it->firstSeq == firstSeq ? &*it : nullptr;
}

DiskQueue::Segment* DiskQueue::cursorLocked(Lane& l) {
  auto it = std::lower_bound(l.segments.begin(), l.segments.end(), l.cursorSegment,
                             [](const Segment& s, uint64_t f) { return s.firstSeq < f; });
  if (it == l.segments.end()) return nullptr;
  if (it->firstSeq != l.cursorSegment) {
    // The segment the cursor was in is gone: the next one is read from its start.
    l.cursorSegment = it->firstSeq;
    l.cursorOffset = 0;
  }
  return &*it;
}

void DiskQueue::advanceCursorLocked(Lane& l) {
  for (;;) {
    Segment* s = cursorLocked(l);
    if (s == nullptr) return;
    const bool open = l.writing && s == &l.segments.back();
    if (open || l.cursorOffset < s->size || s->readable < s->size) return;
    const uint64_t done = s->firstSeq;
    l.cursorSegment = done + 1;
    l.cursorOffset = 0;
    maybeRemoveLocked(l, done);
  }
}

void DiskQueue::maybeRemoveLocked(Lane& l, uint64_t firstSeq) {
  Segment* s = findSegment(l, firstSeq);
  if (s == nullptr || (l.writing && s == &l.segments.back())) return;
  if (s->records > 0 || s->ahead > 0 || s->inflight > 0 || s->readable < s->size) return;
  if (l.cursorSegment <= s->firstSeq &&
      !(l.cursorSegment == s->firstSeq && l.cursorOffset >= s->size)) {
    return;  // the reader has not passed it: damage or records may lie ahead of it
  }
  if (s->newer) {
    const std::string to = SetAside(s->path, "newer");
    common::Printf("Queue file {} holds records of a newer format: {}\n", s->path,
                   to.empty() ? "left as it is" : "set aside as " + to);
  } else if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
    noteErrorLocked("remove", common::SystemError("remove queue file", s->path, errno).text());
    return;
  }
  if (l.readFd && l.readFdSegment == s->firstSeq) l.readFd.reset();
  std::erase_if(unsynced_, [&](const auto& f) { return f.first == s->path; });
  dirUnsynced_ = true;
  l.segments.erase(segmentAt(l, s->firstSeq));
}

void DiskQueue::storePositionLocked(Lane& l) {
  bool created = false;
  if (common::Error e = l.file.Store(l.position, created)) {
    // The position in memory still rules; after a restart a lane without its latest position
    // sends some records again, which the stores take as the same samples.
    noteErrorLocked("write", e.text());
    return;
  }
  if (created) dirUnsynced_ = true;
  if (closed_) {
    // Confirmations after Close still count: with no flusher left, each is flushed at once.
    if (common::Error e = l.file.Sync()) noteErrorLocked("flush", e.text());
  }
}

bool DiskQueue::logDueLocked(const std::string& key) {
  const Clock::time_point now = Clock::now();
  auto [it, fresh] = lastLog_.try_emplace(key, now);
  if (!fresh && now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

void DiskQueue::noteErrorLocked(const std::string& op, const std::string& text) {
  ++errors_[op];
  lastError_ = text;
  lastErrorMs_ = WallMs();
  if (logDueLocked(op)) common::Printf("Queue {}: {}\n", options_.dir, text);
}

void DiskQueue::failedIoLocked(Lane& l, const std::string& op, const std::string& text) {
  noteErrorLocked(op, text + "; retrying");
  const auto wait =
      std::min<std::chrono::milliseconds>(kMaxRetry, kMinRetry * (1 << std::min(l.failures, 5)));
  ++l.failures;
  l.retryAt = Clock::now() + wait;
}

common::Error DiskQueue::openWriteSegmentLocked(Lane& l, uint64_t seq) {
  const std::string name = SegmentName(l.index, seq);
  const std::string p = path(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0 && errno == EEXIST) {
    // A file no open could use (it was set aside or left alone): kept, under another name.
    const std::string to = SetAside(p, "unreadable");
    common::Printf("Queue file {} is in the way of a new segment: {}\n", p,
                   to.empty() ? "cannot set it aside" : "set aside as " + to);
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  }
  if (fd < 0) return common::SystemError("create queue file", p, errno);
  Segment seg;
  seg.firstSeq = seq;
  seg.path = p;
  seg.fd = std::make_shared<Fd>(fd);
  l.segments.push_back(std::move(seg));
  l.writing = true;
  dirUnsynced_ = true;
  return {};
}

void DiskQueue::rotateLocked(Lane& l) {
  if (!l.writing) return;
  Segment& last = l.segments.back();
  l.writing = false;
  if (last.fd && (l.dirty || last.readable < last.size)) unsynced_.emplace_back(last.path, last.fd);
  last.fd.reset();
  if (last.size == 0) {
    if (::unlink(last.path.c_str()) == 0) dirUnsynced_ = true;
    l.segments.pop_back();
    return;
  }
  advanceCursorLocked(l);
}

common::Error DiskQueue::writeLocked(Lane& l, std::string_view data, uint32_t samples,
                                     int64_t oldestMs, const std::shared_ptr<Waiter>& waiter,
                                     int& err) {
  err = 0;
  const uint64_t seq = nextSeq_;
  if (l.writing) {
    const Segment& last = l.segments.back();
    if (last.size > 0 && last.size + FramedSize(last.size, data.size()) > segmentMax_) {
      rotateLocked(l);
    }
  }
  if (!l.writing) {
    if (common::Error e = openWriteSegmentLocked(l, seq)) {
      err = errno;
      return e;
    }
  }
  Segment& seg = l.segments.back();
  buffer_.clear();
  FrameRecord(seg.size, RecordMeta{kRecordFormat, samples, seq, oldestMs}, data, buffer_);
  if (!WriteFull(seg.fd->get(), buffer_.data(), buffer_.size())) {
    err = errno;
    const common::Error e = common::SystemError("write queue file", seg.path, err);
    // A part of a record must not stay in front of the next one.
    if (::ftruncate(seg.fd->get(), static_cast<off_t>(seg.size)) != 0) {
      noteErrorLocked(
          "write", common::SystemError("cut a partly written record of", seg.path, errno).text() +
                       "; starting a new file");
      rotateLocked(l);
    }
    if (buffer_.capacity() > (size_t{1} << 20)) std::string().swap(buffer_);
    return e;
  }
  if (buffer_.capacity() > (size_t{1} << 20)) std::string().swap(buffer_);
  const uint64_t bytes = data.size() + kQueueRecordOverhead;
  seg.size += FramedSize(seg.size, data.size());
  seg.lastSeq = seq;
  l.dirty = true;
  ++nextSeq_;
  bytes_ += bytes;
  ++records_;
  samples_ += samples;
  if (waiter) {
    l.pending.push_back(Pending{seq, bytes, samples, oldestMs, seg.firstSeq, seg.size, waiter});
  } else {
    seg.readable = seg.size;
    ++seg.records;
    seg.bytes += bytes;
    seg.samples += samples;
    if (!seg.firstOldestMs) seg.firstOldestMs = oldestMs;
  }
  return {};
}

void DiskQueue::countDroppedLocked(Lane& l, uint64_t seq, uint64_t bytes, uint32_t samples) {
  bytes_ -= bytes;
  --records_;
  samples_ -= samples;
  droppedFullSamples_ += samples;
  l.droppedTo = std::max(l.droppedTo, seq);
}

void DiskQueue::settlePositionLocked(Lane& l) {
  // Every record up to `resolved` was confirmed or dropped in this run, or before it.
  const uint64_t resolved = !l.inflight.empty() ? l.inflight.front().seq - 1
                            : !l.ahead.empty()  ? l.ahead.front().record.seq - 1
                                                : l.lastLoaded;
  LanePosition& p = l.position;
  p.confirmed = std::max(l.atOpen.confirmed, resolved);
  p.handedOut = std::max(p.confirmed, l.inflight.empty() ? 0 : l.inflight.back().seq);
  // What was being sent before the last start, until read again, may still be held by the store;
  // what was dropped before it, until read past, stays dropped.
  if (l.lastLoaded <= l.atOpen.handedOut) p.handedOut = std::max(p.handedOut, l.atOpen.handedOut);
  p.dropped = std::max(p.handedOut, l.droppedTo);
  if (l.lastLoaded <= l.atOpen.dropped) p.dropped = std::max(p.dropped, l.atOpen.dropped);
}

bool DiskQueue::loadOneLocked(Lane& l) {
  if (!l.ahead.empty()) return true;
  if (Clock::now() < l.retryAt) return false;
  // Under the lock, as this happens only while the queue is full.
  for (;;) {
    Segment* s = cursorLocked(l);
    if (s == nullptr) return false;
    if (l.cursorOffset >= s->readable) {
      if ((l.writing && s == &l.segments.back()) || s->readable < s->size) return false;
      l.cursorSegment = s->firstSeq + 1;
      l.cursorOffset = 0;
      maybeRemoveLocked(l, s->firstSeq);
      continue;
    }
    if (!l.readFd || l.readFdSegment != s->firstSeq) {
      auto fd = std::make_shared<Fd>(::open(s->path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd->ok()) {
        failedIoLocked(l, "open", common::SystemError("open queue file", s->path, errno).text());
        return false;
      }
      l.readFd = fd;
      l.readFdSegment = s->firstSeq;
    }
    SegmentReader reader = FileReader(l.readFd->get(), l.cursorOffset, s->readable);
    reader.LendBuffer(std::move(l.readBuffer));
    RecordMeta meta;
    std::string data;
    const SegmentReader::Step step = reader.Next(meta, data);
    l.readBuffer = reader.TakeBuffer();
    ++l.epoch;  // a load under way without the lock started from where the cursor was
    if (step == SegmentReader::Step::kIoError) {
      failedIoLocked(l, "read",
                     common::SystemError("read queue file", s->path, reader.ioError()).text());
      return false;
    }
    if (!s->scanned && reader.damaged() > 0) damagedBytes_ += reader.damaged();
    l.cursorOffset = reader.offset();
    if (step == SegmentReader::Step::kNewer) {
      s->newer = true;
      continue;
    }
    if (step == SegmentReader::Step::kEnd) continue;
    if (!KeepAfterRestart(meta.seq, l.lastLoaded, l.atOpen)) continue;
    takeAheadLocked(l, *s, meta, std::move(data), Clock::now());
    return true;
  }
}

void DiskQueue::takeAheadLocked(Lane& l, Segment& s, const RecordMeta& meta, std::string data,
                                Clock::time_point readyAt) {
  const uint64_t bytes = data.size() + kQueueRecordOverhead;
  if (s.records > 0) --s.records;
  s.bytes -= std::min(s.bytes, bytes);
  s.samples -= std::min<uint64_t>(s.samples, meta.samples);
  s.firstOldestMs.reset();
  ++s.ahead;
  l.aheadBytes += data.size();
  l.aheadSamples += meta.samples;
  l.lastLoaded = meta.seq;
  const bool resent = meta.seq <= l.resentUpTo;
  l.ahead.push_back(
      Ahead{QueueRecord{meta.seq, meta.samples, meta.oldestMs, std::move(data), resent}, s.firstSeq,
            readyAt});
}

uint32_t DiskQueue::dropAheadFrontLocked(Lane& l) {
  const Ahead& a = l.ahead.front();
  const uint32_t samples = a.record.samples;
  countDroppedLocked(l, a.record.seq, a.record.data.size() + kQueueRecordOverhead, samples);
  l.aheadBytes -= a.record.data.size();
  l.aheadSamples -= samples;
  if (Segment* s = findSegment(l, a.segment)) --s->ahead;
  l.ahead.pop_front();
  return samples;
}

bool DiskQueue::dropOneLocked(std::vector<Lane*>& touched, std::vector<Lane*>& skip) {
  // The lane whose oldest record not being sent is the oldest of all: each lane's next record is
  // read to know it.
  Lane* victim = nullptr;
  for (auto& lp : lanes_) {
    Lane& l = *lp;
    if (std::find(skip.begin(), skip.end(), &l) != skip.end()) continue;
    if (!loadOneLocked(l)) {
      skip.push_back(&l);
      continue;
    }
    if (victim == nullptr || l.ahead.front().record.seq < victim->ahead.front().record.seq) {
      victim = &l;
    }
  }
  if (victim == nullptr) return false;
  Lane& l = *victim;
  if (std::find(touched.begin(), touched.end(), &l) == touched.end()) touched.push_back(&l);
  const uint64_t segment = l.ahead.front().segment;
  dropAheadFrontLocked(l);
  maybeRemoveLocked(l, segment);
  advanceCursorLocked(l);
  return true;
}

void DiskQueue::makeRoomLocked(uint64_t need) {
  if (bytes_ + need <= options_.maxBytes) return;
  std::vector<Lane*> touched, skip;
  const uint64_t before = droppedFullSamples_;
  // Each round drops a record or learns that a lane cannot drop now.
  while (bytes_ + need > options_.maxBytes && dropOneLocked(touched, skip)) {
  }
  for (Lane* l : touched) {
    settlePositionLocked(*l);
    storePositionLocked(*l);
  }
  if (droppedFullSamples_ > before && logDueLocked("full")) {
    common::Printf("Queue {} is full ({} bytes): dropped the oldest {} samples\n", options_.dir,
                   options_.maxBytes, droppedFullSamples_ - before);
  }
}

bool DiskQueue::freeDiskLocked() {
  // The oldest segment of any lane that holds no record being sent goes, with everything not
  // being sent before it in its lane.
  Lane* victim = nullptr;
  uint64_t through = 0, best = UINT64_MAX;
  for (auto& lp : lanes_) {
    Lane& l = *lp;
    Segment* s = cursorLocked(l);
    if (s == nullptr) continue;
    for (auto it = segmentAt(l, s->firstSeq); it != l.segments.end(); ++it) {
      if (it->inflight > 0 || it->readable < it->size) continue;
      if (it->size > 0 && it->firstSeq < best) {
        best = it->firstSeq;
        through = it->firstSeq;
        victim = &l;
      }
      break;
    }
  }
  if (victim == nullptr) return false;
  Lane& l = *victim;
  uint64_t samples = 0;
  while (!l.ahead.empty()) samples += dropAheadFrontLocked(l);
  for (Segment& s : l.segments) {
    if (s.firstSeq < l.cursorSegment) continue;
    if (s.firstSeq > through) break;
    bytes_ -= s.bytes;
    records_ -= s.records;
    samples_ -= s.samples;
    droppedFullSamples_ += s.samples;
    samples += s.samples;
    l.droppedTo = std::max(l.droppedTo, s.lastSeq);
    l.lastLoaded = std::max(l.lastLoaded, s.lastSeq);
    s.records = s.bytes = s.samples = 0;
    s.firstOldestMs.reset();
  }
  if (l.writing && l.segments.back().firstSeq == through) rotateLocked(l);
  ++l.epoch;
  Segment* last = findSegment(l, through);
  l.cursorSegment = through;
  l.cursorOffset = last != nullptr ? last->size : 0;
  settlePositionLocked(l);
  storePositionLocked(l);
  for (size_t i = 0; i < l.segments.size();) {
    const size_t before = l.segments.size();
    maybeRemoveLocked(l, l.segments[i].firstSeq);
    if (l.segments.size() == before) ++i;
  }
  advanceCursorLocked(l);
  common::Printf("Queue {}: the disk is full: dropped the oldest {} samples to make room\n",
                 options_.dir, samples);
  return true;
}

common::Error DiskQueue::appendLocked(std::unique_lock<std::mutex>& lock, Lane& l,
                                      std::string_view data, uint32_t samples, int64_t oldestMs) {
  makeRoomLocked(data.size() + kQueueRecordOverhead);
  auto waiter = options_.syncAlways ? std::make_shared<Waiter>() : nullptr;
  int err = 0;
  common::Error e = writeLocked(l, data, samples, oldestMs, waiter, err);
  // Room is made by dropping the oldest records not being sent, a segment at a time.
  for (size_t tries = 0; e && isSpaceError(err) && tries < 4096; ++tries) {
    if (!freeDiskLocked()) break;
    e = writeLocked(l, data, samples, oldestMs, waiter, err);
  }
  if (e) {
    ++writeErrors_;
    noteErrorLocked("write", e.text());
    return e;
  }
  if (!waiter) {
    l.readable.notify_all();
    return {};
  }
  // Readable once flushed; if the flush fails, cut back and refused.
  while (!waiter->done) {
    if (!syncing_) {
      syncLocked(lock);
      continue;
    }
    syncedCv_.wait(lock);
  }
  return waiter->error;
}

common::Error DiskQueue::Append(size_t lane, std::string_view data, uint32_t samples,
                                int64_t oldestMs) {
  std::unique_lock lock(mu_);
  if (closed_) return common::Error("queue " + options_.dir + ": closed");
  if (lane >= lanes_.size()) {
    return common::Error("queue " + options_.dir + ": no lane " + std::to_string(lane));
  }
  if (data.size() > kMaxQueueRecord) {
    ++writeErrors_;
    return common::Error("queue " + options_.dir + ": a record of " + std::to_string(data.size()) +
                         " bytes is too large");
  }
  return appendLocked(lock, *lanes_[lane], data, samples, oldestMs);
}

void DiskQueue::syncLocked(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  std::vector<std::pair<std::string, SharedFd>> fds = std::move(unsynced_);
  unsynced_.clear();
  struct Covered {
    Lane* lane;
    size_t pending;
  };
  std::vector<Covered> covered;
  for (auto& lp : lanes_) {
    Lane& l = *lp;
    if (l.writing && l.dirty) fds.emplace_back(l.segments.back().path, l.segments.back().fd);
    l.dirty = false;
    if (!l.pending.empty()) {
      covered.push_back({&l, l.pending.size()});
    }
  }
  const bool dir = dirUnsynced_;
  dirUnsynced_ = false;
  lock.unlock();
  common::Error e;
  for (const auto& [name, fd] : fds) {
    if (fd && ::fdatasync(fd->get()) != 0 && !e) {
      e = common::SystemError("flush queue file in", options_.dir, errno);
    }
  }
  if (dir && ::fsync(dirFd_->get()) != 0 && !e) {
    e = common::SystemError("flush queue directory", options_.dir, errno);
  }
  lock.lock();
  syncing_ = false;
  if (!e) {
    flushFailed_ = false;
    for (const Covered& c : covered) {
      Lane& l = *c.lane;
      for (size_t i = 0; i < c.pending && !l.pending.empty(); ++i) {
        Pending p = std::move(l.pending.front());
        l.pending.pop_front();
        if (Segment* s = findSegment(l, p.segment)) {
          s->readable = std::max(s->readable, p.end);
          ++s->records;
          s->bytes += p.bytes;
          s->samples += p.samples;
          if (!s->firstOldestMs) s->firstOldestMs = p.oldestMs;
        }
        if (p.waiter) p.waiter->done = true;
      }
      advanceCursorLocked(l);
      l.readable.notify_all();
    }
  } else {
    flushFailed_ = true;
    noteErrorLocked("flush", e.text());
    if (options_.syncAlways) {
      cutBackLocked(e);
    } else {
      // Flushed again next time; new records go to new files meanwhile.
      for (auto& f : fds) unsynced_.push_back(std::move(f));
      dirUnsynced_ = dirUnsynced_ || dir;
      for (auto& lp : lanes_) rotateLocked(*lp);
    }
  }
  syncedCv_.notify_all();
}

void DiskQueue::cutBackLocked(const common::Error& e) {
  // Every record written since the last good flush is refused and cut out of its file, so that
  // an upload answered 503 is never sent later.
  for (auto& lp : lanes_) {
    Lane& l = *lp;
    if (l.pending.empty()) continue;
    for (Pending& p : l.pending) {
      bytes_ -= p.bytes;
      --records_;
      samples_ -= p.samples;
      ++writeErrors_;
      if (p.waiter) {
        p.waiter->error = common::Error(e.text() + "; the record was not queued");
        p.waiter->done = true;
      }
    }
    const uint64_t first = l.pending.front().segment;
    l.pending.clear();
    rotateLocked(l);
    for (Segment& s : l.segments) {
      if (s.firstSeq < first || s.readable >= s.size) continue;
      if (::truncate(s.path.c_str(), static_cast<off_t>(s.readable)) != 0) {
        noteErrorLocked(
            "write", common::SystemError("cut a record not flushed out of", s.path, errno).text());
      }
      s.size = s.readable;
    }
    for (size_t i = 0; i < l.segments.size();) {
      const size_t before = l.segments.size();
      if (l.segments[i].size == 0 && l.segments[i].records == 0 && l.segments[i].inflight == 0 &&
          l.segments[i].ahead == 0) {
        ::unlink(l.segments[i].path.c_str());
        dirUnsynced_ = true;
        l.segments.erase(l.segments.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (l.segments.size() == before) ++i;
    }
  }
  unsynced_.clear();
  dirUnsynced_ = true;
}

void DiskQueue::syncPositions(std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<Lane*, SharedFd>> dirty;
  for (auto& lp : lanes_) {
    if (SharedFd fd = lp->file.TakeDirty()) dirty.emplace_back(lp.get(), std::move(fd));
  }
  if (dirty.empty()) return;
  lock.unlock();
  std::vector<std::pair<Lane*, int>> failed;
  for (auto& [l, fd] : dirty) {
    if (::fdatasync(fd->get()) != 0) failed.emplace_back(l, errno);
  }
  lock.lock();
  for (auto& [l, e] : failed) {
    l->file.MarkDirty();
    noteErrorLocked("flush", common::SystemError("flush", l->file.path(), e).text());
  }
}

void DiskQueue::flusher() {
  std::unique_lock lock(mu_);
  while (!stopFlusher_) {
    flusherCv_.wait_for(lock, options_.syncEvery);
    if (stopFlusher_) break;
    if (!syncing_) syncLocked(lock);
    syncPositions(lock);
  }
}

bool DiskQueue::loadLocked(std::unique_lock<std::mutex>& lock, Lane& l, const ReadLimits& limits) {
  advanceCursorLocked(l);
  Segment* s = cursorLocked(l);
  if (s == nullptr || l.cursorOffset >= s->readable || Clock::now() < l.retryAt) return false;
  const uint64_t segFirst = s->firstSeq;
  const std::string segPath = s->path;
  const uint64_t limit = s->readable;
  const uint64_t start = l.cursorOffset;
  const uint64_t epoch = l.epoch;
  const uint64_t lastLoaded = l.lastLoaded;
  const LanePosition atOpen = l.atOpen;
  SharedFd fd = l.readFd && l.readFdSegment == segFirst ? l.readFd : nullptr;
  const size_t haveBytes = l.aheadBytes, haveSamples = l.aheadSamples;
  std::string buffer = std::move(l.readBuffer);
  lock.unlock();

  if (!fd) {
    fd = std::make_shared<Fd>(::open(segPath.c_str(), O_RDONLY | O_CLOEXEC));
  }
  const int openErr = fd->ok() ? 0 : errno;
  std::vector<std::pair<RecordMeta, std::string>> got;
  uint64_t end = start, damaged = 0;
  bool newer = false;
  int ioErr = 0;
  if (fd->ok()) {
    SegmentReader reader = FileReader(fd->get(), start, limit);
    reader.LendBuffer(std::move(buffer));
    size_t bytes = haveBytes, samples = haveSamples;
    uint64_t previous = lastLoaded;
    while (bytes < limits.maxBytes && samples < limits.maxSamples) {
      RecordMeta meta;
      std::string data;
      const SegmentReader::Step step = reader.Next(meta, data);
      if (step == SegmentReader::Step::kIoError) {
        ioErr = reader.ioError();
        break;
      }
      end = reader.offset();
      if (step == SegmentReader::Step::kEnd) break;
      if (step == SegmentReader::Step::kNewer) {
        newer = true;
        continue;
      }
      if (!KeepAfterRestart(meta.seq, previous, atOpen)) continue;
      previous = meta.seq;
      bytes += data.size();
      samples += meta.samples;
      got.emplace_back(meta, std::move(data));
    }
    damaged = reader.damaged();
    buffer = reader.TakeBuffer();
  }

  lock.lock();
  if (l.readBuffer.empty()) l.readBuffer = std::move(buffer);
  if (epoch != l.epoch) return true;  // a drop moved the cursor: read again from where it is
  Segment* now = findSegment(l, segFirst);
  if (now == nullptr) return true;
  if (openErr != 0) {
    failedIoLocked(l, "open", common::SystemError("open queue file", segPath, openErr).text());
    return false;
  }
  l.readFd = fd;
  l.readFdSegment = segFirst;
  if (damaged > 0 && !now->scanned) {
    damagedBytes_ += damaged;
    common::Printf("Queue file {}: skipped {} damaged bytes\n", segPath, damaged);
  }
  if (newer) now->newer = true;
  l.cursorOffset = end;
  const Clock::time_point readyAt = Clock::now();
  for (auto& [meta, data] : got) takeAheadLocked(l, *now, meta, std::move(data), readyAt);
  if (ioErr != 0) {
    failedIoLocked(l, "read", common::SystemError("read queue file", segPath, ioErr).text());
    return !got.empty();
  }
  l.failures = 0;
  advanceCursorLocked(l);
  return !got.empty() || end > start;
}

void DiskQueue::handOutLocked(Lane& l, const ReadLimits& limits, std::vector<QueueRecord>& out) {
  size_t samples = 0, bytes = 0;
  while (!l.ahead.empty()) {
    Ahead& a = l.ahead.front();
    if (!out.empty() && (samples + a.record.samples > limits.maxSamples ||
                         bytes + a.record.data.size() > limits.maxBytes)) {
      break;
    }
    samples += a.record.samples;
    bytes += a.record.data.size();
    l.aheadBytes -= a.record.data.size();
    l.aheadSamples -= a.record.samples;
    if (Segment* s = findSegment(l, a.segment)) {
      --s->ahead;
      ++s->inflight;
    }
    l.inflight.push_back(InFlight{a.record.seq, a.record.data.size() + kQueueRecordOverhead,
                                  a.record.samples, a.record.oldestMs, a.segment});
    out.push_back(std::move(a.record));
    l.ahead.pop_front();
  }
  settlePositionLocked(l);
  storePositionLocked(l);
}

bool DiskQueue::Read(size_t lane, const ReadLimits& limits, std::vector<QueueRecord>& out,
                     Clock::time_point until) {
  std::unique_lock lock(mu_);
  if (lane >= lanes_.size()) return false;
  Lane& l = *lanes_[lane];
  for (;;) {
    if (closed_) return false;
    const bool full = l.aheadSamples >= limits.maxSamples || l.aheadBytes >= limits.maxBytes;
    if (!full && loadLocked(lock, l, limits)) continue;
    if (closed_) return false;
    const Clock::time_point now = Clock::now();
    if (!l.ahead.empty()) {
      const Clock::time_point due = l.ahead.front().readyAt + limits.delay;
      const bool more = [&] {
        Segment* s = cursorLocked(l);
        return s != nullptr && l.cursorOffset < s->readable;
      }();
      if (full || now >= due || more) {
        handOutLocked(l, limits, out);
        return true;
      }
      if (now >= until) return false;
      l.readable.wait_until(lock, std::min(due, until));
      continue;
    }
    if (now >= until) return false;
    Clock::time_point wake = until;
    if (l.retryAt > now) wake = std::min(wake, l.retryAt);
    l.readable.wait_until(lock, wake);
  }
}

void DiskQueue::Confirm(size_t lane, uint64_t seq) {
  std::unique_lock lock(mu_);
  if (lane >= lanes_.size()) return;
  Lane& l = *lanes_[lane];
  bool any = false;
  while (!l.inflight.empty() && l.inflight.front().seq <= seq) {
    const InFlight f = l.inflight.front();
    l.inflight.pop_front();
    bytes_ -= f.bytes;
    --records_;
    samples_ -= f.samples;
    if (Segment* s = findSegment(l, f.segment)) --s->inflight;
    maybeRemoveLocked(l, f.segment);
    any = true;
  }
  if (!any) return;
  settlePositionLocked(l);
  storePositionLocked(l);
}

void DiskQueue::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopFlusher_ = true;
    for (auto& l : lanes_) l->readable.notify_all();
    flusherCv_.notify_all();
  }
  if (flusher_.joinable()) flusher_.join();
  std::unique_lock lock(mu_);
  while (syncing_) syncedCv_.wait(lock);
  syncLocked(lock);
  syncPositions(lock);
}

QueueStats DiskQueue::Stats() const {
  std::lock_guard lock(mu_);
  QueueStats s;
  s.bytes = bytes_;
  s.records = records_;
  s.samples = samples_;
  for (const auto& lp : lanes_) {
    const Lane& l = *lp;
    std::optional<int64_t> oldest;
    if (!l.inflight.empty()) {
      oldest = l.inflight.front().oldestMs;
    } else if (!l.ahead.empty()) {
      oldest = l.ahead.front().record.oldestMs;
    } else {
      for (const Segment& seg : l.segments) {
        if (seg.records > 0) {
          // Not loaded yet: its file's first record stands for it, as old as it or older.
          oldest = seg.firstOldestMs;
          break;
        }
      }
      if (!oldest && !l.pending.empty()) oldest = l.pending.front().oldestMs;
    }
    if (oldest && (!s.oldestMs || *oldest < *s.oldestMs)) s.oldestMs = oldest;
  }
  s.droppedFullSamples = droppedFullSamples_;
  s.damagedBytes = damagedBytes_;
  s.writeErrors = writeErrors_;
  s.errors = errors_;
  s.lastError = lastError_;
  s.lastErrorMs = lastErrorMs_;
  return s;
}

common::Error DiskQueue::Open() {
  const std::string& dir = options_.dir;
  auto opened = OpenDirectory(dir, "queue directory");
  if (opened.error) return opened.error;
  dirFd_ = std::move(opened.value);
  // Two processes on one queue would hand out and remove each other's records; the one refused
  // touches nothing.
  const std::string lockPath = path(kQueueLockName);
  auto lockFd = std::make_unique<Fd>(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  if (!lockFd->ok()) return common::SystemError("open", lockPath, errno);
  if (::flock(lockFd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return common::Error("queue directory " + dir + " is in use by another process (it holds " +
                           lockPath + ")");
    }
    return common::SystemError("lock", lockPath, errno);
  }
  lock_ = std::move(lockFd);
  struct statvfs fs {};
  if (::fstatvfs(dirFd_->get(), &fs) == 0 && fs.f_blocks > 0) {
    const uint64_t disk = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    segmentMax_ = std::max<uint64_t>(std::min(segmentMax_, disk / 16), 4 * kQueueBlock);
  }

  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  bool legacy = false;
  for (const std::string& n : names) {
    if (IsLegacyQueueFile(n)) legacy = true;
    // A replacement cut short by a crash.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) ::unlink(path(n).c_str());
  }
  const std::string infoPath = path(kQueueInfoName);
  QueueInfo info = ReadQueueInfo(infoPath);
  if (!info.problem.empty() || info.format > kRecordFormat) {
    const char* why = info.format > kRecordFormat ? "newer" : "unreadable";
    const std::string to = SetAside(infoPath, why);
    common::Printf("Queue file {} {}: {}\n", infoPath,
                   info.format > kRecordFormat ? "is of a newer format" : info.problem,
                   to.empty() ? "could not set it aside" : "set aside as " + to);
    info = QueueInfo{};
  }
  std::unique_lock lock(mu_);
  std::vector<std::string> messages;
  if (legacy && info.format == kRecordFormat) {
    // Moved into the lanes before; what is left was being removed.
    for (const std::string& n : names) {
      if (IsLegacyQueueFile(n)) ::unlink(path(n).c_str());
    }
    legacy = false;
  }
  size_t count = std::max<size_t>(1, std::min<size_t>(options_.lanes, 100));
  RecoveredQueue rec;
  if (legacy) {
    // Lane files beside an older queue are those of a move cut short: made again from it.
    for (const std::string& n : names) {
      size_t lane = 0;
      uint64_t first = 0;
      if (ParseSegmentName(n, lane, first) || ParsePositionName(n, lane)) ::unlink(path(n).c_str());
    }
    rec.lanes.resize(count);
    for (size_t i = 0; i < count; ++i) rec.lanes[i].file.Load(path(PositionName(i)));
  } else {
    rec = RecoverLanes(dir, names, 1);
    size_t used = 0;
    for (size_t i = 0; i < rec.lanes.size(); ++i) {
      if (!rec.lanes[i].segments.empty()) used = i + 1;
    }
    if (used > 0) {
      const size_t written = std::max(info.lanes, used);
      if (written != count) {
        messages.push_back("Queue " + dir + " holds records of " + std::to_string(written) +
                           " lanes: they are sent by as many; --remote-write-concurrency " +
                           std::to_string(count) +
                           " applies at the first start with the queue empty");
      }
      count = written;
    }
    // Positions of lanes no longer used go.
    for (size_t i = count; i < rec.lanes.size(); ++i) {
      if (::unlink(path(PositionName(i)).c_str()) == 0) dirUnsynced_ = true;
    }
    if (rec.lanes.size() < count) {
      const size_t had = rec.lanes.size();
      rec.lanes.resize(count);
      for (size_t i = had; i < count; ++i) rec.lanes[i].file.Load(path(PositionName(i)));
    }
    rec.lanes.resize(count);
  }
  damagedBytes_ += rec.damagedBytes;
  for (size_t i = 0; i < count; ++i) {
    auto l = std::make_unique<Lane>();
    RecoveredLane& r = rec.lanes[i];
    l->index = i;
    l->position = r.position;
    l->atOpen = r.position;
    l->file = std::move(r.file);
    nextSeq_ = std::max(nextSeq_, r.maxSeq + 1);
    for (RecoveredSegment& rs : r.segments) {
      Segment s;
      s.firstSeq = rs.firstSeq;
      s.path = path(rs.name);
      s.size = s.readable = rs.size;
      s.lastSeq = rs.lastSeq;
      s.records = rs.records;
      s.bytes = rs.bytes;
      s.samples = rs.samples;
      s.firstOldestMs = rs.firstOldestMs;
      s.newer = rs.newer;
      s.scanned = true;
      bytes_ += s.bytes;
      records_ += s.records;
      samples_ += s.samples;
      nextSeq_ = std::max(nextSeq_, s.lastSeq + 1);
      l->segments.push_back(std::move(s));
    }
    if (!l->segments.empty()) l->cursorSegment = l->segments.front().firstSeq;
    l->resentUpTo = r.positionLost ? r.maxSeq : r.position.handedOut;
    if (r.rewritePosition) {
      if (common::Error e = l->file.Rewrite(l->position, dirFd_->get())) {
        noteErrorLocked("write", e.text());
      }
    } else {
      storePositionLocked(*l);
    }
    lanes_.push_back(std::move(l));
  }
  for (const std::string& m : rec.messages) common::Printf("{}\n", m);
  for (const std::string& m : messages) common::Printf("{}\n", m);
  dirUnsynced_ = true;

  if (legacy) {
    common::Error failed;
    const LegacyQueue old = ReadLegacyQueue(dir, [&](LegacyRecord&& r) {
      if (failed) return;
      const size_t lane = options_.laneOfLegacy ? options_.laneOfLegacy(r.data, count) % count : 0;
      // Under syncAlways each record would wait for its own flush: one flush at the end serves.
      makeRoomLocked(r.data.size() + kQueueRecordOverhead);
      int err = 0;
      failed = writeLocked(*lanes_[lane], r.data, r.samples, r.oldestMs, nullptr, err);
    });
    if (!failed) {
      syncLocked(lock);
      if (flushFailed_) failed = common::Error(lastError_);
    }
    if (failed) {
      for (auto& l : lanes_) {
        for (Segment& seg : l->segments) ::unlink(seg.path.c_str());
        ::unlink(l->file.path().c_str());
      }
      lanes_.clear();
      lock_.reset();
      return common::Error("queue " + dir + ": cannot move the records of the older format into " +
                           "its lanes: " + failed.text() + "; it is left as it was");
    }
    damagedBytes_ += old.damagedBytes;
    if (common::Error e =
            ReplaceFile(infoPath, QueueInfoText(options_.description, count), dirFd_->get())) {
      return common::Error("queue " + dir + ": " + e.text());
    }
    for (const std::string& n : old.files) ::unlink(path(n).c_str());
    dirUnsynced_ = true;
    common::Printf(
        "Queue {}: moved {} records of the older format into {} lanes{}\n", dir, old.records, count,
        old.damagedBytes > 0 ? "; skipped " + std::to_string(old.damagedBytes) + " damaged bytes"
                             : std::string());
  } else if (info.text != QueueInfoText(options_.description, count)) {
    if (common::Error e =
            ReplaceFile(infoPath, QueueInfoText(options_.description, count), dirFd_->get())) {
      noteErrorLocked("write", e.text());
    }
  }
  syncLocked(lock);
  lock.unlock();
  flusher_ = std::thread([this] { flusher(); });
  return {};
}

}  // namespace

size_t ReadAheadBytes(const Queue& queue) {
  const auto* q = dynamic_cast<const DiskQueue*>(&queue);
  return q ? q->AheadBytes() : 0;
}

common::Result<std::unique_ptr<Queue>> OpenDiskQueue(const QueueOptions& options) {
  auto q = std::make_unique<DiskQueue>(options);
  if (common::Error e = q->Open()) return {nullptr, e};
  return {std::move(q), {}};
}

}  // namespace gateway
