#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gateway {

// Hashes std::string and std::string_view alike, so that a map keyed by strings is searched by a
// view without building a string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace gateway
