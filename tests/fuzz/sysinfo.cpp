// /proc/cpuinfo and /etc/os-release text: the same bytes go to both parsers.

#include "agent/data/data_std_sysinfo.h"
#include "tests/fuzz/fuzz_support.h"

// Checks that the labels taken from the text occur in it unchanged, so a parser that invents or
// rewrites characters fails, and that the filled record still encodes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  common::Data d;
  d.SysInfo = std::make_unique<common::DataSystemInfo>();
  d.SysInfo->CpuLabel = data::parseCpuLabel(text);
  FUZZ_CHECK(d.SysInfo->CpuLabel.empty() ||
             text.find(d.SysInfo->CpuLabel) != std::string_view::npos);
  data::parseOsRelease(text, *d.SysInfo);
  const std::string& dist = d.SysInfo->OsDistLabel;
  const std::string& version = d.SysInfo->OsVersionLabel;
  FUZZ_CHECK(dist.empty() || text.find(dist) != std::string_view::npos);
  FUZZ_CHECK(version.empty() || text.find(version) != std::string_view::npos);
  // A label must not reach across a line end; the searches above would accept one that does.
  FUZZ_CHECK(dist.find('\n') == std::string::npos && version.find('\n') == std::string::npos);
  nlohmann::json j = fuzz::EncodeAndParse(d);
  FUZZ_CHECK(j["sysinfo"].is_object());
  return 0;
}
