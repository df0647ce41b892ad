// The Grafana dashboard shipped for the fleet: every expression of every panel, with the
// dashboard's variables filled in, runs against a real Prometheus fed by a real sorvane-gateway
// and returns data; the memory and file-system panels of a real agent's host agree with its
// `free` and `df`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/gzip_pool.h"
#include "common/data.h"
#include "gateway/families.h"
#include "gateway/fleet.h"
#include "tests/support/gateway_process.h"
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

std::string Substituted(std::string expr, const std::string& node = kNode) {
  expr = testsupport::Replace(expr, "$node", node);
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
  testsupport::GatewayProcess gateway({"--no-auth", "--queue-dir", "", "--remote-write",
                                       prometheus.WriteUrl(), "--instance", "dash-gw"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const int port = gateway.port();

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
  // Liveness goes to the store on the gateway's own timer, with a point each tick: not counted.
  const std::string selector =
      fmt::format("{{__name__=~\"sorvane_.*\",__name__!~\"{}|{}\",node=\"{}\"}}",
                  gateway::NameOf(gateway::Own::kNodeUp),
                  gateway::NameOf(gateway::Own::kNodeLastUpload), kNode);
  testsupport::QueryResult points = prometheus.WaitFor(
      [&] { return prometheus.RawPoints(selector, 10min); },
      [&](const testsupport::QueryResult& r) {
        return r.ok && r.series.size() == perSample &&
               std::all_of(r.series.begin(), r.series.end(),
                           [](const testsupport::QuerySeries& s) { return s.points.size() == 3; });
      },
      60s);
  ASSERT_EQ(points.series.size(), perSample) << points.error << points.body << gateway.Log();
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
  EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log();
}

// The panel's target expressions, by legend.
std::map<std::string, std::string> PanelTargets(const std::string& title) {
  std::map<std::string, std::string> out;
  const json d = Dashboard();
  for (const json& p : d["panels"]) {
    if (p["title"] != title) continue;
    for (const json& t : p["targets"]) {
      out[t.value("legendFormat", "")] = t["expr"].get<std::string>();
    }
  }
  return out;
}

// `free -b -w` (procps 4: cache is Cached + SReclaimable) and the reclaimable slab it adds.
struct HostMemory {
  double total = 0, free = 0, buffers = 0, cache = 0, reclaimable = 0;
  // Total − MemFree − Buffers − Cached: what the dashboard calls in use.
  double InUse() const { return total - free - buffers - cache + reclaimable; }
};

HostMemory ReadHostMemory() {
  HostMemory m;
  testsupport::RunResult r = testsupport::Run({"free", "-b", "-w"}, 10s);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& line : testsupport::SplitLines(r.out)) {
    if (!line.starts_with("Mem:")) continue;
    std::istringstream fields(line.substr(4));
    double used, shared;
    fields >> m.total >> used >> m.free >> shared >> m.buffers >> m.cache;
  }
  for (const std::string& line : testsupport::SplitLines(testsupport::ReadFile("/proc/meminfo"))) {
    if (line.starts_with("SReclaimable:")) m.reclaimable = std::stod(line.substr(13)) * 1024;
  }
  EXPECT_GT(m.total, 0) << r.out;
  return m;
}

// `df -B1 -P /`: its size and used (size − free blocks) bytes.
struct RootDf {
  double size = 0, used = 0;
  double Share() const { return used / size; }
};

RootDf ReadRootDf() {
  RootDf df;
  testsupport::RunResult r = testsupport::Run({"df", "-B1", "-P", "/"}, 10s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = testsupport::SplitLines(r.out);
  EXPECT_GE(lines.size(), 2u) << r.out;
  if (lines.size() < 2) return df;
  std::istringstream fields(lines[1]);
  std::string source;
  fields >> source >> df.size >> df.used;
  EXPECT_GT(df.size, 0) << r.out;
  return df;
}

// One value of an instant query, picked by a label; NaN when absent.
double ValueWhere(const testsupport::QueryResult& r, const std::string& label,
                  const std::string& value) {
  for (const testsupport::QuerySeries& s : r.series) {
    auto it = s.labels.find(label);
    if ((label.empty() || (it != s.labels.end() && it->second == value)) && !s.points.empty()) {
      return s.points.back().second;
    }
  }
  return std::nan("");
}

TEST(GatewayDashboard, MemoryAndFileSystemPanelsAgreeWithFreeAndDf) {
  Store prometheus(StoreKind::kPrometheus);
  ASSERT_TRUE(prometheus.Start()) << prometheus.Log();
  testsupport::GatewayProcess gateway({"--no-auth", "--queue-dir", "", "--remote-write",
                                       prometheus.WriteUrl(), "--instance", "dash-gw"});
  ASSERT_TRUE(gateway.ok()) << gateway.Log();
  const std::string address = "127.0.0.1:" + std::to_string(gateway.port());

  // The host as free and df see it just before and just after the agent's one sample.
  const std::string node = "dash-host";
  testsupport::TempDir dir;
  const std::string conf = dir.Write("sorvane.conf", "node_id " + node + "\n");
  const HostMemory memBefore = ReadHostMemory();
  const RootDf diskBefore = ReadRootDf();
  {
    Process agent(Process::Options{
        {testsupport::BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s", address, "-d", "60"},
        {},
        "",
        "/dev/null"});
    ASSERT_TRUE(agent.WaitForOutput("Sent data to", 30s)) << agent.Stdout();
    agent.Stop(5s);
  }
  const HostMemory memAfter = ReadHostMemory();
  const RootDf diskAfter = ReadRootDf();

  testsupport::QueryResult seen = prometheus.WaitFor(
      [&] { return prometheus.Query("sorvane_memory_used_bytes{node=\"" + node + "\"}"); },
      [](const testsupport::QueryResult& r) { return r.ok && !r.series.empty(); }, 60s);
  ASSERT_FALSE(seen.series.empty()) << seen.error << seen.body << gateway.Log();
  auto query = [&](const std::string& expr) {
    testsupport::QueryResult r = prometheus.Query(Substituted(expr, node));
    EXPECT_TRUE(r.ok) << expr << ": " << r.error;
    return r;
  };

  // The memory panel stacks to exactly the memory installed, not past it.
  std::map<std::string, std::string> memory = PanelTargets("Memory");
  ASSERT_EQ(memory.size(), 4u);
  double stacked = 0;
  for (const auto& [legend, expr] : memory) stacked += ValueWhere(query(expr), "", "");
  EXPECT_EQ(stacked, memBefore.total);
  // In use is free's total − free − buffers − cache, less the reclaimable slab free counts as
  // cache; the host moves while it is sampled, so within what it moved plus 64 MiB.
  const double slack = 64.0 * 1024 * 1024;
  const double inUse = ValueWhere(query(memory.at("in use")), "", "");
  EXPECT_GE(inUse, std::min(memBefore.InUse(), memAfter.InUse()) - slack);
  EXPECT_LE(inUse, std::max(memBefore.InUse(), memAfter.InUse()) + slack);
  const double byNode =
      ValueWhere(query(PanelTargets("Memory in use by node").at("{{node}}")), "node", node);
  EXPECT_EQ(byNode, inUse);

  // "/" as df counts it: used (size − free blocks) over size, within 256 MiB of writes.
  std::map<std::string, std::string> fs = PanelTargets("File systems used");
  ASSERT_TRUE(fs.contains("{{mountpoint}}"));
  testsupport::QueryResult shares = query(fs.at("{{mountpoint}}"));
  const double root = ValueWhere(shares, "mountpoint", "/");
  const double margin = 256.0 * 1024 * 1024 / diskBefore.size;
  EXPECT_GE(root, std::min(diskBefore.Share(), diskAfter.Share()) - margin) << shares.body;
  EXPECT_LE(root, std::max(diskBefore.Share(), diskAfter.Share()) + margin) << shares.body;
  // The fleet panel's fullest file system is the largest of the node's.
  double fullest = 0;
  for (const testsupport::QuerySeries& s : shares.series) {
    fullest = std::max(fullest, s.points.back().second);
  }
  const double fleetFullest =
      ValueWhere(query(PanelTargets("Fullest file system by node").at("{{node}}")), "node", node);
  EXPECT_EQ(fleetFullest, fullest);
  EXPECT_EQ(gateway.Term(20s), 0) << gateway.Log();
}

}  // namespace
