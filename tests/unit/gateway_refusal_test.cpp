// The policy for a store's refusals, without HTTP: what each refusal settles and how the rest is
// split, so that a refusal costs only the points it concerns and each node's points stay in order.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/refusal.h"

namespace gateway {
namespace {

struct Rec {
  std::string node;
  int64_t ms;
  bool resent = false;
};

std::vector<PartRecord> View(const std::vector<Rec>& recs) {
  std::vector<PartRecord> out;
  for (const Rec& r : recs) out.push_back(PartRecord{r.node, r.ms, r.ms, r.resent});
  return out;
}

// Each node's records appear in the parts in their order, whatever the split.
void ExpectNodeOrderKept(const std::vector<Rec>& recs, const RefusalPlan& plan) {
  std::map<std::string, std::vector<int64_t>> seen;
  for (const auto& part : plan.parts) {
    for (size_t i : part) seen[recs[i].node].push_back(recs[i].ms);
  }
  for (const auto& [node, times] : seen) {
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << node;
  }
}

TEST(ClassifyRefusal, ReadsTheStoresWords) {
  const std::vector<std::tuple<long, std::string, Refusal>> cases = {
      {401, "unauthorized", Refusal::kWhole},
      {403, "", Refusal::kWhole},
      {404, "out of order sample", Refusal::kWhole},
      {415, "", Refusal::kWhole},
      {400, "out of bounds", Refusal::kAge},
      {400, "too old sample", Refusal::kAge},
      {400, "out of order sample", Refusal::kOrder},
      {400, "duplicate sample for timestamp", Refusal::kOrder},
      {400, "label value too long", Refusal::kOther},
      {422, "", Refusal::kOther},
  };
  for (const auto& [status, body, want] : cases) {
    EXPECT_EQ(ClassifyRefusal(status, body), want) << status << " " << body;
  }
}

TEST(PlanRefusal, AWholeRefusalIsNotSplit) {
  const std::vector<Rec> recs = {{"a", 1}, {"b", 2}};
  const RefusalPlan plan = PlanRefusal(View(recs), Refusal::kWhole);
  EXPECT_EQ(plan.rejected, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(plan.parts.empty());
}

TEST(PlanRefusal, SeveralNodesAreSplitByNodeInHalves) {
  const std::vector<Rec> recs = {{"a", 1}, {"b", 1}, {"a", 2}, {"c", 1}, {"b", 2}};
  for (Refusal why : {Refusal::kOrder, Refusal::kOther}) {
    const RefusalPlan plan = PlanRefusal(View(recs), why);
    EXPECT_TRUE(plan.rejected.empty());
    ASSERT_EQ(plan.parts.size(), 2u);
    EXPECT_EQ(plan.parts[0], (std::vector<size_t>{0, 2}));     // a
    EXPECT_EQ(plan.parts[1], (std::vector<size_t>{1, 3, 4}));  // b and c
  }
}

TEST(PlanRefusal, OneNodesRecordsAreSplitOldestFirst) {
  const std::vector<Rec> recs = {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}};
  const RefusalPlan plan = PlanRefusal(View(recs), Refusal::kOrder);
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[0], (std::vector<size_t>{0, 1}));
  EXPECT_EQ(plan.parts[1], (std::vector<size_t>{2, 3, 4}));
  ExpectNodeOrderKept(recs, plan);
}

// After a restart the store may hold what was being sent: each such record alone first, so that
// its refusal never costs the records after it.
TEST(PlanRefusal, ResentRecordsGoAloneAndAHeldOneIsNotARefusal) {
  const std::vector<Rec> recs = {{"a", 1, true}, {"a", 2, true}, {"a", 3}, {"a", 4}};
  RefusalPlan plan = PlanRefusal(View(recs), Refusal::kOrder);
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[0], std::vector<size_t>{0});
  EXPECT_EQ(plan.parts[1], (std::vector<size_t>{1, 2, 3}));
  // Alone and refused for order: the store holds it.
  plan = PlanRefusal(View({{"a", 1, true}}), Refusal::kOrder);
  EXPECT_EQ(plan.held, std::vector<size_t>{0});
  EXPECT_TRUE(plan.rejected.empty());
  // Not sent before: a true refusal.
  plan = PlanRefusal(View({{"a", 3}}), Refusal::kOrder);
  EXPECT_EQ(plan.rejected, std::vector<size_t>{0});
  // Refused for another reason: a true refusal, resent or not.
  plan = PlanRefusal(View({{"a", 1, true}}), Refusal::kOther);
  EXPECT_EQ(plan.rejected, std::vector<size_t>{0});
}

TEST(PlanRefusal, AgeDropsWhatIsProvenTooOldAndSendsWholeNodesLatestFirst) {
  // Old nodes a and b, fresh nodes c and d; a's oldest point is refused.
  const std::vector<Rec> recs = {{"a", 100},  {"b", 150},  {"a", 200},  {"c", 1000},
                                 {"d", 1010}, {"c", 1020}, {"d", 1030}, {"b", 250}};
  const RefusalPlan plan = PlanRefusal(View(recs), Refusal::kAge);
  EXPECT_EQ(plan.tooOld, std::vector<size_t>{0});
  EXPECT_EQ(plan.tooOldUpTo, 100);
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[0], (std::vector<size_t>{3, 4, 5, 6}));  // c and d, whole
  EXPECT_EQ(plan.parts[1], (std::vector<size_t>{1, 2, 7}));     // a's rest and b, whole
  ExpectNodeOrderKept(recs, plan);
}

TEST(PlanRefusal, AgeOfOneNodesRecordsIsProbedFromItsOldest) {
  const std::vector<Rec> recs = {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}};
  RefusalPlan plan = PlanRefusal(View(recs), Refusal::kAge);
  EXPECT_EQ(plan.tooOld, std::vector<size_t>{0});
  ASSERT_EQ(plan.parts.size(), 2u);
  EXPECT_EQ(plan.parts[0], std::vector<size_t>{1});
  EXPECT_EQ(plan.parts[1], (std::vector<size_t>{2, 3}));
  plan = PlanRefusal(View({{"a", 7}}), Refusal::kAge);
  EXPECT_EQ(plan.tooOld, std::vector<size_t>{0});
  EXPECT_EQ(plan.tooOldUpTo, 7);
}

// However a store refuses, splitting ends: every part is smaller than the part it came from.
TEST(PlanRefusal, EveryPartIsSmallerThanWhatWasRefused) {
  std::vector<Rec> recs;
  for (int i = 0; i < 17; ++i) recs.push_back({"n" + std::to_string(i % 5), 10 * i + i % 3, i < 4});
  for (Refusal why : {Refusal::kOrder, Refusal::kAge, Refusal::kOther}) {
    const RefusalPlan plan = PlanRefusal(View(recs), why);
    size_t total = plan.rejected.size() + plan.tooOld.size() + plan.held.size();
    for (const auto& p : plan.parts) {
      EXPECT_LT(p.size(), recs.size());
      EXPECT_FALSE(p.empty());
      total += p.size();
    }
    EXPECT_EQ(total, recs.size()) << "each record once";
    ExpectNodeOrderKept(recs, plan);
  }
}

}  // namespace
}  // namespace gateway
