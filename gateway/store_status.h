#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

// How one store is doing, as the status page shows it. A field the store's code cannot tell is
// left empty and shown as such.
struct StoreStatus {
  std::string name;  // its URL without credentials
  std::optional<uint64_t> queueBytes;
  std::optional<uint64_t> queueLimitBytes;
  std::optional<uint64_t> queueSamples;
  std::optional<double> lagSeconds;  // how long the oldest queued sample has waited
  std::string lastError;
  int64_t lastErrorMs = 0;                                 // when, by the wall clock; 0: none
  std::vector<std::pair<std::string, uint64_t>> requests;  // by HTTP status, or "error"
  std::vector<std::pair<std::string, uint64_t>> dropped;   // samples, by reason
  std::vector<std::pair<std::string, uint64_t>> queueErrors;  // failed file operations, by kind
};

using StoreStatusSource = std::function<std::vector<StoreStatus>()>;

}  // namespace gateway
