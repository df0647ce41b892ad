#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/flags.h"
#include "agent/http_client.h"
#include "agent/utils/util_procfs.h"
#include "common/data.h"
#include "common/util_config.h"

namespace agent {

// One new sample: stamped with the clock-tick rate, the uptime and the time, then filled by every
// collector in the cycle's order (memory, CPU, network, disks, processes and ports, system
// information, Nginx, Apache, MySQL, PostgreSQL). Collectors' errors are ignored: a section that
// cannot be read is left as its collector left it.
std::unique_ptr<common::Data> BuildSample(HttpClient& client, const common::Config& config,
                                          const utils::HostFs& fs = utils::HostFs::Real());

// What `curr` takes from the sample before it: growth of every running total, the process list
// without idle kernel threads, and the milliseconds between the two.
void ApplyPreviousSample(common::Data& curr, const common::Data& prev);

// The collection cycle: sample, upload, sleep, until the server asks the agent to end. Returns
// the exit status (0).
int RunCycle(const Flags& flags, const common::Config& config, const std::string& serverUrl,
             HttpClient& client);

// Whole seconds of the first field of /proc/uptime, 0 when it does not parse.
uint64_t ParseUptime(std::string_view text);

// Milliseconds from `prev` to `curr` on the monotonic clock, rounded half up; 0 unless later.
uint64_t MillisBetween(const common::TimeStamp& prev, const common::TimeStamp& curr);

}  // namespace agent
