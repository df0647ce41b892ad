#pragma once

#include <cstddef>
#include <memory>

#include "common/error.h"
#include "gateway/queue.h"

namespace gateway {

// The durable queue in options.dir; see OpenQueue.
common::Result<std::unique_ptr<Queue>> OpenDiskQueue(const QueueOptions& options);

// What a durable queue holds in memory read ahead of its readers (0 for a memory queue), for
// tests.
size_t ReadAheadBytes(const Queue& queue);

}  // namespace gateway
