// /proc/meminfo text: any bytes give a section that encodes.

#include "agent/data/data_std_memory.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::Data d;
  d.Memory = std::make_unique<common::DataMemory>(data::ParseMemInfo(fuzz::AsText(data, size)));
  // The kernel's kibibytes become bytes.
  FUZZ_CHECK(d.Memory->RealFree % 1024 == 0);
  FUZZ_CHECK(d.Memory->SwapFree % 1024 == 0);
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["memory"]["real_used"].get<uint64_t>() == d.Memory->RealUsed);
  FUZZ_CHECK(j["memory"]["swap_free"].get<uint64_t>() == d.Memory->SwapFree);
  return 0;
}
