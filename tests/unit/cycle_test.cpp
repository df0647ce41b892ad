#include "agent/cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "agent/http_client.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/test_support.h"

namespace agent {
namespace {

TEST(ParseUptime, Table) {
  struct Case {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"12345.67 890.12\n", 12345},
      {"0.99 1.00\n", 0},
      {"42\n", 42},
      {"\t 42.9   7\n", 42},
      {"1e3 0", 1000},
      {"", 0},
      {"\n", 0},
      {"abc 1", 0},
      {"12,5 1", 0},
      {"12.5x 1", 0},
      {"-5 1", 0},
      {"-0.5 1", 0},
      {"nan 1", 0},
      {"18446744073709551615.0 1", std::numeric_limits<uint64_t>::max()},
      {"99999999999999999999999 1", std::numeric_limits<uint64_t>::max()},
      {"1e400 1", std::numeric_limits<uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseUptime(c.text), c.want);
  }
}

TEST(MillisBetween, RoundsHalfUpOnTheMonotonicClock) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;  // curr - prev
    uint64_t want;
  } cases[] = {
      {0, 0},
      {1, 0},
      {499999, 0},
      {500000, 1},
      {1499999, 1},
      {1500000, 2},
      {60000000000, 60000},
      {60000499999, 60000},
      {60000500000, 60001},
      {-1, 0},
      {-60000000000, 0},
  };
  common::TimeStamp prev;
  prev.mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // The wall clock must play no part: step it backwards.
  prev.wall = std::chrono::system_clock::time_point(std::chrono::hours(2000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    common::TimeStamp curr;
    curr.mono = prev.mono + nanoseconds(c.ns);
    curr.wall = prev.wall - std::chrono::hours(1);
    EXPECT_EQ(MillisBetween(prev, curr), c.want);
  }
}

// Collectors that found nothing to read may print; the sample is what counts here.
std::unique_ptr<common::Data> SampleOfHost1(HttpClient& client) {
  testsupport::StdoutCapture quiet;
  return BuildSample(client, common::Config(),
                     utils::HostFs::Under(testsupport::FixturePath("host1")));
}

TEST(BuildSample, StampsTheSampleAndFillsTheSectionsInOrder) {
  HttpClient client(std::chrono::seconds(1));
  auto before = std::chrono::system_clock::now();
  std::unique_ptr<common::Data> d = SampleOfHost1(client);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->TicksPerSecond, static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(d->UptimeTicks, 12345u) << "the fixture's uptime, not the host's";
  EXPECT_GE(d->WhenTime.wall, before);
  EXPECT_LE(d->WhenTime.wall, after);
  EXPECT_EQ(d->WhenSeconds,
            std::chrono::floor<std::chrono::seconds>(d->WhenTime.wall.time_since_epoch()).count());
  EXPECT_EQ(d->DurationMillis, 0u);
  ASSERT_TRUE(d->Memory);
  ASSERT_TRUE(d->Cpu);
  ASSERT_TRUE(d->Network);
  ASSERT_TRUE(d->Disk);
  ASSERT_TRUE(d->Ports);
  ASSERT_FALSE(d->Processes.empty());
  ASSERT_TRUE(d->SysInfo);
  // The system information adds up sections collected before it.
  EXPECT_GT(d->SysInfo->RealMemorySize, 0u);
  EXPECT_EQ(d->SysInfo->RealMemorySize, d->Memory->RealUsed + d->Memory->RealFree);
}

TEST(ApplyPreviousSample, GrowthFilterAndDuration) {
  HttpClient client(std::chrono::seconds(1));
  std::unique_ptr<common::Data> prev = SampleOfHost1(client);
  std::unique_ptr<common::Data> curr = SampleOfHost1(client);
  ASSERT_TRUE(prev->Cpu && curr->Cpu);
  curr->WhenTime.mono = prev->WhenTime.mono + std::chrono::microseconds(60000600);
  curr->Cpu->Combined.UserCumulative = prev->Cpu->Combined.UserCumulative + 7;
  const size_t groups = curr->Processes.size();
  size_t kept = 0;
  for (const auto& p : curr->Processes) kept += common::needProcessItem(*p) ? 1 : 0;

  ApplyPreviousSample(*curr, *prev);
  EXPECT_EQ(curr->DurationMillis, 60001u);
  EXPECT_EQ(curr->Cpu->Combined.UserInstant, 7u);
  EXPECT_EQ(curr->Processes.size(), kept);
  EXPECT_LT(kept, groups) << "host1 has idle kernel threads to drop";
  EXPECT_EQ(prev->DurationMillis, 0u);
}

}  // namespace
}  // namespace agent
