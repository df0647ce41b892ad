#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "gateway/string_map.h"

namespace gateway {

// All users together: a gateway of a larger fleet raises it.
constexpr size_t kDefaultMaxNodes = 20000;
// An ops credential that writes a few hundred hosts.
constexpr size_t kDefaultMaxNodesPerUser = 1000;
// A thousand busy hosts of about 700 series each, with room to spare. A series costs the gateway
// up to about 700 bytes when every upload brings new label values (its key, its value, a counter
// kept while it is missing, keys not yet swept): a credential at this bound was measured at
// 680 MiB at most, however it shaped its uploads.
constexpr size_t kDefaultMaxSeriesPerUser = 1000000;

struct NodeBoundsOptions {
  size_t maxNodes = kDefaultMaxNodes;
  size_t maxNodesPerUser = kDefaultMaxNodesPerUser;
  size_t maxSeriesPerUser = kDefaultMaxSeriesPerUser;
  std::chrono::seconds nodeTtl{3600};
};

// One user's nodes, as the status page shows them.
struct UserNodes {
  std::string user;      // empty when uploads need no credentials
  size_t nodes = 0;      // tracked nodes whose first upload was this user's
  size_t series = 0;     // in those nodes' latest uploads
  bool bounded = false;  // held to maxNodesPerUser and maxSeriesPerUser
  uint64_t refused = 0;  // uploads refused at a bound
};

struct NodeBoundsStatus {
  size_t maxNodes = 0;
  size_t maxNodesPerUser = 0;
  size_t maxSeriesPerUser = 0;
  size_t nodes = 0;
  std::vector<UserNodes> users;  // those held to the bounds or refused at least once, by name
};

// The nodes the gateway tracks, and whose uploads brought each in. A tracked node costs memory
// (its series, its liveness, its lines on /metrics) until it is forgotten, so a new node id is
// taken only within maxNodes for all users together and, for a user allowed several or any node
// ids, within maxNodesPerUser for that user; such a user's nodes also hold at most
// maxSeriesPerUser series together, whatever their number. A node already tracked is taken as
// long as it does not grow past that; one not heard from for nodeTtl is forgotten and frees its
// place. Thread-safe.
class NodeBounds {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Refusals are logged at most once per this, with a count of those not logged.
  static constexpr std::chrono::seconds kLogEvery{10};

  explicit NodeBounds(NodeBoundsOptions options);
  NodeBounds(const NodeBounds&) = delete;
  NodeBounds& operator=(const NodeBounds&) = delete;

  // Takes an upload of `series` series of `node` by `user` at `now`; `bounded`: the user is held
  // to the bounds of a user (it may write several or any node ids). `fresh` tells whether the node
  // is new. A refusal is counted for the user and logged, and its text names the bound and its
  // flag.
  common::Error Admit(std::string_view node, std::string_view user, bool bounded, size_t series,
                      SteadyTime now, bool& fresh);
  // Gives back the place of a node new in an upload that was not taken after all.
  void Release(std::string_view node);
  // Forgets the nodes not taken for nodeTtl; returns how many.
  size_t Expire(SteadyTime now);

  NodeBoundsStatus Status() const;
  // sorvane_gateway_nodes_refused_total, a series per user and bound that refused it at least
  // once.
  void WriteMetrics(std::string& out) const;

 private:
  enum Bound { kMaxNodes, kMaxNodesPerUser, kMaxSeriesPerUser, kBounds };
  struct Node {
    uint32_t user;  // index into users_: whose upload brought it in
    size_t series;
    SteadyTime last;
  };
  struct User {
    std::string name;
    size_t nodes = 0;
    size_t series = 0;
    bool bounded = false;
    std::array<uint64_t, kBounds> refused{};
  };

  uint32_t userLocked(std::string_view user);
  common::Error refuseLocked(User& u, Bound bound, std::string_view node, std::string_view user,
                             const std::string& why, SteadyTime now);

  const NodeBoundsOptions options_;
  mutable std::mutex mu_;  // guards everything below
  StringMap<Node> nodes_;
  std::vector<User> users_;
  StringMap<uint32_t> userIndex_;
  SteadyTime lastLog_{};
  bool logged_ = false;
  uint64_t unlogged_ = 0;
};

}  // namespace gateway
