/*
 * Tracks when each node last uploaded and derives from that whether it is up. Uploaded creates and
 * updates a node's entry and learns its interval; the other setters change entries that exist
 * already. Due, called periodically, turns the entries into samples for the stores and notices
 * nodes that went down, while WriteExposition, Nodes and Counts compute the state afresh at the
 * time they are given. Entries are spread over shards, each with its own mutex, and the log
 * limiter has another; no method holds two of these at once. Expire drops silent nodes and ends
 * their series.
 */
#include "gateway/liveness.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/json_writer.h"
#include "common/message.h"
#include "gateway/clock.h"
#include "gateway/exposition.h"
#include "gateway/string_map.h"

namespace gateway {
namespace {

constexpr size_t kShards = 16;
constexpr std::string_view kUp = NameOf(Own::kNodeUp);
constexpr std::string_view kLastUpload = NameOf(Own::kNodeLastUpload);

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// One node's state, read and written under its shard's mutex. `last` is on the steady clock and
// decides up or down; lastWallMs is what gets reported, so a step of the system clock does not
// take a node down.
struct Liveness::Node {
  SteadyTime last;
  int64_t lastWallMs = 0;
  // The first gapCount entries are valid; gapNext is the slot to write next, which holds the
  // oldest gap once the ring is full.
  std::array<std::chrono::nanoseconds, kGapsKept> gaps{};  // a ring of the latest gaps
  size_t gapCount = 0;
  size_t gapNext = 0;
  std::chrono::nanoseconds interval{0};  // learned from gaps; 0 before the first
  uint64_t uploads = 0;
  std::vector<std::pair<std::string, uint64_t>> refusals;
  size_t series = 0;
  std::string user;
  std::optional<double> skew;
  std::optional<uint64_t> missed;
  // What went to the stores last: when, and whether it said up. Nothing yet when !written.
  bool written = false;
  bool writtenUp = false;
  SteadyTime writtenAt;
  bool down = false;  // seen down (and logged so) since its last upload
};

// Limits the log lines about changes: those past kChangeLines in a window are just counted, by
// direction, until the window rolls over.
struct Liveness::ChangeLog {
  std::mutex mu;  // guards the rest
  bool started = false;
  SteadyTime since;  // the minute's start
  size_t lines = 0;  // logged in this minute
  size_t moreDown = 0;
  size_t moreBack = 0;
};

struct Liveness::Shard {
  mutable std::mutex mu;  // guards nodes
  StringMap<Node> nodes;
};

Liveness::Liveness(LivenessOptions options)
    : options_(std::move(options)), changes_(std::make_unique<ChangeLog>()) {
  common::AppendValidUtf8(instance_, options_.instance);
  // The shards are all made here and the vector does not change afterwards, so shardOf can read it
  // without a lock.
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

Liveness::~Liveness() = default;

Liveness::Shard& Liveness::shardOf(std::string_view node) const {
  // Callers pass the name after ValidUtf8, the same form used as the map's key; hashing the raw
  // bytes could lead to another shard.
  return *shards_[std::hash<std::string_view>{}(node) % kShards];
}

std::chrono::nanoseconds Liveness::interval(const Node& n) const {
  // The floor applies to the configured first interval as well as to a learned one, so no node is
  // down before kMissed * kMinInterval, 3 s, without an upload.
  return std::max<std::chrono::nanoseconds>(
      n.gapCount > 0 ? n.interval : std::chrono::nanoseconds(options_.firstInterval), kMinInterval);
}

bool Liveness::up(const Node& n, SteadyTime now) const {
  // With an interval of 60 s a node is up at 179 s and down at exactly 180 s.
  return now - n.last < kMissed * interval(n);
}

void Liveness::Uploaded(std::string_view node, std::string_view user, size_t series, SteadyTime now,
                        WallTime wall) {
  const std::string name = common::ValidUtf8(node);
  Shard& shard = shardOf(name);
  std::string back;
  {
    std::lock_guard lock(shard.mu);
    auto [it, fresh] = shard.nodes.try_emplace(name);
    Node& n = it->second;
    // The message is built before n.last is overwritten below, as it tells how long the silence
    // was.
    if (n.down) {
      n.down = false;
      back = fmt::format("node \"{}\" is back after {:.0f} s without an upload\n", name,
                         seconds(now - n.last));
    }
    // A first upload has no gap to measure. Concurrent uploads may get the lock out of the order
    // of their times; one older than `last` is counted but adds no negative gap and does not move
    // `last` back.
    if (!fresh && now >= n.last) {
      n.gaps[n.gapNext] = now - n.last;
      n.gapNext = (n.gapNext + 1) % kGapsKept;
      n.gapCount = std::min(n.gapCount + 1, kGapsKept);
      // A copy, because nth_element reorders its range and the ring must keep its order of
      // arrival. Gaps of 60, 61 and 5 s have their middle at index 1, so the interval is 60 s. An
      // outage enters the ring as one long gap, which the median absorbs once there are enough
      // others.
      std::array<std::chrono::nanoseconds, kGapsKept> sorted = n.gaps;
      auto end = sorted.begin() + static_cast<ptrdiff_t>(n.gapCount);
      // The upper median: of two gaps, the longer, so that one short gap (an upload sent twice)
      // does not have the node declared down before its next one is due.
      auto mid = sorted.begin() + static_cast<ptrdiff_t>(n.gapCount / 2);
      std::nth_element(sorted.begin(), mid, end);
      n.interval = *mid;
    }
    if (fresh || now >= n.last) n.last = now;
    n.lastWallMs = WallMs(wall);
    ++n.uploads;
    n.series = series;
    if (n.user != user) n.user = common::ValidUtf8(user);
  }
  // Logged after the shard's lock is released, so that printing does not hold up other nodes'
  // uploads.
  if (!back.empty()) logChange(Change::kBack, back, now);
}

void Liveness::Refused(std::string_view node, std::string_view reason) {
  const std::string name = common::ValidUtf8(node);
  Shard& shard = shardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(name);
  if (it == shard.nodes.end()) return;
  auto& refusals = it->second.refusals;
  auto r = std::find_if(refusals.begin(), refusals.end(),
                        [&](const auto& entry) { return entry.first == reason; });
  if (r == refusals.end()) {
    refusals.emplace_back(std::string(reason), 1);
  } else {
    ++r->second;
  }
}

void Liveness::changeKnown(std::string_view node, const std::function<void(Node&)>& change) {
  const std::string name = common::ValidUtf8(node);
  Shard& shard = shardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.nodes.find(name);
  // `change` runs under the shard's lock, so it must not call back into this class.
  if (it != shard.nodes.end()) change(it->second);
}

void Liveness::SetClockSkew(std::string_view node, double seconds) {
  changeKnown(node, [&](Node& n) { n.skew = seconds; });
}

void Liveness::SetMissed(std::string_view node, uint64_t samples) {
  changeKnown(node, [&](Node& n) { n.missed = samples; });
}

std::vector<Sample> Liveness::Due(SteadyTime now, WallTime wall) {
  {
    std::lock_guard lock(changes_->mu);
    // Rolled here too, so that the line counting the rest comes out even when no further node
    // changes.
    rollChangeLogLocked(now);
  }
  const int64_t stamp = WallMs(wall);
  std::vector<Sample> out;
  std::vector<std::string> downs;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    for (auto& [name, n] : shard->nodes) {
      const bool isUp = up(n, now);
      // n.down makes this one line per outage; the next upload clears it.
      if (!isUp && !n.down) {
        n.down = true;
        downs.push_back(
            fmt::format("node \"{}\" is down: no upload for {:.0f} s, {} of its {:g} s intervals\n",
                        name, seconds(now - n.last), kMissed, seconds(interval(n))));
      }
      // Skips a node whose state is as last written and whose interval has not passed. At 60 s a
      // steady node is written about once a minute, while a change of state goes out on the next
      // call.
      if (n.written && n.writtenUp == isUp && now - n.writtenAt < interval(n)) continue;
      n.written = true;
      n.writtenUp = isUp;
      n.writtenAt = now;
      std::vector<Label> labels = {{"gateway", instance_}, {"node", name}};
      out.push_back(Sample{std::string(kUp), labels, isUp ? 1.0 : 0.0, stamp});
      // The last use of labels, which may therefore be moved; the sample before it needed a copy.
      out.push_back(Sample{std::string(kLastUpload), std::move(labels),
                           static_cast<double>(n.lastWallMs) / 1000.0, stamp});
    }
  }
  for (const std::string& line : downs) logChange(Change::kDown, line, now);
  return out;
}

void Liveness::logChange(Change change, const std::string& line, SteadyTime now) {
  std::lock_guard lock(changes_->mu);
  ChangeLog& c = *changes_;
  // Rolling first counts this line in the window that it falls in, not in one that is over.
  rollChangeLogLocked(now);
  if (c.lines < kChangeLines) {
    ++c.lines;
    common::PrintMessage(line);
  } else {
    ++(change == Change::kDown ? c.moreDown : c.moreBack);
  }
}

void Liveness::rollChangeLogLocked(SteadyTime now) {
  ChangeLog& c = *changes_;
  // A window starts at the first call after the previous one ended, not on a fixed minute.
  if (c.started && now - c.since < kChangeWindow) return;
  if (c.moreDown > 0 || c.moreBack > 0) {
    std::string more;
    if (c.moreDown > 0) more = fmt::format("{} more nodes down", c.moreDown);
    if (c.moreBack > 0) {
      // With 5 down and 2 back, the line reads "... and 5 more nodes down and 2 more back in the
      // last minute".
      more += more.empty() ? fmt::format("{} more nodes back", c.moreBack)
                           : fmt::format(" and {} more back", c.moreBack);
    }
    common::Printf("... and {} in the last minute\n", more);
  }
  c.started = true;
  c.since = now;
  c.lines = 0;
  c.moreDown = 0;
  c.moreBack = 0;
}

void Liveness::WriteExposition(std::string& out, SteadyTime now) const {
  // Both families are walked at once, each into its own part of the page.
  std::string ups, lasts;
  for (const auto& shard : shards_) {
    // Shards are locked one after another, so the page is not a single instant across nodes, but
    // the two lines of a node agree.
    std::lock_guard lock(shard->mu);
    for (const auto& [name, n] : shard->nodes) {
      for (std::string* part : {&ups, &lasts}) {
        *part += part == &ups ? kUp : kLastUpload;
        *part += "{gateway=\"";
        AppendLabelValue(*part, instance_);
        *part += "\",node=\"";
        AppendLabelValue(*part, name);
        *part += "\"} ";
      }
      ups += up(n, now) ? "1\n" : "0\n";
      AppendSampleValue(lasts, static_cast<double>(n.lastWallMs) / 1000.0);
      lasts += '\n';
    }
  }
  // The exposition format wants a family's lines together under its head, hence the two buffers.
  AppendFamilyHead(out, Own::kNodeUp);
  out += ups;
  AppendFamilyHead(out, Own::kNodeLastUpload);
  out += lasts;
}

std::vector<NodeStatus> Liveness::Nodes(const std::function<bool(std::string_view)>& match,
                                        SteadyTime now) const {
  std::vector<NodeStatus> out;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    for (const auto& [name, n] : shard->nodes) {
      if (match && !match(name)) continue;
      NodeStatus& s = out.emplace_back();
      s.node = name;
      s.up = up(n, now);
      s.lastUploadMs = n.lastWallMs;
      s.ageSeconds = seconds(now - n.last);
      s.intervalSeconds = seconds(interval(n));
      s.clockSkewSeconds = n.skew;
      s.samplesMissed = n.missed;
      s.uploads = n.uploads;
      s.refusals = n.refusals;
      s.series = n.series;
      s.user = n.user;
    }
  }
  return out;
}

std::pair<size_t, size_t> Liveness::Counts(SteadyTime now) const {
  size_t total = 0, upCount = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    total += shard->nodes.size();
    for (const auto& [name, n] : shard->nodes) upCount += up(n, now) ? 1 : 0;
  }
  return {total, upCount};
}

size_t Liveness::Expire(SteadyTime now) {
  std::vector<Sample> markers;
  // The markers, stamped with the clock's epoch, are dropped with the local vector.
  return Expire(now, WallTime(), markers);
}

size_t Liveness::Expire(SteadyTime now, WallTime wall, std::vector<Sample>& markers) {
  const int64_t stamp = WallMs(wall);
  size_t gone = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    gone += static_cast<size_t>(std::erase_if(shard->nodes, [&](const auto& entry) {
      // Silence of exactly nodeTtl is enough to be forgotten. A node that uploads again later
      // starts as new, with no learned interval, refusals or upload count.
      if (now - entry.second.last < options_.nodeTtl) return false;
      for (std::string_view family : {kUp, kLastUpload}) {
        // Names and labels must equal those that Due writes, or the marker would end some other
        // series. The name is copied before erase_if destroys the entry.
        markers.push_back(Sample{std::string(family),
                                 {{"gateway", instance_}, {"node", entry.first}},
                                 kStaleMarker,
                                 stamp});
      }
      return true;
    }));
  }
  return gone;
}

}  // namespace gateway
