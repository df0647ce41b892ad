#include "agent/utils/util_statfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace utils {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> gRelease{false};
std::atomic<int> gCalls{0};

// Hangs on paths that start with "/hang" until released (at most 10 s, so nothing outlives the test).
int fakeStatfs(const char* path, struct statfs* out) {
  ++gCalls;
  if (std::strncmp(path, "/hang", 5) == 0) {
    for (int i = 0; i < 1000 && !gRelease; ++i) std::this_thread::sleep_for(10ms);
  }
  std::memset(out, 0, sizeof *out);
  out->f_bsize = 4096;
  out->f_blocks = 10;
  return 0;
}

int failingStatfs(const char*, struct statfs*) { return -1; }

TEST(StatfsWithDeadline, AnsweredCallsFillTheResult) {
  StatfsWithDeadline calls(1s, fakeStatfs);
  struct statfs st {};
  ASSERT_TRUE(calls.Query("/a", &st));
  EXPECT_EQ(st.f_blocks, 10u);
  ASSERT_TRUE(calls.Query("/b", &st));  // the same worker serves the next call
  StatfsWithDeadline failing(1s, failingStatfs);
  EXPECT_FALSE(failing.Query("/a", &st));
}

TEST(StatfsWithDeadline, HungMountIsSkippedUntilItsCallReturns) {
  gRelease = false;
  gCalls = 0;
  struct statfs st {};
  {
    StatfsWithDeadline calls(200ms, fakeStatfs);
    EXPECT_FALSE(calls.Query("/hang1", &st));
    EXPECT_EQ(StatfsWithDeadline::StuckCount(), 1u);
    // Other mounts still answer, on a fresh worker.
    EXPECT_TRUE(calls.Query("/ok", &st));
  }
  // A later collection does not call statfs on the stuck mount again.
  int before = gCalls;
  StatfsWithDeadline next(200ms, fakeStatfs);
  EXPECT_FALSE(next.Query("/hang1", &st));
  EXPECT_EQ(gCalls, before);
  // Once the call returns, the mount is queried again.
  gRelease = true;
  for (int i = 0; i < 500 && StatfsWithDeadline::StuckCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(StatfsWithDeadline::StuckCount(), 0u);
  EXPECT_TRUE(next.Query("/hang1", &st));
}

}  // namespace
}  // namespace utils
