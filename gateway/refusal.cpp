/*
 * Turns a store's refusal of a request into a decision about its records, with no I/O and nothing
 * kept between calls. ClassifyRefusal looks at the HTTP status first and then at the wording of
 * the body; its result picks the branch PlanRefusal takes, and the plan speaks of records by their
 * position in the given vector. For a part that is not empty, a plan settles at least one record
 * or splits the part into smaller, non-empty ones, so sending the parts and planning again on each
 * refusal comes to an end.
 */
#include "gateway/refusal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

namespace gateway {
namespace {

bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    // tolower is undefined for a negative char, which a body with non-ASCII bytes can hold, hence
    // the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

std::vector<size_t> all(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

}  // namespace

Refusal ClassifyRefusal(long status, std::string_view body) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 405:
    case 407:
    case 415:
      return Refusal::kWhole;
    default:
      break;
  }
  // Prometheus answers "out of bounds" for a point before its head block and "too old sample"
  // past its out-of-order window; Cortex-like stores say "too old".
  if (containsNoCase(body, "out of bounds") || containsNoCase(body, "too old")) {
    return Refusal::kAge;
  }
  // Tested after age, so a body that names both kinds is planned as age.
  if (containsNoCase(body, "out of order") || containsNoCase(body, "duplicate sample")) {
    return Refusal::kOrder;
  }
  return Refusal::kOther;
}

RefusalPlan PlanRefusal(const std::vector<PartRecord>& part, Refusal why) {
  RefusalPlan plan;
  if (part.empty()) return plan;
  if (why == Refusal::kWhole) {
    plan.rejected = all(part.size());
    return plan;
  }
  // Nodes in order of their first record, and each record's node among them.
  std::vector<std::string_view> nodes;
  std::vector<size_t> nodeOf(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    auto it = std::find(nodes.begin(), nodes.end(), part[i].node);
    nodeOf[i] = static_cast<size_t>(it - nodes.begin());
    if (it == nodes.end()) nodes.push_back(part[i].node);
  }
  if (why == Refusal::kAge) {
    // Some point was refused for age, so the oldest one surely was; only records with nothing
    // newer than it are proven too old. Of two records spanning 100 to 100 and 100 to 200, the
    // first is settled and the second stays open.
    int64_t oldest = INT64_MAX;
    for (const PartRecord& r : part) oldest = std::min(oldest, r.oldestMs);
    plan.tooOldUpTo = oldest;
    std::vector<size_t> left;
    for (size_t i = 0; i < part.size(); ++i) {
      (part[i].newestMs <= oldest ? plan.tooOld : left).push_back(i);
    }
    if (left.size() == 1) {
      // It alone holds the point refused.
      plan.tooOld.push_back(left.front());
      std::sort(plan.tooOld.begin(), plan.tooOld.end());
      return plan;
    }
    if (left.empty()) return plan;
    // INT64_MAX marks a node not met yet among the records left.
    std::vector<int64_t> start(nodes.size(), INT64_MAX);
    std::vector<size_t> present;
    for (size_t i : left) {
      const size_t n = nodeOf[i];
      if (start[n] == INT64_MAX) present.push_back(n);
      start[n] = std::min(start[n], part[i].oldestMs);
    }
    if (present.size() >= 2) {
      std::vector<int64_t> starts;
      for (size_t n : present) starts.push_back(start[n]);
      std::sort(starts.begin(), starts.end());
      // Starts of 100, 200 and 300 give 200: the nodes starting at 200 and 300 go first, the one
      // at 100 after them.
      const int64_t median = starts[starts.size() / 2];
      std::vector<size_t> later, earlier;
      for (size_t i : left) (start[nodeOf[i]] >= median ? later : earlier).push_back(i);
      if (earlier.empty()) {
        // Every node starts at one time: halves by node.
        later.clear();
        for (size_t i : left) {
          const size_t at = static_cast<size_t>(
              std::find(present.begin(), present.end(), nodeOf[i]) - present.begin());
          (at < present.size() / 2 ? earlier : later).push_back(i);
        }
      }
      plan.parts = {std::move(later), std::move(earlier)};
      return plan;
    }
    // At least two records are left here, so the rest is never empty.
    std::vector<size_t> rest(left.begin() + 1, left.end());
    plan.parts = {{left.front()}, std::move(rest)};
    return plan;
  }
  // With three nodes, 3 / 2 = 1: the first node goes alone and the other two together.
  if (nodes.size() >= 2) {
    std::vector<size_t> first, second;
    for (size_t i = 0; i < part.size(); ++i) {
      (nodeOf[i] < nodes.size() / 2 ? first : second).push_back(i);
    }
    plan.parts = {std::move(first), std::move(second)};
    return plan;
  }
  if (part.size() == 1) {
    (why == Refusal::kOrder && part.front().resent ? plan.held : plan.rejected).push_back(0);
    return plan;
  }
  if (why == Refusal::kOrder && part.front().resent) {
    // A store holding what was in flight at a restart refuses it again and again: each such
    // record alone, then the rest together.
    std::vector<size_t> rest = all(part.size());
    rest.erase(rest.begin());
    plan.parts = {{0}, std::move(rest)};
    return plan;
  }
  // Five records split into 0 to 1 and 2 to 4; with two or more here, neither half is empty.
  const std::vector<size_t> idx = all(part.size());
  const auto mid = idx.begin() + static_cast<std::ptrdiff_t>(part.size() / 2);
  plan.parts = {std::vector<size_t>(idx.begin(), mid), std::vector<size_t>(mid, idx.end())};
  return plan;
}

}  // namespace gateway
