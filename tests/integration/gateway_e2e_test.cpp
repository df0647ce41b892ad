// From agent to store: real sorvane-agent processes and envelopes of known values posted by the
// test go through sorvane-gateway into real Prometheus and VictoriaMetrics, and come back through
// PromQL: gauges equal, counters grow by exactly what was sent across a gateway restart and across
// two gateways, one store's outage costs the other nothing and itself nothing once it returns, and
// a node whose clock steps back costs no other node a sample, nor itself more than the step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/upload.h"
#include "common/data.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::GatewayProcess;
using testsupport::NowSeconds;
using testsupport::Process;
using testsupport::QueryResult;
using testsupport::Store;
using testsupport::StoreKind;
using testsupport::TempDir;

// How long one store stays away while uploads go on.
constexpr auto kOutage = 30s;

// The arguments of a gateway named `instance` writing to `stores`, its queues in memory.
std::vector<std::string> GatewayArgs(const std::string& instance,
                                     const std::vector<const Store*>& stores) {
  std::vector<std::string> args = {"--instance",        instance,      "--no-auth",
                                   "--metrics-no-auth", "--queue-dir", ""};
  for (const Store* s : stores) args.insert(args.end(), {"--remote-write", s->WriteUrl()});
  return args;
}

// SIGTERM: the gateway flushes its queues (at most 10 s) and ends.
void Stop(GatewayProcess& gateway) { EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log(); }

// A sample of known values: one gauge (memory used), and the growth of one counter (bytes
// received on eth0) since the node's previous sample.
struct Known {
  int64_t when = 0;
  uint64_t used = 0;
  uint64_t received = 0;
};

// Posts `k` as `node` the way the agent does; true on a 200.
bool Post(const GatewayProcess& gateway, const std::string& node, const Known& k) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = k.when;
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = k.used;
  data.Network = std::make_unique<common::DataNetwork>();
  auto eth = std::make_unique<common::DataNetworkItem>();
  eth->Name = "eth0";
  eth->RxInstant = k.received;
  data.Network->Interface.push_back(std::move(eth));
  agent::SendResult r = testsupport::UploadAsAgent(gateway.Url(), node, data);
  EXPECT_FALSE(r.error) << r.error.text();
  return !r.error;
}

// Every stored point of every series `selector` matches, by series (its gateway label).
std::map<std::string, std::vector<std::pair<int64_t, double>>> PointsByGateway(
    const Store& store, const std::string& selector, size_t count) {
  auto total = [](const QueryResult& r) {
    size_t n = 0;
    for (const auto& s : r.series) n += s.points.size();
    return n;
  };
  QueryResult r = store.WaitFor([&] { return store.RawPoints(selector); },
                                [&](const QueryResult& q) { return total(q) >= count; }, 40s);
  EXPECT_TRUE(r.ok) << store.name() << ": " << r.error;
  std::map<std::string, std::vector<std::pair<int64_t, double>>> out;
  for (const auto& s : r.series) {
    auto it = s.labels.find("gateway");
    auto& points = out[it == s.labels.end() ? "" : it->second];
    for (const auto& [t, v] : s.points) points.emplace_back(std::llround(t), v);
  }
  return out;
}

// What each stored point of a counter added, by its time: its rise over the series' previous
// point, or all of it after a reset and at a series' first point, whose totals began at 0.
std::map<int64_t, double> GrowthByTime(
    const std::map<std::string, std::vector<std::pair<int64_t, double>>>& series) {
  std::map<int64_t, double> growth;
  for (const auto& [gateway, points] : series) {
    double previous = 0;
    for (const auto& [t, v] : points) {
      growth[t] += v >= previous ? v - previous : v;
      previous = v;
    }
  }
  return growth;
}

class GatewayEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (StoreKind kind : {StoreKind::kPrometheus, StoreKind::kVictoriaMetrics}) {
      auto store = std::make_unique<Store>(kind);
      if (!store->Start()) ADD_FAILURE() << store->name() << " did not start:\n" << store->Log();
      stores_.push_back(std::move(store));
    }
  }
  static void TearDownTestSuite() { stores_.clear(); }
  static std::vector<const Store*> Stores() { return {stores_[0].get(), stores_[1].get()}; }

  static std::vector<std::unique_ptr<Store>> stores_;
};

std::vector<std::unique_ptr<Store>> GatewayEndToEnd::stores_;

TEST_F(GatewayEndToEnd, KnownValuesAcrossARestartAndTwoGateways) {
  const std::string node = "e2e-known";
  // Within the gateway's allowed clock skew (5 minutes) for as long as the test runs.
  const int64_t start = NowSeconds() - 120;
  std::vector<Known> sent;
  for (int k = 0; k < 12; ++k) {
    sent.push_back({start + k * 5, 500000000ull + static_cast<uint64_t>(k) * 4096,
                    1000ull * static_cast<uint64_t>(k + 1) + static_cast<uint64_t>(k % 3)});
  }
  GatewayProcess one(GatewayArgs("gw-one", Stores()));
  ASSERT_TRUE(one.ok()) << one.Log();
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(Post(one, node, sent[k]));
  // A restart: its running totals begin again at 0, a counter reset for the stores.
  Stop(one);
  ASSERT_TRUE(one.Start()) << one.Log();
  for (int k = 4; k < 7; ++k) ASSERT_TRUE(Post(one, node, sent[k]));
  // Two gateways receive the node in turn.
  GatewayProcess two(GatewayArgs("gw-two", Stores()));
  ASSERT_TRUE(two.ok()) << two.Log();
  for (int k = 7; k < 12; ++k) ASSERT_TRUE(Post(k % 2 == 0 ? one : two, node, sent[k]));
  Stop(one);
  Stop(two);

  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    const bool exact = store->kind() == StoreKind::kPrometheus;
    // Gauges: each point as sent, whichever gateway wrote it.
    std::map<int64_t, double> used;
    for (const auto& [gw, points] :
         PointsByGateway(*store, "sorvane_memory_used_bytes{node=\"" + node + "\"}", sent.size())) {
      for (const auto& [t, v] : points) used[t] = v;
    }
    std::map<int64_t, double> wantUsed;
    for (const Known& k : sent) wantUsed[k.when] = static_cast<double>(k.used);
    EXPECT_EQ(used, wantUsed);

    // Counters: each point adds exactly the growth sent with it.
    auto received = PointsByGateway(
        *store, "sorvane_network_receive_bytes_total{node=\"" + node + "\",interface=\"eth0\"}",
        sent.size());
    EXPECT_EQ(received.size(), 2u);  // one series per gateway
    std::map<int64_t, double> wantGrowth;
    for (const Known& k : sent) wantGrowth[k.when] = static_cast<double>(k.received);
    EXPECT_EQ(GrowthByTime(received), wantGrowth);

    // Summed over the gateways, the counter holds everything sent since the restart.
    double sinceRestart = 0;
    for (int k = 4; k < 12; ++k) sinceRestart += static_cast<double>(sent[k].received);
    QueryResult sum = store->Query(
        "sum without (gateway) (sorvane_network_receive_bytes_total{node=\"" + node + "\"})",
        static_cast<double>(sent.back().when));
    ASSERT_TRUE(sum.ok) << sum.error;
    ASSERT_EQ(sum.series.size(), 1u) << sum.body;
    if (exact) {
      EXPECT_EQ(sum.series[0].points[0].second, sinceRestart);
    } else {
      EXPECT_NEAR(sum.series[0].points[0].second, sinceRestart, sinceRestart * 1e-11);
    }
    // And the stores see one reset: the restart's.
    QueryResult resets = store->Query("resets(sorvane_network_receive_bytes_total{node=\"" + node +
                                          "\",gateway=\"gw-one\"}[10m])",
                                      static_cast<double>(sent.back().when));
    ASSERT_EQ(resets.series.size(), 1u) << resets.body;
    EXPECT_EQ(resets.series[0].points[0].second, 1);
  }
}

TEST_F(GatewayEndToEnd, RealAgentsUploadThroughTheGateway) {
  GatewayProcess gateway(GatewayArgs("gw-agents", Stores()));
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  TempDir dir;
  std::vector<std::unique_ptr<Process>> agents;
  for (const char* node : {"e2e-agent-1", "e2e-agent-2"}) {
    std::string conf = dir.Write(std::string(node) + ".conf", fmt::format("node_id {}\n", node));
    agents.push_back(std::make_unique<Process>(Process::Options{
        {BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s", gateway.Url().substr(7), "-d", "1"},
        {},
        "",
        "/dev/null"}));
  }
  // A few uploads each (the agent says so before each sleep).
  for (auto& agent : agents) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::Count(agent->Stdout(), "Sleeping for") < 4 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
  }
  for (auto& agent : agents) agent->Stop(5s);
  Stop(gateway);
  for (const auto& agent : agents) {
    EXPECT_EQ(agent->Stdout().find("Status code"), std::string::npos) << agent->Stdout();
  }

  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    for (const char* node : {"e2e-agent-1", "e2e-agent-2"}) {
      SCOPED_TRACE(node);
      // The time gauge of every sample is the sample's own time.
      auto when = PointsByGateway(
          *store, fmt::format("sorvane_last_sample_timestamp_seconds{{node=\"{}\"}}", node), 3);
      ASSERT_EQ(when.size(), 1u);
      EXPECT_GE(when.begin()->second.size(), 3u);
      for (const auto& [t, v] : when.begin()->second) EXPECT_EQ(static_cast<double>(t), v);
      // Counters from a real host never go down within one gateway's life.
      QueryResult cpu =
          store->RawPoints(fmt::format("sorvane_cpu_seconds_total{{node=\"{}\"}}", node));
      ASSERT_TRUE(cpu.ok) << cpu.error;
      EXPECT_FALSE(cpu.series.empty());
      for (const auto& s : cpu.series) {
        for (size_t i = 1; i < s.points.size(); ++i) {
          EXPECT_GE(s.points[i].second, s.points[i - 1].second);
        }
      }
      QueryResult uptime = store->Query(fmt::format("sorvane_uptime_seconds{{node=\"{}\"}}", node));
      EXPECT_EQ(uptime.series.size(), 1u) << uptime.body;
    }
  }
}

TEST_F(GatewayEndToEnd, OneStoreAwayCostsTheOtherNothingAndItselfNothingOnceBack) {
  Store& prometheus = *stores_[0];
  Store& victoria = *stores_[1];
  GatewayProcess gateway(GatewayArgs("gw-outage", Stores()));
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string node = "e2e-outage";
  const int64_t start = NowSeconds() - 200;
  int64_t k = 0;
  auto post = [&] {
    ASSERT_TRUE(Post(gateway, node, {start + k, static_cast<uint64_t>(1000 + k), 10}));
    ++k;
  };
  for (int i = 0; i < 5; ++i) post();
  ASSERT_GE(victoria.Stop(), 0);
  const auto away = std::chrono::steady_clock::now();
  size_t seenDuring = 0;
  while (std::chrono::steady_clock::now() - away < kOutage) {
    post();
    std::this_thread::sleep_for(500ms);
    // The other store keeps receiving meanwhile.
    QueryResult r = prometheus.RawPoints("sorvane_memory_used_bytes{node=\"" + node + "\"}");
    if (r.ok && !r.series.empty()) seenDuring = r.series[0].points.size();
  }
  EXPECT_GT(seenDuring, 10u);  // of some 40 posted while the other was away
  ASSERT_TRUE(victoria.Start()) << victoria.Log();
  for (int i = 0; i < 5; ++i) post();
  const size_t total = static_cast<size_t>(k);
  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    auto got = PointsByGateway(*store, "sorvane_memory_used_bytes{node=\"" + node + "\"}", total);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got.begin()->second.size(), total);
    for (size_t i = 0; i < total; ++i) {
      EXPECT_EQ(got.begin()->second[i], (std::pair<int64_t, double>{start + i, 1000.0 + i}));
    }
  }
  const std::string metrics = gateway.Metrics();
  EXPECT_NE(metrics.find("sorvane_gateway_retries_total{target=\"" + victoria.WriteUrl() + "\"} "),
            std::string::npos)
      << metrics;
  Stop(gateway);
}

TEST_F(GatewayEndToEnd, ANodeWhoseClockStepsBackCostsNoOtherNodeASample) {
  GatewayProcess gateway(GatewayArgs("gw-clock", Stores()));
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const int64_t start = NowSeconds() - 200;
  for (int k = 0; k < 10; ++k) {
    // Prometheus silently drops a point older than one of the same request, but refuses a whole
    // request for a point older than what it already holds: the step comes once it holds the
    // first five.
    if (k == 5) {
      PointsByGateway(*stores_[0], "sorvane_memory_used_bytes{node=\"e2e-stepper\"}", 5);
    }
    // "e2e-stepper" goes 60 s back at its sixth sample.
    const int64_t back = k < 5 ? start + k : start + k - 60;
    ASSERT_TRUE(Post(gateway, "e2e-stepper", {back, static_cast<uint64_t>(k), 1}));
    for (const char* node : {"e2e-steady-1", "e2e-steady-2"}) {
      ASSERT_TRUE(Post(gateway, node, {start + k, static_cast<uint64_t>(k), 1}));
    }
  }
  const std::string metrics = gateway.Metrics();
  Stop(gateway);
  for (const auto& store : stores_) {
    SCOPED_TRACE(store->name());
    for (const char* node : {"e2e-steady-1", "e2e-steady-2"}) {
      auto got = PointsByGateway(*store,
                                 fmt::format("sorvane_memory_used_bytes{{node=\"{}\"}}", node), 10);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->second.size(), 10u) << node;
    }
    auto stepper = PointsByGateway(*store, "sorvane_memory_used_bytes{node=\"e2e-stepper\"}", 5);
    ASSERT_EQ(stepper.size(), 1u);
    EXPECT_EQ(stepper.begin()->second.size(), 5u);
  }
  for (const Store* s : Stores()) {
    // Neither store refused a request for the stepper's sake.
    EXPECT_NE(metrics.find("sorvane_gateway_dropped_samples_total{reason=\"rejected\",target=\"" +
                           s->WriteUrl() + "\"} 0\n"),
              std::string::npos)
        << metrics;
  }
}

}  // namespace
