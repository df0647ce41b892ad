#pragma once

#include <string_view>

#include "common/data.h"

namespace data {

// Processors numbered this high or higher are ignored entirely.
inline constexpr uint64_t kMaxCpus = 64;

// Fills CpuCount, CpuList and Combined of `cpu` from the text of /proc/stat. The first line is
// skipped whatever it holds (the kernel's totals line). Every later line "cpuN…" with N below
// kMaxCpus raises CpuCount to N + 1; it yields an entry only when it has at least 8 fields.
void ParseStat(std::string_view stat, common::DataCpu& cpu);

// The one-minute load average: the text's first blank-separated piece as a number. 0 when the
// text holds no blank or the piece is not a finite number.
double ParseLoadAvg(std::string_view loadavg);

}  // namespace data
