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
  // Told, under a lock, the record saying a node was forgotten (see Fleet::Restore).
  std::function<void(std::string_view record)> onForget = {};
};

// Which sample an upload is, as an agent offered resends says: the agent's run (drawn at its
// start) and the sample's number in that run.
struct SampleIdentity {
  std::string run;
  uint64_t sequence = 0;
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
  // The node took this sample before (same run and sequence, its answer lost): there is nothing
  // to write and nothing changes; Abandon it.
  bool duplicate = false;
  // Samples of the node's run that never arrived, seen as a gap before this one; and the node's
  // total of them, as written.
  uint64_t missed = 0;
  uint64_t missedTotal = 0;

 private:
  friend class Fleet;
  std::string node;
  std::string run;
  uint64_t sequence = 0;
  bool identified = false;  // the node has said who its samples are, now or before
  uint64_t version = 0;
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
  // With `identity`, a sample the node took before is a duplicate (see FleetUpdate), a gap in its
  // run's sequence is counted, and the node's series include sorvane_node_samples_missed_total;
  // with `sentMs`, the node's clock is judged by the time it sent the upload (CheckClock).
  FleetUpdate Prepare(const std::string& node, const common::Data& data,
                      std::chrono::steady_clock::time_point now, int64_t arrivalMs,
                      std::vector<Sample> reuse = {}, const SampleIdentity* identity = nullptr,
                      std::optional<int64_t> sentMs = std::nullopt) {
    return prepare(node, data, now, arrivalMs, std::move(reuse), identity, sentMs);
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

  // What must outlive the gateway of each node (running totals, its series, the mark of its
  // clock, the identity of its last sample) as records for the node journal, each with a version
  // so that the newest of a node wins however the records are ordered.
  // The node's state once `update` is committed.
  std::string StateRecord(const FleetUpdate& update) const;
  // The node's state as it stands, newer than any record given before; empty when it is not
  // tracked. After an Abandon, so that a journal does not keep what was abandoned.
  std::string CurrentRecord(const std::string& node);
  // Every tracked node's state, a record each, waiting for a node under update to be committed.
  void WriteStates(const std::function<void(std::string_view record)>& write);
  // Makes a record the node's state (or forgets the node, for a record of that), unless the node
  // holds a newer one; `now` counts as its last upload. False when the record is not one this
  // gateway reads (another version's series), and then nothing changes.
  bool Restore(std::string_view record, std::chrono::steady_clock::time_point now);

 private:
  struct Shard;
  struct Node;
  struct LabelSlot;

  FleetUpdate prepare(const std::string& node, const common::Data& data,
                      std::chrono::steady_clock::time_point now, std::optional<int64_t> arrivalMs,
                      std::vector<Sample> reuse = {}, const SampleIdentity* identity = nullptr,
                      std::optional<int64_t> sentMs = std::nullopt);
  std::string recordLocked(const Shard& shard, std::string_view node, const Node& n) const;
  // What an update leaves in its node, the same for Commit and for the record written before it.
  static void apply(const FleetUpdate& update, Node& n);
  void Sweep(Shard& shard) const;
  // `s` as the series `id` of `node`, labels sorted by name.
  void FillSample(Sample& s, const Shard& shard, uint32_t id, std::string_view node, double value,
                  int64_t stampMs) const;
  // The line of one of a node's own series (its clock skew, its samples missed).
  void AppendNodeLine(std::string& out, std::string_view family, const std::string& node,
                      double value, int64_t whenMs) const;
  // Appends the line of the node's series i; false when it has no value to write.
  bool AppendSeriesLine(std::string& out, const Shard& shard, const std::string& node,
                        const Node& n, size_t i) const;

  FleetOptions options_;
  std::string instance_;                            // valid UTF-8
  std::vector<std::vector<LabelSlot>> labelOrder_;  // per family: its labels sorted by name
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace gateway
