/*
 * Decides whether an upload may take or keep a place among the tracked nodes, and keeps the counts
 * that decision rests on. Admit charges a node's series to the user whose upload first brought it
 * in, whoever sends the later ones. Release and Expire take the same charge off again, so a user's
 * nodes and series stay the sums over the entries of nodes_ that point to it. Users are not
 * removed, as those entries hold their index. A refusal leaves the sums alone and goes through
 * refuseLocked, whose counters feed Status and WriteMetrics.
 */
#include "gateway/node_bounds.h"

#include <algorithm>
#include <numeric>

#include "common/json_writer.h"
#include "common/message.h"
#include "gateway/exposition.h"

namespace gateway {

namespace {

// In the order of the enum Bound, by which WriteMetrics indexes them: a new bound needs its name
// at the same position.
constexpr std::string_view kBoundNames[] = {"max_nodes", "max_nodes_per_user",
                                            "max_series_per_user"};

}  // namespace

NodeBounds::NodeBounds(NodeBoundsOptions options) : options_(options) {}

// Finds the user's index or adds the user at the end. Nodes keep an index because push_back may
// move users_, so a User& taken before this call must not be used after it.
uint32_t NodeBounds::userLocked(std::string_view user) {
  auto it = userIndex_.find(user);
  if (it != userIndex_.end()) return it->second;
  const auto index = static_cast<uint32_t>(users_.size());
  users_.push_back(User{std::string(user)});
  userIndex_.emplace(std::string(user), index);
  return index;
}

common::Error NodeBounds::Admit(std::string_view node, std::string_view user, bool bounded,
                                size_t series, SteadyTime now, bool& fresh) {
  std::lock_guard lock(mu_);
  fresh = false;
  // Built for a refusal only: every upload passes here.
  auto named = [](std::string_view u) { return "user \"" + common::ValidUtf8(u) + "\""; };
  if (auto it = nodes_.find(node); it != nodes_.end()) {
    Node& n = it->second;
    // The bound is the owner's, even when another user sends this upload. With owner.series 990,
    // n.series 100 and a bound of 1000, an upload of 110 series gives 1000 and passes; one of 120
    // gives 1010 and is refused.
    User& owner = users_[n.user];
    // Uploads that do not grow the node always pass: its series are in memory already.
    if (owner.bounded && series > n.series &&
        owner.series - n.series + series > options_.maxSeriesPerUser) {
      return refuseLocked(owner, kMaxSeriesPerUser, node, user,
                          named(owner.name) + " writes " +
                              std::to_string(owner.series) + " series; this node's growth from " +
                              std::to_string(n.series) + " to " + std::to_string(series) +
                              " would pass --max-series-per-user " +
                              std::to_string(options_.maxSeriesPerUser),
                          now);
    }
    owner.series = owner.series - n.series + series;
    n.series = series;
    // Uploads may reach the lock in another order than their `now`, so the time is kept from going
    // back.
    n.last = std::max(n.last, now);
    return {};
  }
  // Added before the bounds are tested, so that a refused first upload has a user to be counted
  // under.
  const uint32_t index = userLocked(user);
  User& u = users_[index];
  // Once set it stays set, and later growth of the user's nodes is held to the bound by it.
  u.bounded = u.bounded || bounded;
  const std::string later =
      ": a new node id is taken once a node has been silent for --node-ttl (" +
      std::to_string(options_.nodeTtl.count()) + " s)";
  if (nodes_.size() >= options_.maxNodes) {
    return refuseLocked(u, kMaxNodes, node, user,
                        "the gateway already tracks " + std::to_string(nodes_.size()) +
                            " nodes, the bound of --max-nodes" + later,
                        now);
  }
  if (bounded && u.nodes >= options_.maxNodesPerUser) {
    return refuseLocked(u, kMaxNodesPerUser, node, user,
                        named(user) + " already writes " + std::to_string(u.nodes) +
                            " nodes, the bound of --max-nodes-per-user" + later,
                        now);
  }
  if (bounded && u.series + series > options_.maxSeriesPerUser) {
    return refuseLocked(u, kMaxSeriesPerUser, node, user,
                        named(user) + " writes " + std::to_string(u.series) +
                            " series; with this node's " + std::to_string(series) +
                            " they would pass --max-series-per-user " +
                            std::to_string(options_.maxSeriesPerUser),
                        now);
  }
  nodes_.emplace(std::string(node), Node{index, series, now});
  ++u.nodes;
  u.series += series;
  fresh = true;
  return {};
}

common::Error NodeBounds::refuseLocked(User& u, Bound bound, std::string_view node,
                                       std::string_view user, const std::string& why,
                                       SteadyTime now) {
  ++u.refused[bound];
  // The first refusal is logged at once. If four more come within kLogEvery they only raise the
  // counters, and the next line logged says "and 4 more".
  if (logged_ && now - lastLog_ < kLogEvery) {
    ++unlogged_;
  } else {
    const std::string more =
        unlogged_ > 0 ? " (and " + std::to_string(unlogged_) + " more since the last such line)"
                      : "";
    common::Printf("refused node \"{}\"{}: {}{}\n", common::ValidUtf8(node),
                   user.empty() ? std::string() : " of user \"" + common::ValidUtf8(user) + "\"", why,
                   more);
    logged_ = true;
    lastLog_ = now;
    unlogged_ = 0;
  }
  return common::Error(why);
}

// An unknown node changes nothing, so a second call for the same node does not lower the sums
// twice.
void NodeBounds::Release(std::string_view node) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  User& u = users_[it->second.user];
  --u.nodes;
  u.series -= it->second.series;
  nodes_.erase(it);
}

// The predicate itself takes the node off its user's sums, which works because erase_if calls it
// once for each entry. A node silent for exactly nodeTtl goes.
size_t NodeBounds::Expire(SteadyTime now) {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::erase_if(nodes_, [&](const auto& entry) {
    if (now - entry.second.last < options_.nodeTtl) return false;
    User& u = users_[entry.second.user];
    --u.nodes;
    u.series -= entry.second.series;
    return true;
  }));
}

NodeBoundsStatus NodeBounds::Status() const {
  NodeBoundsStatus s;
  s.maxNodes = options_.maxNodes;
  s.maxNodesPerUser = options_.maxNodesPerUser;
  s.maxSeriesPerUser = options_.maxSeriesPerUser;
  std::lock_guard lock(mu_);
  s.nodes = nodes_.size();
  for (const User& u : users_) {
    const uint64_t refused = std::accumulate(u.refused.begin(), u.refused.end(), uint64_t{0});
    if (u.bounded || refused > 0) {
      s.users.push_back(UserNodes{common::ValidUtf8(u.name), u.nodes, u.series, u.bounded, refused});
    }
  }
  std::sort(s.users.begin(), s.users.end(),
            [](const UserNodes& a, const UserNodes& b) { return a.user < b.user; });
  return s;
}

void NodeBounds::WriteMetrics(std::string& out) const {
  AppendFamilyHead(out, Own::kNodesRefused);
  std::lock_guard lock(mu_);
  for (const User& u : users_) {
    for (int b = 0; b < kBounds; ++b) {
      if (u.refused[b] == 0) continue;
      AppendSampleLine(out,
                       Sample{std::string(NameOf(Own::kNodesRefused)),
                              {{"bound", std::string(kBoundNames[b])}, {"user", common::ValidUtf8(u.name)}},
                              static_cast<double>(u.refused[b]),
                              0},
                       false);
    }
  }
}

}  // namespace gateway
