#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The durable queue's file formats, pure: no file is opened here.
//
// A lane's records go to segment files, framed as LevelDB's log frames them: a file is a run of
// 32 KiB blocks; a record is one fragment or more (first, middle..., last), each with a checksum,
// its length and its type, and never crossing a block's end; a block's tail too short for a
// fragment header is zero. A reader finds every fragment header from the one before it or at a
// block's start, so damage costs the rest of its block and recovery never takes bytes of a
// payload for a record, whatever a payload holds.
namespace gateway {

inline constexpr size_t kQueueBlock = 32768;
inline constexpr size_t kFragmentHeader = 7;  // crc32 (4), length (2), type (1)
inline constexpr size_t kRecordHeader = 24;   // format, flags, reserved, samples, seq, oldestMs
inline constexpr uint8_t kRecordFormat = 2;
inline constexpr uint32_t kMaxQueueRecord = uint32_t{1} << 30;

struct RecordMeta {
  uint8_t format = kRecordFormat;
  uint32_t samples = 0;
  uint64_t seq = 0;
  int64_t oldestMs = 0;
};

// The little-endian number in the `n` bytes at `p`.
uint64_t LoadLE(const unsigned char* p, int n);
// zlib's CRC-32 of `n` bytes at `p` after `c`, for any length.
uint32_t Crc32(uint32_t c, const void* p, size_t n);

// Appends to `out` the bytes of one record written at `offset` of its file: zeros up to the next
// block when the block's rest cannot hold a fragment header, then its fragments.
void FrameRecord(uint64_t offset, const RecordMeta& meta, std::string_view data, std::string& out);
// The number of bytes FrameRecord appends.
uint64_t FramedSize(uint64_t offset, size_t dataSize);

// Reads `n` bytes at `offset` into `buf`: the count read (short only at the end of the file), or
// -1 with errno set.
using ReadAt = std::function<ssize_t(void* buf, size_t n, uint64_t offset)>;

// Reads a segment's records one by one from a record boundary (or the file's start) up to `limit`.
class SegmentReader {
 public:
  enum class Step {
    kRecord,   // `meta` and `data` hold the next intact record of our format
    kNewer,    // an intact record of a newer format, which this reader cannot use: skipped
    kEnd,      // nothing more up to the limit
    kIoError,  // reading failed (errno in ioError()); offset() is where to try again
  };

  SegmentReader(ReadAt read, uint64_t start, uint64_t limit);

  Step Next(RecordMeta& meta, std::string& data);
  // Just past the last record or damage stepped over.
  uint64_t offset() const { return offset_; }
  // Bytes skipped as damaged so far: torn or corrupt fragments, orphaned parts, a cut tail.
  uint64_t damaged() const { return damaged_; }
  int ioError() const { return ioError_; }

  // A buffer kept from an earlier reader, so that a lane's frequent small reads neither map nor
  // fault in a fresh one each time.
  void LendBuffer(std::string buffer) { buffer_ = std::move(buffer); }
  std::string TakeBuffer() { return std::move(buffer_); }

 private:
  // Makes bytes [at, at + n) available at buffer_ + (at - bufferStart_); false on an I/O error,
  // or when the file ends first (then avail_ tells how much there is).
  bool fill(uint64_t at, size_t n);

  ReadAt read_;
  uint64_t offset_;
  uint64_t limit_;
  uint64_t damaged_ = 0;
  int ioError_ = 0;
  std::string buffer_;
  uint64_t bufferStart_ = 0;
  size_t avail_ = 0;
};

// Segment files: "lane-LL-SSSSSSSSSSSSSSSSSSSS.seg", LL the lane, S the seq of its first record.
std::string SegmentName(size_t lane, uint64_t firstSeq);
bool ParseSegmentName(std::string_view name, size_t& lane, uint64_t& firstSeq);
// A lane's saved position: "lane-LL.pos".
std::string PositionName(size_t lane);
bool ParsePositionName(std::string_view name, size_t& lane);

// Where a lane's reader stands, by record seq: up to `confirmed` everything is done; records up
// to `handedOut` after it were being sent (the store may hold them); records after that up to
// `dropped` were dropped to make room. confirmed <= handedOut <= dropped.
struct LanePosition {
  uint64_t confirmed = 0;
  uint64_t handedOut = 0;
  uint64_t dropped = 0;
  bool operator==(const LanePosition&) const = default;
};

// A position file is kPositionSlots slots of kPositionSlot bytes, written in turn; the intact slot
// with the highest counter holds the position, so a torn write costs only the newest entry.
inline constexpr size_t kPositionSlot = 64;
inline constexpr size_t kPositionSlots = 64;
inline constexpr size_t kPositionFileSize = kPositionSlot * kPositionSlots;

void EncodePositionSlot(uint64_t counter, const LanePosition& position, unsigned char* slot);
struct DecodedPosition {
  uint64_t counter = 0;
  LanePosition position;
};
std::optional<DecodedPosition> DecodePositionSlot(const unsigned char* slot);
// The newest intact entry of a position file's bytes, and how many bytes held none.
struct PositionFileContent {
  std::optional<DecodedPosition> newest;
  uint64_t damagedBytes = 0;
};
PositionFileContent ParsePositionFile(std::string_view bytes);

}  // namespace gateway
