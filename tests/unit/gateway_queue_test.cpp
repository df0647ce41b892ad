#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/queue.h"
#include "gateway/queue_disk.h"
#include "gateway/queue_format.h"
#include "tests/support/faults/syscall_faults.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace faults = testsupport::faults;

// A record's data, distinct per index so that a record handed out in the wrong place shows.
std::string Payload(int i, size_t size = 100) {
  std::string s = "record-" + std::to_string(i) + "-";
  while (s.size() < size) s += static_cast<char>('a' + (i + s.size()) % 26);
  return s;
}

int IndexOf(const QueueRecord& r) { return std::stoi(r.data.substr(7)); }

std::vector<int> Indexes(const std::vector<QueueRecord>& records) {
  std::vector<int> out;
  for (const QueueRecord& r : records) out.push_back(IndexOf(r));
  return out;
}

ReadLimits Now(size_t maxSamples = 1000000) {
  ReadLimits l;
  l.maxSamples = maxSamples;
  l.maxBytes = size_t{1} << 30;
  l.delay = 0ms;
  return l;
}

// One batch of `lane`, ready now; empty when there is none.
std::vector<QueueRecord> Batch(Queue& q, size_t lane, size_t maxSamples = 1000000) {
  std::vector<QueueRecord> out;
  q.Read(lane, Now(maxSamples), out, Clock::now() + 50ms);
  return out;
}

// Everything `lane` holds now, batch after batch, confirmed as it goes unless told otherwise.
std::vector<QueueRecord> Drain(Queue& q, size_t lane, bool confirm = true) {
  std::vector<QueueRecord> all;
  for (;;) {
    std::vector<QueueRecord> b = Batch(q, lane);
    if (b.empty()) return all;
    if (confirm) q.Confirm(lane, b.back().seq);
    all.insert(all.end(), b.begin(), b.end());
  }
}

std::vector<QueueRecord> DrainAll(Queue& q, bool confirm = true) {
  std::vector<QueueRecord> all;
  for (size_t lane = 0; lane < q.Lanes(); ++lane) {
    std::vector<QueueRecord> got = Drain(q, lane, confirm);
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// The tests every queue kind must pass run over both: a memory queue and a durable one.
class QueueTest : public ::testing::TestWithParam<bool> {
 protected:
  QueueOptions Options(size_t maxBytes = size_t{1} << 30, size_t lanes = 2) const {
    QueueOptions o;
    if (GetParam()) o.dir = dir_.path() + "/q";
    o.description = "http://127.0.0.1:9/api/v1/write";
    o.maxBytes = maxBytes;
    o.lanes = lanes;
    return o;
  }
  std::unique_ptr<Queue> Open(const QueueOptions& o) {
    auto r = OpenQueue(o);
    EXPECT_FALSE(r.error) << r.error.text();
    return std::move(r.value);
  }

  testsupport::TempDir dir_;
};

TEST_P(QueueTest, HandsOutEachLaneInOrderAndFreesWhatIsConfirmed) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Lanes(), 2u);
  // Even indexes to lane 0, odd to lane 1.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Append(i % 2, Payload(i), 10 + i, 1000 + i));
  QueueStats s = q->Stats();
  EXPECT_EQ(s.records, 10u);
  EXPECT_EQ(s.bytes, 10 * (100 + kQueueRecordOverhead));
  EXPECT_EQ(s.oldestMs, 1000);

  std::vector<QueueRecord> first = Batch(*q, 0, 25);  // 10 + 12 samples; the next would pass 25
  EXPECT_EQ(Indexes(first), (std::vector<int>{0, 2}));
  EXPECT_EQ(first[0].samples, 10u);
  EXPECT_EQ(first[0].oldestMs, 1000);
  EXPECT_FALSE(first[0].resent);
  std::vector<QueueRecord> rest = Batch(*q, 0);
  EXPECT_EQ(Indexes(rest), (std::vector<int>{4, 6, 8}));
  EXPECT_TRUE(Batch(*q, 0).empty()) << "handed out once only";
  EXPECT_GT(rest.front().seq, first.back().seq);

  // Confirming the first batch frees it alone; lane 1 is untouched.
  q->Confirm(0, first.back().seq);
  s = q->Stats();
  EXPECT_EQ(s.records, 8u);
  EXPECT_EQ(s.samples, 10u * 8 + (1 + 3 + 4 + 5 + 6 + 7 + 8 + 9));
  EXPECT_EQ(s.oldestMs, 1001);
  q->Confirm(0, rest[1].seq);  // a prefix of the second
  EXPECT_EQ(q->Stats().records, 6u);
  q->Confirm(0, rest.back().seq);
  EXPECT_EQ(Indexes(Drain(*q, 1)), (std::vector<int>{1, 3, 5, 7, 9}));
  s = q->Stats();
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_FALSE(s.oldestMs);
  // A confirmation of what was never handed out changes nothing.
  ASSERT_FALSE(q->Append(0, Payload(20), 1, 20));
  q->Confirm(0, 1u << 30);
  EXPECT_EQ(q->Stats().records, 1u);
  EXPECT_EQ(Indexes(Batch(*q, 0)), std::vector<int>{20});
}

TEST_P(QueueTest, ABatchWaitsToFillUntilItsDelay) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Append(0, Payload(0), 5, 0));
  ReadLimits wait;
  wait.maxSamples = 10;
  wait.delay = 1h;
  std::vector<QueueRecord> out;
  EXPECT_FALSE(q->Read(0, wait, out, Clock::now() + 20ms)) << "not full and not due";
  ASSERT_FALSE(q->Append(0, Payload(1), 5, 0));
  EXPECT_TRUE(q->Read(0, wait, out, Clock::now() + 2s)) << "full";
  EXPECT_EQ(Indexes(out), (std::vector<int>{0, 1}));
}

TEST_P(QueueTest, AtTheBoundDropsTheOldestNotBeingSentOfAnyLaneAndCountsThem) {
  const size_t record = 100 + kQueueRecordOverhead;
  auto q = Open(Options(5 * record));
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Append(0, Payload(0), 1, 0));
  ASSERT_FALSE(q->Append(1, Payload(1), 2, 1));
  ASSERT_FALSE(q->Append(0, Payload(2), 4, 2));
  std::vector<QueueRecord> inflight = Batch(*q, 0, 1);  // record 0 is being sent
  ASSERT_EQ(Indexes(inflight), std::vector<int>{0});
  for (int i = 3; i < 7; ++i) ASSERT_FALSE(q->Append(i % 2, Payload(i), 8 << (i - 3), i));
  const QueueStats s = q->Stats();
  EXPECT_LE(s.bytes, 5 * record);
  // Went: 1 (lane 1) and 2 (lane 0), the oldest not being sent; 0 was being sent and stays.
  EXPECT_EQ(s.droppedFullSamples, 2u + 4u);
  EXPECT_EQ(s.records, 5u);
  EXPECT_EQ(Indexes(Drain(*q, 0)), (std::vector<int>{4, 6}));
  EXPECT_EQ(Indexes(Drain(*q, 1)), (std::vector<int>{3, 5}));
  q->Confirm(0, inflight[0].seq);
  EXPECT_EQ(q->Stats().records, 0u);
}

TEST_P(QueueTest, ARecordLargerThanTheBoundIsStillTaken) {
  auto q = Open(Options(300));
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Append(0, Payload(0), 1, 0));
  ASSERT_FALSE(q->Append(1, Payload(1, 1000), 2, 1));
  EXPECT_TRUE(Drain(*q, 0).empty());
  EXPECT_EQ(Indexes(Drain(*q, 1)), std::vector<int>{1});
  EXPECT_EQ(q->Stats().droppedFullSamples, 1u);
}

TEST_P(QueueTest, ReadWaitsForAnAppendUntilItsDeadline) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  std::vector<QueueRecord> out;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(q->Read(1, Now(), out, start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(q->Append(0, Payload(6), 1, 6));
    EXPECT_FALSE(q->Append(1, Payload(7), 1, 7));
  });
  EXPECT_TRUE(q->Read(1, Now(), out, Clock::now() + 30s));
  writer.join();
  EXPECT_EQ(Indexes(out), std::vector<int>{7});
}

TEST_P(QueueTest, CloseWakesAWaitingRead) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    q->Close();
  });
  std::vector<QueueRecord> out;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(q->Read(0, Now(), out, start + 30s));
  closer.join();
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE(q->Append(0, Payload(1), 1, 1)) << "a closed queue takes nothing";
}

TEST_P(QueueTest, ConcurrentWritersAndOneReaderPerLaneSeeEachRecordOnceInOrder) {
  auto q = Open(Options(size_t{1} << 30, 4));
  ASSERT_TRUE(q);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  // Writer t writes lane t's records in order; each reader checks its lane's order.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(q->Append(t, Payload(t * kEach + i), 1, 0));
      }
    });
  }
  std::vector<std::vector<int>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Clock::time_point until = Clock::now() + 30s;
      while (static_cast<int>(seen[t].size()) < kEach && Clock::now() < until) {
        std::vector<QueueRecord> b;
        if (!q->Read(t, Now(7), b, Clock::now() + 100ms)) continue;
        for (const QueueRecord& r : b) seen[t].push_back(IndexOf(r));
        q->Confirm(t, b.back().seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], t * kEach + i);
  }
  EXPECT_EQ(q->Stats().records, 0u);
}

// What a slow lane holds back is its own: the gauges count what no store confirmed.
TEST_P(QueueTest, ASlowLanePinsOnlyItsOwnRecords) {
  auto q = Open(Options());
  ASSERT_TRUE(q);
  ASSERT_FALSE(q->Append(0, Payload(0, 1000), 1, 5));
  std::vector<QueueRecord> stuck = Batch(*q, 0);
  for (int i = 1; i <= 199; ++i) ASSERT_FALSE(q->Append(1, Payload(i), 1, 10 + i));
  EXPECT_EQ(Drain(*q, 1).size(), 199u);
  const QueueStats s = q->Stats();
  EXPECT_EQ(s.records, 1u);
  EXPECT_EQ(s.bytes, 1000 + kQueueRecordOverhead);
  EXPECT_EQ(s.oldestMs, 5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QueueTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : Names(dir)) {
    size_t lane = 0;
    uint64_t first = 0;
    if (ParseSegmentName(n, lane, first)) out.push_back(dir + "/" + n);
  }
  return out;
}

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

void Poke(const std::string& path, off_t at, char value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(at);
  f.put(value);
}

class DiskQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { faults::Clear(); }
  QueueOptions Options(size_t lanes = 1) const {
    QueueOptions o;
    o.dir = dir_.path() + "/q";
    o.description = "http://127.0.0.1:9/api/v1/write";
    o.lanes = lanes;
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

// Opens the queue at `o`, runs `run` on it, then stops: by Close, or killed (SIGKILL) in a child
// process, so that nothing of the queue's own ending runs.
void RunThenStop(const QueueOptions& o, bool kill, const std::function<void(Queue&)>& run) {
  if (!kill) {
    auto r = OpenQueue(o);
    ASSERT_FALSE(r.error) << r.error.text();
    run(*r.value);
    r.value->Close();
    return;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = OpenQueue(o);
    if (r.error) _exit(2);
    run(*r.value);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
}

// Four lanes confirm at their own pace; a stop at any moment sends again only what each lane was
// sending, flagged as such, never a record a lane confirmed.
TEST_F(DiskQueueTest, ARestartSendsAgainOnlyWhatEachLaneWasSending) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "kill -9" : "close");
    testsupport::TempDir dir;
    QueueOptions o = Options(4);
    o.dir = dir.path() + "/q";
    std::map<size_t, std::vector<int>> confirmed, inflight;
    // Lane l gets records l, l+4, l+8, ... (40 each); lane l confirms 10*l of them and holds
    // the next 3 in flight (lane 3: none in flight).
    auto run = [&](Queue& q) {
      for (int i = 0; i < 160; ++i) ASSERT_FALSE(q.Append(i % 4, Payload(i), 1, i));
      for (size_t l = 0; l < 4; ++l) {
        for (int n = 0; n < static_cast<int>(10 * l); ++n) {
          std::vector<QueueRecord> b = Batch(q, l, 1);
          ASSERT_EQ(b.size(), 1u);
          q.Confirm(l, b[0].seq);
          confirmed[l].push_back(IndexOf(b[0]));
        }
        if (l < 3) {
          for (const QueueRecord& r : Batch(q, l, 3)) inflight[l].push_back(IndexOf(r));
        }
      }
    };
    ASSERT_NO_FATAL_FAILURE(RunThenStop(o, kill, run));
    if (kill) {
      // The child's lists are its own: they are the same by construction.
      for (size_t l = 0; l < 4; ++l) {
        for (int n = 0; n < static_cast<int>(10 * l); ++n) confirmed[l].push_back(l + 4 * n);
        if (l < 3) {
          for (int n = 0; n < 3; ++n) inflight[l].push_back(l + 4 * (10 * l + n));
        }
      }
    }
    auto q = Open(o);
    ASSERT_EQ(q->Lanes(), 4u);
    EXPECT_EQ(q->Stats().damagedBytes, 0u);
    for (size_t l = 0; l < 4; ++l) {
      std::vector<QueueRecord> got = Drain(*q, l);
      std::vector<int> want;
      for (int n = static_cast<int>(10 * l); n < 40; ++n)
        want.push_back(static_cast<int>(l) + 4 * n);
      EXPECT_EQ(Indexes(got), want) << "lane " << l;
      for (const QueueRecord& r : got) {
        const bool wasInFlight = std::count(inflight[l].begin(), inflight[l].end(), IndexOf(r)) > 0;
        EXPECT_EQ(r.resent, wasInFlight) << "record " << IndexOf(r);
      }
    }
    // Everything confirmed: nothing again, and the files are gone.
    q->Close();
    q.reset();
    q = Open(o);
    EXPECT_EQ(q->Stats().records, 0u);
    EXPECT_TRUE(DrainAll(*q).empty());
    EXPECT_TRUE(Segments(o.dir).empty());
  }
}

// Sent again after one restart, a batch that is confirmed in smaller batches must not count as
// confirmed what is still to be sent, whatever the next restart finds.
TEST_F(DiskQueueTest, ARestartDuringTheResendOfTheLastOneLosesNothing) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "kill -9" : "close");
    testsupport::TempDir dir;
    QueueOptions o = Options();
    o.dir = dir.path() + "/q";
    {
      auto q = Open(o);
      for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Append(0, Payload(i), 1, i));
      ASSERT_EQ(Batch(*q, 0, 6).size(), 6u);  // in flight at the stop
      q->Close();
    }
    auto second = [&](Queue& q) {
      std::vector<QueueRecord> b = Batch(q, 0, 2);  // two of the six, sent again and confirmed
      if (b.size() != 2 || !b[0].resent) _exit(5);
      q.Confirm(0, b.back().seq);
      if (Batch(q, 0, 1).size() != 1) _exit(6);  // the third in flight at the next stop
    };
    ASSERT_NO_FATAL_FAILURE(RunThenStop(o, kill, second));
    auto q = Open(o);
    std::vector<QueueRecord> got = Drain(*q, 0);
    EXPECT_EQ(Indexes(got), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    for (const QueueRecord& r : got) EXPECT_EQ(r.resent, IndexOf(r) <= 5) << IndexOf(r);
  }
}

TEST_F(DiskQueueTest, AQueueRefusedByTheLockTouchesNoFile) {
  auto q = Open();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Append(0, Payload(i), 1, i));
  Batch(*q, 0, 1);
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::string, int64_t>> files;
    for (const auto& e : fs::directory_iterator(Options().dir)) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      files[e.path().filename()] = {testsupport::ReadFile(e.path()),
                                    st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
    }
    return files;
  };
  const auto before = snapshot();
  faults::Record(true);
  {
    auto second = OpenQueue(Options());
    ASSERT_TRUE(second.error);
    EXPECT_NE(second.error.text().find("in use"), std::string::npos) << second.error.text();
  }
  faults::Record(false);
  EXPECT_EQ(snapshot(), before);
  for (const faults::Event& e : faults::Events()) {
    const bool changes = e.op == faults::Op::kCreate || e.op == faults::Op::kRename ||
                         e.op == faults::Op::kRemove || e.op == faults::Op::kTruncate;
    EXPECT_FALSE(changes && !e.path.ends_with("/lock")) << "a refused queue touched " << e.path;
  }
  q.reset();
  EXPECT_TRUE(Open());
}

TEST_F(DiskQueueTest, ConfirmationsAfterCloseAreKept) {
  {
    auto q = Open();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Append(0, Payload(i), 1, i));
    std::vector<QueueRecord> got = Batch(*q, 0);
    ASSERT_EQ(got.size(), 3u);
    q->Close();  // shutting down while the request is still in flight
    q->Confirm(0, got[1].seq);
  }
  auto q = Open();
  std::vector<QueueRecord> got = Drain(*q, 0);
  EXPECT_EQ(Indexes(got), std::vector<int>{2});
  EXPECT_TRUE(got[0].resent);
}

// Records of 32 KiB less the framing fill a block each: damage costs the rest of its block,
// here exactly the record it hits.
constexpr size_t kBlockData = kQueueBlock - kFragmentHeader - kRecordHeader;
constexpr off_t kB = kQueueBlock;

struct DamageCase {
  std::string name;
  std::function<void(const std::string& dir, const std::string& segment)> damage;
  std::vector<int> kept;
  int64_t damaged;                    // bytes counted; -1: some
  std::vector<std::string> setAside;  // files renamed aside (prefix of their new name)
  bool resent = false;  // the position is lost: every record found is sent again, flagged
};

TEST_F(DiskQueueTest, DamageCostsTheRestOfItsBlockAtMost) {
  const std::string garbage = "\x01garbage that is no record at all, twice a header's size...";
  const auto reframe = [](const std::string& seg, off_t at, int index, uint8_t format) {
    // Record `index` written again in place, of `format`, with a valid checksum.
    std::string framed;
    FrameRecord(static_cast<uint64_t>(at), RecordMeta{format, 1u + index, 1u + index, index},
                Payload(index, kBlockData), framed);
    std::fstream f(seg, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.write(framed.data(), static_cast<std::streamsize>(framed.size()));
  };
  const std::vector<DamageCase> cases = {
      {"none", [](auto&, auto&) {}, {1, 2, 3, 4, 5}, 0, {}},
      {"cut in the last fragment's header",
       [](auto&, auto& s) { fs::resize_file(s, 5 * kB + 3); },
       {1, 2, 3, 4},
       3,
       {}},
      {"cut in the last record's data",
       [](auto&, auto& s) { fs::resize_file(s, 5 * kB + 1000); },
       {1, 2, 3, 4},
       1000,
       {}},
      {"data flipped mid-file",
       [](auto&, auto& s) { Poke(s, 2 * kB + 500, 'X'); },
       {1, 3, 4, 5},
       kB,
       {}},
      {"checksum flipped", [](auto&, auto& s) { Poke(s, 2 * kB, 'X'); }, {1, 3, 4, 5}, kB, {}},
      {"length flipped", [](auto&, auto& s) { Poke(s, 2 * kB + 4, 1); }, {1, 3, 4, 5}, kB, {}},
      {"a fragment's type flipped",
       [](auto&, auto& s) { Poke(s, 2 * kB + 6, 3); },
       {1, 3, 4, 5},
       kB,
       {}},
      {"garbage appended",
       [&](auto&, auto& s) { AppendBytes(s, garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {}},
      {"zeros appended",
       [](auto&, auto& s) { AppendBytes(s, std::string(5000, '\0')); },
       {1, 2, 3, 4, 5},
       5000,
       {}},
      {"a record of a newer format inside",
       [&](auto&, auto& s) { reframe(s, 3 * kB, 3, kRecordFormat + 1); },
       {1, 2, 4, 5},
       0,
       {"lane-00-00000000000000000001.seg.newer-"}},
      {"a segment that cannot be read",
       [](auto& d, auto&) { fs::create_directory(d + "/lane-00-00000000000000000050.seg"); },
       {1, 2, 3, 4, 5},
       0,
       {"lane-00-00000000000000000050.seg.unreadable-"}},
      {"a segment of nothing but garbage",
       [&](auto& d, auto&) { AppendBytes(d + "/lane-00-00000000000000000050.seg", garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {"lane-00-00000000000000000050.seg.unreadable-"}},
      {"queue-info of a newer format",
       [](auto& d, auto&) {
         std::ofstream(d + "/queue-info") << "sorvane-gateway queue\nformat 7\nstore x\n";
       },
       {1, 2, 3, 4, 5},
       0,
       {"queue-info.newer-"}},
      {"queue-info garbage",
       [](auto& d, auto&) { std::ofstream(d + "/queue-info") << "\x7f"; },
       {1, 2, 3, 4, 5},
       0,
       {"queue-info.unreadable-"}},
      {"the position with garbage appended",
       [&](auto& d, auto&) { AppendBytes(d + "/lane-00.pos", garbage); },
       {1, 2, 3, 4, 5},
       static_cast<int64_t>(garbage.size()),
       {}},
      {"the position garbage only",
       [](auto& d, auto&) {
         std::ofstream(d + "/lane-00.pos", std::ios::binary) << std::string(4096, 'g');
       },
       {0, 1, 2, 3, 4, 5},
       4096,
       {},
       true},
      {"the position missing",
       [](auto& d, auto&) { fs::remove(d + "/lane-00.pos"); },
       {0, 1, 2, 3, 4, 5},
       0,
       {},
       true},
      {"the position cannot be read",
       [](auto& d, auto&) {
         fs::remove(d + "/lane-00.pos");
         fs::create_directory(d + "/lane-00.pos");
       },
       {0, 1, 2, 3, 4, 5},
       0,
       {"lane-00.pos.unreadable-"},
       true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    QueueOptions o = Options();
    o.dir = dir.path() + "/q";
    {
      auto q = Open(o);
      for (int i = 0; i < 6; ++i) ASSERT_FALSE(q->Append(0, Payload(i, kBlockData), 1 + i, i));
      std::vector<QueueRecord> first = Batch(*q, 0, 1);
      ASSERT_EQ(first.size(), 1u);
      q->Confirm(0, first[0].seq);
      q->Close();
    }
    const std::vector<std::string> segs = Segments(o.dir);
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_EQ(fs::file_size(segs[0]), static_cast<uintmax_t>(6 * kB));
    c.damage(o.dir, segs[0]);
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
    ASSERT_FALSE(q->Append(0, Payload(6, kBlockData), 7, 6));
    std::vector<int> want = c.kept;
    want.push_back(6);
    std::vector<QueueRecord> got = Drain(*q, 0);
    EXPECT_EQ(Indexes(got), want);
    for (const QueueRecord& r : got) {
      const int i = IndexOf(r);
      EXPECT_EQ(r.data, Payload(i, kBlockData));
      EXPECT_EQ(r.samples, 1u + i);
      // Without its position the lane's records may all be held by the store already.
      EXPECT_EQ(r.resent, c.resent && i < 6) << "record " << i;
    }
    q->Close();
    for (const std::string& prefix : c.setAside) {
      const std::vector<std::string> names = Names(o.dir);
      EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                              [&](const std::string& n) { return n.starts_with(prefix); }))
          << prefix << " not set aside";
    }
    // What was sent is not sent again, and no damage is counted twice.
    q.reset();
    q = Open(o);
    EXPECT_TRUE(DrainAll(*q).empty());
  }
}

// An upload's payload is the agent's text: whatever it holds, recovery after damage must never
// take it for records.
TEST_F(DiskQueueTest, ARecordInsideAPayloadIsNeverTakenForOne) {
  std::string planted;
  FrameRecord(0, RecordMeta{kRecordFormat, 999, 1u << 20, 0}, "planted-for-another-node", planted);
  std::string carrier = "record-1-";
  // Copies at every offset within a block, so that some copy sits wherever a reader might look.
  for (size_t shift = 0; carrier.size() < 3 * kQueueBlock; ++shift) {
    carrier += std::string(shift % 13, 'x');
    carrier += planted;
  }
  for (const off_t poke : {off_t{0}, off_t{100}, kB + 3, 2 * kB + 7}) {
    SCOPED_TRACE("damage at " + std::to_string(poke));
    testsupport::TempDir dir;
    QueueOptions o = Options();
    o.dir = dir.path() + "/q";
    {
      auto q = Open(o);
      ASSERT_FALSE(q->Append(0, Payload(0, 5000), 1, 0));
      ASSERT_FALSE(q->Append(0, carrier, 1, 1));
      ASSERT_FALSE(q->Append(0, Payload(2, 5000), 1, 2));
      q->Close();
    }
    const std::string seg = Segments(o.dir).at(0);
    // The carrier starts 5000 bytes and a header or so into the file.
    Poke(seg, 5100 + poke, '\xff');
    auto q = Open(o);
    for (const QueueRecord& r : Drain(*q, 0)) {
      EXPECT_NE(r.data, "planted-for-another-node");
      EXPECT_NE(r.seq, 1u << 20);
      EXPECT_TRUE(r.data == Payload(0, 5000) || r.data == Payload(2, 5000)) << r.data.substr(0, 40);
    }
    EXPECT_GT(q->Stats().damagedBytes, 0u);
  }
}

// At the bound, what is read ahead and what is on disk go alike, counted; after a restart every
// record is either still queued or was counted as dropped.
TEST_F(DiskQueueTest, AtTheBoundEveryRecordIsKeptOrCountedAcrossARestart) {
  QueueOptions o = Options(2);
  o.maxBytes = 30 * (1000 + kQueueRecordOverhead);
  uint64_t dropped = 0;
  std::set<int> sent;
  {
    auto q = Open(o);
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(q->Append(i % 2, Payload(i, 1000), 1, i));
    // Lane 0 sends a batch and keeps it in flight; lane 1 sends one and confirms it.
    for (const QueueRecord& r : Batch(*q, 0, 4)) sent.insert(IndexOf(r));
    std::vector<QueueRecord> one = Batch(*q, 1, 1);
    q->Confirm(1, one[0].seq);
    for (int i = 40; i < 120; ++i) ASSERT_FALSE(q->Append(i % 2, Payload(i, 1000), 1, i));
    dropped = q->Stats().droppedFullSamples;
    EXPECT_LE(q->Stats().bytes, o.maxBytes);
    q->Close();
    sent.insert(IndexOf(one[0]));
  }
  auto q = Open(o);
  std::vector<QueueRecord> got = DrainAll(*q);
  std::set<int> present;
  for (const QueueRecord& r : got) present.insert(IndexOf(r));
  for (int i : sent) {
    if (i % 2 == 0) {
      EXPECT_TRUE(present.count(i)) << "record " << i << " was being sent";
    }
  }
  EXPECT_EQ(present.size() + dropped + 1, 120u) << "each record kept, dropped or confirmed";
  EXPECT_TRUE(present.count(119));
}

// A failed open (too many open files, say) is retried; it never costs a record.
TEST_F(DiskQueueTest, AFailedOpenIsRetriedAndSkipsNothing) {
  QueueOptions o = Options();
  {
    auto q = Open(o);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Append(0, Payload(i), 1, i));
    q->Close();
  }
  auto q = Open(o);
  faults::Fail(faults::Op::kOpen, ".seg", EMFILE, 3);
  std::vector<QueueRecord> out;
  const Clock::time_point until = Clock::now() + 20s;
  while (out.size() < 5 && Clock::now() < until) {
    std::vector<QueueRecord> b;
    if (!q->Read(0, Now(), b, Clock::now() + 100ms)) continue;
    q->Confirm(0, b.back().seq);
    out.insert(out.end(), b.begin(), b.end());
  }
  // Records appended after the failures come after the others.
  ASSERT_FALSE(q->Append(0, Payload(5), 1, 5));
  std::vector<QueueRecord> more = Drain(*q, 0);
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(Indexes(out), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  const QueueStats s = q->Stats();
  ASSERT_TRUE(s.errors.count("open"));
  EXPECT_GE(s.errors.at("open"), 1u);
  EXPECT_NE(s.lastError.find(std::strerror(EMFILE)), std::string::npos) << s.lastError;
  EXPECT_EQ(s.damagedBytes, 0u);
}

// Under --queue-sync always, a failed flush is every waiting upload's failure: each is told, and
// its record is cut back, so an upload refused is never sent later.
TEST_F(DiskQueueTest, AFailedFlushFailsEveryWaiterAndTheirRecordsAreCutBack) {
  QueueOptions o = Options(2);
  o.syncAlways = true;
  std::set<int> ok, failed;
  {
    auto q = Open(o);
    ASSERT_FALSE(q->Append(0, Payload(0), 1, 0));
    std::mutex mu;
    faults::Fail(faults::Op::kFlush, "/q", EIO, 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          const int index = 1 + t * 5 + i;
          const common::Error e = q->Append(index % 2, Payload(index), 1, index);
          std::lock_guard lock(mu);
          (e ? failed : ok).insert(index);
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_FALSE(failed.empty()) << "the failed flush reached no waiter";
    const QueueStats s = q->Stats();
    EXPECT_EQ(s.writeErrors, failed.size());
    EXPECT_GE(s.errors.at("flush"), 1u);
    EXPECT_EQ(s.records, 1 + ok.size());
    // Lanes hand out only what was flushed.
    std::set<int> readable;
    for (const QueueRecord& r : DrainAll(*q, false)) readable.insert(IndexOf(r));
    ok.insert(0);
    EXPECT_EQ(readable, ok);
    q->Close();
  }
  auto q = Open(o);
  std::set<int> after;
  for (const QueueRecord& r : DrainAll(*q)) after.insert(IndexOf(r));
  EXPECT_EQ(after, ok) << "a refused record came back";
}

// Periodic flushes: one that fails is counted and flushed again, not forgotten.
TEST_F(DiskQueueTest, AFailedPeriodicFlushIsCountedAndTriedAgain) {
  QueueOptions o = Options();
  o.syncEvery = 50ms;
  auto q = Open(o);
  faults::Record(true);
  faults::Fail(faults::Op::kFlush, ".seg", EIO, 1);
  ASSERT_FALSE(q->Append(0, Payload(0), 1, 0));
  const Clock::time_point until = Clock::now() + 10s;
  bool failedThenDone = false;
  while (!failedThenDone && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    bool failed = false;
    for (const faults::Event& e : faults::Events()) {
      if (e.op != faults::Op::kFlush || !e.path.ends_with(".seg")) continue;
      if (e.error != 0) failed = true;
      if (failed && e.error == 0) failedThenDone = true;
    }
  }
  EXPECT_TRUE(failedThenDone) << "the file was not flushed again after its flush failed";
  EXPECT_EQ(q->Stats().errors.at("flush"), 1u);
  EXPECT_EQ(Indexes(Drain(*q, 0)), std::vector<int>{0});
}

// Every create, rename and removal in the queue's directory is followed by a flush of the
// directory: with syncAlways before the upload is answered, else by the next periodic flush.
TEST_F(DiskQueueTest, EveryChangeToTheDirectoryIsFlushed) {
  for (const bool always : {false, true}) {
    SCOPED_TRACE(always ? "always" : "periodic");
    testsupport::TempDir dir;
    QueueOptions o = Options();
    o.dir = dir.path() + "/q";
    o.syncAlways = always;
    o.maxBytes = 64 * kQueueBlock;  // small segments: a few rotations
    faults::Clear();
    faults::Record(true);
    auto q = Open(o);
    for (int i = 0; i < 80; ++i) {
      ASSERT_FALSE(q->Append(0, Payload(i, 10000), 1, i));
      if (always) {
        // Nothing created but not flushed when an append returns.
        const std::vector<faults::Event> ev = faults::Events();
        size_t lastChange = 0, lastFlush = 0;
        for (size_t k = 0; k < ev.size(); ++k) {
          if (ev[k].op == faults::Op::kCreate && ev[k].path.ends_with(".seg")) lastChange = k + 1;
          if (ev[k].op == faults::Op::kFlush && ev[k].directory && ev[k].path == o.dir) {
            lastFlush = k + 1;
          }
        }
        EXPECT_LE(lastChange, lastFlush) << "append " << i;
      }
    }
    Drain(*q, 0);  // removes the segments
    q->Close();
    faults::Record(false);
    const std::vector<faults::Event> ev = faults::Events();
    bool parentFlushed = false;
    for (size_t k = 0; k < ev.size(); ++k) {
      if (ev[k].op == faults::Op::kFlush && ev[k].directory && ev[k].path == dir.path()) {
        parentFlushed = true;
      }
      const bool change = ev[k].path.starts_with(o.dir + "/") && ev[k].error == 0 &&
                          (ev[k].op == faults::Op::kCreate || ev[k].op == faults::Op::kRename ||
                           ev[k].op == faults::Op::kRemove);
      if (!change || ev[k].path.ends_with(".tmp") || ev[k].path.ends_with("/lock")) continue;
      const bool flushed = std::any_of(
          ev.begin() + static_cast<std::ptrdiff_t>(k) + 1, ev.end(), [&](const faults::Event& f) {
            return f.op == faults::Op::kFlush && f.directory && f.path == o.dir && f.error == 0;
          });
      EXPECT_TRUE(flushed) << "not flushed: " << ev[k].path;
    }
    EXPECT_TRUE(parentFlushed) << "the new queue directory's entry was not flushed";
    EXPECT_GE(std::count_if(ev.begin(), ev.end(),
                            [](const faults::Event& e) { return e.op == faults::Op::kRemove; }),
              2)
        << "segments were rotated and removed";
  }
}

// The queue's first format (one log and an "acked" file) is moved into the lanes at start, in
// order, once, even when a start is cut short while moving it.
std::string LegacyRecord(uint64_t seq, uint32_t samples, int64_t oldestMs,
                         const std::string& data) {
  unsigned char h[36] = {};
  auto put = [&](int at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, 0x51525653, 4);
  put(4, 1, 2);
  put(8, data.size(), 4);
  put(12, samples, 4);
  put(16, seq, 8);
  put(24, static_cast<uint64_t>(oldestMs), 8);
  uLong c = crc32(0, h, 32);
  c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put(32, c, 4);
  return std::string(reinterpret_cast<char*>(h), 36) + data;
}

TEST_F(DiskQueueTest, AQueueOfTheFirstFormatIsMovedIntoTheLanesOnce) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "after a move cut short" : "first start");
    testsupport::TempDir dir;
    QueueOptions o = Options(2);
    o.dir = dir.path() + "/q";
    o.laneOfLegacy = [](std::string_view data, size_t lanes) {
      return static_cast<size_t>(std::stoi(std::string(data.substr(7)))) % lanes;
    };
    fs::create_directories(o.dir);
    std::ofstream(o.dir + "/queue-info") << "sorvane-gateway queue\nformat 1\nstore x\n";
    std::string seg;
    for (int i = 0; i < 10; ++i) seg += LegacyRecord(i + 1, 1 + i, i, Payload(i));
    std::ofstream(o.dir + "/00000000000000000001.seg", std::ios::binary) << seg;
    // Records 1 and 2 (seqs 1, 2) acknowledged: the head is seq 3.
    unsigned char ack[16] = {};
    const uint64_t head = 3;
    for (int i = 0; i < 4; ++i) ack[i] = static_cast<unsigned char>(0x4b415653u >> (8 * i));
    for (int i = 0; i < 8; ++i) ack[4 + i] = static_cast<unsigned char>(head >> (8 * i));
    const uLong c = crc32(0, ack, 12);
    for (int i = 0; i < 4; ++i) ack[12 + i] = static_cast<unsigned char>(c >> (8 * i));
    std::ofstream(o.dir + "/acked", std::ios::binary)
        << std::string(reinterpret_cast<char*>(ack), 16);
    if (interrupted) {
      // Lane files of a move that did not finish: made again, not added to.
      std::ofstream(o.dir + "/lane-00-00000000000000000001.seg") << "half a move";
      std::ofstream(o.dir + "/lane-00.pos") << "x";
    }
    {
      auto q = Open(o);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Stats().records, 8u);
      EXPECT_EQ(Indexes(Drain(*q, 0, false)), (std::vector<int>{2, 4, 6, 8}));
      EXPECT_EQ(Indexes(Drain(*q, 1, false)), (std::vector<int>{3, 5, 7, 9}));
      q->Close();
    }
    const std::vector<std::string> names = Names(o.dir);
    EXPECT_EQ(std::count(names.begin(), names.end(), "acked"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "00000000000000000001.seg"), 0);
    EXPECT_NE(testsupport::ReadFile(o.dir + "/queue-info").find("format 2"), std::string::npos);
    auto q = Open(o);
    EXPECT_EQ(DrainAll(*q).size(), 8u) << "moved once: the next start finds the same records";
  }
}

// A queue written with another lane count keeps it until it is empty, so a node's records stay
// in one lane, in order.
TEST_F(DiskQueueTest, ALaneCountChangeWaitsForAnEmptyQueue) {
  QueueOptions four = Options(4);
  {
    auto q = Open(four);
    for (int i = 0; i < 8; ++i) ASSERT_FALSE(q->Append(i % 4, Payload(i), 1, i));
    q->Close();
  }
  QueueOptions two = Options(2);
  {
    auto q = Open(two);
    ASSERT_EQ(q->Lanes(), 4u);
    EXPECT_EQ(Indexes(Drain(*q, 3)), (std::vector<int>{3, 7}));
    EXPECT_EQ(DrainAll(*q).size(), 6u);
    q->Close();
  }
  auto q = Open(two);
  EXPECT_EQ(q->Lanes(), 2u);
  EXPECT_NE(testsupport::ReadFile(two.dir + "/queue-info").find("lanes 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(two.dir + "/lane-03.pos"));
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
    DiskQueueTest::TearDown();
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

TEST_F(DiskFullTest, MakesRoomFromTheOldestNotBeingSentCountsItAndKeepsWhatIsBeingSent) {
  QueueOptions o = Options(2);
  o.dir = mount_ + "/q";
  o.maxBytes = 4 << 20;  // more than the disk holds
  constexpr size_t kSize = 10 << 10;
  std::vector<int> inflight;
  uint64_t dropped = 0;
  {
    auto q = Open(o);
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(q->Append(i % 2, Payload(i, kSize), 1, i));
    for (const QueueRecord& r : Batch(*q, 0, 3)) inflight.push_back(IndexOf(r));
    for (int i = 10; i < 200; ++i) {
      const common::Error e = q->Append(i % 2, Payload(i, kSize), 1, i);
      ASSERT_FALSE(e) << i << ": " << e.text();
    }
    const QueueStats s = q->Stats();
    dropped = s.droppedFullSamples;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(s.writeErrors, 0u);
    EXPECT_EQ(s.records + dropped, 200u);
    q->Close();
  }
  // After a restart: what was being sent, and everything not counted as dropped.
  auto q = Open(o);
  std::vector<QueueRecord> got = DrainAll(*q);
  std::set<int> present;
  for (const QueueRecord& r : got) present.insert(IndexOf(r));
  for (int i : inflight) EXPECT_TRUE(present.count(i)) << "record " << i << " was being sent";
  EXPECT_EQ(present.size() + dropped, 200u);
  EXPECT_TRUE(present.count(199));
  EXPECT_TRUE(present.count(198));
  q->Close();
}

TEST_F(DiskFullTest, RefusesWhenNothingCanGoAndRecovers) {
  QueueOptions o = Options();
  o.dir = mount_ + "/q";
  constexpr size_t kSize = 10 << 10;
  auto q = Open(o);
  Fill();
  common::Error e = q->Append(0, Payload(1000, kSize), 1, 0);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find(o.dir + "/"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find(std::strerror(ENOSPC)), std::string::npos) << e.text();
  EXPECT_EQ(q->Stats().writeErrors, 1u);
  EXPECT_EQ(q->Stats().records, 0u);
  fs::remove(mount_ + "/filler");
  ASSERT_FALSE(q->Append(0, Payload(1001, kSize), 1, 0));
  EXPECT_EQ(Indexes(Drain(*q, 0)), std::vector<int>{1001});
}

}  // namespace
}  // namespace gateway
