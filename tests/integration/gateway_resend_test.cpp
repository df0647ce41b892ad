// Samples an agent sends again, against the real gateway and a real store: the gateway offers to
// take them, takes each sample once (also after a kill -9), counts the samples a node never
// delivered, judges a node's clock by when it sent, and its counters go on across its restarts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
using testsupport::GatewayProcess;
using testsupport::NowSeconds;
using testsupport::QueryResult;
using testsupport::Store;
using testsupport::StoreKind;

// A sample of `when` with `received` bytes grown on eth0.
common::Data Sample(int64_t when, uint64_t received) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = when;
  data.Network = std::make_unique<common::DataNetwork>();
  auto eth = std::make_unique<common::DataNetworkItem>();
  eth->Name = "eth0";
  eth->RxInstant = received;
  data.Network->Interface.push_back(std::move(eth));
  return data;
}

// The stored points of `selector`, oldest first, once there are `count`.
std::vector<std::pair<double, double>> Points(const Store& store, const std::string& selector,
                                              size_t count) {
  std::vector<std::pair<double, double>> out;
  for (const auto& [t, values] : testsupport::PointsByTime(store, selector, count)) {
    for (double v : values) out.emplace_back(static_cast<double>(t), v);
  }
  return out;
}

TEST(GatewayResend, ASampleIsTakenOnceGapsAreCountedAndCountersGoOnAcrossAKill) {
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  testsupport::TempDir dir;
  GatewayProcess gateway({"--instance", "resend", "--no-auth", "--metrics-no-auth",
                          "--remote-write", store.WriteUrl(), "--queue-dir",
                          dir.path() + "/queue"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string run = agent::NewRunId();
  const int64_t base = NowSeconds() - 200;
  auto send = [&](uint64_t seq, uint64_t received) {
    return testsupport::UploadAsAgent(gateway.Url(), "rs", Sample(base + 10 * seq, received),
                                      agent::UploadIdentity{run, seq});
  };
  agent::SendResult first = send(1, 100);
  ASSERT_FALSE(first.error) << first.error.text();
  EXPECT_EQ(first.backlog, 3600) << "the gateway offers to take kept samples for an hour";
  ASSERT_FALSE(send(2, 20).error);
  ASSERT_FALSE(send(3, 3).error);
  // Its answer lost, sample 3 comes again: answered 200, not written or counted twice.
  ASSERT_FALSE(send(3, 3).error);
  EXPECT_EQ(gateway.Metric("sorvane_gateway_duplicate_uploads_total"), 1);
  // Samples 4 and 5 never arrive.
  ASSERT_FALSE(send(6, 4000).error);
  EXPECT_EQ(gateway.Metric("sorvane_node_samples_missed_total{gateway=\"resend\",node=\"rs\"}"), 2);
  testsupport::HttpReply page = testsupport::HttpCall({.url = gateway.Url("/status.json")});
  EXPECT_NE(page.body.find("\"samples_missed\":2"), std::string::npos) << page.body;

  // Killed: the next start knows sample 6 was taken, and the counter goes on from its total.
  gateway.Kill();
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  EXPECT_NE(gateway.Log().find("restored the running totals of 1 nodes"), std::string::npos)
      << gateway.Log();
  ASSERT_FALSE(send(6, 4000).error);
  EXPECT_EQ(gateway.Metric("sorvane_gateway_duplicate_uploads_total"), 1);
  ASSERT_FALSE(send(7, 50000).error);

  const auto points = Points(store, "sorvane_network_receive_bytes_total{node=\"rs\"}", 5);
  std::vector<std::pair<double, double>> want = {
      {static_cast<double>(base + 10), 100},  // the first sample seen starts the total
      {static_cast<double>(base + 20), 120},
      {static_cast<double>(base + 30), 123},
      {static_cast<double>(base + 60), 4123},
      {static_cast<double>(base + 70), 54123}};
  EXPECT_EQ(points, want);
  const auto missed = Points(store, "sorvane_node_samples_missed_total{node=\"rs\"}", 5);
  ASSERT_FALSE(missed.empty());
  EXPECT_EQ(missed.back().second, 2);
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

// A sample kept by its agent for half an hour is written at its own time: the clock is judged by
// when the agent sent it, and that clock is right.
TEST(GatewayResend, AKeptSampleIsWrittenAtItsOwnTime) {
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  GatewayProcess gateway({"--instance", "kept", "--no-auth", "--metrics-no-auth", "--remote-write",
                          store.WriteUrl(), "--queue-dir", ""});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string run = agent::NewRunId();
  const int64_t old = NowSeconds() - 1800;
  ASSERT_FALSE(testsupport::UploadAsAgent(gateway.Url(), "kept", Sample(old, 5),
                                          agent::UploadIdentity{run, 1})
                   .error);
  const auto points = Points(store, "sorvane_network_receive_bytes_total{node=\"kept\"}", 1);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].first, static_cast<double>(old));
  EXPECT_EQ(gateway.Metric("sorvane_gateway_restamped_samples_total{target=\"" + store.WriteUrl() +
                           "\"}"),
            0);
  const double skew =
      gateway.Metric("sorvane_node_clock_skew_seconds{gateway=\"kept\",node=\"kept\"}");
  EXPECT_LE(std::abs(skew), 1) << skew;
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

// With --agent-backlog 0 the gateway offers nothing: its replies are as before.
TEST(GatewayResend, NoOfferWhenTurnedOff) {
  GatewayProcess gateway({"--no-auth", "--agent-backlog", "0", "--period", "30"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  agent::SendResult r =
      testsupport::UploadAsAgent(gateway.Url(), "plain", Sample(NowSeconds() - 5, 1));
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.backlog, 0);
  EXPECT_EQ(r.sleep, 30);
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

}  // namespace
