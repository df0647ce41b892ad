// Liveness and ended series as the stores see them, with the real gateway, Prometheus and
// VictoriaMetrics: sorvane_node_up turns 0 in the store for a node that stopped, and a series that
// ends (an interface gone, a node forgotten) stops showing on an instant query.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

// The arguments of a gateway writing to `urls`, its queues in memory.
std::vector<std::string> GatewayArgs(const std::vector<std::string>& urls,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--instance",        "live-gw",     "--no-auth",
                                   "--metrics-no-auth", "--queue-dir", ""};
  for (const std::string& url : urls) args.insert(args.end(), {"--remote-write", url});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Posts a sample of `node` stamped now with one byte received on each of `interfaces`, the way
// the agent does; true on a 200.
bool Post(const GatewayProcess& gateway, const std::string& node,
          const std::vector<std::string>& interfaces = {"eth0"}) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = NowSeconds();
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = 1000;
  data.Network = std::make_unique<common::DataNetwork>();
  for (const std::string& name : interfaces) {
    auto i = std::make_unique<common::DataNetworkItem>();
    i->Name = name;
    i->RxInstant = 1;
    data.Network->Interface.push_back(std::move(i));
  }
  agent::SendResult r = testsupport::UploadAsAgent(gateway.Url(), node, data);
  EXPECT_FALSE(r.error) << r.error.text();
  return !r.error;
}

// The value of an instant query's only series; -1 when it has none, -2 when several.
double Only(const QueryResult& r) {
  if (r.series.size() != 1) return r.series.empty() ? -1 : -2;
  return r.series[0].points.at(0).second;
}

// Uploads of `node` every `period` from another thread, until destroyed.
class Uploader {
 public:
  Uploader(const GatewayProcess& gateway, std::string node,
           std::vector<std::string> interfaces = {"eth0"}, std::chrono::seconds period = 1s)
      : interfaces_(std::move(interfaces)), thread_([this, &gateway, node, period] {
          while (!stop_) {
            std::vector<std::string> now;
            {
              std::lock_guard lock(mu_);
              now = interfaces_;
            }
            Post(gateway, node, now);
            for (int i = 0; i < period / 100ms && !stop_; ++i) std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Uploader() {
    stop_ = true;
    thread_.join();
  }
  void SetInterfaces(std::vector<std::string> interfaces) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(interfaces);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> interfaces_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(GatewayLivenessStore, ANodeThatStopsIsDownInTheStoreAndALiveOneUp) {
  Store store(StoreKind::kPrometheus);
  ASSERT_TRUE(store.Start()) << store.Log();
  GatewayProcess gw(GatewayArgs({store.WriteUrl()}));
  ASSERT_TRUE(gw.ok()) << gw.Log();
  std::unique_ptr<Uploader> live = std::make_unique<Uploader>(gw, "live");
  // Uploads a second apart: the interval learned is a second, so three missed make it down.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Post(gw, "silent"));
    std::this_thread::sleep_for(1s);
  }
  QueryResult up = store.WaitFor([&] { return store.Query("sorvane_node_up{node=\"silent\"}"); },
                                 [](const QueryResult& q) { return Only(q) == 1; }, 20s);
  EXPECT_EQ(Only(up), 1) << up.body;
  const auto stopped = Clock::now();
  // Stock PromQL: the alert's own expression.
  QueryResult down = store.WaitFor([&] { return store.Query("sorvane_node_up == 0"); },
                                   [](const QueryResult& q) { return q.series.size() == 1; }, 30s);
  const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
  ASSERT_EQ(down.series.size(), 1u) << down.body << gw.process().Stdout();
  EXPECT_EQ(down.series[0].labels["node"], "silent");
  EXPECT_EQ(down.series[0].labels["gateway"], "live-gw");
  std::printf("a node silent after uploads 1 s apart was down in Prometheus %.1f s later\n",
              seconds);
  // Three intervals, a timer tick and the sender's batching: well within 15 s.
  EXPECT_LT(seconds, 15);
  EXPECT_EQ(Only(store.Query("sorvane_node_up{node=\"live\"}")), 1);
  // The gateway's clock, not the node's: within a few seconds of now.
  QueryResult last =
      store.Query("time() - sorvane_node_last_upload_timestamp_seconds{node=\"live\"}");
  ASSERT_EQ(last.series.size(), 1u) << last.body;
  EXPECT_LT(last.series[0].points.at(0).second, 10);
  live.reset();
  EXPECT_EQ(gw.process().Stop(20s), 0);
}

// An interface gone from the sample, and a node forgotten after --node-ttl, to both stores at once.
TEST(GatewayLivenessStore, AnEndedSeriesStopsShowingAtOnce) {
  Store prometheus(StoreKind::kPrometheus);
  Store victoria(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(prometheus.Start()) << prometheus.Log();
  ASSERT_TRUE(victoria.Start()) << victoria.Log();
  GatewayProcess gw(
      GatewayArgs({prometheus.WriteUrl(), victoria.WriteUrl()}, {"--node-ttl", "10s"}));
  ASSERT_TRUE(gw.ok()) << gw.Log();
  std::unique_ptr<Uploader> keeper = std::make_unique<Uploader>(gw, "keeper");
  std::unique_ptr<Uploader> ender =
      std::make_unique<Uploader>(gw, "ender", std::vector<std::string>{"eth0", "eth1"});
  std::unique_ptr<Uploader> leaver = std::make_unique<Uploader>(gw, "forgotten");
  const std::string eth1 = "sorvane_network_receive_bytes_total{node=\"ender\",interface=\"eth1\"}";
  const std::string eth0 = "sorvane_network_receive_bytes_total{node=\"ender\",interface=\"eth0\"}";
  const std::string forgotten = "sorvane_memory_used_bytes{node=\"forgotten\"}";
  const std::string forgotten_up = "sorvane_node_up{node=\"forgotten\"}";
  auto gone = [](const QueryResult& x) { return x.ok && x.series.empty(); };
  for (Store* store : {&prometheus, &victoria}) {
    SCOPED_TRACE(store->name());
    for (const std::string& q : {eth1, forgotten, forgotten_up}) {
      QueryResult r = store->WaitFor([&] { return store->Query(q); },
                                     [](const QueryResult& x) { return Only(x) >= 0; }, 40s);
      EXPECT_GE(Only(r), 0) << q << r.body;
    }
  }
  // eth1 leaves the samples; "forgotten" stops and is forgotten after the ttl and the expiry
  // check that follows it, its liveness series with it.
  ender->SetInterfaces({"eth0"});
  leaver.reset();
  const auto since = Clock::now();
  for (Store* store : {&prometheus, &victoria}) {
    SCOPED_TRACE(store->name());
    QueryResult r = store->WaitFor([&] { return store->Query(eth1); }, gone, 30s);
    EXPECT_TRUE(gone(r)) << r.body;
    std::printf("%s: eth1 gone from an instant query %.1f s after the samples left it out\n",
                store->name(), std::chrono::duration<double>(Clock::now() - since).count());
    EXPECT_GE(Only(store->Query(eth0)), 2);
    // The marker, not the store's own idea of a gap, ended it: "forgotten", silent as long but
    // not forgotten yet, still shows.
    if (Clock::now() - since < 9s) {
      EXPECT_GE(Only(store->Query(forgotten)), 0);
    } else {
      std::printf("%s: too slow to compare with a series that just stopped\n", store->name());
    }
  }
  for (Store* store : {&prometheus, &victoria}) {
    SCOPED_TRACE(store->name());
    for (const std::string& q : {forgotten, forgotten_up}) {
      QueryResult f = store->WaitFor([&] { return store->Query(q); }, gone, 40s);
      EXPECT_TRUE(gone(f)) << q << f.body;
    }
    std::printf("%s: a forgotten node's series gone %.1f s after its last upload (ttl 10 s)\n",
                store->name(), std::chrono::duration<double>(Clock::now() - since).count());
    EXPECT_EQ(Only(store->Query("sorvane_node_up{node=\"keeper\"}")), 1);
    // The marker only ends the series: the points before it are still there.
    QueryResult raw = store->RawPoints(eth1);
    ASSERT_EQ(raw.series.size(), 1u) << raw.body;
    EXPECT_GE(raw.series[0].points.size(), 1u) << raw.body;
  }
  EXPECT_EQ(gw.Metrics().find("NaN"), std::string::npos);
  ender.reset();
  keeper.reset();
  EXPECT_EQ(gw.process().Stop(20s), 0);
}

// Each node's liveness costs a point per its own interval in the store, not one per the interval
// of the liveliest node of the fleet.
TEST(GatewayLivenessStore, EachNodeHasAPointPerItsOwnInterval) {
  Store store(StoreKind::kPrometheus);
  ASSERT_TRUE(store.Start()) << store.Log();
  GatewayProcess gw(GatewayArgs({store.WriteUrl()}));
  ASSERT_TRUE(gw.ok()) << gw.Log();
  const auto start = Clock::now();
  auto fast = std::make_unique<Uploader>(gw, "every-1s");
  auto slow = std::make_unique<Uploader>(gw, "every-5s", std::vector<std::string>{"eth0"}, 5s);
  std::this_thread::sleep_for(31s);
  slow.reset();
  fast.reset();
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) + 5s;
  auto points = [&](const std::string& node) {
    QueryResult r = store.WaitFor(
        [&] { return store.RawPoints("sorvane_node_up{node=\"" + node + "\"}", window); },
        [](const QueryResult& q) { return q.series.size() == 1 && q.series[0].points.size() > 4; },
        20s);
    return r.series.size() == 1 ? r.series[0].points.size() : 0;
  };
  const size_t fastPoints = points("every-1s");
  const size_t slowPoints = points("every-5s");
  std::printf(
      "liveness points in 31 s: %zu of a node uploading every second, %zu of one every 5 s\n",
      fastPoints, slowPoints);
  // The gateway looks every second: a node uploading every second or a little more has a point
  // every second or two.
  EXPECT_GE(fastPoints, 12u);
  // Its first point, one at its second upload (the interval learned), then one every 5 s: not
  // one a second, as the liveliest node would have it.
  EXPECT_GE(slowPoints, 5u);
  EXPECT_LE(slowPoints, 9u);
  EXPECT_EQ(gw.process().Stop(20s), 0);
}

}  // namespace
