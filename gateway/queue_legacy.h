#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The durable queue's first format (one log, records found again by a marker and a checksum, the
// first unacknowledged seq in "acked"), read once to move its records into the lanes.
namespace gateway {

struct LegacyRecord {
  uint32_t samples = 0;
  int64_t oldestMs = 0;
  std::string data;
};

struct LegacyQueue {
  std::vector<std::string> files;  // names in the directory that belong to the old format
  uint64_t damagedBytes = 0;
  uint64_t records = 0;  // handed to the visitor
};

// Whether `name` is a file of the old format ("acked" or a 20-digit ".seg").
bool IsLegacyQueueFile(const std::string& name);

// Hands `visit` every intact record of the old-format queue in `dir` not yet acknowledged, in
// order; files that cannot be read count as damaged.
LegacyQueue ReadLegacyQueue(const std::string& dir,
                            const std::function<void(LegacyRecord&&)>& visit);

}  // namespace gateway
