/*
 * Checks which process groups stay in a sample's list: an idle kernel thread, told by the prefix
 * of its name, is dropped, while a busy one and any ordinary program stay. The helper process
 * builds entries with at most one activity counter set, so a verdict can be traced to a single
 * field. The tests go from needProcessItem on one entry, to FilterProcessList on whole lists and
 * on a series of samples, to HasProcess, which looks names up in the list as it currently stands.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/data.h"

namespace {

using common::Data;
using common::DataProcess;

enum Field { kNone, kRSS, kCPU, kReadChars, kWriteChars, kReadBytes, kWriteBytes };

// Count is 1 even for idle entries that must be dropped, so a group's size does not pass for
// activity. With kNone the value v is ignored.
std::unique_ptr<DataProcess> process(std::string name, Field nonZero = kNone, uint64_t v = 1) {
  auto p = std::make_unique<DataProcess>();
  p->Name = std::move(name);
  p->Count = 1;
  // There is no default label, so a compiler can warn when a Field is added without a case here.
  switch (nonZero) {
    case kNone:
      break;
    case kRSS:
      p->RSS = v;
      break;
    case kCPU:
      p->CPUInstant = v;
      break;
    case kReadChars:
      p->IOReadCharsInstant = v;
      break;
    case kWriteChars:
      p->IOWriteCharsInstant = v;
      break;
    case kReadBytes:
      p->IOReadBytesInstant = v;
      break;
    case kWriteBytes:
      p->IOWriteBytesInstant = v;
      break;
  }
  return p;
}

struct FilterCase {
  std::string name;
  Field nonZero;
  bool kept;
};

TEST(NeedProcessItem, KernelThreadPrefixesAndActivity) {
  const FilterCase cases[] = {
      // Idle groups named by each of the seven prefixes are dropped.
      {"kworker/0:1", kNone, false},
      {"cpuhp/3", kNone, false},
      {"idle_inject/0", kNone, false},
      {"irq/9-acpi", kNone, false},
      {"ksoftirqd/1", kNone, false},
      {"migration/3", kNone, false},
      {"scsi_eh_0", kNone, false},
      {"scsi_", kNone, false},
      {"kworker/", kNone, false},
      // Any activity keeps a kernel thread.
      {"migration/3", kCPU, true},
      {"kworker/u8:2", kRSS, true},
      {"ksoftirqd/0", kReadChars, true},
      {"irq/24-virtio", kWriteChars, true},
      {"cpuhp/0", kReadBytes, true},
      {"scsi_tmf_0", kWriteBytes, true},
      // Names that only resemble a prefix are ordinary programs.
      {"kworker", kNone, true},
      {"irq", kNone, true},
      {"Kworker/0:1", kNone, true},
      {"scsi", kNone, true},
      {"migration", kNone, true},
      {"xkworker/0", kNone, true},
      {"idle_inject", kNone, true},
      {"", kNone, true},
      // Ordinary programs stay even when idle.
      {"bash", kNone, true},
      {"sshd", kNone, true},
  };
  for (const auto& c : cases) {
    // The field shows up as its number in the enum, so a failing kCPU case reads "nonzero field
    // 2".
    SCOPED_TRACE(c.name + " nonzero field " + std::to_string(c.nonZero));
    EXPECT_EQ(common::needProcessItem(*process(c.name, c.nonZero)), c.kept);
  }
}

TEST(NeedProcessItem, NonZeroGrowthOfOneTickKeeps) {
  // The largest values must not wrap into "idle" either.
  for (uint64_t v : {uint64_t{1}, UINT64_MAX}) {
    EXPECT_TRUE(common::needProcessItem(*process("migration/0", kCPU, v)));
    EXPECT_TRUE(common::needProcessItem(*process("migration/0", kRSS, v)));
  }
}

TEST(FilterProcessList, EmptyListStaysEmpty) {
  Data d;
  d.FilterProcessList();
  EXPECT_TRUE(d.Processes.empty());
  EXPECT_FALSE(d.HasProcess("nginx"));
  EXPECT_FALSE(d.HasProcess(""));
}

TEST(FilterProcessList, KeepsOrderAndTheEntriesThemselves) {
  Data d;
  d.Processes.push_back(process("kworker/0:0"));
  d.Processes.push_back(process("sshd"));
  d.Processes.push_back(process("migration/1", kCPU, 2));
  d.Processes.push_back(process("scsi_eh_0"));
  d.Processes.push_back(process("bash"));
  d.Processes.push_back(process("irq/5-x"));
  // The addresses are noted before the filter runs. Finding them again at positions 0, 1 and 2
  // shows that the surviving entries were moved up in order, not copied or rebuilt.
  std::vector<const DataProcess*> expected = {d.Processes[1].get(), d.Processes[2].get(),
                                              d.Processes[4].get()};
  d.FilterProcessList();
  ASSERT_EQ(d.Processes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d.Processes[i].get(), expected[i]) << "position " << i;
  }
  EXPECT_EQ(d.Processes[1]->CPUInstant, 2u);
}

TEST(FilterProcessList, DroppedKernelThreadStaysOutOfLaterSamples) {
  // A kernel thread with CPU time: its growth is 0 in the first interval, so it goes.
  auto sample = [](uint64_t cpu) {
    auto d = std::make_unique<Data>();
    auto k = process("kworker/1:2");
    k->CPUCumulative = cpu;
    d->Processes.push_back(std::move(k));
    auto s = process("sshd");
    s->CPUCumulative = cpu;
    d->Processes.push_back(std::move(s));
    return d;
  };
  auto first = sample(100);  // sent unfiltered
  auto second = sample(100);
  // The growth has to be computed before the filter, which decides by it. Here it is 100 - 100 = 0
  // for both groups: kworker/1:2 goes, and sshd stays because of its name.
  second->CalculateInstant(*first);
  second->FilterProcessList();
  ASSERT_EQ(second->Processes.size(), 1u);
  EXPECT_EQ(second->Processes[0]->Name, "sshd");

  // It was busy in the third interval, but has no previous entry to grow from.
  auto third = sample(500);
  // The previous sample is the already filtered one, so only sshd finds its earlier entry and
  // grows by 500 - 100 = 400.
  third->CalculateInstant(*second);
  third->FilterProcessList();
  ASSERT_EQ(third->Processes.size(), 1u);
  EXPECT_EQ(third->Processes[0]->Name, "sshd");
  EXPECT_EQ(third->Processes[0]->CPUInstant, 400u);
}

TEST(HasProcess, ExactNameOnly) {
  struct Case {
    std::vector<std::string> names;
    std::string query;
    bool found;
  };
  const Case cases[] = {
      {{}, "nginx", false},
      {{"nginx.bin"}, "nginx", false},
      {{"nginx"}, "nginx", true},
      {{"nginx.bin", "nginx"}, "nginx", true},
      {{"Nginx"}, "nginx", false},
      {{"ngin"}, "nginx", false},
      {{"nginx "}, "nginx", false},
      {{"bash", "nginx"}, "nginx.bin", false},
      {{"kworker/0:1"}, "kworker/0:1", true},
      {{"httpd", "apache2"}, "apache2", true},
      {{"a"}, "", false},
  };
  for (const auto& c : cases) {
    Data d;
    for (const auto& n : c.names) d.Processes.push_back(process(n));
    SCOPED_TRACE("query " + c.query);
    EXPECT_EQ(d.HasProcess(c.query), c.found);
  }
}

// Once filtered, an idle kernel thread can no longer be found, so a lookup that needs it has to
// come first.
TEST(HasProcess, SeesKernelThreadsBeforeTheFilter) {
  Data d;
  d.Processes.push_back(process("kworker/0:1"));
  EXPECT_TRUE(d.HasProcess("kworker/0:1"));
  d.FilterProcessList();
  EXPECT_FALSE(d.HasProcess("kworker/0:1"));
}

}  // namespace
