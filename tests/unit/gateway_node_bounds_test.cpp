/*
 * These tests drive the gateway's limits on how many nodes and series it takes, by calling Admit
 * with made-up node ids, users and times. Admit either returns an error or records the node, and
 * reports through its last argument whether the node is new. Later calls depend on earlier ones,
 * since the counts build up in one NodeBounds object for each test. Expire and Release take nodes
 * out again, while Status, WriteMetrics and the captured log show what was counted. Time is passed
 * in by the caller, so hours of silence need no waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gateway/node_bounds.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A fixed start well past the clock's zero; the tests only add offsets to it, so no result depends
// on the real time.
const Steady::time_point kT0 = Steady::time_point() + 1000h;

// The steps run in order on one object, and each expected number follows from the steps before it:
// reordering or removing one changes the sums quoted in later refusals.
TEST(NodeBounds, NewNodesWithinTheBoundsAndKnownOnesAlways) {
  NodeBounds b(NodeBoundsOptions{6, 3, 100, 600s});
  struct Step {
    const char* what;
    std::string node, user;
    // False exempts the upload from the node and series bounds per user, but not from the bound on
    // all nodes.
    bool perUser;
    size_t series;
    std::string refusal;  // the start of the error; empty: taken
    bool fresh;
  } steps[] = {
      {"ops brings in its first", "a1", "ops", true, 40, "", true},
      {"and its second", "a2", "ops", true, 40, "", true},
      {"a third past its series", "a3", "ops", true, 30,
       "user \"ops\" writes 80 series; with this node's 30 they would pass --max-series-per-user "
       "100",
       false},
      {"a smaller third", "a3", "ops", true, 20, "", true},
      {"its fourth is past its bound", "a4", "ops", true, 1,
       "user \"ops\" already writes 3 nodes, the bound of --max-nodes-per-user: a new node id is "
       "taken once a node has been silent for --node-ttl (600 s)",
       false},
      {"a node it brought in keeps uploading", "a2", "ops", true, 40, "", false},
      {"and may shrink", "a2", "ops", true, 30, "", false},
      {"but not grow past the user's series", "a1", "ops", true, 51,
       "user \"ops\" writes 90 series; this node's growth from 40 to 51 would pass "
       "--max-series-per-user 100",
       false},
      {"within them it may", "a1", "ops", true, 50, "", false},
      {"written by another user, it counts for the one that brought it in", "a1", "db", true, 51,
       "user \"ops\" writes 100 series; this node's growth from 50 to 51", false},
      {"another user has bounds of its own", "d1", "db", true, 90, "", true},
      {"a user of one node id is not held to them", "w1", "w1", false, 500, "", true},
      {"nor is a second such user", "w2", "w2", false, 500, "", true},
      {"the fleet's bound holds for every user", "w3", "w3", false, 1,
       "the gateway already tracks 6 nodes, the bound of --max-nodes", false},
      {"and before a user's own", "d2", "db", true, 1,
       "the gateway already tracks 6 nodes, the bound of --max-nodes", false},
  };
  // The series of "ops" go 40, 80, then 80 + 30 = 110 is refused and 80 + 20 = 100 is taken.
  // Shrinking a2 to 30 leaves 90, so a1 may grow from 40 to 50 (90 - 40 + 50 = 100) but not to 51.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Starts as the opposite of what is expected, so the check below fails unless Admit sets it,
    // on a refusal too.
    bool fresh = !s.fresh;
    common::Error e = b.Admit(s.node, s.user, s.perUser, s.series, kT0, fresh);
    if (s.refusal.empty()) {
      EXPECT_FALSE(e) << e.text();
    } else {
      // Fatal, because a node taken by mistake would shift the counts of all the steps after it.
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.text().starts_with(s.refusal)) << e.text();
    }
    EXPECT_EQ(fresh, s.fresh);
  }
  NodeBoundsStatus status = b.Status();
  // a1, a2, a3, d1, w1 and w2; refused ids such as a4 and w3 take no place.
  EXPECT_EQ(status.nodes, 6u);
  EXPECT_EQ(status.maxNodes, 6u);
  EXPECT_EQ(status.maxNodesPerUser, 3u);
  EXPECT_EQ(status.maxSeriesPerUser, 100u);
  // Users held to the bounds, and those refused; w1 and w2 neither.
  ASSERT_EQ(status.users.size(), 3u);
  // The users come sorted by name: db, ops, w3.
  const UserNodes& db = status.users[0];
  EXPECT_EQ(db.user, "db");
  EXPECT_EQ(db.nodes, 1u);
  EXPECT_EQ(db.series, 90u);
  EXPECT_TRUE(db.bounded);
  // This is d2, refused at the fleet's bound. The upload of a1 sent by db is charged to ops
  // instead.
  EXPECT_EQ(db.refused, 1u);
  const UserNodes& ops = status.users[1];
  EXPECT_EQ(ops.user, "ops");
  EXPECT_EQ(ops.nodes, 3u);
  // 50 for a1, 30 for a2 and 20 for a3: refused uploads leave the earlier figures as they were.
  EXPECT_EQ(ops.series, 100u);
  // One refusal for a fourth node and three for series: a3 with 30, and a1 with 51 twice, once
  // sent by db.
  EXPECT_EQ(ops.refused, 4u);
  EXPECT_EQ(status.users[2].user, "w3");
  // w3 holds no node and is listed only because it was refused.
  EXPECT_FALSE(status.users[2].bounded);
  EXPECT_EQ(status.users[2].refused, 1u);

  std::string page;
  b.WriteMetrics(page);
  EXPECT_EQ(testsupport::SplitLines(page),
            (std::vector<std::string>{
                "# HELP sorvane_gateway_nodes_refused_total Uploads refused (429) at a bound on "
                "nodes: a new node id past --max-nodes or --max-nodes-per-user, or more series "
                "past --max-series-per-user; by bound and user.",
                "# TYPE sorvane_gateway_nodes_refused_total counter",
                "sorvane_gateway_nodes_refused_total{bound=\"max_nodes_per_user\",user=\"ops\"} 1",
                "sorvane_gateway_nodes_refused_total{bound=\"max_series_per_user\",user=\"ops\"} 3",
                "sorvane_gateway_nodes_refused_total{bound=\"max_nodes\",user=\"db\"} 1",
                "sorvane_gateway_nodes_refused_total{bound=\"max_nodes\",user=\"w3\"} 1",
            }));
}

// A node forgotten after nodeTtl, or whose first upload was not taken after all, frees its place
// and its series.
TEST(NodeBounds, ForgottenAndReleasedNodesFreeTheirPlaces) {
  NodeBounds b(NodeBoundsOptions{100, 2, 1000, 600s});
  bool fresh = false;
  ASSERT_FALSE(b.Admit("old", "ops", true, 600, kT0, fresh));
  ASSERT_FALSE(b.Admit("busy", "ops", true, 300, kT0, fresh));
  // Refused for the count of nodes, as 600 + 300 + 1 is still within 1000 series.
  EXPECT_TRUE(b.Admit("third", "ops", true, 1, kT0 + 1s, fresh));
  // "busy" uploads on; "old" falls silent.
  ASSERT_FALSE(b.Admit("busy", "ops", true, 300, kT0 + 300s, fresh));
  EXPECT_EQ(b.Expire(kT0 + 599s), 0u);
  // The limit is inclusive: "old" goes at exactly 600 s of silence, while "busy" has been silent
  // for only 300 s.
  EXPECT_EQ(b.Expire(kT0 + 600s), 1u);
  // 300 + 700 is exactly the bound of 1000, so this passes only if the 600 series of "old" were
  // given back.
  ASSERT_FALSE(b.Admit("third", "ops", true, 700, kT0 + 601s, fresh));
  EXPECT_TRUE(fresh);
  b.Release("third");
  // Releasing an unknown id changes nothing.
  b.Release("never-seen");
  EXPECT_EQ(b.Status().users.at(0).series, 300u);
  ASSERT_FALSE(b.Admit("fourth", "ops", true, 700, kT0 + 602s, fresh));
  EXPECT_TRUE(fresh);
  // Two nodes are held again, so this is the second refusal after the first try of "third".
  EXPECT_TRUE(b.Admit("fifth", "ops", true, 1, kT0 + 603s, fresh));
  EXPECT_EQ(b.Status().nodes, 2u);
  EXPECT_EQ(b.Status().users.at(0).series, 1000u);
  EXPECT_EQ(b.Status().users.at(0).refused, 2u);
}

// Refusals come in floods: one line at once, then at most one per kLogEvery, saying how many
// were not logged.
TEST(NodeBounds, RefusalsAreLoggedAtARate) {
  NodeBounds b(NodeBoundsOptions{1, 1, 1000, 3600s});
  bool fresh = false;
  testsupport::StdoutCapture capture;
  ASSERT_FALSE(b.Admit("n0", "", false, 1, kT0, fresh));
  // The refusals fall between 0.1 s and 5 s: n1 is logged and the 49 after it are only counted.
  for (int i = 1; i <= 50; ++i) {
    EXPECT_TRUE(b.Admit("n" + std::to_string(i), "ops", true, 1, kT0 + i * 100ms, fresh));
  }
  // 10.9 s after the logged line, so this one is written and carries the count of 49. Its user is
  // empty, and the line leaves the user out.
  EXPECT_TRUE(b.Admit("late", "", false, 1, kT0 + 11s, fresh));
  const std::vector<std::string> lines = testsupport::SplitLines(capture.Finish());
  const std::string why =
      "the gateway already tracks 1 nodes, the bound of --max-nodes: a new node id is taken once "
      "a node has been silent for --node-ttl (3600 s)";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refused node \"n1\" of user \"ops\": " + why,
                       "refused node \"late\": " + why + " (and 49 more since the last such line)",
                   }));
}

}  // namespace
}  // namespace gateway
