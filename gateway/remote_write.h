#pragma once

#include <string>
#include <vector>

#include "gateway/series.h"

namespace prometheus {
class WriteRequest;
}

namespace gateway {

// The body of one remote-write 1.0 request: a protobuf WriteRequest holding one TimeSeries per
// sample, in the given order, with __name__ among the labels in name order, compressed with snappy
// (block format).
std::string EncodeWriteRequest(const std::vector<Sample>& samples);
// The same, built in `scratch`, which keeps its memory for the next call: several times faster for
// a caller that encodes batch after batch.
std::string EncodeWriteRequest(const std::vector<Sample>& samples,
                               prometheus::WriteRequest& scratch);

}  // namespace gateway
