#include "gateway/fleet.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "common/json_writer.h"
#include "gateway/exposition.h"
#include "gateway/fnv.h"
#include "gateway/mapping.h"
#include "gateway/string_map.h"

namespace gateway {
namespace {

constexpr size_t kShards = 16;
// A node's entry holds a key id in its low 24 bits and, above them, how many of the node's
// samples in a row have gone without the series.
constexpr uint32_t kIdBits = 24;
constexpr uint32_t kIdMask = (uint32_t{1} << kIdBits) - 1;
constexpr uint32_t kNoId = kIdMask;
// A counter missing from this many samples in a row is forgotten (it restarts from 0 should it
// come back); until then its total is kept, so a process group leaving the top N and coming back
// continues where it was.
constexpr uint32_t kMaxAbsent = 240;
// Missing counters kept per node at most: this many, or as many as the latest sample has series.
constexpr size_t kMinAbsentKept = 256;
constexpr std::string_view kSkewFamily = NameOf(Own::kNodeClockSkew);
constexpr std::string_view kMissedFamily = NameOf(Own::kNodeSamplesMissed);
constexpr uint8_t kStateRecord = 1;
constexpr uint8_t kForgottenRecord = 2;

void putVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
void putBytes(std::string& out, std::string_view b) {
  putVarint(out, b.size());
  out += b;
}

// Reads what the put functions wrote; any read past the end sets `bad`.
struct Reader {
  std::string_view in;
  bool bad = false;
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    bad = true;
    return 0;
  }
  uint64_t u64() {
    if (in.size() < 8) {
      bad = true;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
    in.remove_prefix(8);
    return v;
  }
  uint8_t u8() {
    if (in.empty()) {
      bad = true;
      return 0;
    }
    const auto v = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return v;
  }
  std::string_view bytes() {
    const uint64_t n = varint();
    if (bad || n > in.size()) {
      bad = true;
      return {};
    }
    std::string_view v = in.substr(0, n);
    in.remove_prefix(n);
    return v;
  }
};

// Series keys name their family by its place in Families(): a record of a gateway whose list was
// another cannot be read.
uint64_t familiesFingerprint() {
  static const uint64_t fingerprint = [] {
    uint64_t h = Fnv1a64({});
    // Each name ends with a byte no name holds.
    auto mix = [&](std::string_view s) { h = Fnv1a64("\xff", Fnv1a64(s, h)); };
    for (const Family& f : Families()) {
      mix(f.name);
      for (size_t i = 0; i < f.labelCount; ++i) mix(f.labels[i]);
    }
    return h;
  }();
  return fingerprint;
}

}  // namespace

// The series keys of one shard's nodes, each stored once; nodes hold their ids.
class KeyPool {
 public:
  // The key's id, added when new; kNoId when the id space is used up.
  uint32_t Intern(std::string_view key) {
    auto it = map_.find(key);
    if (it != map_.end()) return it->second;
    uint32_t id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      if (byId_.size() >= kNoId) return kNoId;
      id = static_cast<uint32_t>(byId_.size());
      byId_.push_back(nullptr);
      family_.push_back(0);
    }
    it = map_.emplace(std::string(key), id).first;
    byId_[id] = &it->first;
    family_[id] = KeyFamily(key);
    return id;
  }
  // Whether `id` names `key` still: cheaper than looking the key up, when the id is a good guess.
  bool Names(uint32_t id, std::string_view key) const {
    return id < byId_.size() && byId_[id] != nullptr && *byId_[id] == key;
  }
  std::string_view Key(uint32_t id) const { return *byId_[id]; }
  uint8_t Family(uint32_t id) const { return family_[id]; }
  size_t Live() const { return map_.size(); }
  size_t IdSpace() const { return byId_.size(); }

  // Forgets every key whose id is not marked in `used`.
  void Sweep(const std::vector<bool>& used) {
    for (uint32_t id = 0; id < byId_.size(); ++id) {
      if (byId_[id] == nullptr || used[id]) continue;
      map_.erase(map_.find(std::string_view(*byId_[id])));
      byId_[id] = nullptr;
      free_.push_back(id);
    }
  }

 private:
  StringMap<uint32_t> map_;
  std::vector<const std::string*> byId_;
  std::vector<uint8_t> family_;
  std::vector<uint32_t> free_;
};

struct Fleet::Node {
  std::vector<uint32_t> keys;    // ascending by id
  std::vector<uint64_t> values;  // a counter's total, or a gauge's latest value
  int64_t whenMs = 0;            // the stamp of the last sample taken: the node's mark
  bool marked = false;
  bool hasSkew = false;  // skewSeconds was measured (the clock rule was applied)
  double skewSeconds = 0;
  // An upload of the node is between Prepare and Commit: the next waits, so that each works from
  // the totals the previous one left.
  bool busy = false;
  uint64_t ticks = 0;
  std::chrono::steady_clock::time_point lastSeen;
  // The identity of the node's last sample taken, when its agent says it; its samples missed.
  std::string run;
  uint64_t lastSeq = 0;
  uint64_t missed = 0;
  uint64_t version = 0;  // of its state, raised by each change
  // The key ids of its last upload's entries in their order: an agent sends its series in much
  // the same order each time, so these are the next upload's ids but for a few.
  std::vector<uint32_t> order;
};

struct Fleet::Shard {
  mutable std::mutex mu;  // guards everything below
  std::unordered_map<std::string, Node> nodes;
  KeyPool pool;
  size_t liveAfterSweep = 0;
  // Updates prepared and not committed yet: their keys are in the pool, in no node, so the pool
  // is not swept meanwhile.
  size_t pending = 0;
  std::condition_variable idle;  // a node stopped being busy
};

// Where one label of a family's sorted label list takes its value from.
struct Fleet::LabelSlot {
  static constexpr size_t kGateway = 5;
  static constexpr size_t kNode = 6;
  std::string_view name;
  size_t source;  // a position among the key's label values, or kGateway, or kNode
};

namespace {

// The number a stored value stands for; false when it has none (CPU time without a tick rate).
bool valueOf(const Family& f, uint64_t raw, uint64_t ticks, double& v) {
  switch (f.unit) {
    case Unit::kCount:
      v = static_cast<double>(raw);
      return true;
    case Unit::kSigned:
      v = static_cast<double>(static_cast<int64_t>(raw));
      return true;
    case Unit::kDouble:
      v = std::bit_cast<double>(raw);
      return true;
    case Unit::kTicks:
      // Totals stay in whole ticks; dividing only here keeps them exact.
      if (ticks == 0) return false;
      v = static_cast<double>(raw) / static_cast<double>(ticks);
      return true;
  }
  return false;
}

int64_t millisOf(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return std::clamp(seconds, -kMax, kMax) * 1000;
}

}  // namespace

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  common::AppendValidUtf8(instance_, options_.instance);
  for (const Family& f : Families()) {
    std::vector<LabelSlot> slots;
    for (size_t i = 0; i < f.labelCount; ++i) slots.push_back(LabelSlot{f.labels[i], i});
    slots.push_back(LabelSlot{"gateway", LabelSlot::kGateway});
    slots.push_back(LabelSlot{"node", LabelSlot::kNode});
    std::sort(slots.begin(), slots.end(),
              [](const LabelSlot& a, const LabelSlot& b) { return a.name < b.name; });
    labelOrder_.push_back(std::move(slots));
  }
  for (size_t i = 0; i < kShards; ++i) shards_.push_back(std::make_unique<Shard>());
}

Fleet::~Fleet() = default;

common::Error Fleet::CheckSeriesBound(const common::Data& data, size_t* counted) const {
  thread_local Emitter emitter;
  thread_local std::vector<std::string_view> keys;
  const std::vector<Family>& families = Families();
  const size_t maxBytes = kLabelBytesPerSeries * options_.maxSeriesPerNode;
  emitter.Clear();
  // Room for every key of a sample within both bounds (a key frames each of its labels in 4
  // bytes): what is past it is only counted.
  emitter.Limit(maxBytes + 32 * options_.maxSeriesPerNode);
  MapSample(data, options_.maxProcessGroups, emitter);
  size_t series = emitter.added();
  size_t bytes = emitter.labelBytes();
  if ((series > options_.maxSeriesPerNode || bytes > maxBytes) && emitter.complete()) {
    // Entries of one series (an interface listed twice) are one series.
    keys.clear();
    for (const Emitter::Item& item : emitter.items()) keys.push_back(emitter.Key(item));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    series = keys.size();
    bytes = 0;
    for (std::string_view key : keys) {
      bytes += key.size() - 1 - 4 * families[KeyFamily(key)].labelCount;
    }
    keys.clear();
  }
  emitter.Clear();
  if (counted != nullptr) *counted = series;
  if (series > options_.maxSeriesPerNode) {
    return common::Error("the sample maps to " + std::to_string(series) +
                         " series, more than --max-series-per-node " +
                         std::to_string(options_.maxSeriesPerNode));
  }
  if (bytes > maxBytes) {
    return common::Error("the sample's series carry " + std::to_string(bytes) +
                         " bytes of label values, more than " + std::to_string(maxBytes) + " (" +
                         std::to_string(kLabelBytesPerSeries) +
                         " a series of --max-series-per-node)");
  }
  return {};
}

std::vector<Sample> Fleet::Apply(const std::string& node, const common::Data& data,
                                 std::chrono::steady_clock::time_point now) {
  FleetUpdate u = prepare(node, data, now, std::nullopt);
  Commit(u);
  u.samples.resize(u.samples.size() - u.ended);
  return std::move(u.samples);
}

FleetUpdate Fleet::prepare(const std::string& node, const common::Data& data,
                           std::chrono::steady_clock::time_point now,
                           std::optional<int64_t> arrivalMs, std::vector<Sample> reuse,
                           const SampleIdentity* identity, std::optional<int64_t> sentMs) {
  struct Incoming {
    uint32_t id;
    uint32_t seq;
    uint64_t value;
  };
  // Scratch space reused by each server thread, so a steady stream of uploads allocates little.
  thread_local Emitter emitter;
  thread_local std::vector<Incoming> incoming;
  thread_local std::vector<uint32_t> keys;
  thread_local std::vector<uint64_t> values;
  thread_local std::vector<std::pair<uint32_t, double>> ended;  // series gone: id, last value

  emitter.Clear();
  MapSample(data, options_.maxProcessGroups, emitter);
  std::string nodeLabel;
  common::AppendValidUtf8(nodeLabel, node);
  const std::vector<Family>& families = Families();

  FleetUpdate update;
  update.samples = std::move(reuse);
  update.shard = std::hash<std::string>{}(nodeLabel) % kShards;
  Shard& shard = *shards_[update.shard];
  std::vector<Sample>& out = update.samples;
  std::unique_lock<std::mutex> lock(shard.mu);
  Node* nodeState = &shard.nodes[nodeLabel];
  while (nodeState->busy) {
    shard.idle.wait(lock);
    nodeState = &shard.nodes[nodeLabel];
  }
  Node& n = *nodeState;
  n.busy = true;
  update.node = nodeLabel;
  update.now = now;
  update.pending = true;
  update.version = n.version + 1;
  ++shard.pending;
  if (identity != nullptr && !n.run.empty() && n.run == identity->run &&
      identity->sequence <= n.lastSeq) {
    // Taken before: its answer was lost and the agent sent it again.
    update.duplicate = true;
    out.clear();
    return update;
  }
  update.identified = identity != nullptr || !n.run.empty();
  update.run = identity != nullptr ? identity->run : n.run;
  update.sequence = identity != nullptr ? identity->sequence : n.lastSeq;
  if (identity != nullptr && !n.run.empty() && n.run == identity->run &&
      identity->sequence > n.lastSeq + 1) {
    update.missed = identity->sequence - n.lastSeq - 1;
  }
  update.missedTotal = n.missed + update.missed;
  const int64_t whenMs = millisOf(data.WhenSeconds);
  update.measured = arrivalMs.has_value();
  update.clock = arrivalMs ? CheckClock(whenMs, *arrivalMs,
                                        n.marked ? std::optional<int64_t>(n.whenMs) : std::nullopt,
                                        options_.maxClockSkew, sentMs)
                           : ClockCheck{whenMs, 0, false, false};

  incoming.clear();
  uint32_t seq = 0;
  const std::vector<Emitter::Item>& items = emitter.items();
  n.order.resize(items.size(), kNoId);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view key = emitter.Key(items[i]);
    uint32_t id = n.order[i];
    if (!shard.pool.Names(id, key)) id = n.order[i] = shard.pool.Intern(key);
    if (id != kNoId) incoming.push_back(Incoming{id, seq++, items[i].value});
  }
  std::sort(incoming.begin(), incoming.end(), [](const Incoming& a, const Incoming& b) {
    return a.id != b.id ? a.id < b.id : a.seq < b.seq;
  });
  // Entries of one series in one sample: growth summed, the last gauge value kept.
  size_t m = 0;
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (m > 0 && incoming[m - 1].id == incoming[i].id) {
      Incoming& prev = incoming[m - 1];
      prev.value = families[shard.pool.Family(prev.id)].counter
                       ? SaturatingAdd(prev.value, incoming[i].value)
                       : incoming[i].value;
    } else {
      incoming[m++] = incoming[i];
    }
  }
  incoming.resize(m);

  // Merge with the node's series, both ascending by id.
  keys.clear();
  values.clear();
  ended.clear();
  size_t present = 0, absent = 0;
  size_t a = 0, b = 0;
  while (a < n.keys.size() || b < incoming.size()) {
    const uint32_t oldId = a < n.keys.size() ? (n.keys[a] & kIdMask) : kNoId;
    const uint32_t newId = b < incoming.size() ? incoming[b].id : kNoId;
    if (newId <= oldId && b < incoming.size()) {
      uint64_t v = incoming[b].value;
      if (newId == oldId && families[shard.pool.Family(newId)].counter) {
        v = SaturatingAdd(n.values[a], v);
      }
      keys.push_back(newId);
      values.push_back(v);
      ++present;
      if (newId == oldId) ++a;
      ++b;
      continue;
    }
    // Only in the node: the series ends here, if it was written last time. A counter keeps its
    // total for a while; a gauge goes.
    const uint32_t missed = (n.keys[a] >> kIdBits) + 1;
    double last;
    if (missed == 1 && valueOf(families[shard.pool.Family(oldId)], n.values[a], n.ticks, last)) {
      ended.emplace_back(oldId, last);
    }
    if (families[shard.pool.Family(oldId)].counter && missed <= kMaxAbsent) {
      keys.push_back(oldId | missed << kIdBits);
      values.push_back(n.values[a]);
      ++absent;
    }
    ++a;
  }
  const size_t absentKept = std::max(present, kMinAbsentKept);
  if (absent > absentKept) {
    // Keep the missing counters seen most recently.
    std::vector<uint32_t> misses;
    for (uint32_t k : keys) {
      if ((k >> kIdBits) != 0) misses.push_back(k >> kIdBits);
    }
    std::nth_element(misses.begin(), misses.begin() + static_cast<ptrdiff_t>(absentKept - 1),
                     misses.end());
    const uint32_t limit = misses[absentKept - 1];
    size_t atLimit = static_cast<size_t>(
        std::count_if(misses.begin(), misses.begin() + static_cast<ptrdiff_t>(absentKept),
                      [&](uint32_t x) { return x == limit; }));
    size_t w = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint32_t missed = keys[i] >> kIdBits;
      if (missed > limit || (missed == limit && atLimit == 0)) continue;
      if (missed == limit) --atLimit;
      keys[w] = keys[i];
      values[w] = values[i];
      ++w;
    }
    keys.resize(w);
    values.resize(w);
  }
  update.keys.assign(keys.begin(), keys.end());
  update.values.assign(values.begin(), values.end());
  update.ticks = data.TicksPerSecond;
  // Into the Samples of `reuse`, whose strings keep their capacity: an upload's series then
  // allocate nothing when a thread's uploads are alike.
  size_t used = 0;
  auto next = [&]() -> Sample& {
    if (used == out.size()) out.emplace_back();
    return out[used++];
  };
  for (size_t i = 0; i < update.keys.size(); ++i) {
    if ((update.keys[i] >> kIdBits) != 0) continue;
    const uint32_t id = update.keys[i];
    double v;
    if (!valueOf(families[shard.pool.Family(id)], update.values[i], update.ticks, v)) continue;
    FillSample(next(), shard, id, nodeLabel, v, update.clock.stampMs);
  }
  if (arrivalMs) {
    Sample& skew = next();
    skew.name.assign(kSkewFamily);
    skew.labels.resize(2);
    skew.labels[0].name.assign("gateway");
    skew.labels[0].value.assign(instance_);
    skew.labels[1].name.assign("node");
    skew.labels[1].value.assign(nodeLabel);
    skew.value = update.clock.skewSeconds;
    skew.timestampMs = update.clock.stampMs;
  }
  if (update.identified) {
    Sample& missed = next();
    missed.name.assign(kMissedFamily);
    missed.labels.resize(2);
    missed.labels[0].name.assign("gateway");
    missed.labels[0].value.assign(instance_);
    missed.labels[1].name.assign("node");
    missed.labels[1].value.assign(nodeLabel);
    missed.value = static_cast<double>(update.missedTotal);
    missed.timestampMs = update.clock.stampMs;
  }
  // Last, so that they follow every live series' point of the same stamp.
  for (const auto& [id, last] : ended) {
    FillSample(next(), shard, id, nodeLabel, kStaleMarker, update.clock.stampMs);
  }
  update.ended = ended.size();
  out.erase(out.begin() + static_cast<ptrdiff_t>(used), out.end());
  return update;
}

void Fleet::Commit(FleetUpdate& update) {
  if (!update.pending) return;
  update.pending = false;
  Shard& shard = *shards_[update.shard];
  std::lock_guard<std::mutex> lock(shard.mu);
  --shard.pending;
  // Busy, so still there: Expire leaves busy nodes alone.
  Node& n = shard.nodes[update.node];
  n.busy = false;
  shard.idle.notify_all();
  apply(update, n);
  if (n.keys.capacity() > 2 * n.keys.size() + 64) {
    n.keys.shrink_to_fit();
    n.values.shrink_to_fit();
  }
  if (update.measured) {
    n.skewSeconds = update.clock.skewSeconds;
    n.hasSkew = true;
  }
  n.lastSeen = update.now;
  // Keys of series no node holds any more are released once they outnumber the rest.
  if (shard.pending == 0 && shard.pool.Live() > 2 * shard.liveAfterSweep + 4096) Sweep(shard);
}

void Fleet::apply(const FleetUpdate& update, Node& n) {
  n.keys.assign(update.keys.begin(), update.keys.end());
  n.values.assign(update.values.begin(), update.values.end());
  if (!update.clock.outOfOrder) {
    n.whenMs = update.clock.stampMs;
    n.marked = true;
  }
  n.ticks = update.ticks;
  if (update.identified) {
    n.run = update.run;
    n.lastSeq = update.sequence;
    n.missed = update.missedTotal;
  }
  n.version = std::max(n.version, update.version);
}

void Fleet::Abandon(FleetUpdate& update) {
  if (!update.pending) return;
  update.pending = false;
  Shard& shard = *shards_[update.shard];
  std::lock_guard<std::mutex> lock(shard.mu);
  --shard.pending;
  auto it = shard.nodes.find(update.node);
  if (it == shard.nodes.end()) return;
  it->second.busy = false;
  // A record of the update may be in a journal: what replaces it must be newer.
  it->second.version = std::max(it->second.version, update.version);
  // A node first seen in this upload is not left behind empty.
  if (it->second.keys.empty() && !it->second.marked) shard.nodes.erase(it);
  shard.idle.notify_all();
}

void Fleet::FillSample(Sample& s, const Shard& shard, uint32_t id, std::string_view node,
                       double value, int64_t stampMs) const {
  const uint8_t f = shard.pool.Family(id);
  std::string_view labelValues[5];
  size_t count = 0;
  ForEachKeyLabel(shard.pool.Key(id), [&](std::string_view l) { labelValues[count++] = l; });
  s.name.assign(Families()[f].name);
  const std::vector<LabelSlot>& order = labelOrder_[f];
  s.labels.resize(order.size());
  for (size_t j = 0; j < order.size(); ++j) {
    const LabelSlot& slot = order[j];
    std::string_view v = slot.source == LabelSlot::kGateway ? std::string_view(instance_)
                         : slot.source == LabelSlot::kNode  ? node
                                                            : labelValues[slot.source];
    s.labels[j].name.assign(slot.name);
    s.labels[j].value.assign(v);
  }
  s.value = value;
  s.timestampMs = stampMs;
}

void Fleet::Sweep(Shard& shard) const {
  std::vector<bool> used(shard.pool.IdSpace());
  for (const auto& [name, n] : shard.nodes) {
    for (uint32_t k : n.keys) used[k & kIdMask] = true;
  }
  shard.pool.Sweep(used);
  shard.liveAfterSweep = shard.pool.Live();
}

bool Fleet::AppendSeriesLine(std::string& out, const Shard& shard, const std::string& node,
                             const Node& n, size_t i) const {
  const uint32_t id = n.keys[i];
  const Family& family = Families()[shard.pool.Family(id)];
  double v;
  if (!valueOf(family, n.values[i], n.ticks, v)) return false;
  out += family.name;
  out += '{';
  size_t label = 0;
  ForEachKeyLabel(shard.pool.Key(id), [&](std::string_view value) {
    out += family.labels[label++];
    out += "=\"";
    AppendLabelValue(out, value);
    out += "\",";
  });
  out += "gateway=\"";
  AppendLabelValue(out, instance_);
  out += "\",node=\"";
  AppendLabelValue(out, node);
  out += "\"} ";
  AppendSampleValue(out, v);
  out += ' ';
  common::AppendJsonInt(out, n.whenMs);
  out += '\n';
  return true;
}

void Fleet::WriteExposition(std::string& out) const {
  WriteExposition([&out](std::string_view piece) { out += piece; });
}

bool Fleet::WriteExposition(const std::function<void(std::string_view)>& sink,
                            size_t maxSeries) const {
  // The text format wants each family's lines together, so the nodes are walked once per
  // family, each shard locked in turn; what one shard wrote goes to the sink after its unlock.
  const std::vector<Family>& families = Families();
  std::string piece;
  size_t written = 0;
  bool cut = false;
  auto flush = [&] {
    if (piece.size() >= 64 * 1024) {
      sink(piece);
      piece.clear();
    }
  };
  for (size_t f = 0; f < families.size() && !cut; ++f) {
    AppendFamilyHead(piece, families[f].name, TypeName(families[f]), families[f].help);
    for (const auto& shard : shards_) {
      {
        std::lock_guard<std::mutex> lock(shard->mu);
        for (auto it = shard->nodes.begin(); it != shard->nodes.end() && !cut; ++it) {
          const auto& [name, n] = *it;
          for (size_t i = 0; i < n.keys.size(); ++i) {
            if ((n.keys[i] >> kIdBits) != 0 || shard->pool.Family(n.keys[i]) != f) continue;
            if (written == maxSeries) {
              cut = true;
              break;
            }
            if (AppendSeriesLine(piece, *shard, name, n, i)) ++written;
          }
        }
      }
      flush();
      if (cut) break;
    }
  }
  // The skew of the nodes whose uploads went through the clock rule, if any.
  bool skewHead = false;
  for (const auto& shard : shards_) {
    if (cut) break;
    {
      std::lock_guard<std::mutex> lock(shard->mu);
      for (const auto& [name, n] : shard->nodes) {
        if (!n.hasSkew) continue;
        if (written == maxSeries) {
          cut = true;
          break;
        }
        if (!skewHead) {
          AppendFamilyHead(piece, Own::kNodeClockSkew);
          skewHead = true;
        }
        AppendNodeLine(piece, kSkewFamily, name, n.skewSeconds, n.whenMs);
        ++written;
      }
    }
    flush();
  }
  bool missedHead = false;
  for (const auto& shard : shards_) {
    if (cut) break;
    {
      std::lock_guard<std::mutex> lock(shard->mu);
      for (const auto& [name, n] : shard->nodes) {
        if (n.run.empty()) continue;
        if (written == maxSeries) {
          cut = true;
          break;
        }
        if (!missedHead) {
          AppendFamilyHead(piece, Own::kNodeSamplesMissed);
          missedHead = true;
        }
        AppendNodeLine(piece, kMissedFamily, name, static_cast<double>(n.missed), n.whenMs);
        ++written;
      }
    }
    flush();
  }
  if (cut) {
    piece += "# The fleet's series end here, cut at --metrics-max-series " +
             std::to_string(maxSeries) + ": remote write carries them all.\n";
  }
  if (!piece.empty()) sink(piece);
  return cut;
}

void Fleet::AppendNodeLine(std::string& out, std::string_view family, const std::string& node,
                           double value, int64_t whenMs) const {
  out += family;
  out += "{gateway=\"";
  AppendLabelValue(out, instance_);
  out += "\",node=\"";
  AppendLabelValue(out, node);
  out += "\"} ";
  AppendSampleValue(out, value);
  out += ' ';
  common::AppendJsonInt(out, whenMs);
  out += '\n';
}

size_t Fleet::Expire(std::chrono::steady_clock::time_point now) { return Expire(now, 0, {}); }

size_t Fleet::Expire(std::chrono::steady_clock::time_point now, int64_t wallMs,
                     const Forgotten& forgotten) {
  const std::vector<Family>& families = Families();
  std::vector<Sample> ended;
  size_t gone = 0;
  for (auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    gone += static_cast<size_t>(std::erase_if(shard->nodes, [&](const auto& entry) {
      const Node& n = entry.second;
      if (now - n.lastSeen < options_.nodeTtl || n.busy) return false;
      if (options_.onForget) {
        std::string record;
        record += static_cast<char>(kForgottenRecord);
        put64(record, familiesFingerprint());
        putBytes(record, entry.first);
        put64(record, n.version + 1);
        options_.onForget(record);
      }
      if (!forgotten) return true;
      const int64_t stamp = n.marked ? std::max(wallMs, n.whenMs + 1) : wallMs;
      ended.clear();
      for (size_t i = 0; i < n.keys.size(); ++i) {
        double v;
        if ((n.keys[i] >> kIdBits) != 0 ||
            !valueOf(families[shard->pool.Family(n.keys[i])], n.values[i], n.ticks, v)) {
          continue;
        }
        FillSample(ended.emplace_back(), *shard, n.keys[i], entry.first, kStaleMarker, stamp);
      }
      if (n.hasSkew) {
        ended.push_back(Sample{std::string(kSkewFamily),
                               {{"gateway", instance_}, {"node", entry.first}},
                               kStaleMarker,
                               stamp});
      }
      if (!n.run.empty()) {
        ended.push_back(Sample{std::string(kMissedFamily),
                               {{"gateway", instance_}, {"node", entry.first}},
                               kStaleMarker,
                               stamp});
      }
      if (!ended.empty()) forgotten(entry.first, ended);
      return true;
    }));
    if (shard->pending == 0) Sweep(*shard);
  }
  return gone;
}

size_t Fleet::NodeCount() const {
  size_t count = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard->mu);
    count += shard->nodes.size();
  }
  return count;
}

std::string Fleet::recordLocked(const Shard& shard, std::string_view node, const Node& n) const {
  std::string out;
  out.reserve(64 + n.keys.size() * 48);
  out += static_cast<char>(kStateRecord);
  put64(out, familiesFingerprint());
  putBytes(out, node);
  put64(out, n.version);
  put64(out, static_cast<uint64_t>(n.whenMs));
  out += static_cast<char>(n.marked ? 1 : 0);
  put64(out, n.ticks);
  putBytes(out, n.run);
  put64(out, n.lastSeq);
  put64(out, n.missed);
  putVarint(out, n.keys.size());
  for (size_t i = 0; i < n.keys.size(); ++i) {
    putBytes(out, shard.pool.Key(n.keys[i] & kIdMask));
    putVarint(out, n.keys[i] >> kIdBits);
    put64(out, n.values[i]);
  }
  return out;
}

std::string Fleet::StateRecord(const FleetUpdate& update) const {
  if (!update.pending || update.duplicate) return {};
  const Shard& shard = *shards_[update.shard];
  std::lock_guard<std::mutex> lock(shard.mu);
  // The node as Commit will leave it.
  Node n;
  auto it = shard.nodes.find(update.node);
  if (it != shard.nodes.end()) {
    n.whenMs = it->second.whenMs;
    n.marked = it->second.marked;
    n.run = it->second.run;
    n.lastSeq = it->second.lastSeq;
    n.missed = it->second.missed;
  }
  apply(update, n);
  return recordLocked(shard, update.node, n);
}

std::string Fleet::CurrentRecord(const std::string& node) {
  std::string label;
  common::AppendValidUtf8(label, node);
  Shard& shard = *shards_[std::hash<std::string>{}(label) % kShards];
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.nodes.find(label);
  if (it == shard.nodes.end()) return {};
  ++it->second.version;
  return recordLocked(shard, label, it->second);
}

void Fleet::WriteStates(const std::function<void(std::string_view record)>& write) {
  std::vector<std::string> names;
  std::string record;
  for (auto& shard : shards_) {
    names.clear();
    {
      std::lock_guard<std::mutex> lock(shard->mu);
      for (const auto& [name, n] : shard->nodes) names.push_back(name);
    }
    for (const std::string& name : names) {
      {
        std::unique_lock<std::mutex> lock(shard->mu);
        // A record of an update under way may be in the journal: what the snapshot holds of the
        // node must be at least as new.
        shard->idle.wait(lock, [&] {
          auto it = shard->nodes.find(name);
          return it == shard->nodes.end() || !it->second.busy;
        });
        auto it = shard->nodes.find(name);
        if (it == shard->nodes.end()) continue;
        record = recordLocked(*shard, name, it->second);
      }
      write(record);
    }
  }
}

bool Fleet::Restore(std::string_view record, std::chrono::steady_clock::time_point now) {
  Reader r{record};
  const uint8_t kind = r.u8();
  if (r.bad || (kind != kStateRecord && kind != kForgottenRecord)) return false;
  if (r.u64() != familiesFingerprint() || r.bad) return false;
  const std::string_view node = r.bytes();
  const uint64_t version = r.u64();
  if (r.bad) return false;
  const std::string name(node);
  Shard& shard = *shards_[std::hash<std::string>{}(name) % kShards];
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.nodes.find(name);
  if (it != shard.nodes.end() && (it->second.busy || it->second.version > version)) return true;
  if (kind == kForgottenRecord) {
    if (it != shard.nodes.end()) shard.nodes.erase(it);
    return true;
  }
  Node n;
  n.version = version;
  n.whenMs = static_cast<int64_t>(r.u64());
  n.marked = r.u8() != 0;
  n.ticks = r.u64();
  n.run = std::string(r.bytes());
  n.lastSeq = r.u64();
  n.missed = r.u64();
  const uint64_t count = r.varint();
  if (r.bad || count > record.size()) return false;
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  entries.reserve(count);
  for (uint64_t i = 0; i < count && !r.bad; ++i) {
    const std::string_view key = r.bytes();
    const uint64_t absent = r.varint();
    const uint64_t value = r.u64();
    if (r.bad || key.empty() || KeyFamily(key) >= Families().size() || absent > kMaxAbsent) {
      return false;
    }
    const uint32_t id = shard.pool.Intern(key);
    if (id == kNoId) continue;
    entries.emplace_back(id | static_cast<uint32_t>(absent) << kIdBits, value);
  }
  if (r.bad) return false;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return (a.first & kIdMask) < (b.first & kIdMask); });
  for (const auto& [key, value] : entries) {
    if (!n.keys.empty() && (n.keys.back() & kIdMask) == (key & kIdMask)) continue;
    n.keys.push_back(key);
    n.values.push_back(value);
  }
  n.lastSeen = now;
  shard.nodes[name] = std::move(n);
  return true;
}

}  // namespace gateway
