#pragma once

#include "agent/http_client.h"
#include "agent/utils/util_procfs.h"
#include "common/data.h"
#include "common/error.h"
#include "common/util_config.h"

// The collectors: each fills its section of the sample and returns the first error it met, leaving
// what it already stored. The cycle calls them in this order and ignores their errors.
namespace data {

common::Error GetDataMemory(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());
common::Error GetDataCPU(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());
common::Error GetDataNetwork(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());
common::Error GetDataDisks(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());
common::Error GetDataProcessesPorts(common::Data& data,
                                    const utils::HostFs& fs = utils::HostFs::Real());
common::Error GetDataSysInfo(common::Data& data, const utils::HostFs& fs = utils::HostFs::Real());

common::Error GetDataAppNginx(agent::HttpClient& client, const common::Config& config,
                              common::Data& data);
common::Error GetDataAppApache(agent::HttpClient& client, const common::Config& config,
                               common::Data& data);
common::Error GetDataAppMysql(agent::HttpClient& client, const common::Config& config,
                              common::Data& data);
common::Error GetDataAppPgsql(agent::HttpClient& client, const common::Config& config,
                              common::Data& data);

}  // namespace data
