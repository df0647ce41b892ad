/*
 * Turns the running totals of two samples into growth figures, and thins out or searches the
 * process list. Data::CalculateInstant hands each section that both samples hold to a helper,
 * which pairs the entries and runs Calculate on each counter; the current sample is written, the
 * previous one only read. Without a partner, an entry's Instant fields keep what they held, which
 * is zero in a fresh sample. FilterProcessList judges by Instant fields, so it belongs after
 * CalculateInstant.
 */
#include "common/data.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace common {
namespace {

void calculateCpuItem(DataCpuItem& curr, const DataCpuItem& prev) {
  // A total going from 100 to 130 gives 30; one going from 500 to 20, as after a counter reset,
  // gives 0 instead of a huge wrapped number.
  curr.UserInstant = Calculate(curr.UserCumulative, prev.UserCumulative);
  curr.SystemInstant = Calculate(curr.SystemCumulative, prev.SystemCumulative);
  curr.WaitInstant = Calculate(curr.WaitCumulative, prev.WaitCumulative);
}

void calculateNetworkItem(DataNetworkItem& curr, const DataNetworkItem& prev) {
  curr.TxInstant = Calculate(curr.TxCumulative, prev.TxCumulative);
  curr.RxInstant = Calculate(curr.RxCumulative, prev.RxCumulative);
}

void calculateCpu(DataCpu& curr, const DataCpu& prev) {
  calculateCpuItem(curr.Combined, prev.Combined);
  // CPUs are paired by position, so a changed count would pair the wrong ones. The combined figure
  // above is already done and does not depend on the list.
  if (curr.CpuList.size() != prev.CpuList.size()) return;
  for (size_t i = 0; i < curr.CpuList.size(); ++i) {
    calculateCpuItem(*curr.CpuList[i], *prev.CpuList[i]);
  }
}

void calculateNetwork(DataNetwork& curr, const DataNetwork& prev) {
  calculateNetworkItem(curr.Combined, prev.Combined);
  if (curr.Interface.size() == prev.Interface.size()) {
    for (size_t i = 0; i < curr.Interface.size(); ++i) {
      // Interfaces are paired by position too, and the name confirms the pair. One that moved to
      // another place in the list gets no growth for this sample.
      if (curr.Interface[i]->Name != prev.Interface[i]->Name) continue;
      calculateNetworkItem(*curr.Interface[i], *prev.Interface[i]);
    }
  }
  DataNetworkIp46& c = curr.Ip46;
  const DataNetworkIp46& p = prev.Ip46;
  c.RxIP4Instant = Calculate(c.RxIP4Cumulative, p.RxIP4Cumulative);
  c.TxIP4Instant = Calculate(c.TxIP4Cumulative, p.TxIP4Cumulative);
  c.RxIP6Instant = Calculate(c.RxIP6Cumulative, p.RxIP6Cumulative);
  c.TxIP6Instant = Calculate(c.TxIP6Cumulative, p.TxIP6Cumulative);
}

void calculateDisk(DataDisk& curr, const DataDisk& prev) {
  CalculateDiskBasics(curr.Combined, prev.Combined);
  if (!curr.DiskList || !prev.DiskList) return;
  // Disk lists are short; every matching previous entry is applied, so the last match decides.
  for (auto& c : *curr.DiskList) {
    for (const auto& p : *prev.DiskList) {
      // The swap flag is part of the match, so a swap entry does not take its growth from a disk
      // entry of the same name.
      if (c->Name == p->Name && c->IsSwap == p->IsSwap) CalculateDiskBasics(*c, *p);
    }
  }
}

// Groups are matched on the (name, user) pair itself: joining the two texts would let the
// program "ab" of user "c" take the growth of the program "a" of user "bc".
struct ProcessKeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const noexcept {
    size_t h = std::hash<std::string_view>{}(k.first);
    // The shifts and the constant make the order of the two hashes count. A collision costs only
    // time, since the map still compares both texts.
    return h ^
           (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

void calculateProcesses(std::vector<std::unique_ptr<DataProcess>>& curr,
                        const std::vector<std::unique_ptr<DataProcess>>& prev) {
  // The keys are views into the strings of `prev`, so its entries must stay in place and unchanged
  // while the map lives, which is until this function returns.
  std::unordered_map<std::pair<std::string_view, std::string_view>, const DataProcess*,
                     ProcessKeyHash>
      byKey;
  byKey.reserve(prev.size());
  // If two previous entries share name and user, the later one replaces the earlier.
  for (const auto& p : prev) byKey[{p->Name, p->User}] = p.get();
  for (auto& c : curr) {
    auto it = byKey.find({c->Name, c->User});
    // A group seen for the first time stays at its current Instant values; taking its whole total
    // as growth would show a false peak.
    if (it == byKey.end()) continue;
    const DataProcess& p = *it->second;
    c->CPUInstant = Calculate(c->CPUCumulative, p.CPUCumulative);
    c->IOReadCharsInstant = Calculate(c->IOReadCharsCumulative, p.IOReadCharsCumulative);
    c->IOWriteCharsInstant = Calculate(c->IOWriteCharsCumulative, p.IOWriteCharsCumulative);
    c->IOReadBytesInstant = Calculate(c->IOReadBytesCumulative, p.IOReadBytesCumulative);
    c->IOWriteBytesInstant = Calculate(c->IOWriteBytesCumulative, p.IOWriteBytesCumulative);
  }
}

void calculateMysql(DataAppMysql& curr, const DataAppMysql& prev) {
  for (const auto& [key, value] : curr.Cumulative) {
    auto it = prev.Cumulative.find(key);
    // Every counter read now gets an Instant entry, 0 when the previous sample lacked it, so a new
    // counter still appears in what is sent.
    curr.Instant[key] = it == prev.Cumulative.end() ? 0 : Calculate(value, it->second);
  }
}

void calculatePgsql(DataAppPgsql& c, const DataAppPgsql& p) {
  c.SeqScanInstant = Calculate(c.SeqScanCumulative, p.SeqScanCumulative);
  c.IdxScanInstant = Calculate(c.IdxScanCumulative, p.IdxScanCumulative);
  c.RowsSeqFetchInstant = Calculate(c.RowsSeqFetchCumulative, p.RowsSeqFetchCumulative);
  c.RowsIdxFetchInstant = Calculate(c.RowsIdxFetchCumulative, p.RowsIdxFetchCumulative);
  c.RowsSelectInstant = Calculate(c.RowsSelectCumulative, p.RowsSelectCumulative);
  c.RowsInsertInstant = Calculate(c.RowsInsertCumulative, p.RowsInsertCumulative);
  c.RowsUpdateInstant = Calculate(c.RowsUpdateCumulative, p.RowsUpdateCumulative);
  c.RowsDeleteInstant = Calculate(c.RowsDeleteCumulative, p.RowsDeleteCumulative);
}

// Matched from the start of the name, slash included: "kworker/0:1" matches, a program named
// "kworker" does not.
constexpr std::array<std::string_view, 7> kKernelThreadPrefixes = {
    "kworker/", "cpuhp/", "idle_inject/", "irq/", "ksoftirqd/", "migration/", "scsi_"};

}  // namespace

// Serves the combined figures and single disks alike, as DataDiskItem derives from DataDiskBasics.
void CalculateDiskBasics(DataDiskBasics& curr, const DataDiskBasics& prev) {
  curr.ReadCountInstant = Calculate(curr.ReadCountCumulative, prev.ReadCountCumulative);
  curr.WriteCountInstant = Calculate(curr.WriteCountCumulative, prev.WriteCountCumulative);
  curr.ReadBytesInstant = Calculate(curr.ReadBytesCumulative, prev.ReadBytesCumulative);
  curr.WriteBytesInstant = Calculate(curr.WriteBytesCumulative, prev.WriteBytesCumulative);
}

void Data::CalculateInstant(const Data& prev) {
  if (Cpu && prev.Cpu) calculateCpu(*Cpu, *prev.Cpu);
  if (Network && prev.Network) calculateNetwork(*Network, *prev.Network);
  if (Disk && prev.Disk) calculateDisk(*Disk, *prev.Disk);
  // Needs no null check: the list is held by value, and an empty previous list just leaves every
  // group unmatched.
  calculateProcesses(Processes, prev.Processes);
  if (AppApache && prev.AppApache) {
    AppApache->TotalAccessCountInstant = Calculate(AppApache->TotalAccessCountCumulative,
                                                   prev.AppApache->TotalAccessCountCumulative);
    AppApache->TotalByteCountInstant =
        Calculate(AppApache->TotalByteCountCumulative, prev.AppApache->TotalByteCountCumulative);
  }
  if (AppNginx && prev.AppNginx) {
    AppNginx->TotalAccessCountInstant =
        Calculate(AppNginx->TotalAccessCountCumulative, prev.AppNginx->TotalAccessCountCumulative);
    AppNginx->ConnAcceptedInstant =
        Calculate(AppNginx->ConnAcceptedCumulative, prev.AppNginx->ConnAcceptedCumulative);
    AppNginx->ConnHandledInstant =
        Calculate(AppNginx->ConnHandledCumulative, prev.AppNginx->ConnHandledCumulative);
  }
  if (AppMysql && prev.AppMysql) calculateMysql(*AppMysql, *prev.AppMysql);
  if (AppPgsql && prev.AppPgsql) calculatePgsql(*AppPgsql, *prev.AppPgsql);
}

bool needProcessItem(const DataProcess& p) {
  bool kernelThread = false;
  for (std::string_view prefix : kKernelThreadPrefixes) {
    if (std::string_view(p.Name).starts_with(prefix)) {
      kernelThread = true;
      break;
    }
  }
  // The name alone decides here: a group without a listed prefix stays even when all its figures
  // are zero. The others need resident memory or some growth to stay.
  if (!kernelThread) return true;
  return p.RSS != 0 || p.CPUInstant != 0 || p.IOReadCharsInstant != 0 ||
         p.IOWriteCharsInstant != 0 || p.IOReadBytesInstant != 0 || p.IOWriteBytesInstant != 0;
}

void Data::FilterProcessList() {
  std::vector<std::unique_ptr<DataProcess>> kept;
  kept.reserve(Processes.size());
  for (auto& p : Processes) {
    // Moving out leaves null pointers in Processes until the assignment below replaces the list,
    // so nothing may read it in between.
    if (needProcessItem(*p)) kept.push_back(std::move(p));
  }
  Processes = std::move(kept);
}

bool Data::HasProcess(std::string_view pname) const {
  for (const auto& p : Processes) {
    if (p->Name == pname) return true;
  }
  return false;
}

}  // namespace common
