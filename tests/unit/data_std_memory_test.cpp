#include "agent/data/data_std_memory.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace data {
namespace {

using testsupport::FixturePath;

constexpr uint64_t kKiB = 1024;

struct Want {
  uint64_t RealUsed, RealFree, RealBuffers, RealCache, SwapUsed, SwapFree;
};

void expectMemory(const common::DataMemory& got, const Want& want, const std::string& name) {
  EXPECT_EQ(got.RealUsed, want.RealUsed) << name;
  EXPECT_EQ(got.RealFree, want.RealFree) << name;
  EXPECT_EQ(got.RealBuffers, want.RealBuffers) << name;
  EXPECT_EQ(got.RealCache, want.RealCache) << name;
  EXPECT_EQ(got.SwapUsed, want.SwapUsed) << name;
  EXPECT_EQ(got.SwapFree, want.SwapFree) << name;
}

TEST(GetDataMemory, FixtureTrees) {
  struct Case {
    const char* dir;
    Want want;
  } cases[] = {
      // Swap configured with nothing swapped out; buffers and cache count as used as well.
      {"typical",
       {(8000000 - 2000000) * kKiB, 2000000 * kKiB, 100000 * kKiB, 3000000 * kKiB, 0,
        1048576 * kKiB}},
      // "Cached:" is found first inside "SwapCached:" when that line comes first.
      {"swapcached-first",
       {(4000 - 1000) * kKiB, 1000 * kKiB, 10 * kKiB, 5 * kKiB, (300 - 100) * kKiB, 100 * kKiB}},
      {"no-cached",
       {(4000 - 1000) * kKiB, 1000 * kKiB, 10 * kKiB, 5 * kKiB, (300 - 100) * kKiB, 100 * kKiB}},
      // The number stands on the line after its key; no swap keys at all.
      {"next-line", {(4000 - 1234) * kKiB, 1234 * kKiB, 10 * kKiB, 7 * kKiB, 0, 0}},
      // 2^64 reads as 0; the largest value with leading zeros still parses.
      {"too-large", {4000 * kKiB, 0, 10 * kKiB, UINT64_MAX * kKiB, 0, 0}},
      {"no-memfree", {4000 * kKiB, 0, 10 * kKiB, 7 * kKiB, 0, 0}},
      // Values are not compared: free above total wraps around modulo 2^64.
      {"free-above-total",
       {(uint64_t{100} - 200) * kKiB, 200 * kKiB, 0, 0, (uint64_t{10} - 30) * kKiB, 30 * kKiB}},
  };
  for (const auto& c : cases) {
    common::Data data;
    std::string root = FixturePath(std::string("memory/") + c.dir);
    common::Error err = GetDataMemory(data, utils::HostFs::Under(root));
    EXPECT_FALSE(err) << c.dir << ": " << err.text();
    ASSERT_NE(data.Memory, nullptr) << c.dir;
    expectMemory(*data.Memory, c.want, c.dir);
    // The collector touches nothing but its own section.
    EXPECT_EQ(data.Cpu, nullptr);
    EXPECT_EQ(data.SysInfo, nullptr);
  }
}

TEST(GetDataMemory, MissingMeminfoLeavesSectionAbsent) {
  common::Data data;
  common::Error err = GetDataMemory(data, utils::HostFs::Under(FixturePath("memory/absent")));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("memory/absent/proc/meminfo"), std::string::npos) << err.text();
  EXPECT_EQ(data.Memory, nullptr);
}

TEST(ParseMemInfo, Strings) {
  struct Case {
    const char* name;
    const char* text;
    Want want;
  } cases[] = {
      {"empty", "", {0, 0, 0, 0, 0, 0}},
      {"only total", "MemTotal: 10 kB\n", {10 * kKiB, 0, 0, 0, 0, 0}},
      // MemAvailable and the other keys are not read.
      {"available ignored",
       "MemTotal: 10 kB\nMemAvailable: 9 kB\nMemFree: 4 kB\n",
       {6 * kKiB, 4 * kKiB, 0, 0, 0, 0}},
      {"letters then digits",
       "MemTotal: 10 kB\nMemFree: none\nMemFree: 3 kB\n",
       {7 * kKiB, 3 * kKiB, 0, 0, 0, 0}},
      {"swap all used", "SwapTotal: 50 kB\nSwapFree: 0 kB\n", {0, 0, 0, 0, 50 * kKiB, 0}},
  };
  for (const auto& c : cases) expectMemory(ParseMemInfo(c.text), c.want, c.name);
}

// MemTotal as the test reads it itself, line by line.
uint64_t memTotalKiB() {
  std::istringstream in(testsupport::ReadFile("/proc/meminfo"));
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    if (key == "MemTotal:") return value;
    std::getline(in, unit);
  }
  return 0;
}

TEST(GetDataMemory, RealHostUsedPlusFreeIsTotal) {
  common::Data data;
  common::Error err = GetDataMemory(data);
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(data.Memory, nullptr);
  uint64_t total = memTotalKiB();
  ASSERT_GT(total, 0u);
  EXPECT_EQ(data.Memory->RealUsed + data.Memory->RealFree, total * kKiB);
  EXPECT_LT(data.Memory->RealFree, total * kKiB);

  // The kernel's own figure for the same total, through a different interface.
  struct sysinfo si {};
  ASSERT_EQ(::sysinfo(&si), 0);
  EXPECT_EQ(uint64_t{si.totalram} * si.mem_unit, total * kKiB);
}

}  // namespace
}  // namespace data
