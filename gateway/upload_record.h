#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/series.h"

namespace gateway {

// A queued record: one upload's series for one node, as an uncompressed remote-write
// WriteRequest. WriteRequests concatenate into one WriteRequest, so a batch is the records'
// payloads end to end, compressed once.
std::string EncodeRecord(std::string_view node, int64_t newestMs, std::string_view writeRequest);

struct RecordView {
  std::string_view node;
  int64_t newestMs = 0;
  std::string_view writeRequest;
};
// Nothing when `data` is not a record of this format.
std::optional<RecordView> ParseRecord(std::string_view data);

// One upload's series of one node as a queue record, encoded once however many targets take it.
// `samples` carry their labels sorted by name, without __name__.
std::string EncodeUpload(std::string_view node, const std::vector<Sample>& samples);

// The lane of a node's records among `lanes`: always the same for a node, also across restarts
// and builds, since a durable queue keeps each node's records in one lane to keep them in order.
size_t LaneOf(std::string_view node, size_t lanes);

}  // namespace gateway
