/*
 * Converts queue records, lane positions and file names to their stored form and back. FrameRecord
 * cuts a record into checksummed fragments that end within their block, FramedSize walks the same
 * cuts without writing, and SegmentReader::Next joins the fragments again through a read-ahead
 * buffer that fill maintains. Writer and reader share the block arithmetic, the checksum's
 * coverage and the little-endian layout, so a change to one has to be made in the others. Next
 * steps over damage and counts it instead of stopping there. Position slots stand alone, each with
 * a checksum and a counter.
 */
#include "gateway/queue_format.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace gateway {
namespace {

// These values are stored in fragment headers, so renumbering them makes existing files
// unreadable. Zero is left out, which makes a zeroed header fail the type check in Next.
enum FragmentType : uint8_t { kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

constexpr uint32_t kPositionMagic = 0x4f505653;  // "SVPO"
constexpr size_t kReadChunk = size_t{256} << 10;

void put16(unsigned char* p, uint16_t v) {
  for (int i = 0; i < 2; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The checksum of a fragment: its length and type, then its payload.
uint32_t fragmentCrc(const unsigned char* lengthAndType, const void* payload, size_t n) {
  return Crc32(Crc32(0, lengthAndType, 3), payload, n);
}

}  // namespace

// Goes from the highest byte down: for n = 2 the bytes 34 12 (hex) give 0x12, then 0x1234. More
// than 8 bytes would push the upper ones out of the result.
uint64_t LoadLE(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t Crc32(uint32_t c, const void* p, size_t n) {
  while (n > 0) {
    // zlib takes the length as a uInt, so long input is fed in steps of at most 1 GiB, each
    // continuing from the checksum so far. With n = 0 the loop does not run and `c` comes back
    // unchanged.
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = static_cast<uint32_t>(crc32(c, static_cast<const Bytef*>(p), step));
    p = static_cast<const unsigned char*>(p) + step;
    n -= step;
  }
  return c;
}

// Has to stay in step with the loop in FrameRecord. At offset 32765 with 100 bytes of data, 3
// bytes of padding lead to the next block and one fragment of 7 + 124 bytes follows, which makes
// 134.
uint64_t FramedSize(uint64_t offset, size_t dataSize) {
  uint64_t pos = offset;
  uint64_t left = kRecordHeader + dataSize;
  for (;;) {
    const uint64_t blockLeft = kQueueBlock - pos % kQueueBlock;
    if (blockLeft < kFragmentHeader) {
      pos += blockLeft;
      continue;
    }
    const uint64_t n = std::min<uint64_t>(left, blockLeft - kFragmentHeader);
    pos += kFragmentHeader + n;
    left -= n;
    if (left == 0) return pos - offset;
  }
}

void FrameRecord(uint64_t offset, const RecordMeta& meta, std::string_view data, std::string& out) {
  // Zeroed first, so that bytes 1 to 3, which are not set below, reach the file as zeros.
  unsigned char head[kRecordHeader] = {};
  head[0] = meta.format;
  put32(head + 4, meta.samples);
  put64(head + 8, meta.seq);
  put64(head + 16, static_cast<uint64_t>(meta.oldestMs));
  const uint64_t total = kRecordHeader + data.size();
  // The bytes of the payload [from, from + n), which is the header, then the data.
  auto appendPayload = [&](uint64_t from, uint64_t n, uint32_t& c) {
    while (n > 0) {
      const char* p;
      uint64_t take;
      // A fragment may start or end inside the record header when its block has little room left.
      // This pass then copies only the header's share, and the next one goes on with the data.
      if (from < kRecordHeader) {
        p = reinterpret_cast<const char*>(head) + from;
        take = std::min<uint64_t>(n, kRecordHeader - from);
      } else {
        p = data.data() + (from - kRecordHeader);
        take = n;
      }
      c = Crc32(c, p, take);
      out.append(p, take);
      from += take;
      n -= take;
    }
  };
  uint64_t pos = offset;
  uint64_t done = 0;
  bool started = false;
  for (;;) {
    const uint64_t blockLeft = kQueueBlock - pos % kQueueBlock;
    if (blockLeft < kFragmentHeader) {
      out.append(blockLeft, '\0');
      pos += blockLeft;
      continue;
    }
    const bool first = !started;
    started = true;
    // With exactly 7 bytes left in the block, n is 0: a header without payload fills the block and
    // the record goes on in the next one.
    const uint64_t n = std::min<uint64_t>(total - done, blockLeft - kFragmentHeader);
    const bool last = done + n == total;
    // At offset 0, data of 40000 bytes makes a total of 40024: kFirst takes 32761 and fills the
    // block, then kLast takes the other 7263.
    const uint8_t type = first && last ? kFull : first ? kFirst : last ? kLast : kMiddle;
    unsigned char h[kFragmentHeader];
    // n is at most 32768 - 7 = 32761, so it fits the 16-bit length.
    put16(h + 4, static_cast<uint16_t>(n));
    h[6] = type;
    // Kept as an index because the appends below may move the string's memory. The checksum field
    // is filled in at the end, once appendPayload has hashed the bytes while copying them.
    const size_t at = out.size();
    out.append(reinterpret_cast<const char*>(h), kFragmentHeader);
    uint32_t c = Crc32(0, h + 4, 3);
    appendPayload(done, n, c);
    put32(reinterpret_cast<unsigned char*>(out.data() + at), c);
    pos += kFragmentHeader + n;
    done += n;
    if (last) return;
  }
}

SegmentReader::SegmentReader(ReadAt read, uint64_t start, uint64_t limit)
    : read_(std::move(read)), offset_(start), limit_(limit) {}

// Needs at + n to lie within limit_, which Next checks before both calls. A refill puts byte `at`
// at the start of buffer_ and may resize it, so pointers taken from the buffer before the call no
// longer hold.
bool SegmentReader::fill(uint64_t at, size_t n) {
  if (at >= bufferStart_ && at + n <= bufferStart_ + avail_) return true;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(n, kReadChunk), limit_ - at));
  if (buffer_.size() < want) buffer_.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t r = read_(buffer_.data() + got, want - got, at + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got >= n) break;  // enough for now; the error comes back when the rest is wanted
      ioError_ = errno;
      bufferStart_ = at;
      // The read may have overwritten part of the old contents, so the buffer is declared empty.
      avail_ = 0;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  bufferStart_ = at;
  avail_ = got;
  return got >= n;
}

SegmentReader::Step SegmentReader::Next(RecordMeta& meta, std::string& data) {
  // A record of several fragments is put together in `data` itself, so that its bytes are copied
  // once.
  bool assembling = false;
  uint64_t assembleStart = 0;
  // Bytes of a record given up on: its fragments so far.
  auto abandon = [&] {
    if (assembling) damaged_ += offset_ - assembleStart;
    assembling = false;
    data.clear();
  };
  for (;;) {
    if (offset_ >= limit_) {
      abandon();
      return Step::kEnd;
    }
    const uint64_t blockLeft = kQueueBlock - offset_ % kQueueBlock;
    if (blockLeft < kFragmentHeader) {
      // Padding is passed over by its length alone; its bytes are not looked at.
      offset_ = std::min(limit_, offset_ + blockLeft);
      continue;
    }
    const uint64_t blockEnd = std::min(limit_, offset_ + blockLeft);
    if (limit_ - offset_ < kFragmentHeader) {
      abandon();
      damaged_ += limit_ - offset_;
      offset_ = limit_;
      return Step::kEnd;
    }
    if (!fill(offset_, kFragmentHeader)) {
      if (ioError_ != 0) {
        // Goes back to the record's first fragment, so that a retry starts at a record boundary
        // and assembles `data` afresh.
        if (assembling) offset_ = assembleStart;
        return Step::kIoError;
      }
      // The file is shorter than the limit said: its end is cut.
      abandon();
      damaged_ += limit_ - offset_;
      offset_ = limit_;
      return Step::kEnd;
    }
    const auto* h =
        reinterpret_cast<const unsigned char*>(buffer_.data() + (offset_ - bufferStart_));
    const uint32_t want = static_cast<uint32_t>(LoadLE(h, 4));
    const size_t len = static_cast<size_t>(LoadLE(h + 4, 2));
    const uint8_t type = h[6];
    // Length and type are still unverified here, so they are checked against the block and the
    // limit before they decide how much to read.
    bool intact = type >= kFull && type <= kLast && kFragmentHeader + len <= blockLeft &&
                  offset_ + kFragmentHeader + len <= limit_;
    const unsigned char* payload = nullptr;
    if (intact) {
      if (!fill(offset_, kFragmentHeader + len)) {
        if (ioError_ != 0) {
          if (assembling) offset_ = assembleStart;
          return Step::kIoError;
        }
        intact = false;
      } else {
        // fill may have moved the buffer, so the header pointer is taken again before the checksum
        // is computed.
        h = reinterpret_cast<const unsigned char*>(buffer_.data() + (offset_ - bufferStart_));
        payload = h + kFragmentHeader;
        intact = fragmentCrc(h + 4, payload, len) == want;
      }
    }
    if (!intact) {
      // Nothing in the rest of this block can be trusted; the next block starts with a header.
      abandon();
      damaged_ += blockEnd - offset_;
      offset_ = blockEnd;
      continue;
    }
    const uint64_t fragmentStart = offset_;
    offset_ += kFragmentHeader + len;
    std::string_view whole;
    uint64_t start = fragmentStart;
    switch (type) {
      case kFull:
        abandon();
        whole = std::string_view(reinterpret_cast<const char*>(payload), len);
        break;
      case kFirst:
        abandon();
        assembling = true;
        assembleStart = fragmentStart;
        data.assign(reinterpret_cast<const char*>(payload), len);
        continue;
      default:  // kMiddle, kLast
        if (!assembling) {
          damaged_ += kFragmentHeader + len;
          continue;
        }
        // Bounds the memory that a long run of middle fragments can take. The fragments left over
        // then arrive with nothing being assembled and are counted one by one above.
        if (data.size() + len > kRecordHeader + kMaxQueueRecord) {
          abandon();
          continue;
        }
        data.append(reinterpret_cast<const char*>(payload), len);
        if (type == kMiddle) continue;
        assembling = false;
        start = assembleStart;
        whole = data;
        break;
    }
    // offset_ is already past this record, so the next call goes on after it. `meta` is left
    // unset, and `data` is not a usable payload.
    if (!whole.empty() && static_cast<uint8_t>(whole[0]) > kRecordFormat) return Step::kNewer;
    if (whole.size() < kRecordHeader || static_cast<uint8_t>(whole[0]) != kRecordFormat) {
      damaged_ += offset_ - start;
      continue;
    }
    const auto* r = reinterpret_cast<const unsigned char*>(whole.data());
    meta.format = r[0];
    meta.samples = static_cast<uint32_t>(LoadLE(r + 4, 4));
    meta.seq = LoadLE(r + 8, 8);
    meta.oldestMs = static_cast<int64_t>(LoadLE(r + 16, 8));
    // An assembled record already lies in `data`, so only its header is cut off; a record in one
    // fragment still lies in buffer_ and is copied out.
    if (whole.data() == data.data()) {
      data.erase(0, kRecordHeader);
    } else {
      data.assign(whole.substr(kRecordHeader));
    }
    return Step::kRecord;
  }
}

// The seq is padded to 20 digits, so within a lane the order of names is the order of seqs. The
// lane's two digits are a minimum width: from 100 on, the name is too long for ParseSegmentName.
std::string SegmentName(size_t lane, uint64_t firstSeq) {
  char name[48];
  std::snprintf(name, sizeof name, "lane-%02zu-%020llu.seg", lane,
                static_cast<unsigned long long>(firstSeq));
  return name;
}

namespace {

bool parseDigits(std::string_view s, uint64_t& v) {
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Detects overflow: for 18446744073709551616 the last step wraps `next` to 0, and 0 / 10
    // differs from `v`.
    if (next / 10 != v) return false;
    v = next;
  }
  return true;
}

}  // namespace

bool ParseSegmentName(std::string_view name, size_t& lane, uint64_t& firstSeq) {
  if (name.size() != 32 || name.substr(0, 5) != "lane-" || name[7] != '-' ||
      name.substr(28) != ".seg") {
    return false;
  }
  uint64_t l = 0;
  // `lane` is set only when both numbers parse, but `firstSeq` may have changed even when the
  // result is false.
  if (!parseDigits(name.substr(5, 2), l) || !parseDigits(name.substr(8, 20), firstSeq)) {
    return false;
  }
  lane = static_cast<size_t>(l);
  return true;
}

std::string PositionName(size_t lane) {
  char name[24];
  std::snprintf(name, sizeof name, "lane-%02zu.pos", lane);
  return name;
}

bool ParsePositionName(std::string_view name, size_t& lane) {
  if (name.size() != 11 || name.substr(0, 5) != "lane-" || name.substr(7) != ".pos") return false;
  uint64_t l = 0;
  if (!parseDigits(name.substr(5, 2), l)) return false;
  lane = static_cast<size_t>(l);
  return true;
}

// `slot` must have room for kPositionSlot bytes. The unused tail is zeroed because the checksum
// covers it too.
void EncodePositionSlot(uint64_t counter, const LanePosition& position, unsigned char* slot) {
  std::memset(slot, 0, kPositionSlot);
  put32(slot, kPositionMagic);
  put64(slot + 8, counter);
  put64(slot + 16, position.confirmed);
  put64(slot + 24, position.handedOut);
  put64(slot + 32, position.dropped);
  // Comes last because it hashes the fields written above.
  put32(slot + 4, Crc32(0, slot + 8, kPositionSlot - 8));
}

std::optional<DecodedPosition> DecodePositionSlot(const unsigned char* slot) {
  if (LoadLE(slot, 4) != kPositionMagic) return std::nullopt;
  if (LoadLE(slot + 4, 4) != Crc32(0, slot + 8, kPositionSlot - 8)) return std::nullopt;
  DecodedPosition d;
  d.counter = LoadLE(slot + 8, 8);
  d.position.confirmed = LoadLE(slot + 16, 8);
  d.position.handedOut = LoadLE(slot + 24, 8);
  d.position.dropped = LoadLE(slot + 32, 8);
  // An intact checksum is not enough: a slot whose seqs break the order confirmed <= handedOut <=
  // dropped is refused as well.
  if (d.position.handedOut < d.position.confirmed || d.position.dropped < d.position.handedOut) {
    return std::nullopt;
  }
  return d;
}

PositionFileContent ParsePositionFile(std::string_view bytes) {
  PositionFileContent out;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + kPositionSlot <= bytes.size(); i += kPositionSlot) {
    if (auto d = DecodePositionSlot(b + i)) {
      // Slots are compared by counter, not by place, since the newest may be anywhere in the file.
      // On equal counters the earlier slot stays.
      if (!out.newest || d->counter > out.newest->counter) out.newest = d;
      continue;
    }
    // Slots never written are zero.
    if (std::any_of(b + i, b + i + kPositionSlot, [](unsigned char c) { return c != 0; })) {
      out.damagedBytes += kPositionSlot;
    }
  }
  // A rest shorter than a slot counts as damaged even if it is zero: 130 bytes are two slots and 2
  // damaged bytes.
  out.damagedBytes += bytes.size() - i;
  return out;
}

}  // namespace gateway
