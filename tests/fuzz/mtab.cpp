// The mount table: lines, and the escapes of mount points.

#include "agent/data/data_std_disk.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<data::mountLine> lines = data::parseMountTable(text);
  for (const data::mountLine& m : lines) {
    FUZZ_CHECK(!m.Device.empty() && m.Device.front() == '/');
    FUZZ_CHECK(!m.Path.empty());
    FUZZ_CHECK(text.find(m.Device) != std::string_view::npos);
    // Decoding only ever shortens: each escape of four bytes becomes one.
    std::string decoded = data::decodeMountPath(m.Path);
    FUZZ_CHECK(decoded.size() <= m.Path.size());
  }
  std::string whole = data::decodeMountPath(text);
  FUZZ_CHECK(whole.size() <= text.size());
  // Text without a backslash is left exactly as it is.
  if (text.find('\\') == std::string_view::npos) FUZZ_CHECK(whole == text);
  return 0;
}
