#pragma once

#include <cstdint>
#include <string_view>

namespace gateway {

// FNV-1a (64 bits) of `s`, continuing from `h`: fixed, where std::hash may differ between builds
// and what it decides must stay the same across an upgrade.
inline uint64_t Fnv1a64(std::string_view s, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace gateway
