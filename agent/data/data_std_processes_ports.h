#pragma once

// The ports section: the listening sockets and the active connection counts of each process group,
// found through the descriptors of the group's first process.

#include <cstdint>
#include <memory>

#include "agent/data/data_std_processes.h"
#include "agent/data/data_std_socket_tables.h"
#include "agent/utils/util_procfs.h"
#include "common/data.h"

namespace data {

// Builds the ports section from the descriptors of each group's first process, skipping pid 2,
// kernel threads (parent 2) and `ownPid`.
std::unique_ptr<common::DataPorts> collectPorts(const common::Data& data,
                                                const DataNetworkList& sockets, uint64_t ownPid,
                                                const utils::HostFs& fs);

}  // namespace data
