#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gateway {

constexpr std::string_view kDefaultQueueDir = "sorvane-gateway-queue";
// A two-hour outage of 1,000 nodes uploading every 60 s, twice over (a node-hour of a typical
// sample takes about 1 MiB queued; see the README).
constexpr size_t kDefaultQueueBytes = size_t{4} << 30;

// The command line of sorvane-gateway.
struct Flags {
  std::string listen = "127.0.0.1:8480";
  std::string tls_cert;
  std::string tls_key;
  std::string auth_file;
  bool no_auth = false;
  std::string metrics_auth_file;
  bool metrics_no_auth = false;
  std::vector<std::string> remote_write;
  std::string remote_write_auth_file;
  std::optional<int64_t> period;  // the "sleep" of every reply; none: reply {}
  std::string instance;           // empty: host name and listen port
  size_t max_process_groups = 100;
  size_t max_series_per_node = 20000;  // a busy host writes about 700
  // Where each store's queue lives, a subdirectory each; empty: in memory only.
  std::string queue_dir = std::string(kDefaultQueueDir);
  size_t queue_bytes = kDefaultQueueBytes;
  bool queue_sync_always = false;                    // flush before answering each upload,
  std::chrono::milliseconds queue_sync_every{1000};  // or at least this often
  size_t remote_write_concurrency = 4;               // requests in flight per store
  std::chrono::milliseconds max_clock_skew{std::chrono::minutes(5)};
  std::optional<std::chrono::milliseconds> max_sample_age;  // none: samples of any age are sent
  std::chrono::seconds node_ttl{3600};
  unsigned max_connections = 4096;
  unsigned max_connections_per_address = 256;
  size_t max_inflight_bytes = size_t{256} << 20;
  bool help = false;
  bool version = false;
};

// An address to listen on: "127.0.0.1:8480", "[::1]:8480", ":8480" (every address).
struct ListenAddress {
  std::string host;  // empty: every address
  uint16_t port = 0;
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

common::Result<ListenAddress> ParseListen(std::string_view text);

}  // namespace gateway
