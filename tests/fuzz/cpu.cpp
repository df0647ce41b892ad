// /proc/stat and /proc/loadavg text: the same bytes go to both parsers.

#include <cmath>

#include "agent/data/data_std_cpu.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  common::Data d;
  d.Cpu = std::make_unique<common::DataCpu>();
  data::ParseStat(text, *d.Cpu);
  FUZZ_CHECK(d.Cpu->CpuCount <= data::kMaxCpus);
  FUZZ_CHECK(d.Cpu->CpuList.size() <= text.size());
  for (const auto& item : d.Cpu->CpuList) FUZZ_CHECK(item->N < d.Cpu->CpuCount);

  // A load average that is not finite would make the whole upload fail to encode.
  d.Cpu->LoadAvg = data::ParseLoadAvg(text);
  FUZZ_CHECK(std::isfinite(d.Cpu->LoadAvg));
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["cpu"]["cpu_list"].size() == d.Cpu->CpuList.size());
  FUZZ_CHECK(j["cpu"]["load_avg"].get<double>() == d.Cpu->LoadAvg);
  return 0;
}
