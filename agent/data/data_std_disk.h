#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/util_procfs.h"
#include "common/data.h"

// Parsers and helpers of the disk collector, separate from the file reading so they can be tested
// and fuzzed on plain text.
namespace data {

// One swap partition of /proc/swaps. Sizes in bytes.
struct swapDevice {
  std::string DevName;  // without a leading "/dev/"
  uint64_t Size = 0;
  uint64_t Used = 0;
};

// Keyed by DevName; ordered, so the swap entries follow the mount entries in a stable order.
using SwapDeviceMap = std::map<std::string, swapDevice, std::less<>>;

// The swap partitions of the text of /proc/swaps; swap files and malformed lines are passed over,
// and a later line of the same device replaces an earlier one.
SwapDeviceMap parseSwapDevices(std::string_view text);

// The swap partitions of the host's /proc/swaps; empty when the file cannot be read.
SwapDeviceMap getSwapDevicesAsMap(const utils::HostFs& fs = utils::HostFs::Real());

// The value of the first "root=" of a kernel command line, up to a blank or a line feed; nothing
// when the text holds no "root=".
std::optional<std::string> parseRootParameter(std::string_view cmdline);

// A mount point as the mount table writes it, with \040, \011, \012 and \134 turned back into the
// blank, tab, line feed and backslash they stand for. Any other backslash stays as it is.
std::string decodeMountPath(std::string_view path);

// One line of the mount table whose device is a path: the device and the mount point, as written.
struct mountLine {
  std::string Device;
  std::string Path;
};

// The lines of a mount table that begin with "/" and have at least two fields, in order.
std::vector<mountLine> parseMountTable(std::string_view text);

// One line of /proc/diskstats; sector counts are in the kernel's 512-byte units.
struct diskStatsLine {
  std::string Name;
  uint64_t Reads = 0;
  uint64_t SectorsRead = 0;
  uint64_t Writes = 0;
  uint64_t SectorsWritten = 0;
};

// The lines of /proc/diskstats with at least 10 fields, in order.
std::vector<diskStatsLine> parseDiskStats(std::string_view text);

// Adds the I/O counters of the text of /proc/diskstats to `disk`: each active line fills the entry
// of its device in `entries` (when there is one) and adds to `Combined`; a device listed in
// `swaps` marks its entry as swap.
void applyDiskStats(std::string_view text,
                    const std::map<std::string, common::DataDiskItem*, std::less<>>& entries,
                    const SwapDeviceMap& swaps, common::DataDisk& disk);

}  // namespace data
