#pragma once

// Shared by the fuzz targets: a check that stops the run with a message, a reader that turns the
// fuzzer's bytes into values, and the check that an encoded sample is valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/data.h"

// A failed check ends the process: libFuzzer then keeps the input, and the corpus replay test
// fails on it.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes values from the front of the input; once it runs dry every value is zero or empty.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : rest_(AsText(data, size)) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  bool Bool() { return (Byte() & 1) != 0; }
  uint64_t U64() {
    uint64_t v = 0;
    size_t n = rest_.size() < 8 ? rest_.size() : 8;
    if (n != 0) std::memcpy(&v, rest_.data(), n);
    rest_.remove_prefix(n);
    return v;
  }
  // Mostly small numbers, sometimes any 64 bits, so both ordinary and extreme values occur.
  uint64_t Number() {
    uint8_t kind = Byte();
    if (kind % 4 == 0) return U64();
    return Byte() | (static_cast<uint64_t>(Byte()) << 8);
  }
  double Double() {
    uint64_t bits = U64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  // A string of up to `max` bytes, any bytes at all.
  std::string Text(size_t max = 24) {
    size_t n = Byte() % (max + 1);
    if (n > rest_.size()) n = rest_.size();
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }
  // Splits off the text up to the next zero byte (or all of it), so one input can feed parsers
  // that take several texts.
  std::string_view Until0() {
    size_t z = rest_.find('\0');
    std::string_view piece = rest_.substr(0, z);
    rest_.remove_prefix(z == std::string_view::npos ? rest_.size() : z + 1);
    return piece;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A sample holding the parsed sections must encode, and to text a strict JSON parser accepts.
inline nlohmann::json EncodeAndParse(const common::Data& d) {
  common::Result<std::string> text = common::EncodeData(d);
  FUZZ_CHECK(!text.error);
  nlohmann::json j = nlohmann::json::parse(text.value, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!j.is_discarded());
  FUZZ_CHECK(j.is_object());
  return j;
}

}  // namespace fuzz
