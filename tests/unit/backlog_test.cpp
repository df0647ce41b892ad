/*
 * Checks the queue of samples kept for later sending: its order, its bounds on bytes and age, and
 * how it is emptied. Sample makes entries of a chosen size and time, and Drain lists what is left
 * by removing it, so it has to come after the other checks on a backlog. Push, DropExpired and
 * DropAll return a text line for what they drop, and the tests compare these lines with what
 * remains. Times are computed from the fixed kT0, so nothing waits or reads the clock.
 */
#include "agent/backlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::hours(100));

// The body repeats one letter chosen by the sequence number, so sample 1 is all "b" and sample 26
// all "a". A body that ended up with the wrong sequence number would be noticed.
KeptSample Sample(uint64_t sequence, size_t bytes, Clock::time_point taken = kT0) {
  return {sequence, taken, std::string(bytes, static_cast<char>('a' + sequence % 26))};
}

// The sequence numbers kept, oldest first; leaves the backlog empty.
std::vector<uint64_t> Drain(Backlog& b) {
  std::vector<uint64_t> out;
  for (; !b.Empty(); b.PopFront()) out.push_back(b.Front().sequence);
  return out;
}

TEST(Backlog, OldestFirstThroughManyPushesAndPops) {
  Backlog b;
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(b.DropAll().empty());
  // Interleaved so that the list is compacted while samples remain in it.
  uint64_t pushed = 0, popped = 0;
  // Each round adds seven samples and removes five, so two more stay behind every time. After 50
  // rounds 350 were pushed and 250 popped, and the last loop drains the remaining 100.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(b.Push(Sample(++pushed, 10)).empty());
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(b.Empty());
      EXPECT_EQ(b.Front().sequence, ++popped);
      EXPECT_EQ(b.Front().body, std::string(10, static_cast<char>('a' + popped % 26)));
      b.PopFront();
    }
    EXPECT_EQ(b.Count(), pushed - popped);
    EXPECT_EQ(b.Bytes(), 10 * (pushed - popped));
  }
  while (!b.Empty()) {
    EXPECT_EQ(b.Front().sequence, ++popped);
    b.PopFront();
  }
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(b.Bytes(), 0u);
  // A drained backlog takes samples again.
  b.Push(Sample(1000, 3));
  EXPECT_EQ(b.Front().sequence, 1000u);
  EXPECT_EQ(b.Count(), 1u);
}

// The byte bound counts what a body holds, and so must the memory it keeps.
TEST(Backlog, KeptBodiesHoldOnlyTheirBytes) {
  Backlog b;
  KeptSample s = Sample(1, 3000);
  // The string now owns room for 65536 bytes while holding 3000. Merely moving it into the backlog
  // would keep all that memory although Bytes() counts 3000.
  s.body.reserve(size_t{64} << 10);
  b.Push(std::move(s));
  EXPECT_EQ(b.Bytes(), 3000u);
  // The limit lies somewhat above 3000 because a string may round its capacity up.
  EXPECT_LT(b.Front().body.capacity(), 4096u);
}

// The bound is inclusive: 100 bytes stay, 101 do not. Dropping starts at the oldest and stops as
// soon as the rest fits: 30, 30, 30 and 90 make 180, which falls to 150, 120 and then 90. A sample
// that alone exceeds the bound is dropped as well.
TEST(Backlog, ByteBoundDropsTheOldest) {
  struct Case {
    std::string name;
    size_t maxBytes;
    std::vector<size_t> bodies;  // pushed in order, as samples 1, 2, …
    std::vector<uint64_t> left;
    std::vector<std::string> lines;  // from all pushes
  } cases[] = {
      {"exactly at the bound", 100, {40, 40, 20}, {1, 2, 3}, {}},
      {"one byte over",
       100,
       {40, 40, 21},
       {2, 3},
       {"Dropping kept sample 1: kept samples over 100 bytes"}},
      {"a large one pushes out several",
       100,
       {30, 30, 30, 90},
       {4},
       {"Dropping kept sample 1: kept samples over 100 bytes",
        "Dropping kept sample 2: kept samples over 100 bytes",
        "Dropping kept sample 3: kept samples over 100 bytes"}},
      {"one alone over the bound is not kept",
       100,
       {101},
       {},
       {"Dropping kept sample 1: kept samples over 100 bytes"}},
      {"the default is 4 MiB",
       Backlog::kMaxBytes,
       {size_t{2} << 20, size_t{2} << 20, 1},
       {2, 3},
       {"Dropping kept sample 1: kept samples over 4194304 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog b(c.maxBytes);
    std::vector<std::string> lines;
    uint64_t sequence = 0;
    for (size_t bytes : c.bodies) {
      for (std::string& l : b.Push(Sample(++sequence, bytes))) lines.push_back(l);
      EXPECT_LE(b.Bytes(), c.maxBytes);
    }
    EXPECT_EQ(lines, c.lines);
    size_t bytes = 0;
    // Sequence numbers start at 1 and the vector at 0, hence the shift by one.
    for (uint64_t s : c.left) bytes += c.bodies[s - 1];
    EXPECT_EQ(b.Bytes(), bytes);
    EXPECT_EQ(Drain(b), c.left);
  }
}

// A sample exactly as old as the limit stays, and one millisecond more drops it. The limit is the
// server's number of seconds or 3600, whichever is smaller, and the line names the limit applied.
TEST(Backlog, AgeBoundByTheServerCappedAtAnHour) {
  struct Case {
    std::string name;
    int64_t serverSeconds;
    std::vector<Clock::duration> ages;  // of samples 1, 2, … at the check, oldest first
    std::vector<uint64_t> left;
    std::vector<std::string> lines;
  } cases[] = {
      {"none older", 3, {seconds(3), seconds(2), seconds(0)}, {1, 2, 3}, {}},
      {"just older",
       3,
       {seconds(3) + milliseconds(1), seconds(2), seconds(1)},
       {2, 3},
       {"Dropping kept sample 1: older than 3 seconds"}},
      {"all older",
       1,
       {seconds(9), seconds(5)},
       {},
       {"Dropping kept sample 1: older than 1 seconds",
        "Dropping kept sample 2: older than 1 seconds"}},
      {"the server's longer wish is cut to an hour",
       86400,
       {seconds(3601), seconds(3600), seconds(60)},
       {2, 3},
       {"Dropping kept sample 1: older than 3600 seconds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog b;
    b.SetMaxAge(c.serverSeconds);
    // Two hours exceed the largest age in the table, so every sample is taken after kT0.
    const Clock::time_point now = kT0 + std::chrono::hours(2);
    uint64_t sequence = 0;
    for (Clock::duration age : c.ages) b.Push(Sample(++sequence, 10, now - age));
    EXPECT_EQ(b.DropExpired(now), c.lines);
    EXPECT_EQ(b.Bytes(), 10 * c.left.size());
    EXPECT_EQ(Drain(b), c.left);
  }
}

// An empty backlog gives no line, and the wording changes between one sample and several.
TEST(Backlog, DropAllSaysHowManyInOneLine) {
  struct Case {
    int count;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {}},
      {1, {"Dropping 1 kept sample: the server no longer asks for them"}},
      {3, {"Dropping 3 kept samples: the server no longer asks for them"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Backlog b;
    for (int i = 1; i <= c.count; ++i) b.Push(Sample(static_cast<uint64_t>(i), 10));
    EXPECT_EQ(b.DropAll(), c.lines);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace agent
