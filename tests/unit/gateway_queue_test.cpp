#include <gtest/gtest.h>

#include <chrono>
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
  QueueOptions Options(size_t max_bytes = size_t{1} << 30) const {
    QueueOptions o;
    if (GetParam()) o.dir = dir_.path() + "/q";
    o.description = "http://127.0.0.1:9/api/v1/write";
    o.max_bytes = max_bytes;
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
  EXPECT_EQ(s.oldest_ms, 1000);

  std::vector<QueueRecord> got = ReadAll(*q);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].data, Payload(i));
    EXPECT_EQ(got[i].samples, 10u + i);
    EXPECT_EQ(got[i].oldest_ms, 1000 + i);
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
  EXPECT_EQ(s.oldest_ms, 1002);
  q->Ack(got[2].seq);
  q->Ack(got[4].seq);
  s = q->Stats();
  EXPECT_EQ(s.records, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_FALSE(s.oldest_ms);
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
  EXPECT_EQ(s.dropped_full_samples, missing);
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
  EXPECT_EQ(q->Stats().dropped_full_samples, 1u);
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

}  // namespace
}  // namespace gateway
