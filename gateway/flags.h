#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gateway/node_bounds.h"

namespace gateway {

constexpr std::string_view kDefaultQueueDir = "sorvane-gateway-queue";
// A two-hour outage of 1,000 nodes uploading every 60 s, twice over (a node-hour of a typical
// sample takes about 1 MiB queued; see the README).
constexpr size_t kDefaultQueueBytes = size_t{4} << 30;

// The fleet's series on one /metrics page: at about 100 bytes a line, a page of 100 MB, which a
// scraper reads within its time limit. A larger fleet is written to a store by remote write.
constexpr size_t kDefaultMetricsMaxSeries = 1000000;

// The command line of sorvane-gateway.
struct Flags {
  std::string listen = "127.0.0.1:8480";
  std::string tlsCert;
  std::string tlsKey;
  std::string authFile;
  bool noAuth = false;
  std::string metricsAuthFile;
  bool metricsNoAuth = false;
  std::vector<std::string> remoteWrite;
  std::string remoteWriteAuthFile;
  std::optional<int64_t> period;  // the "sleep" of every reply; none: reply {}
  std::string instance;           // empty: host name and listen port
  size_t maxProcessGroups = 100;
  size_t maxSeriesPerNode = 20000;  // a busy host writes about 700
  // Where each store's queue lives, a subdirectory each; empty: in memory only.
  std::string queueDir = std::string(kDefaultQueueDir);
  size_t queueBytes = kDefaultQueueBytes;
  bool queueSyncAlways = false;                    // flush before answering each upload,
  std::chrono::milliseconds queueSyncEvery{1000};  // or at least this often
  size_t remoteWriteConcurrency = 4;               // requests in flight per store
  std::chrono::milliseconds maxClockSkew{std::chrono::minutes(5)};
  std::optional<std::chrono::milliseconds> maxSampleAge;  // none: samples of any age are sent
  // What agents are told to keep of what they could not send, and send again; 0: nothing.
  std::chrono::seconds agentBacklog{3600};
  std::chrono::seconds nodeTtl{3600};
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 256;
  size_t maxInflightBytes = size_t{256} << 20;
  size_t maxNodes = kDefaultMaxNodes;                  // tracked at once, all users together
  size_t maxNodesPerUser = kDefaultMaxNodesPerUser;    // of a user allowed several or any nodes
  size_t maxSeriesPerUser = kDefaultMaxSeriesPerUser;  // of such a user's nodes together
  size_t metricsMaxSeries = kDefaultMetricsMaxSeries;
  bool help = false;
  bool version = false;
};

// Parses argv with GNU long options. An unknown option, a missing or malformed value, or options
// that contradict each other give an error whose text says which; -h and --version set their field
// and skip the checks of the rest.
common::Result<Flags> ParseFlags(int argc, char* const* argv);

// The --help text.
std::string Usage();

// The --version text.
std::string VersionText();

// "1h", "30m", "90s", "1h30m" or a bare number of seconds; at least one second.
common::Result<std::chrono::seconds> ParseDuration(std::string_view text);

// A byte count: "268435456", "256MiB", "64KiB", "1GiB" (also "k", "M", "G" as binary units).
common::Result<size_t> ParseBytes(std::string_view text);

}  // namespace gateway
