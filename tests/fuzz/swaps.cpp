// /proc/swaps text, as the disk collector and the system information collector read it.

#include "agent/data/data_std_disk.h"
#include "agent/data/data_std_sysinfo.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  data::SwapDeviceMap swaps = data::parseSwapDevices(text);
  for (const auto& [name, dev] : swaps) {
    FUZZ_CHECK(name == dev.DevName);
    FUZZ_CHECK(dev.Size % 1024 == 0 && dev.Used % 1024 == 0);
  }
  common::DataSystemMemory mem;
  data::parseSwapFiles(text, mem);
  FUZZ_CHECK(mem.SwapMemorySize % 1024 == 0);
  FUZZ_CHECK(mem.RealMemorySize == 0 && mem.DiskTotalSize == 0);
  return 0;
}
