// The Grafana dashboard shipped for the fleet: every expression of every panel, with the
// dashboard's variables filled in, runs against a real Prometheus fed by a real sorvane-gateway
// and returns data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/gzip_pool.h"
#include "common/data.h"
#include "gateway/fleet.h"
#include "tests/support/golden_sample.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Process;
using testsupport::Store;
using testsupport::StoreKind;

constexpr char kNode[] = "dash-node";

json Dashboard() {
  return json::parse(testsupport::ReadFile(std::string(SORVANE_SOURCE_DIR) +
                                           "/packaging/grafana/sorvane-fleet.json"));
}

std::string Substituted(std::string expr) {
  expr = testsupport::Replace(expr, "$node", kNode);
  return testsupport::Replace(expr, "$__rate_interval", "5m");
}

// Posts the full sample (every section, web and database servers included) as taken at `when`.
void Upload(int port, int64_t when, const testsupport::TempDir& dir) {
  common::Data data = testsupport::GoldenSample();
  data.WhenSeconds = when;
  common::Result<std::string> text = common::EncodePostData(common::PostData{1, kNode, &data});
  ASSERT_FALSE(text.error);
  std::string file = dir.Write("upload.gz", agent::GzipWriter().Compress(text.value));
  testsupport::RunResult r = testsupport::Run(
      {"curl", "--silent", "--show-error", "--max-time", "20", "--output", "/dev/null",
       "--write-out", "%{http_code}", "--header", "Content-Type: application/json", "--header",
       "Content-Encoding: gzip", "--data-binary", "@" + file,
       "http://127.0.0.1:" + std::to_string(port) + "/sr/agent/v1/add"},
      30s);
  ASSERT_EQ(r.out, "200") << r.err;
}

TEST(GatewayDashboard, IsWellFormed) {
  json d = Dashboard();
  EXPECT_EQ(d["uid"], "sorvane-fleet");
  std::set<int> ids;
  bool nodeVariable = false;
  for (const json& v : d["templating"]["list"]) nodeVariable |= v["name"] == "node";
  EXPECT_TRUE(nodeVariable);
  size_t targets = 0;
  for (const json& p : d["panels"]) {
    EXPECT_TRUE(ids.insert(p["id"].get<int>()).second) << "id twice: " << p["id"];
    const json& g = p["gridPos"];
    EXPECT_GT(g["w"].get<int>(), 0);
    EXPECT_GT(g["h"].get<int>(), 0);
    EXPECT_LE(g["x"].get<int>() + g["w"].get<int>(), 24) << p["title"];
    if (p["type"] == "row") continue;
    EXPECT_EQ(p["datasource"]["uid"], "${datasource}") << p["title"];
    ASSERT_FALSE(p["targets"].empty()) << p["title"];
    for (const json& t : p["targets"]) {
      EXPECT_FALSE(t["expr"].get<std::string>().empty()) << p["title"];
      ++targets;
    }
  }
  EXPECT_GE(targets, 20u);
}

TEST(GatewayDashboard, EveryPanelExpressionReturnsDataFromPrometheus) {
  Store prometheus(StoreKind::kPrometheus);
  ASSERT_TRUE(prometheus.Start()) << prometheus.Log();
  const int port = testsupport::FreePort();
  Process::Options options;
  options.argv = {testsupport::BinaryPath("sorvane-gateway"),
                  "--listen",
                  "127.0.0.1:" + std::to_string(port),
                  "--no-auth",
                  "--queue-dir",
                  "",
                  "--remote-write",
                  prometheus.WriteUrl(),
                  "--instance",
                  "dash-gw"};
  Process gateway(options);
  ASSERT_TRUE(gateway.WaitForOutput(" as gateway ", 20s)) << gateway.Stdout() << gateway.Stderr();

  // Three samples a minute apart, the last one now, so that rates have points to work on.
  testsupport::TempDir dir;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (int64_t ago : {120, 60, 0}) Upload(port, now - ago, dir);
  // Every series of the sample has its three points before the panels are asked.
  // The sample's series and the node's clock skew, as an upload makes them.
  gateway::Fleet fleet(gateway::FleetOptions{"x", 100, std::chrono::seconds(60)});
  gateway::FleetUpdate update = fleet.Prepare(kNode, testsupport::GoldenSample(),
                                              std::chrono::steady_clock::now(), now * 1000);
  fleet.Commit(update);
  const size_t perSample = update.samples.size();
  const std::string selector = std::string("{__name__=~\"sorvane_.*\",node=\"") + kNode + "\"}";
  testsupport::QueryResult points = prometheus.WaitFor(
      [&] { return prometheus.RawPoints(selector, 10min); },
      [&](const testsupport::QueryResult& r) {
        return r.ok && r.series.size() == perSample &&
               std::all_of(r.series.begin(), r.series.end(),
                           [](const testsupport::QuerySeries& s) { return s.points.size() == 3; });
      },
      60s);
  ASSERT_EQ(points.series.size(), perSample) << points.error << points.body << gateway.Stdout();
  for (const testsupport::QuerySeries& s : points.series) {
    ASSERT_EQ(s.points.size(), 3u) << s.labels.at("__name__");
  }

  json d = Dashboard();
  size_t asked = 0;
  for (const json& p : d["panels"]) {
    if (p["type"] == "row") continue;
    for (const json& t : p["targets"]) {
      const std::string expr = Substituted(t["expr"].get<std::string>());
      testsupport::QueryResult r = prometheus.Query(expr, static_cast<double>(now));
      EXPECT_TRUE(r.ok) << p["title"] << ": " << expr << ": " << r.error;
      EXPECT_FALSE(r.series.empty()) << p["title"] << ": " << expr << " returned nothing";
      ++asked;
    }
  }
  EXPECT_GE(asked, 20u);

  // The node variable lists the node.
  for (const json& v : d["templating"]["list"]) {
    if (v["name"] != "node") continue;
    const std::string def = v["definition"].get<std::string>();
    ASSERT_TRUE(def.starts_with("label_values(")) << def;
    const std::string metric = def.substr(13, def.find(',') - 13);
    testsupport::QueryResult r = prometheus.Query(metric, static_cast<double>(now));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(testsupport::FindSeries(r, {{"node", kNode}}), nullptr) << r.body;
  }
  EXPECT_EQ(gateway.Stop(), 0) << gateway.Stdout() << gateway.Stderr();
}

}  // namespace
