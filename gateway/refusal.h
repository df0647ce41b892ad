#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// What to do when a store refuses a request: the sending policy's splitting, pure.
namespace gateway {

// What a store's 4xx says about the points of a request.
enum class Refusal {
  kWhole,  // about the request as a whole (credentials, address, method, media type): no part of
           // it would fare better
  kOrder,  // some points are older than, or at the time of, points the store holds for their
           // series ("out of order", "duplicate sample")
  kAge,    // some points are older than the store takes ("out of bounds", "too old")
  kOther,  // some points the store will not take, for another reason
};

Refusal ClassifyRefusal(long status, std::string_view body);

// One record of a refused part, as the policy sees it.
struct PartRecord {
  std::string_view node;
  int64_t oldestMs = 0;
  int64_t newestMs = 0;
  // Handed out before a restart and never confirmed: the store may hold it already.
  bool resent = false;
};

// Records (indices into the refused part) settled by the refusal, and the rest split into parts
// to send next, in this order. Each node's records keep their order across the parts, so that a
// store that takes a node's points only in time order gets them so.
struct RefusalPlan {
  std::vector<size_t> rejected;  // truly refused
  std::vector<size_t> tooOld;    // older than the store takes
  std::vector<size_t> held;      // sent again after a restart: the store holds them already
  std::vector<std::vector<size_t>> parts;
  // A refusal for age proves every record no newer than this too old, in this part or in any
  // other waiting to be sent (a store's bound on age is one time for all series).
  int64_t tooOldUpTo = INT64_MIN;
};

// A request of several nodes is split by node, in halves, so that one node's points never cost
// another's; one node's records refused for order or another reason are split by record, older
// first, its records sent again after a restart one by one first (the store may hold them). A
// refusal for age proves what is no newer than the part's oldest point too old; the rest goes
// whole nodes at a time, the nodes whose records start latest first (a refusal of those proves
// more of the others too old), and one node's records from its oldest, alone, on. A single record
// refused is settled: held when it was sent again after a restart and refused for order, too
// old, or else rejected.
RefusalPlan PlanRefusal(const std::vector<PartRecord>& part, Refusal why);

}  // namespace gateway
