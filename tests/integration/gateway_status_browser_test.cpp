// The gateway's status page as a person sees it: real agents upload through sorvane-gateway into a
// real VictoriaMetrics, one agent stops, and headless Chromium, logged in as a scraper, loads the
// page: every node listed, the silent one down within seconds, hostile names shown as text, the
// store's requests counted. The JSON twin and /metrics say the same. A screenshot is kept in the
// build tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/http_client.h"
#include "agent/upload.h"
#include "common/data.h"
#include "tests/support/gateway_process.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BasicAuth;
using testsupport::BinaryPath;
using testsupport::Count;
using testsupport::HashPassword;
using testsupport::Process;
using testsupport::TempDir;

struct Reply {
  long status = 0;
  std::string body;
};

Reply Get(const std::string& url, const std::string& user = "", const std::string& password = "") {
  agent::HttpClient client;
  agent::HttpRequest request;
  request.url = url;
  request.username = user;
  request.password = password;
  request.noProxy = true;
  agent::HttpResult r = client.Do(request);
  EXPECT_FALSE(r.error) << url << ": " << r.error.text();
  return Reply{r.response.status, r.response.body};
}

// Headless Chromium with a profile of its own, bounded in time; `what` is --dump-dom or
// --screenshot=FILE.
testsupport::RunResult Chromium(const TempDir& profile, const std::string& what,
                                const std::string& url) {
  return testsupport::Run(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--no-first-run", "--no-proxy-server",
       "--user-data-dir=" + profile.path(), "--window-size=1280,900", what, url},
      90s);
}

// The nodes of a rendered page, in their order, and whether each is shown up.
std::vector<std::pair<std::string, bool>> Rows(const std::string& dom) {
  std::vector<std::pair<std::string, bool>> rows;
  static const std::regex kRow(
      "<tr class=\"(up|down)\" data-node=\"([^\"]*)\" data-up=\"([01])\">");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), kRow); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[1] == "up", (*it)[3] == "1") << (*it)[0];
    rows.emplace_back((*it)[2], (*it)[3] == "1");
  }
  return rows;
}

TEST(GatewayStatusPage, ABrowserSeesTheFleetAndASilentNodeDown) {
  testsupport::Store store(testsupport::StoreKind::kVictoriaMetrics);
  ASSERT_TRUE(store.Start()) << store.Log();
  TempDir dir;
  const std::string uploads =
      dir.Write("users", "fleet:" + HashPassword("pw-fleet") +
                             ":*\nintruder:" + HashPassword("pw-intruder") + "\n");
  const std::string scrapers = dir.Write("scrapers", "viewer:" + HashPassword("pw-view") + "\n");
  // --period 2 has the agents upload every 2 s: the gateway learns that interval. Short, so the
  // silent node is down in seconds; not shorter, so a busy machine's late upload is no outage.
  testsupport::GatewayProcess gateway(
      {"--instance", "status-gw", "--auth-file", uploads, "--metrics-auth-file", scrapers,
       "--period", "2", "--remote-write", store.WriteUrl(), "--queue-dir", dir.path() + "/queue"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string base = gateway.Url();

  const std::string odd = "status-<i>odd</i>&\"q\"";
  const std::vector<std::string> nodes = {"status-alpha", "status-beta", "status-quiet", odd};
  std::vector<std::unique_ptr<Process>> agents;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string conf =
        dir.Write(fmt::format("agent{}.conf", i),
                  "node_id " + nodes[i] + "\nauth_username fleet\nauth_password pw-fleet\n");
    agents.push_back(std::make_unique<Process>(Process::Options{
        {BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s", base.substr(7), "-d", "2"},
        {},
        "",
        "/dev/null"}));
  }
  for (auto& agent : agents) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (Count(agent->Stdout(), "Sent data") < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(Count(agent->Stdout(), "Sent data"), 4) << agent->Stdout();
  }
  // A host that claims alpha's id with credentials that may not write it is refused.
  const std::string intruderConf = dir.Write(
      "intruder.conf", "node_id status-alpha\nauth_username intruder\nauth_password pw-intruder\n");
  Process intruder(
      {{BinaryPath("sorvane-agent"), "-f", intruderConf, "-i", "-s", base.substr(7), "-d", "1"},
       {},
       "",
       "/dev/null"});
  ASSERT_TRUE(intruder.WaitForOutput("Status code: 403", 20s)) << intruder.Stdout();
  intruder.Stop(5s);
  agents[2]->Stop(5s);
  const auto stopped = std::chrono::steady_clock::now();

  // The JSON twin shows the silent node down once it has missed 3 of its 2-second intervals.
  nlohmann::json status;
  auto quietUp = [&] {
    for (const auto& n : status["nodes"]) {
      if (n["node"] == "status-quiet") return n["up"].get<bool>();
    }
    return true;
  };
  do {
    std::this_thread::sleep_for(250ms);
    Reply r = Get(base + "/status.json", "viewer", "pw-view");
    ASSERT_EQ(r.status, 200) << r.body;
    status = nlohmann::json::parse(r.body);
  } while (quietUp() && std::chrono::steady_clock::now() - stopped < 20s);
  const double downAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  ASSERT_FALSE(quietUp()) << status.dump(1);
  EXPECT_LT(downAfter, 15) << "learned the interval: " << status.dump(1);
  EXPECT_EQ(status["gateway"], "status-gw");
  EXPECT_EQ(status["nodes_tracked"], 4);
  EXPECT_EQ(status["nodes_up"], 3);
  ASSERT_EQ(status["nodes"].size(), 4u);
  for (const auto& n : status["nodes"]) {
    SCOPED_TRACE(n.dump());
    EXPECT_EQ(n["up"], n["node"] != "status-quiet");
    EXPECT_EQ(n["user"], "fleet");
    EXPECT_GE(n["uploads"], 4);
    EXPECT_GT(n["series"], 20);
    EXPECT_GT(n["interval_seconds"], 1.9);
    EXPECT_LT(n["interval_seconds"], 5);
    // Agents on this host: off by less than the whole second of their stamps.
    ASSERT_TRUE(n["clock_skew_seconds"].is_number());
    EXPECT_LT(std::abs(n["clock_skew_seconds"].get<double>()), 2);
    if (n["node"] == "status-alpha") {
      EXPECT_GE(n["refusals"]["forbidden"], 1);
    } else {
      EXPECT_TRUE(n["refusals"].empty());
    }
  }
  ASSERT_EQ(status["stores"].size(), 1u);
  EXPECT_EQ(status["stores"][0]["name"], store.WriteUrl());
  // From the target's own state: the queue in samples, answers by status, drops by reason.
  EXPECT_TRUE(status["stores"][0]["queue_samples"].is_number()) << status["stores"].dump();
  EXPECT_GE(status["stores"][0]["requests"]["204"], 1) << status["stores"].dump();
  EXPECT_EQ(status["stores"][0]["dropped_samples"].size(), 6u) << status["stores"].dump();

  // /metrics says the same, and both need a scraper's credentials.
  Reply metrics = Get(base + "/metrics", "viewer", "pw-view");
  EXPECT_NE(metrics.body.find("\nsorvane_node_up{gateway=\"status-gw\",node=\"status-quiet\"} 0\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("\nsorvane_node_up{gateway=\"status-gw\",node=\"status-alpha\"} 1\n"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("\n# TYPE sorvane_node_last_upload_timestamp_seconds gauge\n"),
            std::string::npos);
  for (const char* path : {"/", "/status.json", "/?format=json"}) {
    EXPECT_EQ(Get(base + path).status, 401) << path;
    EXPECT_EQ(Get(base + path, "fleet", "pw-fleet").status, 401) << path;
  }

  // The browser, logged in by the URL's credentials.
  const std::string browse = "http://viewer:pw-view@" + base.substr(7);
  TempDir profile;
  testsupport::RunResult page = Chromium(profile, "--dump-dom", browse + "/?sort=down");
  ASSERT_EQ(page.status, 0) << page.err;
  auto rows = Rows(page.out);
  ASSERT_EQ(rows.size(), 4u) << page.out;
  EXPECT_EQ(rows[0], (std::pair<std::string, bool>{"status-quiet", false})) << page.out;
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i].second) << rows[i].first;
  // The odd name is text in its cell, not markup.
  EXPECT_NE(page.out.find("<td><bdi>status-&lt;i&gt;odd&lt;/i&gt;&amp;\"q\"</bdi></td>"),
            std::string::npos)
      << page.out;
  EXPECT_EQ(page.out.find("<i>odd</i>"), std::string::npos);
  EXPECT_NE(page.out.find("<strong>4</strong> nodes tracked"), std::string::npos);
  EXPECT_NE(page.out.find("<td>forbidden: "), std::string::npos) << page.out;
  // The store, with the requests it answered.
  EXPECT_NE(page.out.find("<td><bdi>" + store.WriteUrl() + "</bdi></td>"), std::string::npos)
      << page.out;
  EXPECT_NE(page.out.find("<td>204: "), std::string::npos) << page.out;

  // Filtered by a part of the name, in another case.
  page = Chromium(profile, "--dump-dom", browse + "/?node=ALPHA");
  ASSERT_EQ(page.status, 0) << page.err;
  rows = Rows(page.out);
  ASSERT_EQ(rows.size(), 1u) << page.out;
  EXPECT_EQ(rows[0], (std::pair<std::string, bool>{"status-alpha", true}));
  EXPECT_NE(page.out.find("Showing 1–1 of 1 node matching"), std::string::npos) << page.out;

  const std::string shots = BinaryPath("screenshots");
  std::filesystem::create_directories(shots);
  const std::string png = shots + "/status.png";
  std::filesystem::remove(png);
  page = Chromium(profile, "--screenshot=" + png, browse + "/?sort=down");
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string picture = testsupport::ReadFile(png);
  EXPECT_TRUE(picture.starts_with("\x89PNG")) << png;
  EXPECT_GT(picture.size(), 10000u);
  std::printf("status page screenshot: %s\n", png.c_str());

  for (auto& agent : agents) agent->Stop(5s);
  EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log();
}

// Names in right-to-left scripts keep to their rows and cells: each is isolated, so the page lists
// the nodes in their order, and what follows a name is where it belongs. A name that tries a
// direction override never reaches the page: its upload is refused. A screenshot is kept.
TEST(GatewayStatusPage, RightToLeftNamesKeepTheirPlace) {
  testsupport::GatewayProcess gateway(
      {"--instance", "rtl-gw", "--no-auth", "--metrics-no-auth", "--queue-dir", ""});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string hebrew = "\xd7\xa9\xd7\xa8\xd7\xaa-1";            // "server-1"
  const std::string arabic = "\xd8\xae\xd8\xa7\xd8\xaf\xd9\x85-(2)";  // "server-(2)"
  const std::string mixed = "db-\xd7\x90\xd7\x91-3";                  // Latin, Hebrew, digit
  // In byte order, as the page sorts them by name.
  const std::vector<std::string> nodes = {"alpha", mixed, "zulu", hebrew, arabic};
  common::Data data;
  data.TicksPerSecond = 100;
  data.Memory = std::make_unique<common::DataMemory>();
  for (const std::string& node :
       {hebrew, std::string("zulu"), mixed, arabic, std::string("alpha")}) {
    data.WhenSeconds = testsupport::NowSeconds();
    agent::SendResult r = testsupport::UploadAsAgent(gateway.Url(), node, data);
    ASSERT_FALSE(r.error) << node << ": " << r.error.text();
  }
  agent::SendResult overridden = testsupport::UploadAsAgent(gateway.Url(),
                                                            "\xe2\x80\xae"
                                                            "1-bew",
                                                            data);
  EXPECT_TRUE(overridden.error);

  TempDir profile;
  testsupport::RunResult page = Chromium(profile, "--dump-dom", gateway.Url("/?sort=name"));
  ASSERT_EQ(page.status, 0) << page.err;
  std::vector<std::string> order;
  for (const auto& [node, up] : Rows(page.out)) order.push_back(node);
  EXPECT_EQ(order, nodes) << page.out;
  for (const std::string& node : nodes) {
    EXPECT_NE(page.out.find("\"><td><bdi>" + node + "</bdi></td><td class=\"up\">up</td>"),
              std::string::npos)
        << node << "\n"
        << page.out;
  }
  EXPECT_EQ(page.out.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(page.out.find("1-bew"), std::string::npos);

  const std::string shots = BinaryPath("screenshots");
  std::filesystem::create_directories(shots);
  const std::string png = shots + "/status-rtl.png";
  std::filesystem::remove(png);
  page = Chromium(profile, "--screenshot=" + png, gateway.Url("/?sort=name"));
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string picture = testsupport::ReadFile(png);
  EXPECT_TRUE(picture.starts_with("\x89PNG")) << png;
  std::printf("status page with right-to-left names: %s\n", png.c_str());
  EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log();
}

}  // namespace
