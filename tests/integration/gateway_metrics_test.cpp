// The gateway's /metrics as a scraper meets it: real agents upload to a real sorvane-gateway
// writing to a real Prometheus, and promtool's check of the page finds nothing to say about the
// fleet's families or the gateway's own, which come first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/mapping.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BinaryPath;
using testsupport::Process;
using testsupport::TempDir;

// The families the request handler writes about the gateway itself.
const std::vector<std::string> kHandlerFamilies = {
    "sorvane_gateway_uploads_total",         "sorvane_gateway_decode_failures_total",
    "sorvane_gateway_nodes",                 "sorvane_gateway_password_hashes_total",
    "sorvane_gateway_reload_failures_total", "sorvane_gateway_connections"};

TEST(GatewayMetrics, PromtoolFindsNothingAndTheGatewaysOwnSeriesComeFirst) {
  testsupport::Store prometheus(testsupport::StoreKind::kPrometheus);
  ASSERT_TRUE(prometheus.Start()) << prometheus.Log();
  const int port = testsupport::FreePort();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  Process gateway(Process::Options{{BinaryPath("sorvane-gateway"), "--listen", address,
                                    "--instance", "metrics-gw", "--no-auth", "--metrics-no-auth",
                                    "--remote-write", prometheus.WriteUrl()},
                                   {},
                                   "",
                                   "/dev/null"});
  ASSERT_TRUE(gateway.WaitForOutput(" as gateway ", 20s)) << gateway.Stdout() << gateway.Stderr();

  TempDir dir;
  std::vector<std::unique_ptr<Process>> agents;
  for (const char* node : {"metrics-node-1", "metrics-node-2"}) {
    std::string conf = dir.Write(std::string(node) + ".conf", fmt::format("node_id {}\n", node));
    agents.push_back(std::make_unique<Process>(Process::Options{
        {BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s", address, "-d", "1"},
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

  // Every family the fleet or the handler writes must pass; other families (the stores') are
  // listed so that what they still lack shows in the log.
  std::set<std::string> ours(kHandlerFamilies.begin(), kHandlerFamilies.end());
  for (const gateway::Family& f : gateway::Families()) ours.insert(std::string(f.name));
  const std::string file = dir.Write("metrics.txt", page.out);
  testsupport::RunResult check = testsupport::Run(
      {"/bin/sh", "-c", "promtool check metrics < '" + file + "'"}, 60s);
  std::string faults, others;
  for (const std::string& line : testsupport::SplitLines(check.out + check.err)) {
    if (line.empty()) continue;
    const std::string family = line.substr(0, line.find(' '));
    if (ours.contains(family) || line.find("no help text") == std::string::npos) {
      faults += line + "\n";
    } else {
      others += line + "\n";
    }
  }
  EXPECT_EQ(faults, "") << "promtool exit status " << check.status;
  if (!others.empty()) std::cout << "Families of the stores without help text:\n" << others;

  // Each of our families has its HELP line, the handler's before the fleet's first.
  for (const std::string& name : ours) {
    EXPECT_NE(page.out.find("# HELP " + name + " "), std::string::npos) << name;
  }
  const size_t own = page.out.find("# HELP sorvane_gateway_uploads_total ");
  const size_t fleet =
      page.out.find("# HELP " + std::string(gateway::Families().front().name) + " ");
  ASSERT_NE(own, std::string::npos);
  ASSERT_NE(fleet, std::string::npos);
  EXPECT_LT(own, fleet);
  EXPECT_LT(page.out.find("# TYPE sorvane_gateway_connections "), fleet);

  EXPECT_EQ(gateway.Stop(20s), 0) << gateway.Stdout() << gateway.Stderr();
}

}  // namespace
