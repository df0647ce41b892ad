// The durable queue's file formats, on bytes in memory: records framed in blocks read back at any
// offset and size, damage costing the rest of its block and never more, saved positions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/queue_format.h"

namespace gateway {
namespace {

// Reads from a string the way pread reads a file: fewer bytes near the end, 0 past it. It keeps a
// reference, so the string must outlive the reader.
ReadAt Over(const std::string& file) {
  return [&file](void* buf, size_t n, uint64_t off) -> ssize_t {
    // Also keeps the subtraction below from wrapping around.
    if (off >= file.size()) return 0;
    const size_t take = std::min<size_t>(n, file.size() - off);
    std::memcpy(buf, file.data() + off, take);
    return static_cast<ssize_t>(take);
  };
}

// What one pass over a file gave: metas[i] belongs to data[i], and records of a newer format are
// only counted.
struct Read {
  std::vector<RecordMeta> metas;
  std::vector<std::string> data;
  uint64_t damaged = 0;
  int newer = 0;
};

// Reads until kEnd. A newer record is passed over, but any other step fails the test and ends the
// loop, which might otherwise never finish.
Read ReadAll(const std::string& file, uint64_t start = 0) {
  Read out;
  SegmentReader r(Over(file), start, file.size());
  RecordMeta m;
  std::string d;
  for (;;) {
    const SegmentReader::Step s = r.Next(m, d);
    if (s == SegmentReader::Step::kEnd) break;
    if (s == SegmentReader::Step::kNewer) {
      ++out.newer;
      continue;
    }
    EXPECT_EQ(s, SegmentReader::Step::kRecord);
    if (s != SegmentReader::Step::kRecord) break;
    out.metas.push_back(m);
    out.data.push_back(d);
  }
  out.damaged = r.damaged();
  return out;
}

// Each byte is 7 more than the last, modulo 256, so the pattern repeats only after 256 bytes; data
// put together with a piece missing or shifted will usually differ.
std::string Data(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Sizes around the block's edges: empty, one byte, a fragment's room, a block, several blocks.
TEST(QueueFormat, RecordsOfEverySizeReadBackFromAnyOffset) {
  // The fourth size fills a block exactly when its framing starts at the block's start; one byte
  // more needs a second fragment.
  const std::vector<size_t> sizes = {0,
                                     1,
                                     100,
                                     kQueueBlock - kFragmentHeader - kRecordHeader,
                                     kQueueBlock - kFragmentHeader - kRecordHeader + 1,
                                     kQueueBlock,
                                     3 * kQueueBlock + 5};
  // Leading records that leave the next one 0 to 8 bytes short of a block's end.
  for (size_t lead = 0; lead <= 8; ++lead) {
    std::string file;
    std::vector<std::string> want;
    // Sized so that the framed record ends `lead` bytes before the block does.
    const size_t first = kQueueBlock - lead - kFragmentHeader - kRecordHeader;
    want.push_back(Data(first, 'a'));
    // FrameRecord needs the offset the record will have in the file, since that decides where it
    // is split. The negative time checks that the sign survives.
    FrameRecord(0, RecordMeta{kRecordFormat, 1, 1, -5}, want.back(), file);
    EXPECT_EQ(file.size(), kQueueBlock - lead);
    for (size_t i = 0; i < sizes.size(); ++i) {
      want.push_back(Data(sizes[i], static_cast<char>('b' + i)));
      const uint64_t before = file.size();
      FrameRecord(before,
                  RecordMeta{kRecordFormat, static_cast<uint32_t>(i), i + 2,
                             static_cast<int64_t>(1000 + i)},
                  want.back(), file);
      // FramedSize must foretell the exact growth, and it takes the offset because the number of
      // fragments depends on it.
      EXPECT_EQ(file.size() - before, FramedSize(before, sizes[i]));
    }
    const Read got = ReadAll(file);
    ASSERT_EQ(got.data, want) << "lead " << lead;
    EXPECT_EQ(got.damaged, 0u);
    EXPECT_EQ(got.metas[0].oldestMs, -5);
    // metas[0] is the leading record, so metas[i] was written with index i - 1: for i = 1 that is
    // seq 2, 0 samples and time 1000.
    for (size_t i = 1; i < got.metas.size(); ++i) {
      EXPECT_EQ(got.metas[i].seq, i + 1);
      EXPECT_EQ(got.metas[i].samples, i - 1);
      EXPECT_EQ(got.metas[i].oldestMs, static_cast<int64_t>(999 + i));
    }
  }
}

TEST(QueueFormat, DamageCostsTheRestOfItsBlockAndAPartialRecord) {
  std::string file;
  // Four records in block 0, one across blocks 1 to 3, one in block 3.
  std::vector<uint64_t> starts;
  for (int i = 0; i < 4; ++i) {
    starts.push_back(file.size());
    FrameRecord(file.size(), RecordMeta{kRecordFormat, 1, static_cast<uint64_t>(i + 1), 0},
                Data(1000, 'a'), file);
  }
  file.resize(kQueueBlock, '\0');  // the rest of block 0 as padding no writer leaves, for the test
  starts.push_back(file.size());
  // Two blocks of data plus the headers do not fit in blocks 1 and 2, so the end spills into block
  // 3, ahead of record 6.
  FrameRecord(file.size(), RecordMeta{kRecordFormat, 1, 5, 0}, Data(2 * kQueueBlock, 'b'), file);
  starts.push_back(file.size());
  FrameRecord(file.size(), RecordMeta{kRecordFormat, 1, 6, 0}, Data(100, 'c'), file);

  struct Case {
    const char* name;
    uint64_t at;
    std::vector<uint64_t> seqs;
  };
  // A hit in record 2 also takes 3 and 4, which follow it in block 0. A hit in record 5 loses only
  // that record: its intact fragments are useless without the broken one, but record 6 behind them
  // is still found.
  const std::vector<Case> cases = {
      {"record 2's payload", starts[1] + 500, {1, 5, 6}},
      {"record 2's checksum", starts[1], {1, 5, 6}},
      {"the spanning record's middle", kQueueBlock + 100 + kQueueBlock, {1, 2, 3, 4, 6}},
      {"the spanning record's first fragment", starts[4] + 3, {1, 2, 3, 4, 6}},
  };
  for (const Case& c : cases) {
    std::string bad = file;
    // Flipping a bit is sure to change the byte, where writing a fixed value might not.
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x40);
    const Read got = ReadAll(bad);
    std::vector<uint64_t> seqs;
    for (const RecordMeta& m : got.metas) seqs.push_back(m.seq);
    // A flip anywhere in a fragment breaks its checksum: the rest of that block goes.
    EXPECT_EQ(seqs, c.seqs) << c.name;
    EXPECT_GT(got.damaged, 0u) << c.name;
    EXPECT_LE(got.damaged, 3 * kQueueBlock) << c.name;
  }
}

TEST(QueueFormat, ACutTailIsDamageAndARecordOfANewerFormatIsSkippedWhole) {
  std::string file;
  FrameRecord(0, RecordMeta{kRecordFormat, 1, 1, 0}, Data(50, 'a'), file);
  // Larger than a block, so skipping it means passing over several fragments, none of them counted
  // as damage.
  FrameRecord(file.size(), RecordMeta{kRecordFormat + 1, 1, 2, 0}, Data(40000, 'b'), file);
  const uint64_t third = file.size();
  FrameRecord(third, RecordMeta{kRecordFormat, 1, 3, 0}, Data(50, 'c'), file);
  Read got = ReadAll(file);
  EXPECT_EQ(got.metas.size(), 2u);
  EXPECT_EQ(got.newer, 1);
  EXPECT_EQ(got.damaged, 0u);
  // Starts one byte in, since a cut exactly at `third` would be a clean end. A cut 14 bytes in
  // must count 14 damaged bytes, and only record 1 remains readable.
  for (uint64_t cut = third + 1; cut < file.size(); cut += 13) {
    got = ReadAll(file.substr(0, cut));
    ASSERT_EQ(got.metas.size(), 1u);
    EXPECT_EQ(got.damaged, cut - third);
  }
}

TEST(QueueFormat, AnIoErrorLeavesTheReaderWhereItCanTryAgain) {
  std::string file;
  // Long enough to span several blocks, so the reader must have read on repeatedly before it meets
  // the error.
  FrameRecord(0, RecordMeta{kRecordFormat, 1, 1, 0}, Data(300000, 'a'), file);
  const uint64_t second = file.size();
  FrameRecord(second, RecordMeta{kRecordFormat, 1, 2, 0}, Data(50, 'b'), file);
  bool failing = true;
  SegmentReader r(
      [&](void* buf, size_t n, uint64_t off) -> ssize_t {
        if (failing && off >= second) {
          errno = EIO;
          return -1;
        }
        // At most 4096 bytes a call, so the reader also has to cope with short reads. The offset
        // must not pass the file's end, or the difference would wrap.
        size_t take = std::min<size_t>(std::min<size_t>(n, 4096), file.size() - off);
        // A read that begins before `second` stops there, so the error shows only on a read that
        // begins at or after it.
        if (failing) take = std::min<size_t>(take, second - off);  // the disk fails from there
        std::memcpy(buf, file.data() + off, take);
        return static_cast<ssize_t>(take);
      },
      0, file.size());
  RecordMeta m;
  std::string d;
  ASSERT_EQ(r.Next(m, d), SegmentReader::Step::kRecord);
  EXPECT_EQ(m.seq, 1u);
  EXPECT_EQ(r.Next(m, d), SegmentReader::Step::kIoError);
  EXPECT_EQ(r.ioError(), EIO);
  // The offset stays at the start of the record that could not be read, and none of it counts as
  // damage; that is what lets the same reader go on below.
  EXPECT_EQ(r.offset(), second);
  EXPECT_EQ(r.damaged(), 0u);
  failing = false;
  ASSERT_EQ(r.Next(m, d), SegmentReader::Step::kRecord);
  EXPECT_EQ(m.seq, 2u);
  EXPECT_EQ(d, Data(50, 'b'));
}

TEST(QueueFormat, NamesRoundTripAndRefuseLookAlikes) {
  size_t lane = 0;
  uint64_t first = 0;
  // Fixed widths with leading zeros make the order of names the order of numbers within a lane.
  EXPECT_EQ(SegmentName(3, 42), "lane-03-00000000000000000042.seg");
  // The largest 64-bit value has 20 digits, just the width of the field.
  ASSERT_TRUE(ParseSegmentName(SegmentName(17, 18446744073709551615ull), lane, first));
  EXPECT_EQ(lane, 17u);
  EXPECT_EQ(first, 18446744073709551615ull);
  // In turn: a file set aside, a lane of one digit, a letter among the digits, a name without a
  // lane, and 20 digits that overflow 64 bits.
  for (const char* bad : {"lane-03-00000000000000000042.seg.unreadable-1",
                          "lane-3-000000000000000000042.seg", "lane-03-0000000000000000004x.seg",
                          "00000000000000000042.seg", "lane-03-99999999999999999999.seg"}) {
    EXPECT_FALSE(ParseSegmentName(bad, lane, first)) << bad;
  }
  EXPECT_EQ(PositionName(5), "lane-05.pos");
  ASSERT_TRUE(ParsePositionName("lane-05.pos", lane));
  EXPECT_EQ(lane, 5u);
  // A temporary file left behind must not be taken for a position.
  EXPECT_FALSE(ParsePositionName("lane-05.pos.tmp", lane));
}

TEST(QueueFormat, APositionFileKeepsItsNewestIntactEntry) {
  std::string file(kPositionFileSize, '\0');
  // The counter picks the slot, so successive entries go to neighbouring slots and, once all are
  // used, replace the oldest. The reader finds the newest by its counter, not by its place.
  auto store = [&](uint64_t counter, LanePosition p) {
    EncodePositionSlot(
        counter, p,
        reinterpret_cast<unsigned char*>(file.data()) + (counter % kPositionSlots) * kPositionSlot);
  };
  for (uint64_t c = 0; c < 100; ++c) store(c, LanePosition{c, c + 1, c + 2});
  PositionFileContent got = ParsePositionFile(file);
  ASSERT_TRUE(got.newest);
  EXPECT_EQ(got.newest->position, (LanePosition{99, 100, 101}));
  EXPECT_EQ(got.damagedBytes, 0u);
  // A torn write of the newest: the one before it holds.
  file[(99 % kPositionSlots) * kPositionSlot + 20] ^= 1;
  got = ParsePositionFile(file);
  ASSERT_TRUE(got.newest);
  // Entry 98 lies in another slot, so the broken write of 99 cannot harm it.
  EXPECT_EQ(got.newest->position, (LanePosition{98, 99, 100}));
  // A slot that fails its check counts as damaged in full, though only one bit changed.
  EXPECT_EQ(got.damagedBytes, kPositionSlot);
  // Garbage grown onto the end is damage, not a position.
  got = ParsePositionFile(file + "garbage");
  EXPECT_EQ(got.newest->position, (LanePosition{98, 99, 100}));
  // The broken slot is still there, plus the seven bytes of "garbage".
  EXPECT_EQ(got.damagedBytes, kPositionSlot + 7);
  EXPECT_FALSE(ParsePositionFile(std::string(100, 'x')).newest);
  EXPECT_FALSE(ParsePositionFile("").newest);
}

}  // namespace
}  // namespace gateway
