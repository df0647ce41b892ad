#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

struct Label {
  std::string name;
  std::string value;
};

// One point of one series, as it goes to a store or to /metrics.
struct Sample {
  std::string name;           // the metric name, e.g. "sorvane_load1"
  std::vector<Label> labels;  // sorted by name, without __name__; node and gateway included
  double value = 0;
  int64_t timestampMs = 0;
};

// Prometheus's staleness marker: a sample of this NaN tells a store the series ended, so queries
// stop showing its last value at once instead of for the lookback window. Only these exact bits
// mean it; any other NaN is a value.
inline constexpr uint64_t kStaleMarkerBits = 0x7ff0000000000002;
inline constexpr double kStaleMarker = std::bit_cast<double>(kStaleMarkerBits);
inline bool IsStaleMarker(double v) { return std::bit_cast<uint64_t>(v) == kStaleMarkerBits; }

}  // namespace gateway
