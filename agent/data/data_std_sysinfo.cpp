/*
 * Gathers a host's memory, swap and disk totals together with its processor, kernel and
 * distribution labels. GetDataSysInfo creates a new section, fills the totals from the memory and
 * disk sections already in the data set, then passes text read from the host to the parsers, which
 * write into that same section. The memory and disk collectors therefore have to run first, or
 * their figures are missing here.
 */
#include "agent/data/data_std_sysinfo.h"

#include <sys/utsname.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"

namespace data {

void addDiskTotals(const common::DataDisk* disk, common::DataSystemMemory& mem) {
  if (disk == nullptr || !disk->DiskList) return;
  for (const auto& item : *disk->DiskList) {
    if (!item->IsMounted) continue;
    // The list gives total and free, so used is derived: 100 total with 30 free adds 70.
    const uint64_t used = item->BytesTotal - item->BytesFree;
    if (item->IsSwap) {
      mem.SwapMemorySize += item->BytesTotal;
      mem.SwapMemoryUsed += used;
    } else {
      mem.DiskTotalSize += item->BytesTotal;
      mem.DiskTotalUsed += used;
    }
  }
}

void parseSwapFiles(std::string_view text, common::DataSystemMemory& mem) {
  utils::ForEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = utils::SplitFields(line);
    // The table's heading has "Type" in this column, so it drops out here along with the
    // partitions.
    if (fields.size() < 5 || fields[1] != "file") return;
    // Kibibytes become bytes: a size field of 2048 adds 2097152.
    mem.SwapMemorySize += utils::ParseUintField(fields[2], UINT32_MAX) * 1024;
    mem.SwapMemoryUsed += utils::ParseUintField(fields[3], UINT32_MAX) * 1024;
  });
}

std::string parseCpuLabel(std::string_view cpuinfo) {
  return utils::StringValueIn(cpuinfo, R"(model name\s+:)");
}

void parseOsRelease(std::string_view text, common::DataSystemText& labels) {
  utils::ForEachLine(text, [&](std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The length test keeps a lone quote from serving as both ends; VERSION_ID="12" yields 12.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "NAME") {
      labels.OsDistLabel = std::string(value);
    } else if (key == "VERSION_ID") {
      labels.OsVersionLabel = std::string(value);
    }
  });
}

common::Error GetDataSysInfo(common::Data& data, const utils::HostFs& fs) {
  data.SysInfo = std::make_unique<common::DataSystemInfo>();
  common::DataSystemInfo& info = *data.SysInfo;
  // Without a memory section the two memory totals stay 0; the rest is still collected.
  if (data.Memory) {
    info.RealMemorySize = data.Memory->RealUsed + data.Memory->RealFree;
    info.RealMemoryUsed = data.Memory->RealUsed;
  }
  addDiskTotals(data.Disk.get(), info);

  common::Result<utils::ProcFSFile> swaps = utils::ReadProcFSFile("swaps", fs);
  // An unreadable swap table is tolerated, while a failure on cpuinfo or os-release ends the
  // collection and leaves the fields set so far in data.SysInfo.
  if (!swaps.error) parseSwapFiles(swaps.value.GetAsString(), info);

  common::Result<utils::ProcFSFile> cpuinfo = utils::ReadProcFSFile("cpuinfo", fs);
  if (cpuinfo.error) return cpuinfo.error;
  info.CpuLabel = parseCpuLabel(cpuinfo.value.GetAsString());

  struct utsname uts {};
  if (::uname(&uts) == 0) {
    info.KernelLabel =
        utils::ConvertCharsToString(uts.sysname) + " " + utils::ConvertCharsToString(uts.release);
  }

  common::Result<std::string> osRelease = common::ReadWholeFile(fs.Etc("os-release"));
  if (osRelease.error) return osRelease.error;
  parseOsRelease(osRelease.value, info);
  return {};
}

}  // namespace data
