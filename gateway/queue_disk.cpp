#include "gateway/queue_disk.h"

namespace gateway {

common::Result<std::unique_ptr<Queue>> OpenDiskQueue(const QueueOptions& options) {
  return {nullptr, common::Error("queue directory " + options.dir + ": durable queue not built yet")};
}

}  // namespace gateway
