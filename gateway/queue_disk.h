#pragma once

#include <cstddef>
#include <memory>

#include "common/error.h"
#include "gateway/queue.h"

namespace gateway {

// What a record costs beyond its data, in memory and on disk alike, so that a bound means the same
// in both queues.
inline constexpr size_t kQueueRecordOverhead = 36;

// The durable queue in options.dir; see OpenQueue.
common::Result<std::unique_ptr<Queue>> OpenDiskQueue(const QueueOptions& options);

// What a durable queue's reader holds in memory now (0 for a memory queue), for tests.
size_t ReadAheadBytes(const Queue& queue);

}  // namespace gateway
