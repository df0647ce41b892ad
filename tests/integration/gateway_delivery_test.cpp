// What a 200 promises, with the real gateway and real stores: a dead store and a full queue lock
// no upload out and the store gets the newest data once back; bad node clocks cost at most the
// one bad sample; a redirecting store is retried whole, never split.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/upload.h"
#include "common/data.h"
#include "tests/support/fault_server.h"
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
using Clock = std::chrono::steady_clock;

// The arguments of a gateway writing to `url`, its queue in memory unless `extra` says where.
std::vector<std::string> GatewayArgs(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--instance",        "delivery-gw",    "--no-auth",
                                   "--metrics-no-auth", "--remote-write", url};
  if (std::find(extra.begin(), extra.end(), "--queue-dir") == extra.end()) {
    args.insert(args.end(), {"--queue-dir", ""});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Posts a sample of `node` stamped `when` with memory used `used` and `received` bytes grown on
// eth0, the way the agent does; true on a 200.
bool Post(const GatewayProcess& gateway, const std::string& node, int64_t when, uint64_t used,
          uint64_t received = 0) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = when;
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = used;
  data.Network = std::make_unique<common::DataNetwork>();
  auto eth = std::make_unique<common::DataNetworkItem>();
  eth->Name = "eth0";
  eth->RxInstant = received;
  data.Network->Interface.push_back(std::move(eth));
  agent::SendResult r = testsupport::UploadAsAgent(gateway.Url(), node, data);
  EXPECT_FALSE(r.error) << r.error.text();
  return !r.error;
}

// The stored points of `selector` as (seconds, value), oldest first, once there are `count`.
std::vector<std::pair<double, double>> Points(const Store& store, const std::string& selector,
                                              size_t count, std::chrono::milliseconds limit = 40s) {
  QueryResult r = store.WaitFor(
      [&] { return store.RawPoints(selector); },
      [&](const QueryResult& q) { return !q.series.empty() && q.series[0].points.size() >= count; },
      limit);
  EXPECT_TRUE(r.ok) << r.error;
  return r.series.empty() ? std::vector<std::pair<double, double>>{} : r.series[0].points;
}

TEST(GatewayDelivery, ADeadStoreAndAFullQueueLockNoUploadOut) {
  Store store(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  testsupport::TempDir dir;
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "on disk" : "in memory");
    const std::string node = durable ? "lockout-disk" : "lockout-memory";
    const std::string selector = "sorvane_memory_used_bytes{node=\"" + node + "\"}";
    GatewayProcess gw(GatewayArgs(store.WriteUrl(), {"--queue-bytes", "16KiB", "--queue-dir",
                                                     durable ? dir.path() + "/queue" : ""}));
    ASSERT_TRUE(gw.ok()) << gw.Log();
    const int64_t start = NowSeconds() - 120;
    ASSERT_TRUE(Post(gw, node, start, 1, 100));
    ASSERT_EQ(Points(store, selector, 1).size(), 1u);
    ASSERT_GE(store.Stop(), 0);

    // Far more than the queue holds, while the store is away: every one taken.
    const int uploads = 60;
    for (int k = 1; k <= uploads; ++k) {
      ASSERT_TRUE(Post(gw, node, start + k, static_cast<uint64_t>(k) + 1, 100)) << k;
    }
    const std::string target = "target=\"" + store.WriteUrl() + "\"";
    EXPECT_EQ(gw.Metric("sorvane_gateway_uploads_total{code=\"503\"}"), 0);
    EXPECT_EQ(gw.Metric("sorvane_gateway_uploads_total{code=\"200\"}"), uploads + 1);
    EXPECT_GT(
        gw.Metric("sorvane_gateway_dropped_samples_total{reason=\"queue_full\"," + target + "}"),
        0);
    // /metrics needs no store: its totals went on growing.
    EXPECT_EQ(gw.Metric("sorvane_network_receive_bytes_total{interface=\"eth0\","
                        "gateway=\"delivery-gw\",node=\"" +
                        node + "\"}"),
              100.0 * (uploads + 1));

    ASSERT_TRUE(store.Start()) << store.Log();
    const auto back = Clock::now();
    // The newest upload arrives, within seconds.
    QueryResult r = store.WaitFor(
        [&] { return store.Query(fmt::format("{} @ {}", selector, start + uploads)); },
        [&](const QueryResult& q) {
          return !q.series.empty() && q.series[0].points.at(0).second == uploads + 1;
        },
        30s);
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    ASSERT_FALSE(r.series.empty()) << r.body << gw.process().Stdout();
    EXPECT_EQ(r.series[0].points.at(0).second, uploads + 1) << r.body;
    std::printf("%s: the newest upload reached the store %.1f s after it came back\n",
                durable ? "on disk" : "in memory", seconds);
    EXPECT_EQ(gw.process().Stop(20s), 0);
  }
}

TEST(GatewayDelivery, BadClocksCostAtMostTheBadSample) {
  Store store(StoreKind::kPrometheus);
  ASSERT_TRUE(store.Start()) << store.Log();
  GatewayProcess gw(GatewayArgs(store.WriteUrl()));
  ASSERT_TRUE(gw.ok()) << gw.Log();
  const int64_t now = NowSeconds();
  // A day ahead, then right: the bad one is written at its arrival, the later ones at their time.
  ASSERT_TRUE(Post(gw, "ahead", now + 86400, 1));
  ASSERT_TRUE(Post(gw, "ahead", now + 3, 2));
  ASSERT_TRUE(Post(gw, "ahead", now + 4, 3));
  // An hour behind, every time: each written at its arrival.
  for (uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Post(gw, "behind", now - 3600 + static_cast<int64_t>(k), k));
    std::this_thread::sleep_for(5ms);
  }
  // Stepping back within the allowed skew: that one sample is dropped, the later ones kept.
  const std::vector<std::pair<int64_t, uint64_t>> stepper = {
      {now - 60, 1}, {now - 50, 2}, {now - 55, 3}, {now - 40, 4}, {now - 30, 5}};
  for (const auto& [when, used] : stepper) ASSERT_TRUE(Post(gw, "stepper", when, used));

  auto ahead = Points(store, "sorvane_memory_used_bytes{node=\"ahead\"}", 3);
  ASSERT_EQ(ahead.size(), 3u);
  EXPECT_NEAR(ahead[0].first, static_cast<double>(now), 5);
  EXPECT_EQ(ahead[0].second, 1);
  EXPECT_EQ(ahead[1], (std::pair<double, double>{static_cast<double>(now + 3), 2}));
  EXPECT_EQ(ahead[2], (std::pair<double, double>{static_cast<double>(now + 4), 3}));
  auto behind = Points(store, "sorvane_memory_used_bytes{node=\"behind\"}", 3);
  ASSERT_EQ(behind.size(), 3u);
  for (size_t i = 0; i < behind.size(); ++i) {
    EXPECT_NEAR(behind[i].first, static_cast<double>(now), 10);
    EXPECT_EQ(behind[i].second, static_cast<double>(i + 1));
  }
  auto stepped = Points(store, "sorvane_memory_used_bytes{node=\"stepper\"}", 4);
  EXPECT_EQ(stepped, (std::vector<std::pair<double, double>>{{static_cast<double>(now - 60), 1},
                                                             {static_cast<double>(now - 50), 2},
                                                             {static_cast<double>(now - 40), 4},
                                                             {static_cast<double>(now - 30), 5}}));
  // The skew is a series in the store and on /metrics.
  auto skewAhead = Points(store, "sorvane_node_clock_skew_seconds{node=\"ahead\"}", 3);
  ASSERT_EQ(skewAhead.size(), 3u);
  EXPECT_NEAR(skewAhead[0].second, 86400, 5);
  EXPECT_NEAR(skewAhead[2].second, 4, 5);
  for (const auto& [t, v] : Points(store, "sorvane_node_clock_skew_seconds{node=\"behind\"}", 3)) {
    EXPECT_NEAR(v, -3600, 10);
  }
  const std::string page = gw.Metrics();
  const std::string target = "target=\"" + store.WriteUrl() + "\"";
  EXPECT_NE(page.find("# TYPE sorvane_node_clock_skew_seconds gauge"), std::string::npos) << page;
  EXPECT_NEAR(gw.Metric("sorvane_node_clock_skew_seconds{gateway=\"delivery-gw\",node=\"behind\"}"),
              -3600, 10);
  EXPECT_GT(gw.Metric("sorvane_gateway_restamped_samples_total{" + target + "}"), 0) << page;
  // One upload's samples, the stepper's step back, against the ten uploads taken.
  const double outOfOrder =
      gw.Metric("sorvane_gateway_dropped_samples_total{reason=\"out_of_order\"," + target + "}");
  EXPECT_GT(outOfOrder, 0) << page;
  // The fleet's points stored, the liveness series the gateway writes on its own timer aside.
  auto fleetPoints = [](const QueryResult& q) {
    double n = 0;
    for (const auto& series : q.series) n += static_cast<double>(series.points.size());
    return n;
  };
  QueryResult stored = store.WaitFor(
      [&] {
        return store.RawPoints(
            "{__name__=~\"sorvane_.+\",__name__!~\"sorvane_node_up|"
            "sorvane_node_last_upload_timestamp_seconds\"}");
      },
      [&](const QueryResult& q) { return fleetPoints(q) == 10 * outOfOrder; });
  EXPECT_EQ(10 * outOfOrder, fleetPoints(stored)) << stored.body;
  EXPECT_LE(10 * outOfOrder, gw.Metric("sorvane_gateway_samples_sent_total{" + target + "}"))
      << page;
  EXPECT_EQ(gw.Metric("sorvane_gateway_dropped_samples_total{reason=\"rejected\"," + target + "}"),
            0);
  EXPECT_EQ(gw.process().Stop(20s), 0);
}

TEST(GatewayDelivery, ARedirectingStoreIsRetriedWholeNeverSplit) {
  const std::string moved = "http://127.0.0.1:1/api/v1/write";
  std::vector<testsupport::Step> steps(
      6,
      {testsupport::Step::Kind::kReply, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + moved +
                                            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  // Past the script the server answers 200: the store moved back.
  testsupport::FaultServer server(steps, 60s);
  const std::string url = fmt::format("http://127.0.0.1:{}/api/v1/write", server.port());
  GatewayProcess gw(GatewayArgs(url, {"--remote-write-concurrency", "1"}));
  ASSERT_TRUE(gw.ok()) << gw.Log();
  const int64_t now = NowSeconds();
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(Post(gw, "r" + std::to_string(n), now, 1));
  const std::string target = "target=\"" + url + "\"";
  double sent = 0;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    sent = gw.Metric("sorvane_gateway_samples_sent_total{" + target + "}");
    if (sent > 0 && gw.Metric("sorvane_gateway_queue_samples{" + target + "}") == 0) break;
  }
  const std::string page = gw.Metrics();
  EXPECT_GT(sent, 0) << page;
  EXPECT_EQ(gw.Metric("sorvane_gateway_queue_samples{" + target + "}"), 0) << page;
  EXPECT_EQ(gw.Metric("sorvane_gateway_write_requests_total{code=\"307\"," + target + "}"), 6);
  EXPECT_EQ(gw.Metric("sorvane_gateway_split_requests_total{" + target + "}"), 0);
  EXPECT_EQ(gw.Metric("sorvane_gateway_dropped_samples_total{reason=\"rejected\"," + target + "}"),
            0);
  EXPECT_EQ(gw.process().Stop(20s), 0);
  const std::string said = gw.process().Stdout();
  EXPECT_EQ(testsupport::Count(said, "is redirected"), 1) << said;
  EXPECT_NE(said.find("to " + moved + ": a configuration error"), std::string::npos) << said;
}

}  // namespace
