// A process's status, stat and io files and /proc/uptime. The input's first bytes set the tick
// rate; the rest goes, zero-separated, to the uptime, status, stat and io parsers.

#include "agent/cycle.h"
#include "agent/data/data_std_processes.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ByteReader in(data, size);
  uint64_t ticks = in.Byte();
  uint64_t uptime = agent::ParseUptime(in.Until0());
  std::string_view status = in.Until0();
  std::string_view stat = in.Until0();
  std::string_view io = in.Rest();

  common::Data d;
  auto p = std::make_unique<common::DataProcess>();
  data::parseProcessStatus(status, *p);
  FUZZ_CHECK(p->RSS % 1024 == 0);
  data::parseProcessStat(stat, uptime, ticks, *p);
  if (uptime == 0 || ticks == 0) FUZZ_CHECK(p->Age == 0);
  // Without wrap-around in uptime × ticks, nothing is older than the host.
  if (ticks != 0 && uptime <= UINT64_MAX / ticks) FUZZ_CHECK(p->Age <= uptime);
  data::parseProcessIo(io, *p);
  d.Processes.push_back(std::move(p));
  fuzz::EncodeAndParse(d);
  return 0;
}
