// Target against real Prometheus and VictoriaMetrics on loopback: values read back with PromQL
// equal what was sent; a sample too old for the store is counted and dropped; a store stopped and
// started again on its data loses nothing; a small queue drops its oldest; a node whose points the
// store refuses costs only itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/remote_write.h"
#include "gateway/target.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using gateway::Label;
using gateway::Sample;
using gateway::Target;
using gateway::TargetOptions;
using testsupport::QueryResult;
using testsupport::Store;
using testsupport::StoreKind;
using testsupport::TargetMetric;

using Points = std::vector<std::pair<int64_t, double>>;  // (milliseconds, value)

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TargetOptions Options(const Store& store) {
  TargetOptions o;
  o.url = store.WriteUrl();
  o.sender.batchDelay = 100ms;
  o.sender.maxBackoff = 1s;
  o.sender.client.timeout = 10s;
  return o;
}

std::unique_ptr<Target> Open(const TargetOptions& o) {
  auto target = Target::Open(o);
  EXPECT_FALSE(target.error) << target.error.text();
  return std::move(target.value);
}

Sample Point(const std::string& name, const std::string& node, double value, int64_t ms,
             std::vector<Label> extra = {}) {
  std::vector<Label> labels = std::move(extra);
  labels.push_back({"gateway", "test"});
  labels.push_back({"node", node});
  std::sort(labels.begin(), labels.end(),
            [](const Label& a, const Label& b) { return a.name < b.name; });
  return Sample{name, std::move(labels), value, ms};
}

class GatewayTargetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (StoreKind kind : {StoreKind::kPrometheus, StoreKind::kVictoriaMetrics}) {
      auto store = std::make_unique<Store>(kind);
      if (!store->Start()) {
        ADD_FAILURE() << store->name() << " did not start:\n" << store->Log();
      }
      stores_.push_back(std::move(store));
    }
  }
  static void TearDownTestSuite() { stores_.clear(); }

  // The points stored for `selector`, once there are `count` of them (at most 30 s).
  static Points Stored(const Store& store, const std::string& selector, size_t count) {
    auto total = [](const QueryResult& r) {
      size_t n = 0;
      for (const auto& s : r.series) n += s.points.size();
      return n;
    };
    QueryResult r = store.WaitFor([&] { return store.RawPoints(selector); },
                                  [&](const QueryResult& q) { return total(q) >= count; });
    EXPECT_TRUE(r.ok) << store.name() << ": " << r.error;
    Points points;
    for (const auto& s : r.series) {
      for (const auto& [t, v] : s.points) points.emplace_back(std::llround(t * 1000), v);
    }
    std::sort(points.begin(), points.end());
    return points;
  }

  static std::vector<std::unique_ptr<Store>> stores_;
};

std::vector<std::unique_ptr<Store>> GatewayTargetTest::stores_;

TEST_F(GatewayTargetTest, ValuesReadBackEqualWhatWasSent) {
  const int64_t base = NowMs() - 120'000;
  // One series each: VictoriaMetrics keeps a block's values as decimals of one common exponent, so
  // 1e15 beside 4.2e-9 in one series would round the small one.
  const std::vector<double> values = {0,        1,      -1.5,    0.1,         123456789.125,
                                      1e15 + 1, 4.2e-9, 1.0 / 3, 86400 * 365, 1e-300};
  const std::vector<double> factors = {1, 2, -3};  // the points of each series
  const std::string odd = "\xce\xbb \"quoted\" \\ {braces}, comma";
  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    auto target = Open(Options(*store));
    for (size_t k = 0; k < factors.size(); ++k) {
      std::vector<Sample> batch;
      const int64_t ms = base + static_cast<int64_t>(k) * 5000 + 7;
      for (size_t i = 0; i < values.size(); ++i) {
        batch.push_back(Point("gwtest_values", "n1", values[i] * factors[k], ms,
                              {{"case", std::to_string(i)}, {"what", odd}}));
      }
      target->Enqueue("n1", batch);
    }
    target->Drain(10s);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"),
              static_cast<double>(values.size() * factors.size()));
    const std::string what =
        testsupport::Replace(testsupport::Replace(odd, "\\", "\\\\"), "\"", "\\\"");
    for (size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(values[i]);
      Points want;
      for (size_t k = 0; k < factors.size(); ++k) {
        want.emplace_back(base + static_cast<int64_t>(k) * 5000 + 7, values[i] * factors[k]);
      }
      Points got = Stored(*store, fmt::format("gwtest_values{{case=\"{}\",what=\"{}\"}}", i, what),
                          want.size());
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].first, want[k].first);
        if (store->kind() == StoreKind::kPrometheus) {
          EXPECT_EQ(got[k].second, want[k].second);
        } else {
          // VictoriaMetrics keeps values as decimals of 12 significant digits.
          EXPECT_NEAR(got[k].second, want[k].second, std::abs(want[k].second) * 1e-11)
              << fmt::format("{} against {}", got[k].second, want[k].second);
        }
      }
    }
    // Labels arrive as sent.
    QueryResult r =
        store->Query("gwtest_values{case=\"1\"}", static_cast<double>(base) / 1000 + 12);
    ASSERT_EQ(r.series.size(), 1u) << r.body;
    EXPECT_EQ(r.series[0].labels, (std::map<std::string, std::string>{{"__name__", "gwtest_values"},
                                                                      {"case", "1"},
                                                                      {"gateway", "test"},
                                                                      {"node", "n1"},
                                                                      {"what", odd}}));
    EXPECT_EQ(r.series[0].points.at(0).second, 3 * -1.0);
  }
}

TEST_F(GatewayTargetTest, ASampleTooOldForTheStoreIsCountedAndDropped) {
  // Prometheus refuses a request holding a sample far older than its newest data (400, "out of
  // bounds"): the write client knows it for a refusal for age.
  const Store& prometheus = *stores_[0];
  const int64_t now = NowMs();
  TargetOptions o = Options(prometheus);
  o.sender.batchSamples = 1;  // one request each
  testsupport::StdoutCapture out;
  auto target = Open(o);
  target->Enqueue("fresh", {Point("gwtest_refused", "fresh", 1, now - 1000)});
  target->Enqueue("ancient", {Point("gwtest_refused", "ancient", 2, now - 3 * 3600 * 1000)});
  target->Enqueue("fresh", {Point("gwtest_refused", "fresh", 3, now)});
  target->Drain(10s);
  std::string said = out.Finish();
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_dropped_samples_total", ",reason=\"too_old\""),
            1)
      << said;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_dropped_samples_total", ",reason=\"rejected\""),
            0)
      << said;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"400\""), 1)
      << said;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 2);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 0);
  EXPECT_NE(said.find("Remote write to " + prometheus.WriteUrl() +
                      " refused 1 samples as too old: HTTP 400 out of bounds"),
            std::string::npos)
      << said;
  EXPECT_EQ(Stored(prometheus, "gwtest_refused", 2), (Points{{now - 1000, 1}, {now, 3}}));
}

TEST_F(GatewayTargetTest, AStoppedStoreLosesNothingOnceItReturns) {
  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    testsupport::StdoutCapture out;
    auto target = Open(Options(*store));
    const std::string name = fmt::format("gwtest_outage_{}", store->port());
    int64_t ms = NowMs() - 60'000;
    int sent = 0;
    auto send = [&] {
      for (const char* node : {"a", "b"}) target->Enqueue(node, {Point(name, node, sent, ms)});
      ms += 100;
      ++sent;
    };
    for (int i = 0; i < 10; ++i) send();
    Stored(*store, name, 20);  // the first ones are in
    ASSERT_GE(store->Stop(), 0);
    for (int i = 0; i < 30; ++i) {
      send();
      std::this_thread::sleep_for(50ms);
    }
    const double failed =
        TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"error\"");
    ASSERT_TRUE(store->Start()) << store->Log();
    for (int i = 0; i < 10; ++i) send();
    target->Drain(20s);
    std::string said = out.Finish();
    EXPECT_GT(failed, 0) << said;
    EXPECT_GT(TargetMetric(*target, "sorvane_gateway_retries_total"), 0);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 2.0 * sent) << said;
    for (const char* node : {"a", "b"}) {
      Points got = Stored(*store, fmt::format("{}{{node=\"{}\"}}", name, node), sent);
      ASSERT_EQ(got.size(), static_cast<size_t>(sent)) << said;
      for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i].second, i);
    }
    EXPECT_NE(said.find("Remote write to " + store->WriteUrl() + " works again"), std::string::npos)
        << said;
  }
}

TEST_F(GatewayTargetTest, ASmallQueueDropsItsOldestWhileTheStoreIsAway) {
  Store& store = *stores_[1];
  TargetOptions o = Options(store);
  o.sender.batchSamples = 5;
  o.queue.maxBytes = 4 * gateway::EncodeWriteRequest(
                             std::vector<Sample>(5, Point("gwtest_small_queue", "q", 1, NowMs())))
                             .size();
  ASSERT_GE(store.Stop(), 0);
  testsupport::StdoutCapture out;
  auto target = Open(o);
  const int64_t base = NowMs() - 60'000;
  for (int i = 0; i < 100; ++i)
    target->Enqueue("q", {Point("gwtest_small_queue", "q", i, base + i)});
  const double dropped =
      TargetMetric(*target, "sorvane_gateway_dropped_samples_total", ",reason=\"queue_full\"");
  ASSERT_TRUE(store.Start()) << store.Log();
  target->Drain(20s);
  std::string said = out.Finish();
  EXPECT_GE(dropped, 50) << said;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 100 - dropped) << said;
  // What is stored is each once, in order, the newest among it; beside the newest, only what the
  // sender held while the store was away (the oldest) may be there.
  Points got = Stored(store, "gwtest_small_queue", static_cast<size_t>(100 - dropped));
  ASSERT_EQ(got.size(), static_cast<size_t>(100 - dropped));
  EXPECT_EQ(got.back().second, 99);
  size_t newest = 0;
  while (newest + 1 < got.size() && got[got.size() - 2 - newest].second == 98 - newest) ++newest;
  EXPECT_GE(newest + 1, got.size() / 2);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].second, got[i - 1].second);
}

TEST_F(GatewayTargetTest, ANodeTheStoreRefusesCostsTheNodesSharingItsRequestsNothing) {
  // Prometheus refuses a whole request for one point more than an hour older than its newest data
  // ("out of bounds"), or older than what it holds for that series ("out of order"). The gateway's
  // clock rule keeps most such points out, but not those of a node it has not seen since a
  // restart, nor a backlog that waited too long.
  const Store& prometheus = *stores_[0];
  const int64_t base = NowMs() - 10'000;
  struct Case {
    std::string name;
    int64_t bad_ms;  // the refused node's first point; the next ones follow each second
    // What the store holds before: a point of `before_node` on `before_name` at `before_ms`.
    std::string before_node, before_name;
    int64_t before_ms;
    std::string reason;  // what the refused node's points are counted as
  };
  const std::vector<Case> cases = {
      // Hours behind; a store that holds nothing yet takes any time, so it learns its newest first.
      {"gwtest_behind", base - 3 * 3600 * 1000, "s0", "gwtest_behind_first", base, "too_old"},
      // A minute behind what its series held before the gateway restarted.
      {"gwtest_restart", base - 60'000, "bad", "gwtest_restart", base, "rejected"},
  };
  const std::vector<std::string> steady = {"s0", "s1", "s2", "s3", "s4", "s5", "s6"};
  const int rounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto before = Open(Options(prometheus));
      before->Enqueue(c.before_node, {Point(c.before_name, c.before_node, -1, c.before_ms)});
      before->Drain(10s);
      ASSERT_EQ(Stored(prometheus, c.before_name, 1).size(), 1u);
    }
    TargetOptions o = Options(prometheus);
    o.sender.batchDelay = 2s;  // every node's points share requests
    testsupport::StdoutCapture out;
    auto target = Open(o);
    for (int i = 0; i < rounds; ++i) {
      for (size_t n = 0; n < steady.size(); ++n) {
        // The refused node sits among the others, not at either end.
        if (n == 3) target->Enqueue("bad", {Point(c.name, "bad", i, c.bad_ms + i * 1000)});
        target->Enqueue(steady[n], {Point(c.name, steady[n], i, base + i * 1000)});
      }
    }
    target->Drain(20s);
    std::string said = out.Finish();
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"),
              static_cast<double>(steady.size() * rounds))
        << said;
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_dropped_samples_total",
                           ",reason=\"" + c.reason + "\""),
              rounds)
        << said;
    for (const std::string& node : steady) {
      Points got = Stored(prometheus, fmt::format("{}{{node=\"{}\"}}", c.name, node), rounds);
      ASSERT_EQ(got.size(), static_cast<size_t>(rounds)) << node << "\n" << said;
      for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(got[i], (std::pair<int64_t, double>{base + i * 1000, i}));
      }
    }
    // Each refused request costs at most two more per halving of its nodes: 8 nodes, 3 halvings.
    const double split = TargetMetric(*target, "sorvane_gateway_split_requests_total");
    const double requests =
        TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"204\"") +
        TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"400\"");
    EXPECT_GT(split, 0) << said;
    EXPECT_LE(split, 2 * 3 * (requests - split)) << said;
  }
}

}  // namespace
