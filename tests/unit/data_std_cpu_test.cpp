/*
 * Checks how processor times and the load average are read, at three levels: GetDataCPU on fixture
 * directory trees, ParseStat and ParseLoadAvg on inline text, and GetDataCPU on the running host.
 * The first two levels compare with exact values, mostly through expectCpu. The host test can only
 * check relations, so it takes two samples around a busy second and looks at the growth between
 * them.
 */
#include "agent/data/data_std_cpu.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/collectors.h"
#include "tests/support/test_support.h"

namespace data {
namespace {

using testsupport::FixturePath;

// User is the sum of the user and nice columns, not the first column alone.
struct Entry {
  uint64_t N, User, System, Wait;
};

// Entries must come in the order of the source lines, and the combined figures must be the sums of
// the listed entries. For the "four" tree that is 1026 user, 180 system and 34 wait. A failed
// ASSERT leaves only this function, and the calling test goes on.
void expectCpu(const common::DataCpu& cpu, uint64_t count, const std::vector<Entry>& want,
               const std::string& name) {
  EXPECT_EQ(cpu.CpuCount, count) << name;
  ASSERT_EQ(cpu.CpuList.size(), want.size()) << name;
  Entry sum{0, 0, 0, 0};
  for (size_t i = 0; i < want.size(); ++i) {
    const common::DataCpuItem& got = *cpu.CpuList[i];
    EXPECT_EQ(got.N, want[i].N) << name << " entry " << i;
    EXPECT_EQ(got.UserCumulative, want[i].User) << name << " entry " << i;
    EXPECT_EQ(got.SystemCumulative, want[i].System) << name << " entry " << i;
    EXPECT_EQ(got.WaitCumulative, want[i].Wait) << name << " entry " << i;
    // Growth stays 0 after reading; it is filled in later by CalculateInstant.
    EXPECT_EQ(got.UserInstant + got.SystemInstant + got.WaitInstant, 0u) << name;
    sum.User += want[i].User;
    sum.System += want[i].System;
    sum.Wait += want[i].Wait;
  }
  EXPECT_EQ(cpu.Combined.N, 0u) << name;
  EXPECT_EQ(cpu.Combined.UserCumulative, sum.User) << name;
  EXPECT_EQ(cpu.Combined.SystemCumulative, sum.System) << name;
  EXPECT_EQ(cpu.Combined.WaitCumulative, sum.Wait) << name;
}

// The processor lines of the fixtures: user = user + nice, system, and I/O wait (the fifth number).
const Entry kCpu0{0, 100 + 5, 30, 7};
const Entry kCpu1{1, 200 + 6, 40, 8};
const Entry kCpu2{2, 300 + 7, 50, 9};
const Entry kCpu3{3, 400 + 8, 60, 10};

TEST(GetDataCPU, FixtureTrees) {
  struct Case {
    const char* dir;
    uint64_t count;
    std::vector<Entry> entries;
    double loadAvg;
  } cases[] = {
      {"four", 4, {kCpu0, kCpu1, kCpu2, kCpu3}, 0.52},
      // Processor 2 offline: the count still follows the highest number.
      {"offline2", 4, {kCpu0, kCpu1, kCpu3}, 0.52},
      // cpu64 and a number beyond 32 bits are ignored entirely, the count included.
      {"cpu64", 2, {kCpu0, kCpu1}, 0.52},
      // A seven-field line makes no entry but still raises the count.
      {"seven-fields", 2, {kCpu0}, 0.52},
      {"no-percpu", 0, {}, 0.52},
      // The first line is skipped whatever it holds.
      {"first-line-percpu", 2, {kCpu1}, 0.52},
      {"loadavg-noblank", 1, {kCpu0}, 0},
  };
  for (const auto& c : cases) {
    common::Data data;
    std::string root = FixturePath(std::string("cpu/") + c.dir);
    common::Error err = GetDataCPU(data, utils::HostFs::Under(root));
    EXPECT_FALSE(err) << c.dir << ": " << err.text();
    ASSERT_NE(data.Cpu, nullptr) << c.dir;
    expectCpu(*data.Cpu, c.count, c.entries, c.dir);
    EXPECT_EQ(data.Cpu->LoadAvg, c.loadAvg) << c.dir;
    // The collector fills its own section and leaves the others alone.
    EXPECT_EQ(data.Memory, nullptr);
  }
}

// A load average that can't be read drops the whole section, processor times included. That
// differs from the "loadavg-noblank" tree above, where the file is read but yields 0 without an
// error.
TEST(GetDataCPU, UnreadableSourceLeavesNoSection) {
  struct Case {
    const char* dir;
    const char* path;  // the file the error must name
  } cases[] = {
      {"no-loadavg", "cpu/no-loadavg/proc/loadavg"},
      {"absent", "cpu/absent/proc/stat"},
  };
  for (const auto& c : cases) {
    common::Data data;
    common::Error err =
        GetDataCPU(data, utils::HostFs::Under(FixturePath(std::string("cpu/") + c.dir)));
    ASSERT_TRUE(err) << c.dir;
    EXPECT_NE(err.text().find(c.path), std::string::npos) << err.text();
    EXPECT_EQ(data.Cpu, nullptr) << c.dir;
  }
}

TEST(ParseStat, OddLines) {
  // Accepted lines have a name and seven numbers: user, nice, system, idle, wait and two more that
  // are not used. For "1x 2 -3 4 5 6 7" the bad columns count as 0, so user is 0 + 2, system 0 and
  // wait 5. The count is the highest accepted number plus one, so cpu5a alone gives 6.
  struct Case {
    const char* name;
    const char* text;
    uint64_t count;
    std::vector<Entry> entries;
  } cases[] = {
      {"empty", "", 0, {}},
      {"totals only, no line feed", "cpu  1 2 3 4 5 6 7 8", 0, {}},
      {"bad columns read as 0", "cpu\ncpu0 1x 2 -3 4 5 6 7\n", 1, {{0, 2, 0, 5}}},
      {"column beyond 64 bits reads as largest",
       "cpu\ncpu0 18446744073709551616 0 99999999999999999999 0 1 0 0\n",
       1,
       {{0, UINT64_MAX, UINT64_MAX, 1}}},
      {"cpu63 is the last accepted",
       "cpu\ncpu63 1 1 1 1 1 1 1\ncpu64 1 1 1 1 1 1 1\n",
       64,
       {{63, 2, 1, 1}}},
      {"cpu without digits", "cpu\ncpux 1 2 3 4 5 6 7\ncpu 1 2 3 4 5 6 7\n", 0, {}},
      {"other keys", "cpu\nintr 1 2 3 4 5 6 7\nxcpu1 1 2 3 4 5 6 7\n cpu2 1 2 3 4 5 6 7\n", 0, {}},
      {"digits then letters still a processor", "cpu\ncpu5a 1 2 3 4 5 6 7\n", 6, {{5, 3, 3, 5}}},
      {"leading zeros in the number", "cpu\ncpu007 1 0 0 0 0 0 0\n", 8, {{7, 1, 0, 0}}},
      {"CRLF line ends", "cpu\r\ncpu0 1 2 3 4 5 6 7\r\n", 1, {{0, 3, 3, 5}}},
      {"tabs between columns", "cpu\ncpu1\t1\t2\t3\t4\t5\t6\t7\n", 2, {{1, 3, 3, 5}}},
      {"count never lowered",
       "cpu\ncpu3 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1\n",
       4,
       {{3, 2, 1, 1}, {1, 2, 1, 1}}},
  };
  for (const auto& c : cases) {
    common::DataCpu cpu;
    ParseStat(c.text, cpu);
    expectCpu(cpu, c.count, c.entries, c.name);
  }
}

// The number has to be followed by a space, so "0.52" and "0.52\n" give 0. A tab doesn't end the
// piece: "0.52\t0.58" is taken whole and is no number. Text that reads as NaN or infinity, or
// overflows like 1e999, also gives 0, which matters because EncodeData fails on a load that isn't
// finite.
TEST(ParseLoadAvg, FirstBlankSeparatedPiece) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"0.52 0.58 0.59 1/123 4567\n", 0.52},
      {"12.00 1 1 1/1 1\n", 12.0},
      {"3 x", 3.0},
      {"0.52\n", 0},
      {"0.52", 0},
      {"", 0},
      {" 0.52 0.58", 0},
      {"0.52\t0.58 0.59", 0},
      {"abc 0.58", 0},
      {"0.5x 0.58", 0},
      {"nan 1 1", 0},
      {"inf 1 1", 0},
      {"1e999 1 1", 0},
      {"1e2 1 1", 100.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLoadAvg(c.text), c.want) << c.text;
}

// Two real samples a second apart while this process keeps one processor busy.
TEST(GetDataCPU, RealHostGrowthWhileBusy) {
  common::Data prev;
  common::Error err = GetDataCPU(prev);
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(prev.Cpu, nullptr);
  EXPECT_GT(prev.Cpu->CpuCount, 0u);
  EXPECT_FALSE(prev.Cpu->CpuList.empty());
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Processors numbered 64 and up get no entry, so the list can match the online count only up to
  // 64.
  if (online > 0 && online <= 64) {
    EXPECT_EQ(prev.Cpu->CpuList.size(), static_cast<size_t>(online));
  }

  // Shared with the thread, hence atomic. The loop runs for a full second so that the user time
  // grows by many clock ticks.
  std::atomic<uint64_t> spins{0};
  std::thread busy([&spins] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) spins.fetch_add(1, std::memory_order_relaxed);
  });
  // The second sample must come after the join, or it could miss part of the busy time.
  busy.join();
  EXPECT_GT(spins.load(), 0u);

  common::Data curr;
  err = GetDataCPU(curr);
  ASSERT_FALSE(err) << err.text();
  ASSERT_NE(curr.Cpu, nullptr);
  // Called on the newer sample with the older one as argument; until then the growth fields are 0
  // and the check below would fail.
  curr.CalculateInstant(prev);
  EXPECT_GT(curr.Cpu->Combined.UserInstant, 0u);
  EXPECT_EQ(curr.Cpu->Combined.UserInstant,
            curr.Cpu->Combined.UserCumulative - prev.Cpu->Combined.UserCumulative);
  EXPECT_GE(curr.Cpu->LoadAvg, 0.0);
}

}  // namespace
}  // namespace data
