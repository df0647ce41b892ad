#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/series.h"

namespace gateway {

struct LivenessOptions {
  std::string instance;  // the value of every series' "gateway" label
  std::chrono::seconds nodeTtl{3600};
  // A node's expected interval until two of its uploads have arrived: the period the gateway asks
  // for, or the agent's default.
  std::chrono::milliseconds firstInterval{60000};
};

// What the gateway knows of one node's uploads, as the status page shows it.
struct NodeStatus {
  std::string node;  // valid UTF-8
  bool up = false;
  int64_t lastUploadMs = 0;  // the gateway's wall clock at its last upload's arrival
  double ageSeconds = 0;     // since then
  double intervalSeconds = 0;
  std::optional<double> clockSkewSeconds;
  std::optional<uint64_t> samplesMissed;  // when its agent numbers its samples
  uint64_t uploads = 0;
  std::vector<std::pair<std::string, uint64_t>> refusals;  // by reason, in first-seen order
  size_t series = 0;                                       // in its last upload
  std::string user;                                        // who wrote its last upload
};

// Whether each node the gateway tracks still reports. A node's interval is learned from the gaps
// between its uploads' arrivals on the gateway's steady clock (the median of the recent ones, so
// one late or doubled upload moves it little); the node is down once it has missed kMissed of its
// intervals, and stays listed, down, until forgotten after nodeTtl. A node going down and coming
// back is logged, a line each, at most kChangeLines a minute and then one line for the rest.
// Thread-safe.
class Liveness {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  static constexpr int kMissed = 3;
  static constexpr size_t kGapsKept = 9;
  // Agents sample every few seconds at the least; a shorter learned interval is two uploads
  // crossing, not a period.
  static constexpr std::chrono::milliseconds kMinInterval{1000};
  // Lines a minute about nodes going down or coming back; past them, one line counts the rest.
  static constexpr size_t kChangeLines = 20;
  static constexpr std::chrono::seconds kChangeWindow{60};

  explicit Liveness(LivenessOptions options);
  ~Liveness();
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // An upload of `node` was taken at `now` (`wall` by the system clock), carrying `series` series,
  // written by `user`.
  void Uploaded(std::string_view node, std::string_view user, size_t series, SteadyTime now,
                WallTime wall);
  // An upload of `node` was refused for `reason`. Counted only for a node already tracked, so
  // refusals cannot fill the gateway with nodes that never reported.
  void Refused(std::string_view node, std::string_view reason);
  // The node's clock minus the gateway's, as last measured; kept for the page only.
  void SetClockSkew(std::string_view node, double seconds);
  // Samples the node's agent took and never delivered, in all; kept for the page only.
  void SetMissed(std::string_view node, uint64_t samples);

  // The points due at `now` of sorvane_node_up and sorvane_node_last_upload_timestamp_seconds,
  // stamped `wall` and labelled as the fleet's series (gateway, node): a node's two at most once
  // per its own interval, and at once when it goes down or comes back. Logs the nodes that went
  // down. Called often (every second), it keeps the stores within about an interval of each node.
  std::vector<Sample> Due(SteadyTime now, WallTime wall);
  // The same two families for /metrics, with HELP and TYPE lines and without timestamps.
  void WriteExposition(std::string& out, SteadyTime now) const;
  // Every tracked node whose name `match` accepts (all without one), in no given order.
  std::vector<NodeStatus> Nodes(const std::function<bool(std::string_view)>& match,
                                SteadyTime now) const;
  // How many nodes are tracked, and how many of them are up.
  std::pair<size_t, size_t> Counts(SteadyTime now) const;
  // Forgets the nodes without an upload for nodeTtl; returns how many.
  size_t Expire(SteadyTime now);
  // The same, adding to `markers` a staleness marker stamped `wall` for each of the two series of
  // every node forgotten, so the stores stop showing it at once.
  size_t Expire(SteadyTime now, WallTime wall, std::vector<Sample>& markers);

  const std::string& instance() const { return instance_; }

 private:
  struct Node;
  struct Shard;
  struct ChangeLog;
  enum class Change { kDown, kBack };

  // Logs that `node` went down or came back, within the lines a minute allowed.
  void logChange(Change change, const std::string& line, SteadyTime now);
  // Past the minute: the line that counts what was not logged in it.
  void rollChangeLogLocked(SteadyTime now);

  // Applies `change` to `node` when it is tracked.
  void changeKnown(std::string_view node, const std::function<void(Node&)>& change);
  std::chrono::nanoseconds interval(const Node& n) const;
  bool up(const Node& n, SteadyTime now) const;
  Shard& shardOf(std::string_view node) const;

  const LivenessOptions options_;
  std::string instance_;  // valid UTF-8
  std::vector<std::unique_ptr<Shard>> shards_;
  std::unique_ptr<ChangeLog> changes_;
};

}  // namespace gateway
