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

}  // namespace
