// Every interval a host measures reaches the store once, end to end: the real agent uploads
// through a fault-injecting proxy to the real gateway, which writes to real VictoriaMetrics and
// Prometheus; faults in turn (503, no answer, resets, the gateway killed and restarted, an answer
// lost after the gateway took the upload, the stores away). Then two gateways behind HAProxy, the
// one holding the node killed. The store holds each sample the agent took at its time, once, and
// a counter's total equals the growth the agent measured.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gateway_process.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::Process;
using testsupport::QueryResult;
using testsupport::Store;
using testsupport::StoreKind;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kNode = "e2e-host";

// The fault-injecting proxy of tests/support, on two free ports, in front of `upstream`.
class FaultProxy {
 public:
  FaultProxy(int upstream, std::chrono::seconds lifetime)
      : port_(testsupport::FreePort()), control_(testsupport::FreePort()) {
    process_ = std::make_unique<Process>(Process::Options{
        {"python3", std::string(SORVANE_SOURCE_DIR) + "/tests/support/fault_proxy.py",
         std::to_string(port_), std::to_string(control_), std::to_string(upstream),
         std::to_string(lifetime.count())},
        {},
        "",
        "/dev/null"});
    EXPECT_TRUE(process_->WaitForOutput("ready", 20s)) << process_->Stderr();
  }
  int port() const { return port_; }
  void Mode(const std::string& mode) {
    testsupport::HttpReply r = testsupport::HttpCall(
        {.url = fmt::format("http://127.0.0.1:{}/mode?m={}", control_, mode)});
    EXPECT_EQ(r.status, 200) << r.error;
  }
  nlohmann::json Seen() {
    testsupport::HttpReply r =
        testsupport::HttpCall({.url = fmt::format("http://127.0.0.1:{}/seen", control_)});
    EXPECT_EQ(r.status, 200) << r.error;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  int port_, control_;
  std::unique_ptr<Process> process_;
};

// The agent against `port` on loopback, a sample every 2 s, its web-server collectors off.
std::unique_ptr<Process> StartAgent(const TempDir& dir, int port) {
  const std::string conf = dir.Write(
      "agent.conf", std::string("node_id ") + kNode + "\nnginx_enabled no\napache_enabled no\n");
  return std::make_unique<Process>(
      Process::Options{{testsupport::BinaryPath("sorvane-agent"), "-i", "-s",
                        fmt::format("127.0.0.1:{}", port), "-d", "2", "-f", conf},
                       {},
                       "",
                       "/dev/null"});
}

// What the agent took, as the proxy saw it: each sample's `when` and its loopback growth, once
// however often it was sent.
struct Taken {
  std::map<int64_t, double> loGrowth;  // when → bytes received on lo
  size_t requests = 0;
};

Taken SamplesTaken(const nlohmann::json& seen) {
  Taken t;
  for (const auto& r : seen) {
    if (!r.contains("when") || !r["when"].is_number_integer()) continue;
    ++t.requests;
    double lo = 0;
    if (r.contains("rx") && r["rx"].contains("lo")) lo = r["rx"]["lo"].get<double>();
    t.loGrowth[r["when"].get<int64_t>()] = lo;
  }
  return t;
}

// Waits until the last request the proxy passed on was answered 200 and none is kept: the agent
// has sent everything it took.
void WaitForAllSent(FaultProxy& proxy, std::chrono::seconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (Clock::now() < until) {
    const nlohmann::json seen = proxy.Seen();
    if (seen.size() >= 2) {
      const auto& last = seen[seen.size() - 1];
      const auto& before = seen[seen.size() - 2];
      if (last["status"] == 200 && before["status"] == 200 && last["seq"] != before["seq"]) {
        return;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  ADD_FAILURE() << "the agent did not catch up";
}

void WaitForEmptyQueues(GatewayProcess& gateway) {
  testsupport::WaitUntil([&] { return gateway.Sum("sorvane_gateway_queue_samples") == 0; }, 60s);
}

TEST(EndToEnd, EveryIntervalReachesTheStoresOnceThroughEveryFault) {
  Store vm(StoreKind::kVictoriaMetrics), prom(StoreKind::kPrometheus);
  ASSERT_TRUE(vm.Start()) << vm.Log();
  ASSERT_TRUE(prom.Start()) << prom.Log();
  TempDir dir;
  GatewayProcess gateway({"--instance", "e2e-gw", "--no-auth", "--metrics-no-auth",
                          "--remote-write", vm.WriteUrl(), "--remote-write", prom.WriteUrl(),
                          "--queue-dir", dir.path() + "/queue"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  FaultProxy proxy(gateway.port(), 600s);
  auto agent = StartAgent(dir, proxy.port());
  auto phase = [&](const std::string& mode, std::chrono::seconds length) {
    proxy.Mode(mode);
    std::this_thread::sleep_for(length);
  };
  phase("forward", 7s);  // the offer is made
  phase("503", 8s);
  phase("forward", 5s);
  phase("hold", 12s);  // past the agent's 5 s limit, twice
  phase("forward", 5s);
  phase("reset", 7s);
  phase("forward", 5s);
  gateway.Kill();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(gateway.Start()) << gateway.Log();
  phase("forward", 5s);
  phase("lose", 7s);  // the gateway takes them; the agent never hears
  phase("forward", 5s);
  ASSERT_GE(vm.Stop(), 0);
  ASSERT_GE(prom.Stop(), 0);
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(vm.Start()) << vm.Log();
  ASSERT_TRUE(prom.Start()) << prom.Log();
  proxy.Mode("forward");
  WaitForAllSent(proxy, 60s);
  agent->Stop();
  WaitForEmptyQueues(gateway);

  const Taken taken = SamplesTaken(proxy.Seen());
  ASSERT_GT(taken.loGrowth.size(), 30u);
  double growth = 0;
  for (const auto& [when, lo] : taken.loGrowth) growth += lo;
  for (Store* store : {&vm, &prom}) {
    SCOPED_TRACE(store->name());
    const auto stored = testsupport::PointsByTime(
        *store, fmt::format("sorvane_memory_used_bytes{{node=\"{}\"}}", kNode),
        taken.loGrowth.size());
    size_t missing = 0, twice = 0;
    for (const auto& [when, lo] : taken.loGrowth) {
      const auto it = stored.find(when);
      if (it == stored.end()) {
        ++missing;
        ADD_FAILURE() << "the sample of " << when << " is not stored";
      } else if (it->second.size() > 1) {
        // The same point again is what a store that keeps everything holds of a batch the
        // gateway was sending when killed; another value would be a sample written twice.
        ++twice;
        for (double v : it->second) EXPECT_EQ(v, it->second.front()) << "at " << when;
      }
    }
    EXPECT_EQ(stored.size(), taken.loGrowth.size()) << "stored: points the agent never took";
    if (store->kind() == StoreKind::kPrometheus) {
      EXPECT_EQ(twice, 0u);
    }
    const auto lo = testsupport::PointsByTime(
        *store,
        fmt::format("sorvane_network_receive_bytes_total{{node=\"{}\",interface=\"lo\"}}", kNode),
        taken.loGrowth.size());
    ASSERT_FALSE(lo.empty());
    const double total = lo.rbegin()->second.back();
    EXPECT_EQ(total, growth) << "the loopback counter against the growth the agent measured";
    std::printf(
        "%s: %zu samples taken (%zu requests through the faults), %zu missing, %zu twice; "
        "loopback counter %.0f against %.0f measured\n",
        store->name(), taken.loGrowth.size(), taken.requests, missing, twice, total, growth);
  }
  EXPECT_GT(gateway.Sum("sorvane_gateway_duplicate_uploads_total"), 0)
      << "the answers lost were not answered again";
  EXPECT_EQ(gateway.Metric(fmt::format(
                "sorvane_node_samples_missed_total{{gateway=\"e2e-gw\",node=\"{}\"}}", kNode)),
            0);
  EXPECT_EQ(gateway.Term(11s), 0) << gateway.Log();
}

// Two gateways behind HAProxy (source affinity, health checks): the one holding the node is
// killed, the node moves to the other with what it kept, and comes back when the first returns,
// whose queue is then sent. Every interval is stored, at most one twice per kill (taken by the
// dying gateway, its answer lost).
TEST(EndToEnd, AFailoverBehindHaproxyLosesNoInterval) {
  Store vm(StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(vm.Start()) << vm.Log();
  TempDir dir;
  std::vector<std::unique_ptr<GatewayProcess>> gateways;
  for (const char* name : {"g1", "g2"}) {
    gateways.push_back(std::make_unique<GatewayProcess>(std::vector<std::string>{
        "--instance", name, "--no-auth", "--metrics-no-auth", "--remote-write", vm.WriteUrl(),
        "--queue-dir", dir.path() + "/" + name}));
    ASSERT_TRUE(gateways.back()->ok()) << gateways.back()->Log();
  }
  const int front = testsupport::FreePort();
  const std::string cfg =
      dir.Write("haproxy.cfg",
                fmt::format("global\n  maxconn 256\n"
                            "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n"
                            "  timeout server 30s\n"
                            "frontend agents\n  bind 127.0.0.1:{}\n  default_backend gateways\n"
                            "backend gateways\n  balance source\n  option httpchk GET /healthz\n"
                            "  server g1 127.0.0.1:{} check inter 500 fall 2 rise 2\n"
                            "  server g2 127.0.0.1:{} check inter 500 fall 2 rise 2\n",
                            front, gateways[0]->port(), gateways[1]->port()));
  Process haproxy({{"haproxy", "-db", "-f", cfg}, {}, "", "/dev/null"});
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(haproxy.Running()) << haproxy.Stderr();
  // A proxy that only passes uploads on, to see every sample the agent took.
  FaultProxy proxy(front, 300s);
  auto agent = StartAgent(dir, proxy.port());
  std::this_thread::sleep_for(12s);
  // The gateway holding the node.
  const size_t holder = gateways[0]->Sum("sorvane_gateway_uploads_total") > 0 ? 0 : 1;
  ASSERT_GT(gateways[holder]->Sum("sorvane_gateway_uploads_total"), 0);
  gateways[holder]->Kill();
  std::this_thread::sleep_for(16s);
  EXPECT_GT(gateways[1 - holder]->Sum("sorvane_gateway_uploads_total"), 0)
      << "the node did not move";
  ASSERT_TRUE(gateways[holder]->Start()) << gateways[holder]->Log();
  std::this_thread::sleep_for(12s);
  WaitForAllSent(proxy, 60s);
  agent->Stop();
  for (auto& g : gateways) WaitForEmptyQueues(*g);

  const Taken taken = SamplesTaken(proxy.Seen());
  const auto stored = testsupport::PointsByTime(
      vm, fmt::format("sorvane_memory_used_bytes{{node=\"{}\"}}", kNode), taken.loGrowth.size());
  size_t points = 0, missing = 0;
  for (const auto& [when, values] : stored) points += values.size();
  for (const auto& [when, lo] : taken.loGrowth) {
    if (!stored.count(when)) {
      ++missing;
      ADD_FAILURE() << "the sample of " << when << " is not stored";
    }
  }
  EXPECT_EQ(stored.size(), taken.loGrowth.size());
  EXPECT_LE(points, stored.size() + 1) << "more than one sample stored twice for one kill";
  EXPECT_GT(taken.requests, taken.loGrowth.size()) << "the failover cost no upload: not tested";
  std::printf("failover: %zu samples taken (%zu requests), %zu missing, %zu stored twice\n",
              taken.loGrowth.size(), taken.requests, missing, points - stored.size());
  for (auto& g : gateways) EXPECT_EQ(g->Term(11s), 0) << g->Log();
}

}  // namespace
