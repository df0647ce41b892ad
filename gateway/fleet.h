#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/data.h"
#include "common/error.h"
#include "gateway/clock.h"
#include "gateway/series.h"

namespace gateway {

// What the label values of a node's series may take, on average over --max-series-per-node: every
// series key is kept in memory while its node is tracked. An agent's sample averages a fraction of
// it; a node uploading long names (a 4 KiB path per disk) would otherwise hold 100 MiB or more.
constexpr size_t kLabelBytesPerSeries = 64;

struct FleetOptions {
  std::string instance;  // the value of every series' "gateway" label
  size_t maxProcessGroups = 100;
  std::chrono::seconds nodeTtl{3600};
  size_t maxSeriesPerNode = 20000;
  // A node's `when` further than this from the gateway's clock is replaced by the arrival time.
  std::chrono::milliseconds maxClockSkew{std::chrono::minutes(5)};
};

// An upload worked out but not yet in the fleet's state: Fleet::Commit puts it there, once its
// samples are queued; Fleet::Abandon forgets it.
struct FleetUpdate {
  // To write to the stores, unless clock.outOfOrder: such a sample is dropped, but its growth
  // still advances the node's totals and reaches the stores with its next sample.
  // The last `ended` of them are staleness markers of the node's series this sample no longer
  // holds (a process group out of the top N, an interface gone), stamped as the rest.
  std::vector<Sample> samples;
  size_t ended = 0;
  ClockCheck clock;

 private:
  friend class Fleet;
  std::string node;
  size_t shard = 0;
  bool pending = false;
  bool measured = false;  // the clock rule was applied
  std::vector<uint32_t> keys;
  std::vector<uint64_t> values;
  uint64_t ticks = 0;
  std::chrono::steady_clock::time_point now;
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

  // Refuses a sample that maps to more than maxSeriesPerNode series, or whose series' label values
  // take more than kLabelBytesPerSeries times that, so that one node cannot flood the stores, the
  // queues shared with the other nodes, /metrics or the gateway's memory; the error names the
  // bound. Nothing changes either way.
  // `series` is set to the sample's series, as counted.
  common::Error CheckSeriesBound(const common::Data& data, size_t* series = nullptr) const;
  // Works out the node's running totals advanced by the sample's growth, and every series of this
  // sample, label values valid UTF-8, stamped as the clock rule says (see CheckClock) with
  // `arrivalMs` the gateway's wall clock, the node's clock skew among them. Changes nothing until
  // Commit. The samples are built in `reuse`, a previous update's samples handed back, whose
  // memory is used again.
  FleetUpdate Prepare(const std::string& node, const common::Data& data,
                      std::chrono::steady_clock::time_point now, int64_t arrivalMs,
                      std::vector<Sample> reuse = {}) {
    return prepare(node, data, now, arrivalMs, std::move(reuse));
  }
  // Makes the update the node's state. Until Commit or Abandon, a Prepare of the same node waits
  // (other nodes do not), so every update works from the totals the previous one left.
  void Commit(FleetUpdate& update);
  void Abandon(FleetUpdate& update);
  // Prepare and Commit without the clock rule: every series stamped data.WhenSeconds*1000, no skew
  // series, nothing out of order, and only the live series (no staleness markers).
  std::vector<Sample> Apply(const std::string& node, const common::Data& data,
                            std::chrono::steady_clock::time_point now);
  // Every live node's latest series in the text format, with TYPE lines and timestamps.
  void WriteExposition(std::string& out) const;
  // The same text in pieces, each handed to `sink` outside the fleet's locks, so that a large
  // fleet's page (hundreds of bytes per series) need not be held whole, nor uploads wait on a
  // slow reader. At most `maxSeries` series: past them the text ends with a comment that says it
  // was cut, and true is returned.
  bool WriteExposition(const std::function<void(std::string_view)>& sink,
                       size_t maxSeries = SIZE_MAX) const;
  // Forgets the nodes idle for nodeTtl; returns how many.
  size_t Expire(std::chrono::steady_clock::time_point now);
  // The same, handing `forgotten` each forgotten node's name and a staleness marker of each of its
  // series, stamped `wallMs` (or just after the node's last stamp, when that is later: a store
  // refuses a point older than the series' last), called under a shard's lock.
  using Forgotten = std::function<void(const std::string& node, const std::vector<Sample>& ended)>;
  size_t Expire(std::chrono::steady_clock::time_point now, int64_t wallMs,
                const Forgotten& forgotten);
  size_t NodeCount() const;

 private:
  struct Shard;
  struct Node;
  struct LabelSlot;

  FleetUpdate prepare(const std::string& node, const common::Data& data,
                      std::chrono::steady_clock::time_point now, std::optional<int64_t> arrivalMs,
                      std::vector<Sample> reuse = {});
  void Sweep(Shard& shard) const;
  // `s` as the series `id` of `node`, labels sorted by name.
  void FillSample(Sample& s, const Shard& shard, uint32_t id, std::string_view node, double value,
                  int64_t stampMs) const;
  void AppendSkewLine(std::string& out, const std::string& node, const Node& n) const;
  // Appends the line of the node's series i; false when it has no value to write.
  bool AppendSeriesLine(std::string& out, const Shard& shard, const std::string& node,
                        const Node& n, size_t i) const;

  FleetOptions options_;
  std::string instance_;                            // valid UTF-8
  std::vector<std::vector<LabelSlot>> labelOrder_;  // per family: its labels sorted by name
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace gateway
