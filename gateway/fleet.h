#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/data.h"
#include "common/error.h"
#include "gateway/series.h"

namespace gateway {

struct FleetOptions {
  std::string instance;  // the value of every series' "gateway" label
  size_t max_process_groups = 100;
  std::chrono::seconds node_ttl{3600};
  size_t max_series_per_node = 20000;
};

// The fleet's state: for each node, the running totals of its counters and the latest value of
// its gauges, kept compact (series keys stored once per shard, numbers in flat arrays) so that
// tens of thousands of nodes fit in little memory. Thread-safe; nodes are spread over shards,
// each with its own lock.
class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Refuses a sample that maps to more than max_series_per_node series, so that one node cannot
  // flood the stores, the queues shared with the other nodes, or /metrics; the error names the
  // bound. Nothing changes either way.
  common::Error CheckSeriesBound(const common::Data& data) const;
  // Advances the node's running totals by the sample's growth and returns every series of this
  // sample, label values valid UTF-8, stamped data.WhenSeconds*1000.
  std::vector<Sample> Apply(const std::string& node, const common::Data& data,
                            std::chrono::steady_clock::time_point now);
  // Every live node's latest series in the text format, with TYPE lines and timestamps.
  void WriteExposition(std::string& out) const;
  // The same text in pieces, each handed to `sink` outside the fleet's locks, so that a large
  // fleet's page (hundreds of bytes per series) need not be held whole, nor uploads wait on a
  // slow reader.
  void WriteExposition(const std::function<void(std::string_view)>& sink) const;
  // Forgets the nodes idle for node_ttl; returns how many.
  size_t Expire(std::chrono::steady_clock::time_point now);
  size_t NodeCount() const;

 private:
  struct Shard;
  struct Node;
  struct LabelSlot;

  void Sweep(Shard& shard) const;
  void AppendSeriesLine(std::string& out, const Shard& shard, const std::string& node,
                        const Node& n, size_t i) const;

  FleetOptions options_;
  std::string instance_;                            // valid UTF-8
  std::vector<std::vector<LabelSlot>> labelOrder_;  // per family: its labels sorted by name
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace gateway
