/*
 * Checks how the growth between two samples is worked out: CalculateInstant is called on the newer
 * sample with the older one as its argument, and the instant values it leaves in the newer one are
 * compared with expected numbers. Single rows are filled and checked through tables of member
 * pointers, while small builders make lists of processors, interfaces, disks and processes from a
 * few numbers. Each kind of list has its own matching rule, by position, by position and name, or
 * by key, and the case tables pin down what happens when no partner is found. The closing test
 * reuses one older sample twice to show that the calculation leaves it alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/data.h"

namespace common {
namespace {

// Growth is curr minus prev, but a counter that fell gives 0. Plain unsigned subtraction would
// turn 4 after 5 into UINT64_MAX, which would look like a huge burst. The UINT64_MAX rows show
// that the full range is subtracted without loss.
TEST(Calculate, GrowthOrZero) {
  struct Case {
    uint64_t curr, prev, want;
  } cases[] = {
      {5, 5, 0},
      {4, 5, 0},
      {6, 5, 1},
      {0, 0, 0},
      {0, UINT64_MAX, 0},
      {UINT64_MAX, 0, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX - 1, 1},
      {1000, 1, 999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Calculate(c.curr, c.prev), c.want) << c.curr << " after " << c.prev;
  }
}

// Each counter of a record gets its own growth (pair i grows by i + 1), so a pair wired to the
// wrong instant or the wrong previous field shows.
template <typename Record>
struct Pair {
  // Pointers to members, so one pair of helpers can serve any record type whose counters are
  // uint64_t.
  uint64_t Record::*cumulative;
  uint64_t Record::*instant;
};

// Previous values are 100 apart and the growth is i + 1: pair 2 goes from 1200 to 1203 and must
// yield 3. Mixing up previous fields gives a result far off, such as 1102 - 1000 = 102 for pair 1
// against pair 0, or 0 for pair 0 against pair 1.
template <typename Record>
void fillPairs(Record& curr, Record& prev, const std::vector<Pair<Record>>& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    prev.*pairs[i].cumulative = 1000 + 100 * i;
    curr.*pairs[i].cumulative = 1000 + 100 * i + i + 1;
  }
}

// Counterpart of fillPairs: it must get the same table, since the expected growth comes from the
// index alone. The pair number in the message leads back to the table row that failed.
template <typename Record>
void expectPairs(const Record& curr, const std::vector<Pair<Record>>& pairs, bool computed,
                 const std::string& name) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(curr.*pairs[i].instant, computed ? i + 1 : 0) << name << " pair " << i;
  }
}

// A row's position sets its growth, here user 1, system 2 and wait 3. Both members of a row must
// belong to the same counter. A counter added to the record is covered by the pair helpers only
// once it has a row here.
const std::vector<Pair<DataCpuItem>> kCpuPairs = {
    {&DataCpuItem::UserCumulative, &DataCpuItem::UserInstant},
    {&DataCpuItem::SystemCumulative, &DataCpuItem::SystemInstant},
    {&DataCpuItem::WaitCumulative, &DataCpuItem::WaitInstant},
};
// Transmit grows by 1 and receive by 2, so swapped directions do not cancel out.
const std::vector<Pair<DataNetworkItem>> kNetPairs = {
    {&DataNetworkItem::TxCumulative, &DataNetworkItem::TxInstant},
    {&DataNetworkItem::RxCumulative, &DataNetworkItem::RxInstant},
};
const std::vector<Pair<DataNetworkIp46>> kIp46Pairs = {
    {&DataNetworkIp46::RxIP4Cumulative, &DataNetworkIp46::RxIP4Instant},
    {&DataNetworkIp46::TxIP4Cumulative, &DataNetworkIp46::TxIP4Instant},
    {&DataNetworkIp46::RxIP6Cumulative, &DataNetworkIp46::RxIP6Instant},
    {&DataNetworkIp46::TxIP6Cumulative, &DataNetworkIp46::TxIP6Instant},
};
// Typed on DataDiskBasics, the type CalculateDiskBasics is tested with below, so the same table
// serves that direct call and the combined disk row.
const std::vector<Pair<DataDiskBasics>> kDiskPairs = {
    {&DataDiskBasics::ReadCountCumulative, &DataDiskBasics::ReadCountInstant},
    {&DataDiskBasics::WriteCountCumulative, &DataDiskBasics::WriteCountInstant},
    {&DataDiskBasics::ReadBytesCumulative, &DataDiskBasics::ReadBytesInstant},
    {&DataDiskBasics::WriteBytesCumulative, &DataDiskBasics::WriteBytesInstant},
};
const std::vector<Pair<DataProcess>> kProcessPairs = {
    {&DataProcess::CPUCumulative, &DataProcess::CPUInstant},
    {&DataProcess::IOReadCharsCumulative, &DataProcess::IOReadCharsInstant},
    {&DataProcess::IOWriteCharsCumulative, &DataProcess::IOWriteCharsInstant},
    {&DataProcess::IOReadBytesCumulative, &DataProcess::IOReadBytesInstant},
    {&DataProcess::IOWriteBytesCumulative, &DataProcess::IOWriteBytesInstant},
};
const std::vector<Pair<DataAppApache>> kApachePairs = {
    {&DataAppApache::TotalAccessCountCumulative, &DataAppApache::TotalAccessCountInstant},
    {&DataAppApache::TotalByteCountCumulative, &DataAppApache::TotalByteCountInstant},
};
// ConnActiveInstant has no row because it is a gauge without a cumulative partner;
// GaugesLeftAsCollected covers it.
const std::vector<Pair<DataAppNginx>> kNginxPairs = {
    {&DataAppNginx::TotalAccessCountCumulative, &DataAppNginx::TotalAccessCountInstant},
    {&DataAppNginx::ConnAcceptedCumulative, &DataAppNginx::ConnAcceptedInstant},
    {&DataAppNginx::ConnHandledCumulative, &DataAppNginx::ConnHandledInstant},
};
const std::vector<Pair<DataAppPgsql>> kPgsqlPairs = {
    {&DataAppPgsql::SeqScanCumulative, &DataAppPgsql::SeqScanInstant},
    {&DataAppPgsql::IdxScanCumulative, &DataAppPgsql::IdxScanInstant},
    {&DataAppPgsql::RowsSeqFetchCumulative, &DataAppPgsql::RowsSeqFetchInstant},
    {&DataAppPgsql::RowsIdxFetchCumulative, &DataAppPgsql::RowsIdxFetchInstant},
    {&DataAppPgsql::RowsSelectCumulative, &DataAppPgsql::RowsSelectInstant},
    {&DataAppPgsql::RowsInsertCumulative, &DataAppPgsql::RowsInsertInstant},
    {&DataAppPgsql::RowsUpdateCumulative, &DataAppPgsql::RowsUpdateInstant},
    {&DataAppPgsql::RowsDeleteCumulative, &DataAppPgsql::RowsDeleteInstant},
};

// Calls the disk helper directly, without a whole sample around it, so a failure here points at
// the four subtractions and not at the matching of disks.
TEST(CalculateDiskBasics, AllFourPairs) {
  DataDiskBasics curr, prev;
  fillPairs(curr, prev, kDiskPairs);
  CalculateDiskBasics(curr, prev);
  expectPairs(curr, kDiskPairs, true, "disk basics");
}

// --- CPU -------------------------------------------------------------------------------------

std::unique_ptr<DataCpu> cpuWith(size_t n, uint64_t base) {
  // Entry i holds base + 10 * i for user time, then 1 and 2 more for system and wait; with base
  // 500, entry 2 gets 520, 521 and 522. Two lists built from different bases therefore differ by
  // the same amount at every position.
  auto cpu = std::make_unique<DataCpu>();
  cpu->CpuCount = n;
  for (size_t i = 0; i < n; ++i) {
    auto item = std::make_unique<DataCpuItem>();
    item->N = i;
    item->UserCumulative = base + 10 * i;
    item->SystemCumulative = base + 10 * i + 1;
    item->WaitCumulative = base + 10 * i + 2;
    cpu->CpuList.push_back(std::move(item));
  }
  return cpu;
}

TEST(CalculateInstant, CpuLists) {
  // Lists of unequal length are not compared at all. With 4 entries against 2, positions 0 and 1
  // do have a counterpart, yet they stay 0 as well, because a changed length means that positions
  // may no longer stand for the same processor.
  struct Case {
    const char* name;
    size_t currLen, prevLen;
    bool listComputed;
  } cases[] = {
      {"same length", 4, 4, true},
      {"processors brought online", 4, 2, false},
      {"processors taken offline", 2, 4, false},
      {"both empty", 0, 0, true},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    curr.Cpu = cpuWith(c.currLen, 500);
    prev.Cpu = cpuWith(c.prevLen, 100);
    fillPairs(curr.Cpu->Combined, prev.Cpu->Combined, kCpuPairs);
    curr.CalculateInstant(prev);
    // The combined row never depends on the lists.
    expectPairs(curr.Cpu->Combined, kCpuPairs, true, c.name);
    // With both lists empty this loop does not run, so that case checks just the combined row and
    // that the call copes with empty lists.
    for (const auto& item : curr.Cpu->CpuList) {
      // The per-entry offsets cancel out, leaving 500 - 100 = 400 for each of the three counters.
      uint64_t want = c.listComputed ? 400 : 0;
      EXPECT_EQ(item->UserInstant, want) << c.name;
      EXPECT_EQ(item->SystemInstant, want) << c.name;
      EXPECT_EQ(item->WaitInstant, want) << c.name;
    }
  }
}

TEST(CalculateInstant, CpuMatchedByPositionOnly) {
  Data curr, prev;
  curr.Cpu = cpuWith(2, 0);
  prev.Cpu = cpuWith(2, 0);
  // Processor numbers differ at the same position (one went offline, another came online):
  // only the position counts.
  curr.Cpu->CpuList[1]->N = 3;
  // Expected growth by position is 50 - 20 = 30 and 70 - 60 = 10. Matching by N would find no
  // partner for number 3 in the previous list, which holds 0 and 1.
  curr.Cpu->CpuList[0]->UserCumulative = 50;
  curr.Cpu->CpuList[1]->UserCumulative = 70;
  prev.Cpu->CpuList[0]->UserCumulative = 20;
  prev.Cpu->CpuList[1]->UserCumulative = 60;
  curr.CalculateInstant(prev);
  EXPECT_EQ(curr.Cpu->CpuList[0]->UserInstant, 30u);
  EXPECT_EQ(curr.Cpu->CpuList[1]->UserInstant, 10u);
}

TEST(CalculateInstant, SectionMissingFromEitherSample) {
  struct Case {
    const char* name;
    bool currHas, prevHas;
  } cases[] = {
      {"previous lacks sections", true, false},
      {"current lacks sections", false, true},
      {"both lack sections", false, false},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    // Gives each listed section at least one nonzero counter. If a missing previous section were
    // read as zeros, the whole total of 900 would be reported as growth, where 0 is wanted.
    auto build = [](Data& d, uint64_t v) {
      d.Cpu = cpuWith(1, v);
      d.Cpu->Combined.UserCumulative = v;
      d.Network = std::make_unique<DataNetwork>();
      d.Network->Combined.RxCumulative = v;
      d.Network->Ip46.RxIP4Cumulative = v;
      d.Disk = std::make_unique<DataDisk>();
      d.Disk->Combined.ReadCountCumulative = v;
      d.AppApache = std::make_unique<DataAppApache>();
      d.AppApache->TotalAccessCountCumulative = v;
      d.AppNginx = std::make_unique<DataAppNginx>();
      d.AppNginx->TotalAccessCountCumulative = v;
      d.AppPgsql = std::make_unique<DataAppPgsql>();
      d.AppPgsql->SeqScanCumulative = v;
    };
    if (c.currHas) build(curr, 900);
    if (c.prevHas) build(prev, 100);
    curr.CalculateInstant(prev);  // must not touch an absent section
    // Sections absent from the current sample must not be created by the calculation. The continue
    // is needed too, as the checks below dereference those sections.
    if (!c.currHas) {
      EXPECT_EQ(curr.Cpu, nullptr);
      EXPECT_EQ(curr.AppPgsql, nullptr);
      continue;
    }
    EXPECT_EQ(curr.Cpu->Combined.UserInstant, 0u) << c.name;
    EXPECT_EQ(curr.Cpu->CpuList[0]->UserInstant, 0u) << c.name;
    EXPECT_EQ(curr.Network->Combined.RxInstant, 0u) << c.name;
    EXPECT_EQ(curr.Network->Ip46.RxIP4Instant, 0u) << c.name;
    EXPECT_EQ(curr.Disk->Combined.ReadCountInstant, 0u) << c.name;
    EXPECT_EQ(curr.AppApache->TotalAccessCountInstant, 0u) << c.name;
    EXPECT_EQ(curr.AppNginx->TotalAccessCountInstant, 0u) << c.name;
    EXPECT_EQ(curr.AppPgsql->SeqScanInstant, 0u) << c.name;
  }
}

// --- Network ---------------------------------------------------------------------------------

std::unique_ptr<DataNetwork> networkWith(const std::vector<std::string>& names, uint64_t base) {
  // Every interface gets the same counters, so only names and positions can make the results
  // differ. Transmit is twice receive: from base 100 to base 300 the growth is 200 received and
  // 400 sent, which exposes swapped directions.
  auto net = std::make_unique<DataNetwork>();
  for (const auto& name : names) {
    auto item = std::make_unique<DataNetworkItem>();
    item->Name = name;
    item->RxCumulative = base;
    item->TxCumulative = base * 2;
    net->Interface.push_back(std::move(item));
  }
  return net;
}

TEST(CalculateInstant, NetworkInterfaces) {
  using Names = std::vector<std::string>;
  // Two conditions apply: the lists must be equally long, and the names at a position must agree.
  // A rename blanks only its own position, while a different length blanks the whole list, even
  // "lo", which is at position 0 in both samples.
  struct Case {
    const char* name;
    Names curr, prev;
    std::vector<bool> computed;  // per current position
  } cases[] = {
      {"same names", {"lo", "eth0", "eth1"}, {"lo", "eth0", "eth1"}, {true, true, true}},
      {"renamed at position 1",
       {"lo", "eth2", "eth1"},
       {"lo", "eth0", "eth1"},
       {true, false, true}},
      {"interface appeared", {"lo", "eth0", "eth1"}, {"lo", "eth0"}, {false, false, false}},
      {"interface vanished", {"lo"}, {"lo", "eth0"}, {false}},
      // Position decides: the same names in another order are not looked up elsewhere.
      {"same names swapped", {"eth0", "lo"}, {"lo", "eth0"}, {false, false}},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    curr.Network = networkWith(c.curr, 300);
    prev.Network = networkWith(c.prev, 100);
    // The combined and IPv4/IPv6 rows are expected to be computed in every case, whatever happened
    // to the interface list.
    fillPairs(curr.Network->Combined, prev.Network->Combined, kNetPairs);
    fillPairs(curr.Network->Ip46, prev.Network->Ip46, kIp46Pairs);
    curr.CalculateInstant(prev);
    expectPairs(curr.Network->Combined, kNetPairs, true, c.name);
    expectPairs(curr.Network->Ip46, kIp46Pairs, true, c.name);
    // Runs over the expectations, so each case needs exactly one flag per current interface. Too
    // few would leave entries unchecked, too many would index past the end of the list.
    for (size_t i = 0; i < c.computed.size(); ++i) {
      const DataNetworkItem& item = *curr.Network->Interface[i];
      EXPECT_EQ(item.RxInstant, c.computed[i] ? 200u : 0u) << c.name << " position " << i;
      EXPECT_EQ(item.TxInstant, c.computed[i] ? 400u : 0u) << c.name << " position " << i;
    }
  }
}

// --- Disks -----------------------------------------------------------------------------------

struct DiskSpec {
  std::string name;
  // Part of the matching key together with the name, not just a label.
  bool swap;
  uint64_t reads;
};

std::unique_ptr<DataDisk> diskWith(const std::vector<DiskSpec>& specs) {
  auto disk = std::make_unique<DataDisk>();
  // Makes the list present even when there are no specs. An empty list and an absent one are
  // different inputs, and DiskListAbsentStillComputesCombined handles the latter.
  disk->DiskList.emplace();
  for (const auto& s : specs) {
    auto item = std::make_unique<DataDiskItem>();
    item->Name = s.name;
    item->IsSwap = s.swap;
    // The four counters are 1, 2, 3 and 4 times reads, so their growth keeps the same ratio: reads
    // from 10 to 50 give 40, 80, 120 and 160.
    item->ReadCountCumulative = s.reads;
    item->WriteCountCumulative = s.reads * 2;
    item->ReadBytesCumulative = s.reads * 3;
    item->WriteBytesCumulative = s.reads * 4;
    disk->DiskList->push_back(std::move(item));
  }
  return disk;
}

TEST(CalculateInstant, DiskLists) {
  using Specs = std::vector<DiskSpec>;
  // Unlike interfaces, disks are looked up by name and kind, so order and list length do not
  // matter: with the order changed, sdb1 still gives 90 - 30 = 60 and sda1 50 - 10 = 40. In the
  // case with a larger later duplicate, 50 after 60 gives 0; falling back to the earlier entry
  // would give 40.
  struct Case {
    const char* name;
    Specs curr, prev;
    std::vector<uint64_t> wantReads;  // per current entry; the other pairs scale with it
  } cases[] = {
      {"same disks",
       {{"sda1", false, 50}, {"sda2", true, 70}},
       {{"sda1", false, 10}, {"sda2", true, 20}},
       {40, 50}},
      {"disk only in current",
       {{"sda1", false, 50}, {"sdb1", false, 90}},
       {{"sda1", false, 10}},
       {40, 0}},
      {"order differs",
       {{"sdb1", false, 90}, {"sda1", false, 50}},
       {{"sda1", false, 10}, {"sdb1", false, 30}},
       {60, 40}},
      // The later of two previous entries with the same name and kind decides.
      {"two previous same name",
       {{"sda1", false, 50}},
       {{"sda1", false, 10}, {"sda1", false, 45}},
       {5}},
      {"two previous same name, later larger",
       {{"sda1", false, 50}},
       {{"sda1", false, 10}, {"sda1", false, 60}},
       {0}},
      // A swap partition and a file system with the same name are never matched.
      {"swap versus file system",
       {{"sda2", true, 50}, {"sda3", false, 50}},
       {{"sda2", false, 10}, {"sda3", true, 10}},
       {0, 0}},
      {"previous list empty", {{"sda1", false, 50}}, {}, {0}},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    curr.Disk = diskWith(c.curr);
    prev.Disk = diskWith(c.prev);
    // The record type is named explicitly so that it is not deduced from Combined. Deduction from
    // both the row and the table would fail if Combined had a type merely derived from
    // DataDiskBasics.
    fillPairs<DataDiskBasics>(curr.Disk->Combined, prev.Disk->Combined, kDiskPairs);
    curr.CalculateInstant(prev);
    expectPairs<DataDiskBasics>(curr.Disk->Combined, kDiskPairs, true, c.name);
    for (size_t i = 0; i < c.wantReads.size(); ++i) {
      const DataDiskItem& item = *(*curr.Disk->DiskList)[i];
      EXPECT_EQ(item.ReadCountInstant, c.wantReads[i]) << c.name << " entry " << i;
      EXPECT_EQ(item.WriteCountInstant, c.wantReads[i] * 2) << c.name << " entry " << i;
      EXPECT_EQ(item.ReadBytesInstant, c.wantReads[i] * 3) << c.name << " entry " << i;
      EXPECT_EQ(item.WriteBytesInstant, c.wantReads[i] * 4) << c.name << " entry " << i;
    }
  }
}

TEST(CalculateInstant, DiskListAbsentStillComputesCombined) {
  // The first round drops the previous list, the second the current one. The combined row must
  // come out the same both times.
  for (bool currAbsent : {false, true}) {
    Data curr, prev;
    curr.Disk = diskWith({{"sda1", false, 50}});
    prev.Disk = diskWith({{"sda1", false, 10}});
    (currAbsent ? curr : prev).Disk->DiskList.reset();
    fillPairs<DataDiskBasics>(curr.Disk->Combined, prev.Disk->Combined, kDiskPairs);
    curr.CalculateInstant(prev);
    expectPairs<DataDiskBasics>(curr.Disk->Combined, kDiskPairs, true, "absent list");
    // Only the round that keeps the current list has an entry to look at. Without a previous list
    // it stays at 0 and does not report its total of 50.
    if (!currAbsent) {
      EXPECT_EQ((*curr.Disk->DiskList)[0]->ReadCountInstant, 0u);
    }
  }
}

// --- Processes -------------------------------------------------------------------------------

struct ProcSpec {
  // Name and user together identify a process group; neither is enough alone.
  std::string name, user;
  uint64_t cpu;
};

std::vector<std::unique_ptr<DataProcess>> processesWith(const std::vector<ProcSpec>& specs) {
  std::vector<std::unique_ptr<DataProcess>> list;
  for (const auto& s : specs) {
    auto p = std::make_unique<DataProcess>();
    p->Name = s.name;
    p->User = s.user;
    // The counters are 1 to 5 times cpu, so a CPU growth of 30 comes with I/O growth of 60, 90,
    // 120 and 150.
    p->CPUCumulative = s.cpu;
    p->IOReadCharsCumulative = s.cpu * 2;
    p->IOWriteCharsCumulative = s.cpu * 3;
    p->IOReadBytesCumulative = s.cpu * 4;
    p->IOWriteBytesCumulative = s.cpu * 5;
    list.push_back(std::move(p));
  }
  return list;
}

TEST(CalculateInstant, ProcessGroups) {
  using Specs = std::vector<ProcSpec>;
  // Groups are found by name and user, wherever they stand in the list: nginx of www-data gives 50
  // - 20 = 30 although it moved. With the two parts simply joined, "ab" and "c" would meet "a" and
  // "bc" under "abc" and report 50 - 10 = 40 in place of 0.
  struct Case {
    const char* name;
    Specs curr, prev;
    std::vector<uint64_t> wantCpu;  // per current entry; the I/O pairs scale with it
  } cases[] = {
      {"matched by name and user",
       {{"nginx", "www-data", 50}, {"nginx", "root", 30}},
       {{"nginx", "root", 10}, {"nginx", "www-data", 20}},
       {30, 20}},
      {"new group", {{"sshd", "root", 50}, {"cron", "root", 40}}, {{"sshd", "root", 10}}, {40, 0}},
      {"previous empty", {{"sshd", "root", 50}}, {}, {0}},
      // Name and user joined without a separator would make these one key.
      {"ab/c is not a/bc", {{"ab", "c", 50}}, {{"a", "bc", 10}}, {0}},
      {"a/bc is not ab/c",
       {{"a", "bc", 50}, {"ab", "c", 80}},
       {{"ab", "c", 10}, {"a", "bc", 20}},
       {30, 70}},
      {"counter went down", {{"mysqld", "mysql", 5}}, {{"mysqld", "mysql", 10}}, {0}},
      // The later of two previous entries with one key decides.
      {"duplicate previous key", {{"x", "u", 50}}, {{"x", "u", 10}, {"x", "u", 45}}, {5}},
      {"same user, other name", {{"bash", "root", 50}}, {{"sh", "root", 10}}, {0}},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    curr.Processes = processesWith(c.curr);
    prev.Processes = processesWith(c.prev);
    curr.CalculateInstant(prev);
    for (size_t i = 0; i < c.wantCpu.size(); ++i) {
      const DataProcess& p = *curr.Processes[i];
      EXPECT_EQ(p.CPUInstant, c.wantCpu[i]) << c.name << " entry " << i;
      EXPECT_EQ(p.IOReadCharsInstant, c.wantCpu[i] * 2) << c.name << " entry " << i;
      EXPECT_EQ(p.IOWriteCharsInstant, c.wantCpu[i] * 3) << c.name << " entry " << i;
      EXPECT_EQ(p.IOReadBytesInstant, c.wantCpu[i] * 4) << c.name << " entry " << i;
      EXPECT_EQ(p.IOWriteBytesInstant, c.wantCpu[i] * 5) << c.name << " entry " << i;
    }
  }
}

TEST(CalculateInstant, ProcessPairsAreDistinct) {
  Data curr, prev;
  curr.Processes = processesWith({{"p", "u", 0}});
  prev.Processes = processesWith({{"p", "u", 0}});
  // Overwrites the zero counters from the builder but leaves name and user alone, as the two
  // entries must still match. The five pairs then grow by 1 to 5.
  fillPairs(*curr.Processes[0], *prev.Processes[0], kProcessPairs);
  curr.CalculateInstant(prev);
  expectPairs(*curr.Processes[0], kProcessPairs, true, "process");
}

TEST(CalculateInstant, GaugesLeftAsCollected) {
  Data curr, prev;
  curr.Processes = processesWith({{"p", "u", 50}});
  prev.Processes = processesWith({{"p", "u", 10}});
  // Gauges are states, not totals, so no difference is taken. Subtracting would turn an RSS of
  // 4096 after 1 into 4095.
  curr.Processes[0]->RSS = 4096;
  curr.Processes[0]->Count = 3;
  curr.Processes[0]->Age = 77;
  prev.Processes[0]->RSS = 1;
  curr.Cpu = cpuWith(1, 20);
  prev.Cpu = cpuWith(1, 10);
  curr.Cpu->LoadAvg = 1.5;
  curr.Cpu->CpuCount = 1;
  curr.AppNginx = std::make_unique<DataAppNginx>();
  prev.AppNginx = std::make_unique<DataAppNginx>();
  // Despite its name this field is collected directly. Treated as a counter, 9 after 20 would
  // become 0.
  curr.AppNginx->ConnActiveInstant = 9;
  prev.AppNginx->ConnActiveInstant = 20;
  curr.AppNginx->WorkersWaiting = 4;
  curr.CalculateInstant(prev);
  EXPECT_EQ(curr.Processes[0]->RSS, 4096u);
  EXPECT_EQ(curr.Processes[0]->Count, 3u);
  EXPECT_EQ(curr.Processes[0]->Age, 77u);
  EXPECT_EQ(curr.Cpu->LoadAvg, 1.5);
  EXPECT_EQ(curr.Cpu->CpuCount, 1u);
  EXPECT_EQ(curr.AppNginx->ConnActiveInstant, 9u);
  EXPECT_EQ(curr.AppNginx->WorkersWaiting, 4u);
}

// --- Applications ----------------------------------------------------------------------------

TEST(CalculateInstant, ApplicationPairs) {
  Data curr, prev;
  curr.AppApache = std::make_unique<DataAppApache>();
  prev.AppApache = std::make_unique<DataAppApache>();
  curr.AppNginx = std::make_unique<DataAppNginx>();
  prev.AppNginx = std::make_unique<DataAppNginx>();
  curr.AppPgsql = std::make_unique<DataAppPgsql>();
  prev.AppPgsql = std::make_unique<DataAppPgsql>();
  // All three sections are filled before a single call, so one section's calculation cannot stand
  // in for another's. The PostgreSQL table is the longest, with growth from 1 to 8.
  fillPairs(*curr.AppApache, *prev.AppApache, kApachePairs);
  fillPairs(*curr.AppNginx, *prev.AppNginx, kNginxPairs);
  fillPairs(*curr.AppPgsql, *prev.AppPgsql, kPgsqlPairs);
  curr.CalculateInstant(prev);
  expectPairs(*curr.AppApache, kApachePairs, true, "apache");
  expectPairs(*curr.AppNginx, kNginxPairs, true, "nginx");
  expectPairs(*curr.AppPgsql, kPgsqlPairs, true, "pgsql");
}

TEST(CalculateInstant, MysqlCounters) {
  using Map = std::map<std::string, uint64_t>;
  // directInstant is what Instant holds before the call, and want is the complete map afterwards.
  // Keys come from the current sample: a counter new to it appears with 0, not with its total of
  // 3, and one found only in the previous sample gets no entry.
  struct Case {
    const char* name;
    Map curr, prev, directInstant, want;
  } cases[] = {
      {"grown, equal and smaller",
       {{"Questions", 150}, {"Com_select", 40}, {"Bytes_sent", 5}},
       {{"Questions", 100}, {"Com_select", 40}, {"Bytes_sent", 9}},
       {},
       {{"Questions", 50}, {"Com_select", 0}, {"Bytes_sent", 0}}},
      {"new counter sent as 0",
       {{"Questions", 150}, {"Slow_queries", 3}},
       {{"Questions", 100}},
       {},
       {{"Questions", 50}, {"Slow_queries", 0}}},
      {"vanished counter not sent",
       {{"Questions", 150}},
       {{"Questions", 100}, {"Old_counter", 7}},
       {},
       {{"Questions", 50}}},
      // Counters the collector puts straight into Instant stay as they are.
      {"direct counters kept",
       {{"Questions", 150}},
       {{"Questions", 100}},
       {{"Threads_connected", 12}},
       {{"Questions", 50}, {"Threads_connected", 12}}},
  };
  for (const auto& c : cases) {
    Data curr, prev;
    curr.AppMysql = std::make_unique<DataAppMysql>();
    prev.AppMysql = std::make_unique<DataAppMysql>();
    curr.AppMysql->Cumulative = c.curr;
    curr.AppMysql->Instant = c.directInstant;
    prev.AppMysql->Cumulative = c.prev;
    curr.CalculateInstant(prev);
    // Comparing whole maps catches surplus and missing keys as well as wrong values; a key holding
    // 0 is not the same as no key.
    EXPECT_EQ(curr.AppMysql->Instant, c.want) << c.name;
    EXPECT_EQ(curr.AppMysql->Cumulative, c.curr) << c.name;
    EXPECT_TRUE(prev.AppMysql->Instant.empty()) << c.name;
  }
}

TEST(CalculateInstant, MysqlPreviousWithoutSection) {
  Data curr, prev;
  curr.AppMysql = std::make_unique<DataAppMysql>();
  curr.AppMysql->Cumulative = {{"Questions", 150}, {"Com_select", 40}};
  curr.AppMysql->Instant = {{"Threads_connected", 12}};
  curr.CalculateInstant(prev);
  // With no previous section the counters get no entries at all, not even zeros, which differs
  // from a single new counter. The extra parentheses keep the preprocessor from splitting the
  // macro argument at the commas inside the map type and its braces.
  EXPECT_EQ(curr.AppMysql->Instant, (std::map<std::string, uint64_t>{{"Threads_connected", 12}}));
}

// --- Whole samples ---------------------------------------------------------------------------

TEST(CalculateInstant, PreviousSampleUnchangedAndReusable) {
  Data prev;
  prev.Cpu = cpuWith(2, 10);
  prev.Processes = processesWith({{"p", "u", 10}});
  prev.AppMysql = std::make_unique<DataAppMysql>();
  prev.AppMysql->Cumulative = {{"Questions", 100}};

  uint64_t firstCpu = 0;
  // Each round builds a fresh current sample against the same previous one. If the first call
  // altered the previous totals, the second round would no longer get 20, 30 and 15.
  for (int round = 0; round < 2; ++round) {
    Data curr;
    curr.Cpu = cpuWith(2, 25);
    curr.Processes = processesWith({{"p", "u", 30}});
    curr.AppMysql = std::make_unique<DataAppMysql>();
    curr.AppMysql->Cumulative = {{"Questions", 130}};
    curr.CalculateInstant(prev);
    EXPECT_EQ(curr.Processes[0]->CPUInstant, 20u);
    EXPECT_EQ(curr.AppMysql->Instant.at("Questions"), 30u);
    if (round == 0) firstCpu = curr.Cpu->CpuList[1]->UserInstant;
    EXPECT_EQ(curr.Cpu->CpuList[1]->UserInstant, firstCpu);
    // Position 1 adds 10 to both bases, so the growth is 35 - 20 = 15.
    EXPECT_EQ(curr.Cpu->CpuList[1]->UserInstant, 15u);
  }
  // Results belong in the current sample only; the previous one must not pick up instant values
  // after two calls.
  EXPECT_EQ(prev.Cpu->CpuList[1]->UserInstant, 0u);
  EXPECT_EQ(prev.Processes[0]->CPUInstant, 0u);
  EXPECT_TRUE(prev.AppMysql->Instant.empty());
}

}  // namespace
}  // namespace common
