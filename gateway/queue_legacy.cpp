/*
 * Reads a queue kept in the old format and passes its unacknowledged records to a visitor in
 * rising seq order. ReadLegacyQueue lists the directory, takes the starting point from "acked",
 * then walks the segments with checkRecord. Where a record fails its check, resync searches for
 * the next intact one and the gap is added to the damaged bytes. The files are opened for reading
 * only, and their names are returned to the caller.
 */
#include "gateway/queue_legacy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "gateway/queue_files.h"

namespace gateway {
namespace {

constexpr uint32_t kRecordMagic = 0x51525653;  // "SVRQ"
constexpr uint32_t kAckMagic = 0x4b415653;     // "SVAK"
constexpr size_t kHeader = 36;
constexpr size_t kAckEntry = 16;
constexpr uint32_t kMaxRecord = uint32_t{1} << 30;
constexpr size_t kScanChunk = size_t{1} << 16;

// kDamaged makes the caller search further on, while kEnd ends the file: too few bytes are left
// for a header, or the header could not be read.
enum class Found { kRecord, kDamaged, kEnd };

struct Header {
  uint32_t length = 0;
  uint32_t samples = 0;
  uint64_t seq = 0;
  int64_t oldestMs = 0;
};

// Checks the record at `off`; its data into `data`.
Found checkRecord(int fd, off_t off, off_t limit, Header& h, std::string& data) {
  if (limit - off < static_cast<off_t>(kHeader)) return Found::kEnd;
  unsigned char raw[kHeader];
  if (PreadFull(fd, raw, kHeader, off) != static_cast<ssize_t>(kHeader)) return Found::kEnd;
  if (LoadLE(raw, 4) != kRecordMagic || LoadLE(raw + 4, 2) != 1) return Found::kDamaged;
  h.length = static_cast<uint32_t>(LoadLE(raw + 8, 4));
  h.samples = static_cast<uint32_t>(LoadLE(raw + 12, 4));
  h.seq = LoadLE(raw + 16, 8);
  h.oldestMs = static_cast<int64_t>(LoadLE(raw + 24, 8));
  // The length is not yet covered by a verified checksum, so it is held against the size limit and
  // the bytes left in the file before `data` is resized to it.
  if (h.length > kMaxRecord ||
      limit - off - static_cast<off_t>(kHeader) < static_cast<off_t>(h.length)) {
    return Found::kDamaged;
  }
  data.resize(h.length);
  if (PreadFull(fd, data.data(), h.length, off + static_cast<off_t>(kHeader)) !=
      static_cast<ssize_t>(h.length)) {
    return Found::kDamaged;
  }
  // The checksum covers the first 32 header bytes and then the data; the last 4 header bytes hold
  // the checksum itself.
  const uint32_t c = Crc32(Crc32(0, raw, 32), data.data(), data.size());
  return c == LoadLE(raw + 32, 4) ? Found::kRecord : Found::kDamaged;
}

// The offset of the next intact record after damage at `off`, or `limit`.
off_t resync(int fd, off_t off, off_t limit, Header& h, std::string& data) {
  // A marker alone proves nothing, since data may contain the same four bytes; only a candidate
  // that passes checkRecord is accepted. `h` and `data` then hold that record, and the caller uses
  // them without reading it again.
  unsigned char magic[4];
  for (int i = 0; i < 4; ++i) magic[i] = static_cast<unsigned char>(kRecordMagic >> (8 * i));
  std::vector<unsigned char> buf(kScanChunk + 3);
  for (off_t at = off + 1; at < limit;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(limit - at, kScanChunk + 3));
    const ssize_t n = PreadFull(fd, buf.data(), want, at);
    if (n <= 0) break;
    for (ssize_t i = 0; i + 4 <= n; ++i) {
      if (std::memcmp(buf.data() + i, magic, 4) != 0) continue;
      if (checkRecord(fd, at + i, limit, h, data) == Found::kRecord) return at + i;
    }
    // Fewer than 4 bytes cannot hold a marker, and with 3 the step below would be 0 and the loop
    // would not end.
    if (n < 4) break;
    // Chunks overlap by 3 bytes, so a marker cut by a chunk's end is found in the next: after
    // 65539 bytes the scan moves on by 65536.
    at += n - 3;
  }
  return limit;
}

bool legacySegment(const std::string& name) {
  if (name.size() != 24 || name.compare(20, 4, ".seg") != 0) return false;
  return std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

// The first seq not yet acknowledged: the highest intact entry of the file.
uint64_t readHead(const std::string& path, uint64_t& damaged) {
  // Without a readable file the result is 0, which means that nothing is acknowledged.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return 0;
  // Only the last 1 MiB is read, so entries before that do not count.
  std::string content(static_cast<size_t>(std::min<off_t>(st.st_size, off_t{1} << 20)), '\0');
  const ssize_t n = PreadFull(fd.get(), content.data(), content.size(),
                              st.st_size - static_cast<off_t>(content.size()));
  if (n < 0) {
    damaged += static_cast<uint64_t>(st.st_size);
    return 0;
  }
  uint64_t head = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  for (size_t i = 0; i + kAckEntry <= static_cast<size_t>(n);) {
    if (LoadLE(b + i, 4) == kAckMagic && LoadLE(b + i + 12, 4) == Crc32(0, b + i, 12)) {
      head = std::max(head, LoadLE(b + i + 4, 8));
      i += kAckEntry;
    } else {
      // Moves by one byte, not a whole entry, so that intact entries are found again after a torn
      // one has shifted them.
      ++i;
    }
  }
  return head;
}

}  // namespace

bool IsLegacyQueueFile(const std::string& name) { return name == "acked" || legacySegment(name); }

LegacyQueue ReadLegacyQueue(const std::string& dir,
                            const std::function<void(LegacyRecord&&)>& visit) {
  LegacyQueue out;
  std::vector<std::string> segments;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!IsLegacyQueueFile(name)) continue;
      out.files.push_back(name);
      if (legacySegment(name)) segments.push_back(name);
    }
    ::closedir(d);
  }
  // The names are 20 digits each, so sorting them as text puts the segments in numeric order.
  std::sort(segments.begin(), segments.end());
  const uint64_t head = readHead(dir + "/acked", out.damagedBytes);
  // `head` is the first seq still wanted: with head = 5, prev is 4, so record 4 is skipped and
  // record 5 handed over.
  uint64_t prev = head > 0 ? head - 1 : 0;
  for (const std::string& name : segments) {
    const std::string path = dir + "/" + name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) continue;
    const off_t limit = st.st_size;
    off_t off = 0;
    while (off < limit) {
      Header h;
      LegacyRecord r;
      Found f = checkRecord(fd.get(), off, limit, h, r.data);
      if (f == Found::kEnd) {
        out.damagedBytes += static_cast<uint64_t>(limit - off);
        break;
      }
      if (f == Found::kDamaged) {
        // On success `h` and `r.data` describe the record at `next`, so the code below handles it
        // like one that was intact at once.
        const off_t next = resync(fd.get(), off, limit, h, r.data);
        out.damagedBytes += static_cast<uint64_t>(next - off);
        off = next;
        if (off >= limit) break;
      }
      off += static_cast<off_t>(kHeader + h.length);
      // `prev` carries over from segment to segment, so acknowledged records, copies and records
      // out of order are dropped here.
      if (h.seq <= prev) continue;
      prev = h.seq;
      r.samples = h.samples;
      r.oldestMs = h.oldestMs;
      ++out.records;
      visit(std::move(r));
    }
  }
  return out;
}

}  // namespace gateway
