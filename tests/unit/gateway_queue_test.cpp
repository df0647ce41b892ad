#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/queue.h"
#include "gateway/queue_disk.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point Soon() { return Clock::now() + 2s; }

// A record's data, distinct per index so that a record handed out in the wrong place shows.
std::string Payload(int i, size_t size = 100) {
  std::string s = "record-" + std::to_string(i) + "-";
  while (s.size() < size) s += static_cast<char>('a' + (i + s.size()) % 26);
  return s;
}

// Reads what is ready now, acking nothing.
std::vector<QueueRecord> ReadAll(Queue& q) {
  std::vector<QueueRecord> out;
  QueueRecord r;
  while (q.Read(r, Clock::now())) out.push_back(r);
  return out;
}

// The tests every queue kind must pass run over both: a memory queue and a durable one.
class QueueTest : public ::testing::TestWithParam<bool> {
 protected:
  QueueOptions Options(size_t maxBytes = size_t{1} << 30) const {
    QueueOptions o;
    if (GetParam()) o.dir = dir_.path() + "/q";
    o.description = "http://127.0.0.1:9/api/v1/write";
    o.maxBytes = maxBytes;
    return o;
  }
  std::unique_ptr<Queue> Open(const QueueOptions& o) {
    auto r = OpenQueue(o);
    EXPECT_FALSE(r.error) << r.error.text();
    return std::move(r.value);
  }

  testsupport::TempDir dir_;
};

TEST_P(QueueTest, HandsOutInOrderAndFreesTheAcknowledgedPrefix) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Append(Payload(i), 10 + i, 1000 + i));
  QueueStats s = q->Stats();
  EXPECT_EQ(s.records, 5u);
  EXPECT_EQ(s.samples, 10u + 11 + 12 + 13 + 14);
  EXPECT_EQ(s.bytes, 5 * (100 + kQueueRecordOverhead));
  EXPECT_EQ(s.oldestMs, 1000);

  std::vector<QueueRecord> got = ReadAll(*q);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].data, Payload(i));
    EXPECT_EQ(got[i].samples, 10u + i);
    EXPECT_EQ(got[i].oldestMs, 1000 + i);
    if (i > 0) {
      EXPECT_GT(got[i].seq, got[i - 1].seq);
    }
  }
  // Out of order: nothing is freed until the oldest is acknowledged.
  q->Ack(got[1].seq);
  q->Ack(got[3].seq);
  EXPECT_EQ(q->Stats().records, 5u);
  q->Ack(got[0].seq);
  s = q->Stats();
  EXPECT_EQ(s.records, 3u);  // 0 and 1 freed; 2 holds back 3
  EXPECT_EQ(s.samples, 12u + 13 + 14);
  EXPECT_EQ(s.oldestMs, 1002);
  q->Ack(got[2].seq);
  q->Ack(got[4].seq);
  s = q->Stats();
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_FALSE(s.oldestMs);
  // Acks of what was never handed out, or twice, change nothing.
  ASSERT_FALSE(q->Append(Payload(9), 1, 9));
  q->Ack(got[4].seq);
  q->Ack(got[4].seq + 1);
  q->Ack(12345);
  EXPECT_EQ(q->Stats().records, 1u);
  QueueRecord r;
  ASSERT_TRUE(q->Read(r, Soon()));
  EXPECT_EQ(r.data, Payload(9));
  EXPECT_GT(r.seq, got[4].seq);
}

TEST_P(QueueTest, AtTheBoundDropsTheOldestUnreadAndCountsThem) {
  const size_t record = 100 + kQueueRecordOverhead;
  auto q = Open(Options(4 * record));
  ASSERT_TRUE(q);
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(q->Append(Payload(i), 1, i));
  QueueRecord first;
  ASSERT_TRUE(q->Read(first, Soon()));  // 0 is in flight: unread 1 goes first
  for (int i = 2; i < 6; ++i) ASSERT_FALSE(q->Append(Payload(i), 10 * i, i));
  QueueStats s = q->Stats();
  EXPECT_LE(s.bytes, 4 * record);
  EXPECT_GE(s.records, 1u);
  // New records are always taken; what went is the oldest unread, counted.
  std::vector<QueueRecord> got = ReadAll(*q);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().data, Payload(5));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].seq, got[i - 1].seq);
  uint64_t missing = 0;
  const int firstKept = 6 - static_cast<int>(got.size());
  for (int i = 1; i < firstKept; ++i) missing += i == 1 ? 1 : 10 * i;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, Payload(firstKept + i));
  EXPECT_EQ(s.droppedFullSamples, missing);
  EXPECT_GT(missing, 0u);
  // The in-flight record may still be acknowledged; then everything read is freed.
  q->Ack(first.seq);
  for (const QueueRecord& r : got) q->Ack(r.seq);
  EXPECT_EQ(q->Stats().records, 0u);
}

TEST_P(QueueTest, ARecordLargerThanTheBoundIsStillTaken) {
  auto q = Open(Options(300));
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Append(Payload(0), 1, 0));
  ASSERT_FALSE(q->Append(Payload(1, 1000), 2, 1));
  std::vector<QueueRecord> got = ReadAll(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Payload(1, 1000));
  EXPECT_EQ(q->Stats().droppedFullSamples, 1u);
}

TEST_P(QueueTest, ReadWaitsForAnAppendUntilItsDeadline) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  QueueRecord r;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(q->Read(r, start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(q->Append(Payload(7), 1, 7));
  });
  EXPECT_TRUE(q->Read(r, Clock::now() + 30s));
  writer.join();
  EXPECT_EQ(r.data, Payload(7));
}

TEST_P(QueueTest, CloseWakesAWaitingRead) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    q->Close();
  });
  QueueRecord r;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(q->Read(r, start + 30s));
  closer.join();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(q->Append(Payload(1), 1, 1)) << "a closed queue takes nothing";
}

TEST_P(QueueTest, ConcurrentAppendsAreAllHandedOutOnce) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(q->Append(Payload(t * kEach + i), 1, 0));
    });
  }
  std::vector<int> seen(kThreads * kEach, 0);
  int count = 0;
  QueueRecord r;
  while (count < kThreads * kEach && q->Read(r, Clock::now() + 30s)) {
    const int i = std::stoi(r.data.substr(7));
    ASSERT_GE(i, 0);
    ASSERT_LT(i, kThreads * kEach);
    ++seen[i];
    ++count;
    q->Ack(r.seq);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(count, kThreads * kEach);
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(q->Stats().records, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QueueTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

namespace fs = std::filesystem;

constexpr size_t kRecord = 100 + kQueueRecordOverhead;

std::vector<int> Indexes(const std::vector<QueueRecord>& records) {
  std::vector<int> out;
  for (const QueueRecord& r : records) out.push_back(std::stoi(r.data.substr(7)));
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string OnlySegment(const std::string& dir) {
  std::string found;
  for (const std::string& n : Names(dir)) {
    if (n.size() == 24 && n.ends_with(".seg")) {
      EXPECT_TRUE(found.empty()) << "two segments: " << found << " " << n;
      found = dir + "/" + n;
    }
  }
  return found;
}

void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

void Poke(const std::string& path, off_t at, char value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(at);
  f.put(value);
}

class DiskQueueTest : public ::testing::Test {
 protected:
  QueueOptions Options() const {
    QueueOptions o;
    o.dir = dir_.path() + "/q";
    o.description = "http://127.0.0.1:9/api/v1/write";
    return o;
  }
  std::unique_ptr<Queue> Open(const QueueOptions& o) {
    auto r = OpenQueue(o);
    EXPECT_FALSE(r.error) << r.error.text();
    return std::move(r.value);
  }
  std::unique_ptr<Queue> Open() { return Open(Options()); }

  testsupport::TempDir dir_;
};

TEST_F(DiskQueueTest, AReopenedQueueHandsOutWhatWasNotAcknowledgedInOrder) {
  {
    auto q = Open();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Append(Payload(i), 1, i));
    std::vector<QueueRecord> got = ReadAll(*q);
    ASSERT_EQ(got.size(), 10u);
    // 0-2 acknowledged; 4 and 6 too, but 3 holds them back: they are sent again.
    for (int i : {2, 0, 4, 1, 6}) q->Ack(got[i].seq);
    q->Close();
  }
  uint64_t lastSeq = 0;
  {
    auto q = Open();
    ASSERT_FALSE(q->Append(Payload(10), 1, 10));
    QueueStats s = q->Stats();
    EXPECT_EQ(s.records, 8u);
    EXPECT_EQ(s.bytes, 8 * kRecord);
    EXPECT_EQ(s.oldestMs, 3);
    EXPECT_EQ(s.damagedBytes, 0u);
    std::vector<QueueRecord> got = ReadAll(*q);
    EXPECT_EQ(Indexes(got), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].seq, got[i - 1].seq);
    lastSeq = got.back().seq;
    for (const QueueRecord& r : got) q->Ack(r.seq);
    EXPECT_EQ(q->Stats().records, 0u);
  }
  // Everything acknowledged: nothing again, and seqs keep growing across the restart.
  auto q = Open();
  EXPECT_EQ(q->Stats().records, 0u);
  EXPECT_TRUE(ReadAll(*q).empty());
  ASSERT_FALSE(q->Append(Payload(11), 1, 11));
  QueueRecord r;
  ASSERT_TRUE(q->Read(r, Soon()));
  EXPECT_GT(r.seq, lastSeq);
  const std::vector<std::string> names = Names(Options().dir);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with(".seg"); }),
            1)
      << "the files of acknowledged records are removed";
}

TEST_F(DiskQueueTest, OneQueueDirectoryServesOneQueueAtATime) {
  auto q = Open();
  auto second = OpenQueue(Options());
  ASSERT_TRUE(second.error);
  EXPECT_NE(second.error.text().find("in use"), std::string::npos) << second.error.text();
  q.reset();
  EXPECT_TRUE(Open());
}

TEST_F(DiskQueueTest, AcksAfterCloseAreKept) {
  {
    auto q = Open();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Append(Payload(i), 1, i));
    std::vector<QueueRecord> got = ReadAll(*q);
    ASSERT_EQ(got.size(), 3u);
    q->Close();  // shutting down while two requests are still in flight
    q->Ack(got[0].seq);
    q->Ack(got[1].seq);
  }
  auto q = Open();
  EXPECT_EQ(Indexes(ReadAll(*q)), std::vector<int>{2});
}

TEST_F(DiskQueueTest, AKilledProcessLosesNothingAppendReturnedFor) {
  const QueueOptions o = Options();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = OpenQueue(o);
    if (r.error) _exit(2);
    for (int i = 0; i < 300; ++i) {
      if (r.value->Append(Payload(i, 1000), 1, i)) _exit(3);
    }
    QueueRecord rec;
    for (int i = 0; i < 100 && r.value->Read(rec, Clock::now()); ++i) r.value->Ack(rec.seq);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  auto q = Open(o);
  // The acknowledgements of the last second may be lost (sent again), never a record.
  std::vector<int> got = Indexes(ReadAll(*q));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.front(), 100);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got.front() + static_cast<int>(i));
  EXPECT_EQ(got.back(), 299);
  EXPECT_EQ(q->Stats().damagedBytes, 0u);
}

// One segment of six records of 100 bytes, the first acknowledged; then damage.
struct DamageCase {
  std::string name;
  std::function<void(const std::string& dir, const std::string& segment)> damage;
  std::vector<int> kept;
  int64_t damaged;                     // bytes counted; -1: some
  std::vector<std::string> set_aside;  // files renamed aside (prefix of their new name)
};

TEST_F(DiskQueueTest, DamageCostsOnlyWhatItTouches) {
  const off_t r4 = 4 * kRecord;  // where record 4 starts
  const off_t last = 5 * kRecord;
  const std::string garbage = "\x01garbage that is no record at all, twice the header's size...";
  const std::vector<DamageCase> cases = {
      {"none", [](auto&, auto&) {}, {1, 2, 3, 4, 5}, 0, {}},
      {"cut in the header",
       [&](auto&, auto& s) { fs::resize_file(s, last + 10); },
       {1, 2, 3, 4},
       10,
       {}},
      {"cut in the checksum",
       [&](auto&, auto& s) { fs::resize_file(s, last + 34); },
       {1, 2, 3, 4},
       34,
       {}},
      {"cut in the data",
       [&](auto&, auto& s) { fs::resize_file(s, last + 86); },
       {1, 2, 3, 4},
       86,
       {}},
      {"cut one byte short",
       [&](auto&, auto& s) { fs::resize_file(s, last + kRecord - 1); },
       {1, 2, 3, 4},
       kRecord - 1,
       {}},
      {"data flipped mid-file",
       [&](auto&, auto& s) { Poke(s, r4 - 50, 'X'); },
       {1, 2, 4, 5},
       kRecord,
       {}},
      {"magic flipped mid-file",
       [&](auto&, auto& s) { Poke(s, 2 * kRecord, 'X'); },
       {1, 3, 4, 5},
       kRecord,
       {}},
      {"checksum flipped mid-file",
       [&](auto&, auto& s) { Poke(s, 2 * kRecord + 33, 'X'); },
       {1, 3, 4, 5},
       kRecord,
       {}},
      {"length flipped mid-file",
       [&](auto&, auto& s) { Poke(s, 2 * kRecord + 10, 'X'); },
       {1, 3, 4, 5},
       kRecord,
       {}},
      {"garbage appended",
       [&](auto&, auto& s) { Append(s, garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {}},
      {"a copy of a record appended",
       [&](auto&, auto& s) {
         std::string all = testsupport::ReadFile(s);
         Append(s, all.substr(kRecord, kRecord));
       },
       {1, 2, 3, 4, 5},
       0,
       {}},
      {"zero-length segment",
       [](auto& d, auto&) { std::ofstream(d + "/00000000000000000050.seg"); },
       {1, 2, 3, 4, 5},
       0,
       {}},
      {"a segment that cannot be read",
       [](auto& d, auto&) { fs::create_directory(d + "/00000000000000000050.seg"); },
       {1, 2, 3, 4, 5},
       0,
       {"00000000000000000050.seg.unreadable-"}},
      {"a segment of a newer format",
       [&](auto& d, auto& s) {
         std::string rec = testsupport::ReadFile(s).substr(0, kRecord);
         rec[4] = 2;
         Append(d + "/00000000000000000050.seg", rec);
       },
       {1, 2, 3, 4, 5},
       kRecord,
       {"00000000000000000050.seg.unreadable-"}},
      {"format of the first record flipped",
       [&](auto&, auto& s) { Poke(s, 4, 2); },
       {1, 2, 3, 4, 5},
       kRecord,
       {}},
      {"a segment of nothing but garbage",
       [&](auto& d, auto&) { Append(d + "/00000000000000000050.seg", garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {"00000000000000000050.seg.unreadable-"}},
      {"queue-info of a newer format",
       [](auto& d, auto&) {
         std::ofstream(d + "/queue-info") << "sorvane-gateway queue\nformat 7\nstore x\n";
       },
       {1, 2, 3, 4, 5},
       -1,
       {"queue-info.unreadable-"}},
      {"queue-info garbage",
       [](auto& d, auto&) { std::ofstream(d + "/queue-info") << "\x7f"; },
       {1, 2, 3, 4, 5},
       1,
       {"queue-info.unreadable-"}},
      {"acked with garbage appended",
       [&](auto& d, auto&) { Append(d + "/acked", garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {}},
      {"acked cut short",
       [](auto& d, auto&) { fs::resize_file(d + "/acked", 9); },
       {0, 1, 2, 3, 4, 5},
       9,
       {}},
      {"acked empty",
       [](auto& d, auto&) { fs::resize_file(d + "/acked", 0); },
       {0, 1, 2, 3, 4, 5},
       0,
       {}},
      {"acked garbage only",
       [&](auto& d, auto&) { std::ofstream(d + "/acked") << garbage; },
       {0, 1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {}},
      {"acked cannot be read",
       [](auto& d, auto&) {
         fs::remove(d + "/acked");
         fs::create_directory(d + "/acked");
       },
       {0, 1, 2, 3, 4, 5},
       0,
       {"acked.unreadable-"}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    QueueOptions o = Options();
    o.dir = dir.path() + "/q";
    {
      auto q = Open(o);
      for (int i = 0; i < 6; ++i) ASSERT_FALSE(q->Append(Payload(i), 1 + i, i));
      QueueRecord r;
      ASSERT_TRUE(q->Read(r, Soon()));
      q->Ack(r.seq);
      q->Close();
    }
    c.damage(o.dir, OnlySegment(o.dir));
    auto q = Open(o);
    ASSERT_TRUE(q);
    const QueueStats s = q->Stats();
    if (c.damaged >= 0) {
      EXPECT_EQ(s.damagedBytes, static_cast<uint64_t>(c.damaged));
    } else {
      EXPECT_GT(s.damagedBytes, 0u);
    }
    EXPECT_EQ(s.records, c.kept.size());
    // New records come after what was kept.
    ASSERT_FALSE(q->Append(Payload(6), 7, 6));
    std::vector<int> want = c.kept;
    want.push_back(6);
    std::vector<QueueRecord> got = ReadAll(*q);
    EXPECT_EQ(Indexes(got), want);
    for (const QueueRecord& r : got) {
      const int i = std::stoi(r.data.substr(7));
      EXPECT_EQ(r.data, Payload(i));
      EXPECT_EQ(r.samples, 1u + i);
    }
    for (const std::string& prefix : c.set_aside) {
      const std::vector<std::string> names = Names(o.dir);
      EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return n.starts_with(prefix); }))
          << prefix << " not set aside";
    }
    // What was cut stays cut: a second open finds no new damage at the end of the file.
    q->Close();
    q.reset();
    auto again = Open(o);
    EXPECT_EQ(Indexes(ReadAll(*again)), want);
  }
}

TEST_F(DiskQueueTest, DroppedRecordsDoNotComeBackAfterARestart) {
  QueueOptions o = Options();
  o.maxBytes = 20 * kRecord;
  {
    auto q = Open(o);
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(q->Append(Payload(i), 1, i));
    EXPECT_EQ(q->Stats().droppedFullSamples, 100u - q->Stats().records);
    EXPECT_LE(q->Stats().bytes, o.maxBytes);
    q->Close();
  }
  auto q = Open(o);
  std::vector<int> got = Indexes(ReadAll(*q));
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), 20u);
  EXPECT_EQ(got.back(), 99);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got.front() + static_cast<int>(i));
  // The files hold the bound and a segment more at most.
  uintmax_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(o.dir)) {
    if (e.path().extension() == ".seg") on_disk += e.file_size();
  }
  EXPECT_LE(on_disk, o.maxBytes + 4096 + kRecord);
}

TEST_F(DiskQueueTest, ALargeBacklogIsReadWithinTheReadAhead) {
  QueueOptions o = Options();
  o.readAheadBytes = 64 << 10;
  constexpr int kCount = 3000;
  constexpr size_t kSize = 10 << 10;
  {
    auto q = Open(o);
    for (int i = 0; i < kCount; ++i) ASSERT_FALSE(q->Append(Payload(i, kSize), 1, i));
    q->Close();
  }
  auto q = Open(o);
  EXPECT_EQ(q->Stats().records, static_cast<uint64_t>(kCount));
  EXPECT_EQ(ReadAheadBytes(*q), 0u) << "nothing is loaded before it is read";
  size_t most = 0;
  QueueRecord r;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(q->Read(r, Soon()));
    ASSERT_EQ(r.data, Payload(i, kSize));
    most = std::max(most, ReadAheadBytes(*q));
    q->Ack(r.seq);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, o.readAheadBytes);
  EXPECT_EQ(q->Stats().records, 0u);
}

TEST_F(DiskQueueTest, SyncAlwaysSharesFlushesAndLosesNothing) {
  QueueOptions o = Options();
  o.syncAlways = true;
  {
    auto q = Open(o);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) EXPECT_FALSE(q->Append(Payload(t * 25 + i), 1, 0));
      });
    }
    for (auto& w : writers) w.join();
  }
  auto q = Open(o);
  std::vector<int> got = Indexes(ReadAll(*q));
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// A queue on a 1 MiB file system, which the test fills.
class DiskFullTest : public DiskQueueTest {
 protected:
  void SetUp() override {
    mount_ = dir_.path() + "/small";
    fs::create_directory(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  // Fills what is left of the file system with one file.
  void Fill() {
    std::ofstream f(mount_ + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size())) {
    }
  }

  std::string mount_;
  bool mounted_ = false;
};

TEST_F(DiskFullTest, DropsTheOldestToMakeRoomRefusesWhenNothingFitsAndRecovers) {
  QueueOptions o = Options();
  o.dir = mount_ + "/q";
  o.maxBytes = 2 << 20;  // more than the disk holds
  constexpr size_t kSize = 10 << 10;
  {
    auto q = Open(o);
    for (int i = 0; i < 200; ++i) {
      const common::Error e = q->Append(Payload(i, kSize), 1, i);
      ASSERT_FALSE(e) << i << ": " << e.text();
    }
    const QueueStats s = q->Stats();
    EXPECT_GT(s.droppedFullSamples, 0u);
    EXPECT_EQ(s.writeErrors, 0u);
    std::vector<int> got = Indexes(ReadAll(*q));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 199);
    EXPECT_EQ(got.size() + s.droppedFullSamples, 200u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], got.front() + static_cast<int>(i));
    q->Close();
  }
  // Nothing to drop: the queue is empty and another file holds the space.
  {
    auto q = Open(o);
    for (const QueueRecord& r : ReadAll(*q)) q->Ack(r.seq);
    q->Close();
  }
  auto q = Open(o);
  Fill();
  common::Error e = q->Append(Payload(1000, kSize), 1, 0);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find(o.dir + "/"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find(std::strerror(ENOSPC)), std::string::npos) << e.text();
  EXPECT_EQ(q->Stats().writeErrors, 1u);
  EXPECT_EQ(q->Stats().records, 0u);
  fs::remove(mount_ + "/filler");
  ASSERT_FALSE(q->Append(Payload(1001, kSize), 1, 0));
  EXPECT_EQ(Indexes(ReadAll(*q)), std::vector<int>{1001});
}

}  // namespace
}  // namespace gateway
