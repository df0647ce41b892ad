#pragma once

#include <string>
#include <string_view>

#include "common/data.h"

// Parsers of the system information collector, separate from the file reading so they can be
// tested and fuzzed on plain text.
namespace data {

// Adds the mounted entries of the disk list to the disk totals, or to the swap totals when they
// are swap. `disk` may be null (no disk section).
void addDiskTotals(const common::DataDisk* disk, common::DataSystemMemory& mem);

// Adds the swap files of the text of /proc/swaps to the swap totals. Their sizes are read as
// 32-bit numbers of kibibytes; swap partitions are left to the disk list.
void parseSwapFiles(std::string_view text, common::DataSystemMemory& mem);

// The processor label from the text of /proc/cpuinfo: what follows the first "model name", its
// blanks and colon, up to the line end, trimmed; empty when there is none.
std::string parseCpuLabel(std::string_view cpuinfo);

// Sets the distribution name and version from the NAME and VERSION_ID lines of the text of
// /etc/os-release; one pair of surrounding double quotes is removed from a value.
void parseOsRelease(std::string_view text, common::DataSystemText& labels);

}  // namespace data
