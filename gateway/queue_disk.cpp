#include "gateway/queue_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/message.h"

namespace gateway {
namespace {

// The queue directory holds:
//   queue-info            text: the format and the store the queue is for
//   NNNNNNNNNNNNNNNNNNNN.seg  records from seq NNN on, appended in order
//   acked                 16-byte entries, the newest giving the first seq not yet acknowledged
//   lock                  locked by the process using the queue
// A record: magic, format, length, samples, seq, oldestMs, then a CRC32 of those 32 bytes and the
// data, then the data. Every record is found again by its magic and checksum, so damage costs only
// what it touches, and the acked file can be cut or grown with garbage without losing a record: at
// worst records are sent again, which a store takes as the same sample.
constexpr uint32_t kRecordMagic = 0x51525653;  // "SVRQ"
constexpr uint32_t kAckMagic = 0x4b415653;     // "SVAK"
constexpr uint16_t kFormat = 1;
constexpr size_t kHeader = kQueueRecordOverhead;
constexpr size_t kAckEntry = 16;
constexpr uint32_t kMaxRecord = uint32_t{1} << 30;
constexpr size_t kScanChunk = size_t{1} << 16;
constexpr const char* kInfoName = "queue-info";
constexpr const char* kAckName = "acked";
constexpr const char* kLockName = "lock";
// Rewritten whole once this long, so it never grows with the queue's age.
constexpr off_t kAckRewriteAt = 4096;

static_assert(kHeader == 36, "the record header is 36 bytes");

void put16(unsigned char* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t crc(uint32_t c, const void* p, size_t n) {
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = static_cast<uint32_t>(crc32(c, static_cast<const Bytef*>(p), step));
    p = static_cast<const unsigned char*>(p) + step;
    n -= step;
  }
  return c;
}

struct Header {
  uint16_t format = 0;
  uint32_t length = 0;
  uint32_t samples = 0;
  uint64_t seq = 0;
  int64_t oldestMs = 0;
  uint32_t crc = 0;
};

void encodeHeader(unsigned char* h, uint32_t length, uint32_t samples, uint64_t seq,
                  int64_t oldestMs, std::string_view data) {
  put32(h, kRecordMagic);
  put16(h + 4, kFormat);
  put16(h + 6, 0);
  put32(h + 8, length);
  put32(h + 12, samples);
  put64(h + 16, seq);
  put64(h + 24, static_cast<uint64_t>(oldestMs));
  put32(h + 32, crc(crc(0, h, 32), data.data(), data.size()));
}

bool hasMagic(const unsigned char* h) { return get(h, 4) == kRecordMagic; }

Header decodeHeader(const unsigned char* h) {
  Header r;
  r.format = static_cast<uint16_t>(get(h + 4, 2));
  r.length = static_cast<uint32_t>(get(h + 8, 4));
  r.samples = static_cast<uint32_t>(get(h + 12, 4));
  r.seq = get(h + 16, 8);
  r.oldestMs = static_cast<int64_t>(get(h + 24, 8));
  r.crc = static_cast<uint32_t>(get(h + 32, 4));
  return r;
}

std::string errnoText(int e) { return std::strerror(e); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
using SharedFd = std::shared_ptr<Fd>;

// pread of exactly n bytes, short only at the end of the file. -1 with errno on error.
ssize_t preadFull(int fd, void* buf, size_t n, off_t off) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        ::pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool writeFull(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

// What a check of the record at `off` found.
enum class Found { kRecord, kDamaged, kFuture, kEnd, kIoError };

// Checks the record at `off` (below `limit`), reading its data through the checksum in chunks so
// that a large record costs no more memory than a chunk. `data`, when given, receives it.
Found checkRecord(int fd, off_t off, off_t limit, Header& h, std::string* data) {
  if (limit - off < static_cast<off_t>(kHeader)) return Found::kEnd;
  unsigned char raw[kHeader];
  const ssize_t n = preadFull(fd, raw, kHeader, off);
  if (n < 0) return Found::kIoError;
  if (n < static_cast<ssize_t>(kHeader)) return Found::kEnd;
  if (!hasMagic(raw)) return Found::kDamaged;
  h = decodeHeader(raw);
  if (h.format > kFormat) return Found::kFuture;
  if (h.format != kFormat || h.length > kMaxRecord) return Found::kDamaged;
  if (limit - off - static_cast<off_t>(kHeader) < static_cast<off_t>(h.length)) {
    return Found::kDamaged;
  }
  uint32_t c = crc(0, raw, 32);
  if (data) {
    data->resize(h.length);
    const ssize_t got = preadFull(fd, data->data(), h.length, off + static_cast<off_t>(kHeader));
    if (got < 0) return Found::kIoError;
    if (got < static_cast<ssize_t>(h.length)) return Found::kDamaged;
    c = crc(c, data->data(), h.length);
  } else {
    std::vector<unsigned char> chunk(std::min<size_t>(h.length, kScanChunk));
    for (size_t done = 0; done < h.length;) {
      const size_t step = std::min(chunk.size(), h.length - done);
      const ssize_t got =
          preadFull(fd, chunk.data(), step, off + static_cast<off_t>(kHeader + done));
      if (got < 0) return Found::kIoError;
      if (got < static_cast<ssize_t>(step)) return Found::kDamaged;
      c = crc(c, chunk.data(), step);
      done += step;
    }
  }
  return c == h.crc ? Found::kRecord : Found::kDamaged;
}

// The offset of the next record after damage at `off` (or `limit` when none is re-found).
off_t resync(int fd, off_t off, off_t limit, Header& h, Found& found) {
  unsigned char magic[4];
  put32(magic, kRecordMagic);
  std::vector<unsigned char> buf(kScanChunk + 3);
  for (off_t at = off + 1; at < limit;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(limit - at, kScanChunk + 3));
    const ssize_t n = preadFull(fd, buf.data(), want, at);
    if (n <= 0) break;
    for (ssize_t i = 0; i + 4 <= n; ++i) {
      if (std::memcmp(buf.data() + i, magic, 4) != 0) continue;
      found = checkRecord(fd, at + i, limit, h, nullptr);
      if (found == Found::kRecord) return at + i;
      if (found == Found::kIoError) return limit;
    }
    if (n < 4) break;
    at += n - 3;
  }
  found = Found::kEnd;
  return limit;
}

std::string segmentName(uint64_t firstSeq) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(firstSeq));
  return name;
}

bool parseSegmentName(const std::string& name, uint64_t& firstSeq) {
  if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return false;
  uint64_t v = 0;
  for (int i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  firstSeq = v;
  return true;
}

class DiskQueue final : public Queue {
 public:
  explicit DiskQueue(const QueueOptions& options)
      : options_(options),
        segmentMax_(std::clamp<uint64_t>(options.maxBytes / 8, 4096, uint64_t{32} << 20)) {}

  ~DiskQueue() override { Close(); }

  common::Error Open();

  common::Error Append(std::string_view data, uint32_t samples, int64_t oldestMs) override;
  bool Read(QueueRecord& out, std::chrono::steady_clock::time_point until) override;
  void Ack(uint64_t seq) override;
  void Close() override;
  QueueStats Stats() const override;

  size_t ReadAheadBytes() const {
    std::lock_guard lock(mu_);
    return aheadBytes_;
  }

 private:
  struct Segment {
    uint64_t firstSeq = 0;
    std::string path;
    off_t size = 0;        // bytes of the file that hold records (the rest was cut)
    uint64_t lastSeq = 0;  // of its newest record
    // Records of it still queued and not yet loaded by the reader.
    uint64_t unloadedRecords = 0;
    uint64_t unloadedBytes = 0;
    uint64_t unloadedSamples = 0;
    int inflight = 0;                      // records of it handed out and not acknowledged
    bool readDone = false;                 // the reader is past its end
    bool scanned = false;                  // checked at open (its damage is counted already)
    std::optional<int64_t> firstOldestMs;  // of its first record still queued
  };
  struct Ahead {
    QueueRecord record;
    uint64_t segment;  // firstSeq of its segment
  };
  struct Inflight {
    uint64_t segment;
    uint64_t bytes;
    uint32_t samples;
    int64_t oldestMs;
    bool acked;
  };

  std::string path(const std::string& name) const { return options_.dir + "/" + name; }
  void setAside(const std::string& name, const char* why, uint64_t bytes);
  void readInfo();
  void readAcked();
  // Appends the position, or writes the file anew (by rename) when `rewrite` or it grew long.
  common::Error writeAckedFile(uint64_t head, bool rewrite = false);
  void scanSegment(uint64_t firstSeq, const std::string& name);

  Segment* findSegment(uint64_t firstSeq);
  Segment* loadSegmentLocked();
  uint64_t headLocked() const;
  bool dropOldestUnreadLocked(uint64_t need, bool forgetInflight);
  // Drops what is unread of the oldest file being read, so that the file can go. True if
  // anything went.
  bool dropOldestFileLocked();
  uint64_t dropAheadFrontLocked();
  // Lets go of the records handed out and not acknowledged (their sender holds and counts
  // them), so that their files can go. True if there were any.
  bool forgetInflightLocked();
  uint64_t dropRestOfSegmentLocked(Segment& s);
  void maybeDeleteLocked(uint64_t firstSeq);
  common::Error openWriteSegmentLocked();
  void rotateLocked();
  common::Error writeLocked(std::string_view data, uint32_t samples, int64_t oldestMs, uint64_t seq,
                            int& err);
  // Loads records into the read-ahead; the lock is released while the file is read.
  bool loadLocked(std::unique_lock<std::mutex>& lock);
  // Flushes what was written up to now; one caller flushes for every one waiting.
  common::Error syncLocked(std::unique_lock<std::mutex>& lock);
  void persistAcked();
  void flusher();

  const QueueOptions options_;
  // Files are removed whole, so they are small beside the bound and beside the file system.
  uint64_t segmentMax_;

  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable syncedCv_;
  std::mutex readMu_;  // one Read at a time
  bool closed_ = false;

  std::deque<Segment> segments_;  // by firstSeq; the last one takes appends when write_ is set
  SharedFd write_;
  std::vector<SharedFd> unsynced_;  // rotated out, flushed by the next sync
  bool dirUnsynced_ = false;
  SharedFd dirFd_;
  std::unique_ptr<Fd> lock_;  // held (flock) for the queue's life
  uint64_t nextSeq_ = 1;
  uint64_t filesRemoved_ = 0;

  // Reader: records before `consumed_` (inclusive) were handed out, dropped or acked earlier.
  uint64_t consumed_ = 0;
  uint64_t loadSegment_ = 0;  // firstSeq of the segment being read
  off_t loadOffset_ = 0;
  SharedFd loadFd_;
  uint64_t loadFdSegment_ = 0;
  uint64_t epoch_ = 0;  // changes when a drop moves the reader, voiding a load in progress
  std::deque<Ahead> ahead_;
  size_t aheadBytes_ = 0;
  std::map<uint64_t, Inflight> inflight_;

  uint64_t bytes_ = 0, records_ = 0, samples_ = 0;
  uint64_t droppedFullSamples_ = 0, damagedBytes_ = 0, writeErrors_ = 0;

  uint64_t writtenGen_ = 0, syncedGen_ = 0;
  bool syncing_ = false;
  common::Error syncError_;
  uint64_t persistedHead_ = 0;
  std::mutex ackFileMu_;
  std::string ackError_;

  std::thread flusher_;
  std::condition_variable flusherCv_;
  bool stopFlusher_ = false;
};

void DiskQueue::setAside(const std::string& name, const char* why, uint64_t bytes) {
  const std::string from = path(name);
  const std::string to = from + ".unreadable-" + std::to_string(std::time(nullptr));
  damagedBytes_ += bytes;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    common::Printf("Queue file {} {}; could not set it aside: {}; ignoring it\n", from, why,
                   errnoText(errno));
    return;
  }
  common::Printf("Queue file {} {}: set aside as {}\n", from, why, to);
}

void DiskQueue::readInfo() {
  const std::string p = path(kInfoName);
  const std::string want = "sorvane-gateway queue\nformat " + std::to_string(kFormat) + "\nstore " +
                           options_.description + "\n";
  std::string have;
  struct stat st {};
  bool exists = ::lstat(p.c_str(), &st) == 0;
  if (exists) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t n = fd.get() >= 0 && S_ISREG(st.st_mode) ? preadFull(fd.get(), buf, sizeof buf, 0) : -1;
    if (n < 0) {
      setAside(kInfoName, "cannot be read", S_ISREG(st.st_mode) ? st.st_size : 0);
      exists = false;
    } else {
      have.assign(buf, static_cast<size_t>(n));
      unsigned format = 0;
      if (have.rfind("sorvane-gateway queue\nformat ", 0) != 0 ||
          std::sscanf(have.c_str() + 29, "%u", &format) != 1 || format == 0) {
        setAside(kInfoName, "is damaged", static_cast<uint64_t>(st.st_size));
        exists = false;
      } else if (format > kFormat) {
        setAside(kInfoName, "is of a newer format", static_cast<uint64_t>(st.st_size));
        exists = false;
      }
    }
  }
  if (exists && have == want) return;
  const std::string tmp = p + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0 || !writeFull(fd.get(), want.data(), want.size()) ||
      ::rename(tmp.c_str(), p.c_str()) != 0) {
    common::Printf("Queue file {}: cannot write it: {}\n", p, errnoText(errno));
  }
}

void DiskQueue::readAcked() {
  const std::string p = path(kAckName);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  std::string content;
  bool readable = S_ISREG(st.st_mode);
  if (readable) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // Only the tail matters: garbage ahead of it cannot hide the newest entry.
    const off_t keep = std::min<off_t>(st.st_size, off_t{1} << 20);
    content.resize(static_cast<size_t>(keep));
    const ssize_t n =
        fd.get() < 0 ? -1 : preadFull(fd.get(), content.data(), content.size(), st.st_size - keep);
    if (n < 0) {
      readable = false;
    } else {
      content.resize(static_cast<size_t>(n));
    }
  }
  if (!readable) {
    // Everything is sent again: the position is lost, the records are not.
    setAside(kAckName, "cannot be read", S_ISREG(st.st_mode) ? st.st_size : 0);
    return;
  }
  uint64_t head = 0;
  uint64_t good = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  for (size_t i = 0; i + kAckEntry <= content.size();) {
    if (get(b + i, 4) == kAckMagic && get(b + i + 12, 4) == crc(0, b + i, 12)) {
      head = std::max(head, get(b + i + 4, 8));
      good += kAckEntry;
      i += kAckEntry;
    } else {
      ++i;
    }
  }
  const uint64_t bad = static_cast<uint64_t>(st.st_size) - good;
  if (bad > 0) {
    damagedBytes_ += bad;
    common::Printf("Queue file {}: skipped {} damaged bytes; sending from record {} on\n", p, bad,
                   head);
  }
  consumed_ = head > 0 ? head - 1 : 0;
  persistedHead_ = head;
  if (bad > 0 || st.st_size > kAckRewriteAt) {
    if (common::Error e = writeAckedFile(head, true)) common::Printf("{}\n", e.text());
  }
}

common::Error DiskQueue::writeAckedFile(uint64_t head, bool rewrite) {
  unsigned char e[kAckEntry];
  put32(e, kAckMagic);
  put64(e + 4, head);
  put32(e + 12, crc(0, e, 12));
  const std::string p = path(kAckName);
  struct stat st {};
  if (!rewrite && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size < kAckRewriteAt) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.get() >= 0 && writeFull(fd.get(), e, sizeof e)) return {};
  }
  const std::string tmp = p + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0 || !writeFull(fd.get(), e, sizeof e) || ::fdatasync(fd.get()) != 0 ||
      ::rename(tmp.c_str(), p.c_str()) != 0) {
    return common::SystemError("write", tmp, errno);
  }
  return {};
}

void DiskQueue::scanSegment(uint64_t firstSeq, const std::string& name) {
  const std::string p = path(name);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  Fd fd(S_ISREG(st.st_mode) ? ::open(p.c_str(), O_RDWR | O_CLOEXEC) : -1);
  if (fd.get() < 0) {
    setAside(name, "cannot be read", S_ISREG(st.st_mode) ? st.st_size : 0);
    return;
  }
  Segment seg;
  seg.firstSeq = firstSeq;
  seg.path = p;
  seg.scanned = true;
  const off_t limit = st.st_size;
  off_t off = 0, end = 0;
  uint64_t skipped = 0, foundRecords = 0;
  uint64_t last = consumed_;
  for (uint64_t prev = segments_.empty() ? 0 : segments_.back().lastSeq; off < limit;) {
    Header h;
    Found f = checkRecord(fd.get(), off, limit, h, nullptr);
    if (f == Found::kIoError) {
      setAside(name, ("cannot be read: " + errnoText(errno)).c_str(), static_cast<uint64_t>(limit));
      return;
    }
    if (f == Found::kFuture && off == 0) {
      // Unless a record of ours follows: then it was damage that looked like a newer format.
      Header probe;
      Found later = Found::kEnd;
      resync(fd.get(), off, limit, probe, later);
      if (later != Found::kRecord) {
        setAside(name, "is of a newer format", static_cast<uint64_t>(limit));
        return;
      }
    }
    if (f == Found::kEnd) break;
    if (f != Found::kRecord) {
      const off_t next = resync(fd.get(), off, limit, h, f);
      if (f == Found::kIoError) {
        setAside(name, "cannot be read", static_cast<uint64_t>(limit));
        return;
      }
      if (f != Found::kRecord) break;  // nothing re-found: the rest is a damaged tail
      skipped += static_cast<uint64_t>(next - off);
      off = next;
    }
    const off_t recEnd = off + static_cast<off_t>(kHeader + h.length);
    ++foundRecords;
    // A copy of an earlier record (garbage that happens to hold one) is not queued twice.
    if (h.seq > prev) {
      prev = h.seq;
      seg.lastSeq = h.seq;
      if (h.seq > consumed_) {
        if (!seg.firstOldestMs) seg.firstOldestMs = h.oldestMs;
        ++seg.unloadedRecords;
        seg.unloadedBytes += kHeader + h.length;
        seg.unloadedSamples += h.samples;
      }
      last = std::max(last, h.seq);
    }
    off = end = recEnd;
  }
  if (foundRecords == 0 && limit > 0) {
    setAside(name, "holds no intact record", static_cast<uint64_t>(limit));
    return;
  }
  const uint64_t cut = static_cast<uint64_t>(limit - end);
  if (cut > 0 && ::ftruncate(fd.get(), end) != 0) {
    common::Printf("Queue file {}: cannot cut its damaged tail: {}\n", p, errnoText(errno));
  }
  if (cut > 0 || skipped > 0) {
    damagedBytes_ += cut + skipped;
    common::Printf(
        "Queue file {}: cut {} damaged bytes at its end and skipped {} in the middle; "
        "kept {} records\n",
        p, cut, skipped, foundRecords);
  }
  nextSeq_ = std::max(nextSeq_, last + 1);
  if (seg.unloadedRecords == 0) {
    // Empty, or everything in it was acknowledged before the restart.
    ::unlink(p.c_str());
    return;
  }
  seg.size = end;
  bytes_ += seg.unloadedBytes;
  records_ += seg.unloadedRecords;
  samples_ += seg.unloadedSamples;
  segments_.push_back(std::move(seg));
}

common::Error DiskQueue::Open() {
  if (::mkdir(options_.dir.c_str(), 0750) != 0 && errno != EEXIST) {
    return common::SystemError("create queue directory", options_.dir, errno);
  }
  dirFd_ = std::make_shared<Fd>(::open(options_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd_->get() < 0) return common::SystemError("open queue directory", options_.dir, errno);
  // Two processes on one queue would hand out and remove each other's records.
  const std::string lockPath = path(kLockName);
  lock_ = std::make_unique<Fd>(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  if (lock_->get() < 0) return common::SystemError("open", lockPath, errno);
  if (::flock(lock_->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return common::Error("queue directory " + options_.dir +
                           " is in use by another process (it holds " + lockPath + ")");
    }
    return common::SystemError("lock", lockPath, errno);
  }
  struct statvfs fs {};
  if (::fstatvfs(dirFd_->get(), &fs) == 0 && fs.f_blocks > 0) {
    const uint64_t disk = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    segmentMax_ = std::max<uint64_t>(std::min(segmentMax_, disk / 16), 4096);
  }
  readInfo();
  readAcked();
  nextSeq_ = std::max<uint64_t>(consumed_ + 1, 1);
  std::vector<std::pair<uint64_t, std::string>> names;
  if (DIR* d = ::opendir(options_.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      uint64_t first = 0;
      if (parseSegmentName(e->d_name, first)) names.emplace_back(first, e->d_name);
    }
    ::closedir(d);
  } else {
    return common::SystemError("read queue directory", options_.dir, errno);
  }
  std::sort(names.begin(), names.end());
  for (const auto& [first, name] : names) scanSegment(first, name);
  if (!segments_.empty()) {
    loadSegment_ = segments_.front().firstSeq;
    loadOffset_ = 0;
  }
  flusher_ = std::thread([this] { flusher(); });
  return {};
}

DiskQueue::Segment* DiskQueue::findSegment(uint64_t firstSeq) {
  auto it = std::lower_bound(segments_.begin(), segments_.end(), firstSeq,
                             [](const Segment& s, uint64_t v) { return s.firstSeq < v; });
  return it != segments_.end() && it->firstSeq == firstSeq ? &*it : nullptr;
}

// The segment the reader is in, moving past segments it has finished.
DiskQueue::Segment* DiskQueue::loadSegmentLocked() {
  while (!segments_.empty()) {
    Segment* s = findSegment(loadSegment_);
    if (!s) {
      // Deleted (dropped) under the reader: go on with the oldest one left not yet read.
      auto it = std::find_if(segments_.begin(), segments_.end(),
                             [&](const Segment& x) { return x.firstSeq > loadSegment_; });
      if (it == segments_.end()) return nullptr;
      loadSegment_ = it->firstSeq;
      loadOffset_ = 0;
      continue;
    }
    const bool writing = write_ && s == &segments_.back();
    if (loadOffset_ < s->size || writing) return s;
    // Past its end, and no more will come (appends go to a new file): whatever was not loaded is
    // lost to damage.
    if (s->unloadedRecords > 0) {
      bytes_ -= s->unloadedBytes;
      records_ -= s->unloadedRecords;
      samples_ -= s->unloadedSamples;
      s->unloadedRecords = s->unloadedBytes = s->unloadedSamples = 0;
    }
    s->readDone = true;
    const uint64_t done = s->firstSeq;
    if (s == &segments_.back()) {
      maybeDeleteLocked(done);
      return nullptr;
    }
    loadSegment_ =
        std::next(std::find_if(segments_.begin(), segments_.end(), [&](const Segment& x) {
          return &x == s;
        }))->firstSeq;
    loadOffset_ = 0;
    maybeDeleteLocked(done);
  }
  return nullptr;
}

uint64_t DiskQueue::headLocked() const {
  return inflight_.empty() ? consumed_ + 1 : inflight_.begin()->first;
}

void DiskQueue::maybeDeleteLocked(uint64_t firstSeq) {
  for (auto it = segments_.begin(); it != segments_.end(); ++it) {
    if (it->firstSeq != firstSeq) continue;
    const bool writing = write_ && std::next(it) == segments_.end();
    if (!it->readDone || it->inflight > 0 || writing) return;
    // Emptied first: a descriptor still open on it (a rotated file awaiting its flush) would
    // otherwise keep its blocks, and a full disk would stay full.
    ::truncate(it->path.c_str(), 0);
    if (loadFdSegment_ == firstSeq) loadFd_.reset();
    if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) {
      common::Printf("Queue file {}: cannot remove it: {}\n", it->path, errnoText(errno));
    }
    segments_.erase(it);
    ++filesRemoved_;
    return;
  }
}

// Drops the oldest unread records until `need` bytes are freed or none is left; then, when
// `forgetInflight`, forgets handed-out ones (the reader holds and counts them). True if anything
// went.
bool DiskQueue::dropOldestUnreadLocked(uint64_t need, bool forgetInflight) {
  uint64_t freed = 0;
  bool any = false;
  while (freed < need && !ahead_.empty()) {
    freed += dropAheadFrontLocked();
    any = true;
  }
  while (freed < need) {
    Segment* s = loadSegmentLocked();
    if (!s) break;
    if (s->unloadedRecords == 0) {
      // Only damage or records sent before left in it: on to the next file.
      if (s == &segments_.back()) break;
      loadOffset_ = s->size;
      ++epoch_;
      continue;
    }
    ++epoch_;
    any = true;
    const bool writing = write_ && s == &segments_.back();
    if (s->unloadedBytes <= need - freed && !writing) {
      freed += dropRestOfSegmentLocked(*s);
      loadSegmentLocked();  // moves on, deleting the file when nothing of it is in flight
      continue;
    }
    // Record by record from the reader's position: only the headers are read.
    int fd = -1;
    SharedFd own;
    if (loadFd_ && loadFdSegment_ == s->firstSeq) {
      fd = loadFd_->get();
    } else {
      own = std::make_shared<Fd>(::open(s->path.c_str(), O_RDONLY | O_CLOEXEC));
      fd = own->get();
    }
    while (freed < need && s->unloadedRecords > 0) {
      unsigned char raw[kHeader];
      Header h;
      if (loadOffset_ + static_cast<off_t>(kHeader) > s->size || fd < 0 ||
          preadFull(fd, raw, kHeader, loadOffset_) != static_cast<ssize_t>(kHeader) ||
          !hasMagic(raw) || (h = decodeHeader(raw)).format != kFormat ||
          loadOffset_ + static_cast<off_t>(kHeader + h.length) > s->size) {
        // Damage under the reader: the rest of the file goes, as it would when read.
        freed += dropRestOfSegmentLocked(*s);
        break;
      }
      loadOffset_ += static_cast<off_t>(kHeader + h.length);
      if (h.seq <= consumed_) continue;
      consumed_ = h.seq;
      const uint64_t size = kHeader + h.length;
      freed += size;
      bytes_ -= size;
      --records_;
      samples_ -= h.samples;
      droppedFullSamples_ += h.samples;
      --s->unloadedRecords;
      s->unloadedBytes -= size;
      s->unloadedSamples -= h.samples;
    }
    if (!writing) loadSegmentLocked();
    if (writing && s->unloadedRecords == 0) break;
  }
  if (freed < need && forgetInflight && forgetInflightLocked()) any = true;
  loadSegmentLocked();  // past what was dropped, removing the files nothing holds
  return any;
}

bool DiskQueue::forgetInflightLocked() {
  if (inflight_.empty()) return false;
  std::vector<uint64_t> segs;
  for (const auto& [seq, f] : inflight_) {
    bytes_ -= f.bytes;
    --records_;
    samples_ -= f.samples;
    if (Segment* s = findSegment(f.segment)) {
      --s->inflight;
      segs.push_back(f.segment);
    }
  }
  inflight_.clear();
  for (uint64_t s : segs) maybeDeleteLocked(s);
  return true;
}

uint64_t DiskQueue::dropAheadFrontLocked() {
  const Ahead& a = ahead_.front();
  const uint64_t size = kHeader + a.record.data.size();
  bytes_ -= size;
  --records_;
  samples_ -= a.record.samples;
  droppedFullSamples_ += a.record.samples;
  consumed_ = std::max(consumed_, a.record.seq);
  aheadBytes_ -= a.record.data.size();
  ahead_.pop_front();
  return size;
}

uint64_t DiskQueue::dropRestOfSegmentLocked(Segment& s) {
  const uint64_t size = s.unloadedBytes;
  bytes_ -= s.unloadedBytes;
  records_ -= s.unloadedRecords;
  samples_ -= s.unloadedSamples;
  droppedFullSamples_ += s.unloadedSamples;
  s.unloadedRecords = s.unloadedBytes = s.unloadedSamples = 0;
  consumed_ = std::max(consumed_, s.lastSeq);
  if (loadSegment_ == s.firstSeq) loadOffset_ = s.size;
  ++epoch_;
  return size;
}

bool DiskQueue::dropOldestFileLocked() {
  bool any = false;
  if (!ahead_.empty()) {
    const uint64_t seg = ahead_.front().segment;
    while (!ahead_.empty() && ahead_.front().segment == seg) dropAheadFrontLocked();
    ++epoch_;
    any = true;
  }
  Segment* s = loadSegmentLocked();
  if (s && s->unloadedRecords > 0 && !(write_ && s == &segments_.back())) {
    dropRestOfSegmentLocked(*s);
    any = true;
  }
  loadSegmentLocked();
  return any;
}

common::Error DiskQueue::openWriteSegmentLocked() {
  const std::string name = segmentName(nextSeq_);
  const std::string p = path(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0 && errno == EEXIST) {
    // A file no open could use (it was set aside or ignored): keep it, under another name.
    setAside(name, "is in the way of a new segment", 0);
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
  }
  if (fd < 0) return common::SystemError("create queue file", p, errno);
  write_ = std::make_shared<Fd>(fd);
  Segment seg;
  seg.firstSeq = nextSeq_;
  seg.path = p;
  segments_.push_back(std::move(seg));
  dirUnsynced_ = true;
  if (segments_.size() == 1) {
    loadSegment_ = segments_.front().firstSeq;
    loadOffset_ = 0;
  }
  return {};
}

void DiskQueue::rotateLocked() {
  if (!write_) return;
  unsynced_.push_back(std::move(write_));
  write_.reset();
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    if (last.size == 0 && last.inflight == 0 && last.unloadedRecords == 0) {
      ::unlink(last.path.c_str());
      if (loadSegment_ == last.firstSeq) loadOffset_ = 0;
      segments_.pop_back();
    }
  }
}

common::Error DiskQueue::writeLocked(std::string_view data, uint32_t samples, int64_t oldestMs,
                                     uint64_t seq, int& err) {
  err = 0;
  if (write_ && segments_.back().size > 0 &&
      static_cast<uint64_t>(segments_.back().size) + kHeader + data.size() > segmentMax_) {
    rotateLocked();
  }
  if (!write_) {
    if (common::Error e = openWriteSegmentLocked()) {
      err = errno;
      return e;
    }
  }
  Segment& seg = segments_.back();
  unsigned char h[kHeader];
  encodeHeader(h, static_cast<uint32_t>(data.size()), samples, seq, oldestMs, data);
  iovec iov[2] = {{h, kHeader}, {const_cast<char*>(data.data()), data.size()}};
  const size_t total = kHeader + data.size();
  size_t done = 0;
  while (done < total) {
    ssize_t n;
    if (done < kHeader) {
      iovec part[2] = {{h + done, kHeader - done}, iov[1]};
      n = ::writev(write_->get(), part, 2);
    } else {
      n = ::write(write_->get(), data.data() + (done - kHeader), total - done);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n == 0 ? ENOSPC : errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == total) {
    seg.size += static_cast<off_t>(total);
    seg.lastSeq = seq;
    if (!seg.firstOldestMs) seg.firstOldestMs = oldestMs;
    ++seg.unloadedRecords;
    seg.unloadedBytes += total;
    seg.unloadedSamples += samples;
    return {};
  }
  const common::Error e = common::SystemError("write queue file", seg.path, err);
  // A part of the record must not stay in front of the next one.
  if (done > 0 && ::ftruncate(write_->get(), seg.size) != 0) {
    common::Printf("Queue file {}: cannot cut a partly written record: {}; starting a new file\n",
                   seg.path, errnoText(errno));
    rotateLocked();
  }
  return e;
}

common::Error DiskQueue::Append(std::string_view data, uint32_t samples, int64_t oldestMs) {
  std::unique_lock lock(mu_);
  if (closed_) return common::Error("queue " + options_.dir + ": closed");
  if (data.size() > kMaxRecord) {
    ++writeErrors_;
    return common::Error("queue " + options_.dir + ": a record of " + std::to_string(data.size()) +
                         " bytes is too large");
  }
  const uint64_t size = kHeader + data.size();
  if (bytes_ + size > options_.maxBytes) {
    dropOldestUnreadLocked(bytes_ + size - options_.maxBytes, true);
  }
  const uint64_t seq = nextSeq_;
  int err = 0;
  common::Error e = writeLocked(data, samples, oldestMs, seq, err);
  // Room is made by removing the oldest files, the one being written too when it is the oldest.
  for (size_t tries = segments_.size() + 1; e && (err == ENOSPC || err == EDQUOT) && tries > 0;
       --tries) {
    const uint64_t removed = filesRemoved_;
    if (write_ && segments_.back().size > 0) rotateLocked();
    const uint64_t dropped = droppedFullSamples_;
    // Handed-out records are let go last: their sender still holds them, only a crash before
    // they are delivered would lose them, where refusing the upload loses it for sure.
    if (dropOldestFileLocked()) {
      common::Printf("{}; dropped the oldest {} samples to make room\n", e.text(),
                     droppedFullSamples_ - dropped);
    } else if (forgetInflightLocked()) {
      common::Printf("{}; removed the files of the records being sent to make room\n", e.text());
    } else if (filesRemoved_ == removed) {
      break;  // nothing of ours left to remove
    }
    e = writeLocked(data, samples, oldestMs, seq, err);
  }
  if (e) {
    ++writeErrors_;
    return e;
  }
  ++nextSeq_;
  bytes_ += size;
  ++records_;
  samples_ += samples;
  ++writtenGen_;
  readable_.notify_all();
  if (options_.syncAlways) return syncLocked(lock);
  return {};
}

common::Error DiskQueue::syncLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t target = writtenGen_;
  while (syncedGen_ < target) {
    if (syncing_) {
      syncedCv_.wait(lock);
      continue;
    }
    syncing_ = true;
    const uint64_t upto = writtenGen_;
    std::vector<SharedFd> fds = std::move(unsynced_);
    unsynced_.clear();
    if (write_) fds.push_back(write_);
    const bool dir = dirUnsynced_;
    dirUnsynced_ = false;
    lock.unlock();
    common::Error e;
    for (const SharedFd& fd : fds) {
      if (::fdatasync(fd->get()) != 0 && !e) {
        e = common::SystemError("flush queue file in", options_.dir, errno);
      }
    }
    if (dir && ::fsync(dirFd_->get()) != 0 && !e) {
      e = common::SystemError("flush queue directory", options_.dir, errno);
    }
    lock.lock();
    syncing_ = false;
    syncedGen_ = std::max(syncedGen_, upto);
    syncError_ = e;
    syncedCv_.notify_all();
    if (e) return e;
  }
  return {};
}

bool DiskQueue::loadLocked(std::unique_lock<std::mutex>& lock) {
  Segment* s = loadSegmentLocked();
  if (!s || loadOffset_ >= s->size) return false;
  const uint64_t segFirst = s->firstSeq;
  const std::string segPath = s->path;
  const off_t limit = s->size;
  const bool countDamage = !s->scanned;
  const uint64_t epoch = epoch_;
  off_t off = loadOffset_;
  const uint64_t consumed = consumed_;
  if (!loadFd_ || loadFdSegment_ != segFirst) {
    loadFd_ = std::make_shared<Fd>(::open(segPath.c_str(), O_RDONLY | O_CLOEXEC));
    loadFdSegment_ = segFirst;
  }
  const SharedFd fd = loadFd_;
  const size_t budget =
      options_.readAheadBytes > aheadBytes_ ? options_.readAheadBytes - aheadBytes_ : 0;
  lock.unlock();

  std::vector<Ahead> got;
  size_t gotBytes = 0;
  uint64_t damaged = 0;
  bool failed = fd->get() < 0;
  while (!failed && off < limit && (got.empty() || gotBytes < budget)) {
    Header h;
    std::string data;
    Found f = checkRecord(fd->get(), off, limit, h, &data);
    if (f == Found::kIoError) {
      failed = true;
      break;
    }
    if (f != Found::kRecord) {
      const off_t next = resync(fd->get(), off, limit, h, f);
      damaged += static_cast<uint64_t>(next - off);
      off = next;
      if (f != Found::kRecord) break;
      continue;
    }
    off += static_cast<off_t>(kHeader + h.length);
    if (h.seq <= consumed || (!got.empty() && h.seq <= got.back().record.seq)) continue;
    if (!got.empty() && gotBytes + data.size() > budget) {
      off -= static_cast<off_t>(kHeader + h.length);
      break;
    }
    gotBytes += data.size();
    got.push_back(Ahead{QueueRecord{h.seq, h.samples, h.oldestMs, std::move(data)}, segFirst});
  }

  lock.lock();
  if (epoch != epoch_ || loadSegment_ != segFirst) return true;  // a drop moved the reader
  Segment* now = findSegment(segFirst);
  if (!now) return true;
  if (failed) {
    common::Printf("Queue file {}: cannot be read: {}; skipping what is left of it\n", segPath,
                   errnoText(errno));
    damagedBytes_ += static_cast<uint64_t>(limit - off);
    off = limit;
  }
  if (countDamage && damaged > 0) {
    damagedBytes_ += damaged;
    common::Printf("Queue file {}: skipped {} damaged bytes\n", segPath, damaged);
  }
  loadOffset_ = off;
  for (Ahead& a : got) {
    const uint64_t size = kHeader + a.record.data.size();
    if (now->unloadedRecords > 0) {
      --now->unloadedRecords;
      now->unloadedBytes -= std::min(now->unloadedBytes, size);
      now->unloadedSamples -= std::min<uint64_t>(now->unloadedSamples, a.record.samples);
    }
    aheadBytes_ += a.record.data.size();
    ahead_.push_back(std::move(a));
  }
  if (failed) loadSegmentLocked();
  return true;
}

bool DiskQueue::Read(QueueRecord& out, std::chrono::steady_clock::time_point until) {
  std::lock_guard reader(readMu_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return false;
    if (!ahead_.empty()) {
      Ahead& a = ahead_.front();
      out = std::move(a.record);
      aheadBytes_ -= out.data.size();
      consumed_ = std::max(consumed_, out.seq);
      inflight_[out.seq] =
          Inflight{a.segment, kHeader + out.data.size(), out.samples, out.oldestMs, false};
      if (Segment* s = findSegment(a.segment)) ++s->inflight;
      ahead_.pop_front();
      return true;
    }
    if (loadLocked(lock)) continue;
    if (readable_.wait_until(lock, until) == std::cv_status::timeout) {
      if (closed_ || !ahead_.empty()) continue;
      if (!loadLocked(lock)) return false;
    }
  }
}

void DiskQueue::Ack(uint64_t seq) {
  std::unique_lock lock(mu_);
  auto it = inflight_.find(seq);
  if (it == inflight_.end()) return;
  it->second.acked = true;
  while (!inflight_.empty() && inflight_.begin()->second.acked) {
    const Inflight f = inflight_.begin()->second;
    inflight_.erase(inflight_.begin());
    bytes_ -= f.bytes;
    --records_;
    samples_ -= f.samples;
    if (Segment* s = findSegment(f.segment)) {
      --s->inflight;
      maybeDeleteLocked(f.segment);
    }
  }
  // Requests finishing after Close still count: with no flusher left, each is written down.
  if (closed_) {
    lock.unlock();
    persistAcked();
  }
}

void DiskQueue::persistAcked() {
  std::lock_guard file(ackFileMu_);
  uint64_t head;
  {
    std::lock_guard lock(mu_);
    head = headLocked();
  }
  if (head == persistedHead_) return;
  if (common::Error e = writeAckedFile(head)) {
    // Once per kind of failure, not every second while the disk stays full.
    if (e.text() != ackError_) common::Printf("{}; retrying\n", e.text());
    ackError_ = e.text();
    return;
  }
  ackError_.clear();
  persistedHead_ = head;
}

void DiskQueue::flusher() {
  std::unique_lock lock(mu_);
  while (!stopFlusher_) {
    flusherCv_.wait_for(lock, options_.syncEvery);
    if (stopFlusher_) break;
    if (common::Error e = syncLocked(lock)) common::Printf("{}\n", e.text());
    lock.unlock();
    persistAcked();
    lock.lock();
  }
}

void DiskQueue::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopFlusher_ = true;
    readable_.notify_all();
    flusherCv_.notify_all();
  }
  if (flusher_.joinable()) flusher_.join();
  std::unique_lock lock(mu_);
  if (common::Error e = syncLocked(lock)) common::Printf("{}\n", e.text());
  lock.unlock();
  persistAcked();
}

QueueStats DiskQueue::Stats() const {
  std::lock_guard lock(mu_);
  QueueStats s;
  s.bytes = bytes_;
  s.records = records_;
  s.samples = samples_;
  if (!inflight_.empty()) {
    for (const auto& [seq, f] : inflight_) {
      if (!f.acked) {
        s.oldestMs = f.oldestMs;
        break;
      }
    }
  }
  if (!s.oldestMs && !ahead_.empty()) s.oldestMs = ahead_.front().record.oldestMs;
  if (!s.oldestMs) {
    // Not loaded yet: its file's first record stands for it, as old as it or older.
    for (const Segment& seg : segments_) {
      if (seg.unloadedRecords > 0) {
        s.oldestMs = seg.firstOldestMs;
        break;
      }
    }
  }
  s.droppedFullSamples = droppedFullSamples_;
  s.damagedBytes = damagedBytes_;
  s.writeErrors = writeErrors_;
  return s;
}

}  // namespace

size_t ReadAheadBytes(const Queue& queue) {
  const auto* q = dynamic_cast<const DiskQueue*>(&queue);
  return q ? q->ReadAheadBytes() : 0;
}

common::Result<std::unique_ptr<Queue>> OpenDiskQueue(const QueueOptions& options) {
  auto q = std::make_unique<DiskQueue>(options);
  if (common::Error e = q->Open()) return {nullptr, e};
  return {std::move(q), {}};
}

}  // namespace gateway
