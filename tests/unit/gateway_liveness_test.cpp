#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway/liveness.h"
#include "tests/support/test_support.h"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

const Steady::time_point kT0 = Steady::time_point() + 1000h;
const Wall::time_point kWall0 = Wall::time_point() + 1700000000s;

LivenessOptions Options(std::chrono::milliseconds first = 60s) {
  return LivenessOptions{"gw-1", 3600s, first};
}

const NodeStatus* Find(const std::vector<NodeStatus>& nodes, const std::string& name) {
  for (const NodeStatus& n : nodes) {
    if (n.node == name) return &n;
  }
  return nullptr;
}

// Uploads of "n" after each of `gaps`, the first at kT0; returns the time of the last.
Steady::time_point Feed(Liveness& l, const std::vector<std::chrono::milliseconds>& gaps) {
  Steady::time_point t = kT0;
  l.Uploaded("n", "u", 10, t, kWall0);
  for (auto gap : gaps) {
    t += gap;
    l.Uploaded("n", "u", 10, t, kWall0 + (t - kT0));
  }
  return t;
}

TEST(Liveness, LearnsTheIntervalFromTheGapsBetweenUploads) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<ms> gaps;
    double want;  // seconds
  } cases[] = {
      {"one upload: the first interval", {}, 60},
      {"one gap", {ms(10000)}, 10},
      {"two gaps: the longer", {ms(10000), ms(200)}, 10},
      {"an upload sent twice", {ms(10000), ms(10000), ms(10000), ms(50)}, 10},
      {"one outage", {ms(10000), ms(10000), ms(10000), ms(600000)}, 10},
      {"a slower period, once most recent gaps have it",
       {ms(10000), ms(10000), ms(10000), ms(10000), ms(30000), ms(30000), ms(30000), ms(30000),
        ms(30000)},
       30},
      {"only the latest gaps count",
       {ms(5000), ms(5000), ms(5000), ms(5000), ms(5000), ms(5000), ms(5000), ms(20000), ms(20000),
        ms(20000), ms(20000), ms(20000), ms(20000), ms(20000)},
       20},
      {"jitter", {ms(9900), ms(10100), ms(10050), ms(9950), ms(10000)}, 10},
      {"uploads crossing: never below a second", {ms(100), ms(120), ms(90)}, 1},
  };
  for (const Case& c : cases) {
    Liveness l(Options());
    Steady::time_point last = Feed(l, c.gaps);
    std::vector<NodeStatus> nodes = l.Nodes({}, last);
    ASSERT_EQ(nodes.size(), 1u) << c.what;
    EXPECT_NEAR(nodes[0].intervalSeconds, c.want, 0.06) << c.what;
    EXPECT_EQ(nodes[0].uploads, c.gaps.size() + 1) << c.what;
  }
}

// Up while fewer than 3 of the node's intervals have passed since its last upload; down from
// then on, listed until forgotten; up again at its next upload.
TEST(Liveness, DownOnceThreeIntervalsAreMissed) {
  Liveness l(Options(20s));
  // "steady" reports every 5 s; "once" has uploaded once and has only the first interval.
  Steady::time_point last = Feed(l, {5s, 5s, 5s});
  l.Uploaded("once", "", 1, last, kWall0);
  struct Case {
    std::chrono::milliseconds after;
    bool steady;
    bool once;
  } cases[] = {
      {0s, true, true},       {14999ms, true, true}, {15s, false, true},
      {59999ms, false, true}, {60s, false, false},   {3599s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    const auto now = last + c.after;
    std::vector<NodeStatus> nodes = l.Nodes({}, now);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(Find(nodes, "n")->up, c.steady);
    EXPECT_EQ(Find(nodes, "once")->up, c.once);
    EXPECT_NEAR(Find(nodes, "n")->ageSeconds, std::chrono::duration<double>(c.after).count(), 1e-6);
    EXPECT_EQ(l.Counts(now), (std::pair<size_t, size_t>{2, (c.steady ? 1u : 0u) + c.once}));
    EXPECT_EQ(l.Expire(now), 0u);
  }
  // Back after a long silence: up at once, and the silence counts as one odd gap.
  const auto back = last + 100s;
  l.Uploaded("n", "u", 10, back, kWall0);
  EXPECT_TRUE(Find(l.Nodes({}, back + 14s), "n")->up);
  EXPECT_FALSE(Find(l.Nodes({}, back + 15s), "n")->up);
  // Forgotten after nodeTtl without an upload: "once" first.
  EXPECT_EQ(l.Expire(last + 3600s), 1u);
  EXPECT_EQ(l.Nodes({}, last + 3600s).size(), 1u);
  EXPECT_EQ(l.Expire(back + 3600s), 1u);
  EXPECT_TRUE(l.Due(back + 3600s, kWall0).empty());
}

// The stores are told at once that a forgotten node's liveness series ended.
TEST(Liveness, AForgottenNodesSeriesGetMarkers) {
  Liveness l(Options(20s));
  Steady::time_point last = Feed(l, {5s, 5s, 5s});
  l.Uploaded("slow", "", 1, last, kWall0);
  std::vector<Sample> markers;
  EXPECT_EQ(l.Expire(last + 3599s, kWall0 + 3599s, markers), 0u);
  EXPECT_TRUE(markers.empty());
  EXPECT_EQ(l.Expire(last + 3600s, kWall0 + 3600s, markers), 2u);
  std::map<std::string, int> families;
  for (const Sample& s : markers) {
    EXPECT_TRUE(IsStaleMarker(s.value)) << s.name;
    EXPECT_EQ(s.timestampMs, (1700000000 + 3600) * int64_t{1000});
    ASSERT_EQ(s.labels.size(), 2u);
    EXPECT_EQ(s.labels[0].value, "gw-1");
    ++families[s.name + "/" + s.labels[1].value];
  }
  EXPECT_EQ(families, (std::map<std::string, int>{
                          {"sorvane_node_last_upload_timestamp_seconds/n", 1},
                          {"sorvane_node_last_upload_timestamp_seconds/slow", 1},
                          {"sorvane_node_up/n", 1},
                          {"sorvane_node_up/slow", 1},
                      }));
}

// A node's two points go to the stores once per its own interval, whatever the other nodes'
// intervals, and at once when it goes down: a fleet of slow nodes beside one fast node costs
// what each of them needs, not a point per node per second.
TEST(Liveness, EachNodeCostsAPointPerItsOwnInterval) {
  Liveness l(Options(60s));
  struct Node {
    std::string name;
    int period;  // seconds between uploads
    int stopAt;  // its last upload
  } nodes[] = {
      {"every-1s", 1, 600}, {"every-10s", 10, 600}, {"every-60s", 60, 600}, {"stops", 10, 300}};
  std::map<std::string, int> points, ups;
  std::map<std::string, double> downSeen;  // seconds after its last upload
  // The gateway looks every second, half a second after the uploads.
  for (int t = 0; t <= 600; ++t) {
    for (const Node& n : nodes) {
      if (t % n.period == 0 && t <= n.stopAt) {
        l.Uploaded(n.name, "u", 1, kT0 + std::chrono::seconds(t), kWall0);
      }
    }
    const auto now = kT0 + std::chrono::seconds(t) + 500ms;
    for (const Sample& s : l.Due(now, kWall0 + std::chrono::seconds(t))) {
      ASSERT_EQ(s.labels.size(), 2u);
      const std::string& node = s.labels[1].value;
      if (s.name != "sorvane_node_up") continue;
      ++points[node];
      ups[node] += s.value == 1;
      if (s.value == 0 && !downSeen.contains(node)) downSeen[node] = t + 0.5 - 300;
    }
  }
  // Its first point at once; then one per interval learned from its gaps (the first interval
  // until its second upload).
  EXPECT_EQ(points["every-1s"], 601);
  EXPECT_GE(points["every-10s"], 59);
  EXPECT_LE(points["every-10s"], 61);
  EXPECT_GE(points["every-60s"], 10);
  EXPECT_LE(points["every-60s"], 11);
  EXPECT_EQ(ups["every-60s"], points["every-60s"]);
  // Down 3 intervals (30 s) after its last upload, and written within a second of it.
  ASSERT_TRUE(downSeen.contains("stops"));
  EXPECT_GE(downSeen["stops"], 30);
  EXPECT_LE(downSeen["stops"], 31);
  EXPECT_LE(points["stops"], 31 + 30 + 1);
}

// A line when a node goes down and when it comes back, once per change; past kChangeLines in a
// minute, one line counts the rest, so a fleet-wide outage prints a bounded number of lines.
TEST(Liveness, NodesGoingDownAndComingBackAreLoggedWithinABound) {
  Liveness l(Options(10s));
  constexpr int kNodes = 100;
  testsupport::StdoutCapture capture;
  for (int i = 0; i < kNodes; ++i) {
    l.Uploaded("n" + std::to_string(i), "u", 1, kT0, kWall0);
    l.Uploaded("n" + std::to_string(i), "u", 1, kT0 + 10s, kWall0 + 10s);
  }
  l.Due(kT0 + 10s, kWall0);
  l.Due(kT0 + 39s, kWall0);   // 29 s: up still
  l.Due(kT0 + 40s, kWall0);   // 3 intervals: every node down
  l.Due(kT0 + 41s, kWall0);   // down already: no line
  l.Due(kT0 + 70s, kWall0);   // within the minute: nothing yet
  l.Due(kT0 + 100s, kWall0);  // the minute is over: the rest counted
  l.Uploaded("n7", "u", 1, kT0 + 105s, kWall0 + 105s);
  // The others come back; n7 is up already: no line for it.
  for (int i = 0; i < kNodes; ++i) {
    l.Uploaded("n" + std::to_string(i), "u", 1, kT0 + 120s, kWall0 + 120s);
  }
  l.Due(kT0 + 160s, kWall0);
  const std::vector<std::string> lines = testsupport::SplitLines(capture.Finish());
  ASSERT_EQ(lines.size(), 2 * Liveness::kChangeLines + 2) << testing::PrintToString(lines);
  std::set<std::string> down;
  for (size_t i = 0; i < Liveness::kChangeLines; ++i) {
    const std::string& line = lines[i];
    ASSERT_TRUE(line.starts_with("node \"n")) << line;
    EXPECT_TRUE(line.ends_with("\" is down: no upload for 30 s, 3 of its 10 s intervals")) << line;
    down.insert(line);
  }
  EXPECT_EQ(down.size(), Liveness::kChangeLines);  // each node once
  EXPECT_EQ(lines[Liveness::kChangeLines], "... and " +
                                               std::to_string(kNodes - Liveness::kChangeLines) +
                                               " more nodes down in the last minute");
  EXPECT_EQ(lines[Liveness::kChangeLines + 1], "node \"n7\" is back after 95 s without an upload");
  for (size_t i = Liveness::kChangeLines + 2; i < 2 * Liveness::kChangeLines + 1; ++i) {
    EXPECT_TRUE(lines[i].ends_with("\" is back after 110 s without an upload")) << lines[i];
    EXPECT_FALSE(lines[i].starts_with("node \"n7\"")) << lines[i];
  }
  EXPECT_EQ(lines.back(), "... and " + std::to_string(kNodes - Liveness::kChangeLines) +
                              " more nodes back in the last minute");
}

TEST(Liveness, SamplesAndExpositionCarryTheFleetsLabels) {
  Liveness l(Options(10s));
  l.Uploaded("web-1", "ops", 5, kT0, kWall0 + 250ms);
  l.Uploaded("we\"ird\\\n\xff", "ops", 5, kT0 + 1s, kWall0 + 1s);
  const auto now = kT0 + 29s;  // web-1 down (30 s not yet for the other)
  const Wall::time_point wall = kWall0 + 29s;

  std::map<std::string, std::map<std::string, double>> got;  // node → name → value
  for (const Sample& s : l.Due(now, wall)) {
    ASSERT_EQ(s.labels.size(), 2u);
    EXPECT_EQ(s.labels[0].name, "gateway");
    EXPECT_EQ(s.labels[0].value, "gw-1");
    EXPECT_EQ(s.labels[1].name, "node");
    EXPECT_EQ(s.timestampMs, 1700000029000);
    got[s.labels[1].value][s.name] = s.value;
  }
  const std::string weird = "we\"ird\\\n\xEF\xBF\xBD";  // the fleet's label: valid UTF-8
  EXPECT_EQ(
      got,
      (std::map<std::string, std::map<std::string, double>>{
          {"web-1",
           {{"sorvane_node_up", 1}, {"sorvane_node_last_upload_timestamp_seconds", 1700000000.25}}},
          {weird,
           {{"sorvane_node_up", 1}, {"sorvane_node_last_upload_timestamp_seconds", 1700000001}}},
      }));
  got.clear();
  // web-1 goes down: written at once. The other is not due before its interval has passed.
  for (const Sample& s : l.Due(kT0 + 30s, wall)) got[s.labels[1].value][s.name] = s.value;
  EXPECT_EQ(got["web-1"]["sorvane_node_up"], 0);
  EXPECT_FALSE(got.contains(weird));
  got.clear();
  // Down in turn, written at once; web-1 was written a second ago.
  for (const Sample& s : l.Due(kT0 + 31s, wall)) got[s.labels[1].value][s.name] = s.value;
  EXPECT_EQ(got[weird]["sorvane_node_up"], 0);
  EXPECT_FALSE(got.contains("web-1"));
  got.clear();
  // web-1's interval has passed: written again.
  for (const Sample& s : l.Due(kT0 + 40s, wall)) got[s.labels[1].value][s.name] = s.value;
  EXPECT_EQ(got["web-1"]["sorvane_node_up"], 0);
  EXPECT_FALSE(got.contains(weird));

  std::string page;
  l.WriteExposition(page, kT0 + 30s);
  const std::vector<std::string> lines = testsupport::SplitLines(page);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_TRUE(lines[0].starts_with("# HELP sorvane_node_up ")) << page;
  EXPECT_EQ(lines[1], "# TYPE sorvane_node_up gauge");
  EXPECT_TRUE(lines[4].starts_with("# HELP sorvane_node_last_upload_timestamp_seconds ")) << page;
  EXPECT_EQ(lines[5], "# TYPE sorvane_node_last_upload_timestamp_seconds gauge");
  for (const std::string want : {
           "sorvane_node_up{gateway=\"gw-1\",node=\"web-1\"} 0",
           "sorvane_node_up{gateway=\"gw-1\",node=\"we\\\"ird\\\\\\n\xEF\xBF\xBD\"} 1",
           "sorvane_node_last_upload_timestamp_seconds{gateway=\"gw-1\",node=\"web-1\"} "
           "1700000000.25",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << page;
  }
}

TEST(Liveness, RefusalsAndSkewAreKeptForTrackedNodesOnly) {
  Liveness l(Options());
  l.Refused("stranger", "forbidden");
  l.SetClockSkew("stranger", 5);
  EXPECT_TRUE(l.Nodes({}, kT0).empty());

  l.Uploaded("web-1", "ops", 7, kT0, kWall0);
  l.Refused("web-1", "queues_full");
  l.Refused("web-1", "forbidden");
  l.Refused("web-1", "queues_full");
  l.SetClockSkew("web-1", -2.5);
  l.Uploaded("web-1", "other", 9, kT0 + 1s, kWall0);
  std::vector<NodeStatus> nodes = l.Nodes({}, kT0 + 1s);
  ASSERT_EQ(nodes.size(), 1u);
  const NodeStatus& n = nodes[0];
  EXPECT_EQ(n.uploads, 2u);
  EXPECT_EQ(n.series, 9u);
  EXPECT_EQ(n.user, "other");
  EXPECT_EQ(n.clockSkewSeconds, -2.5);
  EXPECT_EQ(n.refusals,
            (std::vector<std::pair<std::string, uint64_t>>{{"queues_full", 2}, {"forbidden", 1}}));
  // The name filter.
  l.Uploaded("db-1", "", 1, kT0, kWall0);
  EXPECT_EQ(l.Nodes([](std::string_view name) { return name.starts_with("db"); }, kT0).size(), 1u);
}

}  // namespace
}  // namespace gateway
