#include "agent/data/data_std_memory.h"

#include <memory>

#include "agent/data/collectors.h"

namespace data {

common::DataMemory ParseMemInfo(std::string_view meminfo) {
  // The keys are not anchored: "Cached:" also matches the tail of "SwapCached:", and the kernel
  // happens to write Cached first. Errors (digits beyond 64 bits) read as 0.
  auto value = [meminfo](std::string_view key) { return utils::NumberValueIn(meminfo, key).value; };
  const uint64_t memFree = value("MemFree:");
  const uint64_t memTotal = value("MemTotal:");
  const uint64_t buffers = value("Buffers:");
  const uint64_t cached = value("Cached:");
  const uint64_t swapFree = value("SwapFree:");
  const uint64_t swapTotal = value("SwapTotal:");

  common::DataMemory m;
  m.RealUsed = (memTotal - memFree) * 1024;
  m.RealFree = memFree * 1024;
  m.RealBuffers = buffers * 1024;
  m.RealCache = cached * 1024;
  m.SwapUsed = (swapTotal - swapFree) * 1024;
  m.SwapFree = swapFree * 1024;
  return m;
}

common::Error GetDataMemory(common::Data& data, const utils::HostFs& fs) {
  common::Result<utils::ProcFSFile> file = utils::ReadProcFSFile("meminfo", fs);
  if (file.error) return file.error;
  data.Memory = std::make_unique<common::DataMemory>(ParseMemInfo(file.value.GetAsString()));
  return {};
}

}  // namespace data
