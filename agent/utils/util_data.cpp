#include "agent/utils/util_data.h"

#include <cstring>

namespace utils {

std::string ConvertCharsToString(const char (&ca)[65]) {
  size_t n = 0;
  while (n < 65 && ca[n] != 0) ++n;
  return std::string(ca, n);
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  ForEachField(line, [&fields](std::string_view f) {
    fields.push_back(f);
    return true;
  });
  return fields;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool ParseUint64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

uint64_t ParseUintField(std::string_view s, uint64_t max) {
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  if (!ParseUint64(s, &v) || v > max) return max;
  return v;
}

}  // namespace utils
