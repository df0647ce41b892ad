#pragma once

#include <string>
#include <vector>

#include "gateway/series.h"

namespace gateway {

// The body of one remote-write 1.0 request: a protobuf WriteRequest holding one TimeSeries per
// sample, in the given order, with __name__ among the labels in name order, compressed with snappy
// (block format).
std::string EncodeWriteRequest(const std::vector<Sample>& samples);

}  // namespace gateway
