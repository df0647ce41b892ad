#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/liveness.h"
#include "gateway/node_bounds.h"
#include "gateway/store_status.h"

namespace gateway {

// What a request to the status page asks for: its query arguments, read leniently (a value that
// does not parse is taken as absent), since people type them.
struct StatusQuery {
  enum class State { kAll, kUp, kDown };
  enum class Sort { kName, kDown, kAge, kUploads, kSeries };
  static constexpr size_t kDefaultLimit = 500;  // rows of the HTML page
  static constexpr size_t kMaxLimit = 10000;

  std::string node = {};  // part of the node's name, in any ASCII case
  State state = State::kAll;
  Sort sort = Sort::kName;
  size_t limit = 0;  // 0: kDefaultLimit for the HTML page, every node for JSON
  size_t offset = 0;
  bool json = false;  // format=json
};

using QueryArgs = std::vector<std::pair<std::string_view, std::string_view>>;
StatusQuery ParseStatusQuery(const QueryArgs& args);

// Whether `filter` occurs in `node`, ASCII letters in either case.
bool NodeNameMatches(std::string_view node, std::string_view filter);

// Everything one status page shows; the renderers below are pure functions of it.
struct StatusSnapshot {
  std::string gateway;  // the gateway label's value
  std::string version;
  int64_t nowMs = 0;  // wall clock
  size_t nodesTracked = 0;
  size_t nodesUp = 0;
  size_t nodesMatched = 0;        // by the name filter and state
  StatusQuery query;              // its limit and offset as applied
  std::vector<NodeStatus> nodes;  // the page's rows, in order
  std::vector<StoreStatus> stores;
  NodeBoundsStatus bounds;
};

// Keeps the rows of `nodes` in the query's state, sorts them and keeps the query's page, into
// `into` (nodes, nodesMatched, query).
void SelectPage(std::vector<NodeStatus> nodes, const StatusQuery& query, StatusSnapshot& into);

// The snapshot of the gateway's state that a query asks for.
StatusSnapshot TakeStatusSnapshot(const Liveness& liveness, const StoreStatusSource& stores,
                                  const StatusQuery& query, std::string_view gateway,
                                  Liveness::SteadyTime now, Liveness::WallTime wall);

// The page: self-contained HTML (inline style, no script), every value escaped.
std::string RenderStatusHtml(const StatusSnapshot& snapshot);
// Its JSON twin for scripts.
std::string RenderStatusJson(const StatusSnapshot& snapshot);

}  // namespace gateway
