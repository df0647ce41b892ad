// sorvane-gateway against uploads past its bounds: each is refused with 400 naming the bound,
// nothing of it reaches /metrics, and the other nodes' series stay. The largest one is measured.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/gzip_pool.h"
#include "common/data.h"
#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

using Reply = testsupport::HttpReply;

Reply Http(const std::string& url, const std::string* gzipped = nullptr) {
  if (gzipped == nullptr) return testsupport::HttpCall({.url = url, .limit = 60s});
  return testsupport::HttpCall({.method = "POST", .url = url, .body = *gzipped, .limit = 60s});
}

// A sample with a little of everything, as a real agent sends it.
common::Data Sample() {
  common::Data d;
  d.TicksPerSecond = 100;
  d.WhenSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  d.Memory = std::make_unique<common::DataMemory>();
  d.Network = std::make_unique<common::DataNetwork>();
  d.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
  d.Network->Interface.back()->Name = "eth0";
  d.SysInfo = std::make_unique<common::DataSystemInfo>();
  d.SysInfo->KernelLabel = "Linux 6.1.0-13-amd64";
  return d;
}

std::string Upload(const std::string& node, const common::Data& d) {
  auto json = common::EncodePostData(common::PostData{1, node, &d});
  EXPECT_FALSE(json.error) << json.error.text();
  return agent::GzipWriter().Compress(json.value);
}

// kB of a line of /proc/PID/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

class Gateway : public testsupport::GatewayProcess {
 public:
  explicit Gateway(std::vector<std::string> extra) : GatewayProcess(open(std::move(extra))) {
    if (!ok()) ADD_FAILURE() << "the gateway did not start: " << Log();
  }
  Reply Post(const std::string& gzipped) const { return Http(Url("/sr/agent/v1/add"), &gzipped); }

 private:
  static std::vector<std::string> open(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--no-auth", "--metrics-no-auth"});
    return extra;
  }
};

TEST(GatewayBounds, UploadsPastABoundAreRefusedNamingItAndChangeNothing) {
  Gateway gw({"--max-series-per-node", "300"});
  if (testing::Test::HasFailure()) return;
  ASSERT_EQ(gw.Post(Upload("steady", Sample())).status, 200);
  const std::string before = gw.Metrics();
  ASSERT_NE(before.find("node=\"steady\""), std::string::npos);

  struct Case {
    const char* what;
    std::function<void(common::Data&, std::string& node)> grow;
    std::string bound;  // in the 400's body
  } cases[] = {
      {"interfaces",
       [](common::Data& d, std::string&) {
         for (int i = 0; i < 4097; ++i) {
           d.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
           d.Network->Interface.back()->Name = "veth" + std::to_string(i);
         }
       },
       "more than 4096 entries"},
      {"listening sockets",
       [](common::Data& d, std::string&) {
         d.Ports = std::make_unique<common::DataPorts>();
         for (int i = 0; i < 4097; ++i) {
           d.Ports->Listen.push_back(std::make_unique<common::DataPortsListenItem>());
         }
       },
       "more than 4096 entries"},
      {"process groups",
       [](common::Data& d, std::string&) {
         for (int i = 0; i < 16385; ++i) {
           d.Processes.push_back(std::make_unique<common::DataProcess>());
           d.Processes.back()->Name = "p" + std::to_string(i);
         }
       },
       "more than 16384 entries"},
      {"MySQL variables",
       [](common::Data& d, std::string&) {
         d.AppMysql = std::make_unique<common::DataAppMysql>();
         for (int i = 0; i < 8193; ++i) d.AppMysql->Instant["V" + std::to_string(i)] = 1;
       },
       "more than 8192 entries"},
      {"a 60 MiB kernel label",
       [](common::Data& d, std::string&) { d.SysInfo->KernelLabel = std::string(60 << 20, 'k'); },
       "kernel_label\": a string longer than 786432 bytes as sent"},
      {"a 5 KiB kernel label",
       [](common::Data& d, std::string&) { d.SysInfo->KernelLabel = std::string(5000, 'k'); },
       "kernel_label\": longer than 4096 bytes"},
      {"a 1 MiB node id",
       [](common::Data&, std::string& node) { node = std::string(1 << 20, 'n'); },
       "node\": a string longer than 786432 bytes as sent"},
      {"a 2 KiB node id", [](common::Data&, std::string& node) { node = std::string(2000, 'n'); },
       "node\": longer than 1024 bytes"},
      {"series past --max-series-per-node",
       [](common::Data& d, std::string&) {
         for (int i = 0; i < 200; ++i) {
           d.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
           d.Network->Interface.back()->Name = "veth" + std::to_string(i);
         }
       },
       "more than --max-series-per-node 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::Data d = Sample();
    std::string node = "flood";
    c.grow(d, node);
    Reply r = gw.Post(Upload(node, d));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.bound), std::string::npos) << r.body.substr(0, 300);
    EXPECT_TRUE(gw.process().Running());
  }
  const std::string after = gw.Metrics();
  EXPECT_EQ(after.find("node=\"flood\""), std::string::npos);
  EXPECT_EQ(after.find("veth"), std::string::npos);
  EXPECT_NE(after.find("node=\"steady\""), std::string::npos);
  EXPECT_NE(after.find("sorvane_gateway_uploads_total{code=\"400\"} 9"), std::string::npos);
}

// The upload that once took 2 GiB, 11.5 s and evicted other nodes' samples: 1.45 million
// interfaces in about 10 MiB of gzip. It is refused at the interface past the bound; the figures
// are printed, and only a generous memory bound is asserted (the inflated text itself is held).
TEST(GatewayBounds, AMillionInterfacesAreRefusedCheaply) {
  Gateway gw({});
  if (testing::Test::HasFailure()) return;
  ASSERT_EQ(gw.Post(Upload("steady", Sample())).status, 200);

  common::Data d = Sample();
  auto json = common::EncodePostData(common::PostData{1, "flood", &d});
  ASSERT_FALSE(json.error);
  const std::string one = R"({"name":"eth0","rx":0,"tx":0})";
  size_t at = json.value.find(one);
  ASSERT_NE(at, std::string::npos);
  std::string many;
  many.reserve(1450000 * 40);
  for (int i = 0; i < 1450000; ++i) {
    if (i > 0) many += ',';
    many += R"({"name":"v)" + std::to_string(i) + R"(","rx":1,"tx":1})";
  }
  json.value.replace(at, one.size(), many);
  std::string().swap(many);
  const std::string body = agent::GzipWriter().Compress(json.value);
  const size_t inflated = json.value.size();
  std::string().swap(json.value);

  const pid_t pid = gw.process().pid();
  const long rss_before = StatusKb(pid, "VmRSS");
  const long peak_before = StatusKb(pid, "VmHWM");
  auto t0 = std::chrono::steady_clock::now();
  Reply r = gw.Post(body);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak_after = StatusKb(pid, "VmHWM");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("more than 4096 entries"), std::string::npos) << r.body;
  std::printf(
      "1.45 M interfaces: %.1f MiB gzip, %.1f MiB inflated; answered %ld in %.3f s; "
      "RSS before %ld KiB, peak %ld -> %ld KiB (+%ld KiB)\n",
      static_cast<double>(body.size()) / (1 << 20), static_cast<double>(inflated) / (1 << 20),
      r.status, seconds, rss_before, peak_before, peak_after,
      peak_after - std::max(peak_before, rss_before));
  // The body as sent and as inflated are held while it is read; nothing of the list is built.
  EXPECT_LT(peak_after - rss_before, 256 * 1024);
  const std::string page = gw.Metrics();
  EXPECT_EQ(page.find("node=\"flood\""), std::string::npos);
  EXPECT_NE(page.find("node=\"steady\""), std::string::npos);
}

}  // namespace
