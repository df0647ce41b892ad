#pragma once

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
  int64_t timestamp_ms = 0;
};

}  // namespace gateway
