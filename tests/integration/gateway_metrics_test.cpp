// The gateway's /metrics as a scraper meets it: real agents upload to a real sorvane-gateway
// writing to a real Prometheus and a real VictoriaMetrics, and promtool's check of the page finds
// nothing to say: every family, the fleet's and the gateway's own (which come first), once, with
// its help.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/upload.h"
#include "common/data.h"
#include "gateway/families.h"
#include "gateway/mapping.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::Process;
using testsupport::TempDir;

TEST(GatewayMetrics, PromtoolFindsNothingAndTheGatewaysOwnSeriesComeFirst) {
  testsupport::Store prometheus(testsupport::StoreKind::kPrometheus);
  ASSERT_TRUE(prometheus.Start()) << prometheus.Log();
  testsupport::Store victoria(testsupport::StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(victoria.Start()) << victoria.Log();
  testsupport::GatewayProcess gateway({"--instance", "metrics-gw", "--no-auth", "--metrics-no-auth",
                                       "--queue-dir", "", "--remote-write", prometheus.WriteUrl(),
                                       "--remote-write", victoria.WriteUrl()});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string address = fmt::format("127.0.0.1:{}", gateway.port());

  TempDir dir;
  std::vector<std::unique_ptr<Process>> agents;
  for (const char* node : {"metrics-node-1", "metrics-node-2"}) {
    std::string conf = dir.Write(std::string(node) + ".conf", fmt::format("node_id {}\n", node));
    agents.push_back(std::make_unique<Process>(
        Process::Options{{BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s", address, "-d", "1"},
                         {},
                         "",
                         "/dev/null"}));
  }
  // Two uploads each, so growth is filled in.
  for (auto& agent : agents) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::Count(agent->Stdout(), "Sent data to") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(testsupport::Count(agent->Stdout(), "Sent data to"), 2) << agent->Stdout();
  }
  for (auto& agent : agents) agent->Stop(5s);

  testsupport::RunResult page = testsupport::Run(
      {"curl", "--silent", "--show-error", "--max-time", "20", "http://" + address + "/metrics"},
      30s);
  ASSERT_EQ(page.status, 0) << page.err;
  ASSERT_NE(page.out.find("node=\"metrics-node-2\""), std::string::npos) << page.out;

  std::set<std::string> ours;
  for (const gateway::FamilyHead& f : gateway::kOwnFamilies) ours.insert(std::string(f.name));
  for (const gateway::Family& f : gateway::Families()) ours.insert(std::string(f.name));
  const std::string file = dir.Write("metrics.txt", page.out);
  testsupport::RunResult check =
      testsupport::Run({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, 60s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");

  // Every family on the page is a known one, written once, though two stores share the stores'.
  std::map<std::string, int> heads;
  for (const std::string& line : testsupport::SplitLines(page.out)) {
    if (!line.starts_with("# TYPE ")) continue;
    const std::string name = line.substr(7, line.find(' ', 7) - 7);
    EXPECT_TRUE(ours.contains(name)) << line;
    ++heads[name];
  }
  for (const auto& [name, n] : heads) EXPECT_EQ(n, 1) << name;
  for (const char* store :
       {"sorvane_gateway_queue_bytes{target=\"", "sorvane_gateway_retries_total{"}) {
    EXPECT_EQ(testsupport::Count(page.out, store), 2) << store;
  }
  for (std::string_view name :
       {gateway::NameOf(gateway::Own::kUploads), gateway::NameOf(gateway::Own::kInflightBytes),
        gateway::NameOf(gateway::Own::kSamplesSent), gateway::NameOf(gateway::Own::kNodeUp)}) {
    EXPECT_TRUE(heads.contains(std::string(name))) << name;
  }
  const size_t own = page.out.find("# HELP sorvane_gateway_uploads_total ");
  const size_t fleet =
      page.out.find("# HELP " + std::string(gateway::Families().front().name) + " ");
  ASSERT_NE(own, std::string::npos);
  ASSERT_NE(fleet, std::string::npos);
  EXPECT_LT(own, fleet);
  EXPECT_LT(page.out.find("# TYPE sorvane_gateway_connections "), fleet);

  EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log();
}

// A fleet past --metrics-max-series: the page stops there and says so in a comment, the
// gateway's own series still come first, and the cut is counted. promtool takes the cut page.
TEST(GatewayMetrics, AFleetPastTheBoundIsCutAndSaysSo) {
  testsupport::GatewayProcess gateway(
      {"--instance", "cut-gw", "--no-auth", "--metrics-no-auth", "--metrics-max-series", "40"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  common::Data data;
  data.TicksPerSecond = 100;
  data.Memory = std::make_unique<common::DataMemory>();
  data.Network = std::make_unique<common::DataNetwork>();
  data.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
  data.Network->Interface.back()->Name = "eth0";
  for (int i = 0; i < 5; ++i) {
    data.WhenSeconds = testsupport::NowSeconds();
    agent::SendResult r =
        testsupport::UploadAsAgent(gateway.Url(), "cut-" + std::to_string(i), data);
    ASSERT_FALSE(r.error) << r.error.text();
  }
  // The fleet's lines: after the gateway's own and the nodes' liveness.
  auto fleetLines = [](const std::string& page) {
    int n = 0;
    for (const std::string& line : testsupport::SplitLines(page)) {
      if (line.starts_with("#") || line.starts_with("sorvane_gateway_") ||
          line.starts_with("sorvane_node_up{") || line.starts_with("sorvane_node_last_upload")) {
        continue;
      }
      ++n;
    }
    return n;
  };
  const std::string page = gateway.Metrics();
  EXPECT_EQ(fleetLines(page), 40) << page;
  EXPECT_TRUE(
      page.ends_with("\n# The fleet's series end here, cut at --metrics-max-series 40: "
                     "remote write carries them all.\n"))
      << page;
  EXPECT_LT(page.find("sorvane_gateway_metrics_cut_total 0\n"), page.find("node=\"cut-"));
  TempDir dir;
  const std::string file = dir.Write("metrics.txt", page);
  testsupport::RunResult check =
      testsupport::Run({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, 60s);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The page counts the scrapes cut before it: the one above.
  EXPECT_EQ(gateway.Metric("sorvane_gateway_metrics_cut_total"), 1);

  // Within the bound, nothing is cut.
  testsupport::GatewayProcess roomy({"--no-auth", "--metrics-no-auth", "--metrics-max-series",
                                     std::to_string(fleetLines(page) * 5 + 20)});
  ASSERT_TRUE(roomy.ok()) << roomy.Log();
  data.WhenSeconds = testsupport::NowSeconds();
  ASSERT_FALSE(testsupport::UploadAsAgent(roomy.Url(), "whole", data).error);
  const std::string whole = roomy.Metrics();
  EXPECT_EQ(whole.find("series end here"), std::string::npos);
  EXPECT_NE(whole.find("node=\"whole\""), std::string::npos);
  EXPECT_EQ(roomy.Metric("sorvane_gateway_metrics_cut_total"), 0);
}

}  // namespace
