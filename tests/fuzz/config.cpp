// Configuration file lines: whatever the bytes, the stored pairs have the line form's shape.

#include "common/util_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool keyByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  common::Config config;
  config.readConfigFileImpl(text);
  for (const auto& [key, value] : config.Values()) {
    FUZZ_CHECK(!key.empty());
    for (char c : key) FUZZ_CHECK(keyByte(c));
    FUZZ_CHECK(!value.empty());
    for (char c : value) FUZZ_CHECK(!blank(c));
    // Every stored pair came from somewhere in the text.
    FUZZ_CHECK(text.find(key) != std::string_view::npos);
    FUZZ_CHECK(text.find(value) != std::string_view::npos);
    FUZZ_CHECK(config.Get(key) == value);
    FUZZ_CHECK(config.GetOrDefault(key, "\x01") == value);
  }
  // Parsing is additive: a second pass over the same text changes nothing.
  common::Config again = config;
  again.readConfigFileImpl(text);
  FUZZ_CHECK(again.Values() == config.Values());
  return 0;
}
