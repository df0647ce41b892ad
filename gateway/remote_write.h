#pragma once

#include <cstddef>
#include <optional>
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

// The same request uncompressed, appended to `out`: serialized WriteRequests concatenate into one
// holding the series of both, so requests can be put together from such pieces.
void AppendWriteRequest(const std::vector<Sample>& samples, std::string& out);

// Two halves of a request body as EncodeWriteRequest makes it, and the points each holds.
struct RequestHalves {
  std::string first;
  size_t firstPoints = 0;
  std::string second;
  size_t secondPoints = 0;
};

// Splits `body` by the value of the `node` label of its series: each half holds all the series of
// about half its nodes, in their order, so a store that refuses one node's points can be offered
// the others apart. Nothing when the body holds fewer than two nodes or is not a snappy'd
// WriteRequest.
std::optional<RequestHalves> SplitWriteRequestByNode(const std::string& body);

}  // namespace gateway
