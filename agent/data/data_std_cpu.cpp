#include "agent/data/data_std_cpu.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/data/collectors.h"
#include "agent/utils/util_data.h"

namespace data {
namespace {

// The processor number of a line that begins with "cpu" and a run of digits, or false. Lines
// of other counters ("intr", "ctxt", …) and the digit-less totals line give false.
bool cpuNumber(std::string_view line, uint64_t* n) {
  constexpr std::string_view kPrefix = "cpu";
  if (!line.starts_with(kPrefix)) return false;
  line.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0) return false;
  // A number beyond 64 bits fails here and is skipped like any number of kMaxCpus or more.
  return utils::ParseUint64(line.substr(0, digits), n);
}

}  // namespace

void ParseStat(std::string_view stat, common::DataCpu& cpu) {
  std::vector<std::string_view> lines = utils::SplitLines(stat);
  for (size_t i = 1; i < lines.size(); ++i) {
    uint64_t n = 0;
    if (!cpuNumber(lines[i], &n) || n >= kMaxCpus) continue;
    // The count follows the highest processor number even when its line is too short to use,
    // so an offline processor in the middle still counts.
    if (cpu.CpuCount < n + 1) cpu.CpuCount = n + 1;
    std::vector<std::string_view> fields = utils::SplitFields(lines[i]);
    if (fields.size() < 8) continue;
    auto item = std::make_unique<common::DataCpuItem>();
    item->N = n;
    // User time includes nice time; field 4 is idle, field 5 is I/O wait.
    item->UserCumulative = utils::ParseUintField(fields[1]) + utils::ParseUintField(fields[2]);
    item->SystemCumulative = utils::ParseUintField(fields[3]);
    item->WaitCumulative = utils::ParseUintField(fields[5]);
    cpu.Combined.UserCumulative += item->UserCumulative;
    cpu.Combined.SystemCumulative += item->SystemCumulative;
    cpu.Combined.WaitCumulative += item->WaitCumulative;
    cpu.CpuList.push_back(std::move(item));
  }
}

double ParseLoadAvg(std::string_view loadavg) {
  size_t blank = loadavg.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view piece = loadavg.substr(0, blank);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return 0;
  double value = 0;
  const char* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, value, std::chars_format::general);
  // A non-finite value would make the whole sample unencodable, so it counts as unparsable.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

common::Error GetDataCPU(common::Data& data, const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> stat = utils::ReadProcFSFile("stat", fs);
  if (stat.error) return stat.error;
  auto cpu = std::make_unique<common::DataCpu>();
  ParseStat(stat.value.GetAsString(), *cpu);
  // Without the load average the section is left out altogether, stat values included.
  common::Result<utils::ProcFSFile> loadavg = utils::ReadProcFSFile("loadavg", fs);
  if (loadavg.error) return loadavg.error;
  cpu->LoadAvg = ParseLoadAvg(loadavg.value.GetAsString());
  data.Cpu = std::move(cpu);
  return {};
}

}  // namespace data
