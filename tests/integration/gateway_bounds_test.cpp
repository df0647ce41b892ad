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
#include <thread>
#include <vector>

#include "agent/gzip_pool.h"
#include "common/data.h"
#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

using Reply = testsupport::HttpReply;

// A null `gzipped` means a plain fetch with HttpCall's default method, and a non-null one a POST.
// Passing a pointer keeps "no body" apart from an empty body, which would still be posted.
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
  // Memory, Network and SysInfo are set here because the `grow` functions below dereference
  // Network and SysInfo without a null check. Ports, Disk and AppMysql are not set here, so a test
  // that fills one must create it first.
  d.Memory = std::make_unique<common::DataMemory>();
  d.Network = std::make_unique<common::DataNetwork>();
  d.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
  // The name is set and the counters keep their defaults. AMillionInterfacesAreRefusedCheaply
  // searches the encoded sample for this interface with rx and tx at 0, so giving it other values
  // here breaks that test.
  d.Network->Interface.back()->Name = "eth0";
  d.SysInfo = std::make_unique<common::DataSystemInfo>();
  d.SysInfo->KernelLabel = "Linux 6.1.0-13-amd64";
  return d;
}

std::string Upload(const std::string& node, const common::Data& d) {
  // PostData takes the address of `d`, so the sample has to live until the encoding is done.
  auto json = common::EncodePostData(common::PostData{1, node, &d});
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and cannot
  // be used in a function that returns a string.
  EXPECT_FALSE(json.error) << json.error.text();
  return agent::GzipWriter().Compress(json.value);
}

// kB of a line of /proc/PID/status ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  // The +1 steps over the colon, then stol skips the blanks and stops at the unit: "VmRSS:\t
  // 2500 kB" gives 2500. A field that is not in the text gives -1.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// A gateway that asks for no credentials, either on uploads or on /metrics. Tests about users
// start GatewayProcess directly instead, since the options added here would switch authentication
// off.
class Gateway : public testsupport::GatewayProcess {
 public:
  explicit Gateway(std::vector<std::string> extra) : GatewayProcess(open(std::move(extra))) {
    // A constructor cannot use ASSERT, and a failure recorded here does not end the test. Each
    // test that builds a Gateway therefore checks HasFailure() straight afterwards and returns.
    if (!ok()) ADD_FAILURE() << "the gateway did not start: " << Log();
  }
  Reply Post(const std::string& gzipped) const { return Http(Url("/sr/agent/v1/add"), &gzipped); }

 private:
  // Static because it runs while the base class is being initialised, before this object's own
  // part exists.
  static std::vector<std::string> open(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--no-auth", "--metrics-no-auth"});
    return extra;
  }
};

TEST(GatewayBounds, UploadsPastABoundAreRefusedNamingItAndChangeNothing) {
  // A bound of 300 lets the last case pass it with 201 interfaces, far below the 4096 entries a
  // list may have. The first case is past both bounds and expects the list's message, so the list
  // bound has to be the one reported.
  Gateway gw({"--max-series-per-node", "300"});
  if (testing::Test::HasFailure()) return;
  // This node is accepted first so that there are series of another node to look for once the
  // refusals are over.
  ASSERT_EQ(gw.Post(Upload("steady", Sample())).status, 200);
  const std::string before = gw.Metrics();
  ASSERT_NE(before.find("node=\"steady\""), std::string::npos);

  // `grow` turns an ordinary sample, or its node id, into one that is past a single limit or more.
  // Strings meet two limits: 786432 bytes for the text as sent, then a smaller one per field. A
  // node id of 1 MiB stops at the first, while one of 2000 bytes passes it and stops at 1024.
  struct Case {
    const char* what;
    std::function<void(common::Data&, std::string& node)> grow;
    std::string bound;  // in the 400's body
  } cases[] = {
      {"interfaces",
       [](common::Data& d, std::string&) {
         // The sample already has eth0, so the list ends up with 4098 entries.
         for (int i = 0; i < 4097; ++i) {
           d.Network->Interface.push_back(std::make_unique<common::DataNetworkItem>());
           d.Network->Interface.back()->Name = "veth" + std::to_string(i);
         }
       },
       "more than 4096 entries"},
      {"listening sockets",
       [](common::Data& d, std::string&) {
         // The list starts empty, so 4097 entries are exactly one past the bound.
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
         // The keys must differ, since a repeated key would overwrite its entry and leave the
         // count at or below 8192.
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
  // One gateway takes all the cases in turn, so a case that brought it down would also spoil those
  // after it. Each starts from a fresh sample and carries nothing over from the one before.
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
  // The first and last cases name their interfaces veth0, veth1 and so on, so a single such name
  // here means part of a refused upload was kept.
  EXPECT_EQ(after.find("veth"), std::string::npos);
  EXPECT_NE(after.find("node=\"steady\""), std::string::npos);
  // The 9 is the number of cases in the table and has to change with it.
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
  // One ordinary upload is encoded and its interface is then replaced in the text, which spares
  // the test from building 1.45 million objects.
  auto json = common::EncodePostData(common::PostData{1, "flood", &d});
  ASSERT_FALSE(json.error);
  // This must match the encoder's output byte for byte, including field order and the absence of
  // spaces.
  const std::string one = R"({"name":"eth0","rx":0,"tx":0})";
  size_t at = json.value.find(one);
  ASSERT_NE(at, std::string::npos);
  std::string many;
  // The longest entry, such as {"name":"v1449999","rx":1,"tx":1} with its comma, takes 34 bytes,
  // so 40 apiece is enough for the string to grow without reallocating.
  many.reserve(1450000 * 40);
  for (int i = 0; i < 1450000; ++i) {
    if (i > 0) many += ',';
    many += R"({"name":"v)" + std::to_string(i) + R"(","rx":1,"tx":1})";
  }
  // Just the one object is replaced. The brackets around it stay, and since commas go between
  // entries only, the result is still valid JSON.
  json.value.replace(at, one.size(), many);
  // Swapping with an empty string releases the buffer, where clear() would normally keep its
  // capacity.
  std::string().swap(many);
  const std::string body = agent::GzipWriter().Compress(json.value);
  // The size is taken before the text is released on the next line.
  const size_t inflated = json.value.size();
  std::string().swap(json.value);

  const pid_t pid = gw.process().pid();
  const long rss_before = StatusKb(pid, "VmRSS");
  // VmHWM is the kernel's record of the highest resident size so far. It still shows a spike that
  // came and went during the request, which VmRSS read after the reply would miss.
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

// A user allowed any node id, at the default bounds. New node ids from it are refused at
// --max-nodes-per-user while the nodes it has keep uploading; its largest uploads, every one with
// new label values (what costs the gateway most), are refused at --max-series-per-user; and the
// gateway stays under a GiB throughout. The figures are printed.
TEST(GatewayBounds, ACredentialForAnyNodeIsHeldToItsBounds) {
  // Declared before the gateway and so destroyed after it, which keeps the users file in place for
  // as long as the gateway runs.
  testsupport::TempDir dir;
  // Two users, both allowed any node, so that the nodes "ops" fills up do not count against "big"
  // when it is tested for series.
  const std::string users =
      dir.Write("users", "ops:" + testsupport::HashPassword("pw") +
                             ":*\nbig:" + testsupport::HashPassword("pw") + ":*\n");
  testsupport::GatewayProcess gw({"--auth-file", users, "--metrics-no-auth"});
  ASSERT_TRUE(gw.ok()) << gw.Log();
  const pid_t pid = gw.process().pid();
  auto post = [&](const std::string& user, const std::string& gzipped) {
    return testsupport::HttpCall({.method = "POST",
                                  .url = gw.Url("/sr/agent/v1/add"),
                                  .authorization = testsupport::BasicAuth(user, "pw"),
                                  .body = gzipped,
                                  .limit = 60s});
  };

  // Small uploads: the node bound.
  size_t taken = 0;
  Reply refused;
  // The loop should stop at flood-1000, the 1001st new id. The limit of 1100 just ends it if no
  // refusal comes, and `refused` then keeps its initial state and fails the checks below.
  for (size_t i = 0; i < 1100; ++i) {
    Reply r = post("ops", Upload("flood-" + std::to_string(i), Sample()));
    if (r.status != 200) {
      refused = r;
      break;
    }
    ++taken;
  }
  EXPECT_EQ(taken, 1000u);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("user \"ops\" already writes 1000 nodes, the bound of "
                              "--max-nodes-per-user"),
            std::string::npos)
      << refused.body;
  for (const char* known : {"flood-0", "flood-500", "flood-999"}) {
    EXPECT_EQ(post("ops", Upload(known, Sample())).status, 200) << known;
  }
  // A second new id is refused as well, which makes the count of 2 expected for "ops" in the
  // metrics below.
  EXPECT_EQ(post("ops", Upload("flood-1001", Sample())).status, 429);
  const long smallKb = StatusKb(pid, "VmRSS");

  // The largest uploads: 19,900 series (a disk is 8), 40 bytes a name and a path, all new in
  // every upload, two uploads a node.
  auto largest = [](const std::string& node, int round) {
    common::Data d = Sample();
    d.Disk = std::make_unique<common::DataDisk>();
    // The list is optional and has to be created before disks can be added to it.
    d.Disk->DiskList.emplace();
    for (int i = 0; i < 2480; ++i) {
      auto disk = std::make_unique<common::DataDiskItem>();
      // Node, round and index together make the tag unique. "big-7-0-12-" has 11 characters, so
      // the name gets 29 more and the path a slash and 28 more, 40 each. The tag must not exceed
      // 39 characters, or the unsigned subtraction wraps round.
      const std::string tag = node + "-" + std::to_string(round) + "-" + std::to_string(i) + "-";
      disk->Name = tag + std::string(40 - tag.size(), 'd');
      disk->Path = "/" + tag + std::string(39 - tag.size(), 'p');
      d.Disk->DiskList->push_back(std::move(disk));
    }
    return Upload(node, d);
  };
  size_t bigTaken = 0;
  for (size_t i = 0; i < 100; ++i) {
    const std::string node = "big-" + std::to_string(i);
    Reply r = post("big", largest(node, 0));
    // The second upload replaces the node's labels with new ones. A node counts as taken when both
    // are accepted, and a refusal of either ends the loop.
    if (r.status == 200) r = post("big", largest(node, 1));
    if (r.status != 200) {
      refused = r;
      break;
    }
    ++bigTaken;
  }
  // `refused` still holds the 429 of "ops" if "big" was not refused, so it is the text checked
  // next that shows which bound was met.
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("would pass --max-series-per-user 1000000"), std::string::npos)
      << refused.body;
  // 1,000,000 series at about 19,900 a node is room for 50 nodes. If both rounds of a node
  // counted, about 25 would fill it, so the lower limit also shows that the second round takes the
  // place of the first.
  EXPECT_GE(bigTaken, 45u);
  EXPECT_LE(bigTaken, 51u);
  // The nodes it has keep uploading, as large as they were.
  EXPECT_EQ(post("big", largest("big-0", 2)).status, 200);

  const long rssKb = StatusKb(pid, "VmRSS");
  const long peakKb = StatusKb(pid, "VmHWM");
  std::printf(
      "one credential for any node: 1000 small nodes taken, then refused (RSS %ld MiB); %zu "
      "nodes of the largest uploads taken, then refused: RSS %ld MiB, peak %ld MiB\n",
      smallKb / 1024, bigTaken, rssKb / 1024, peakKb / 1024);
  EXPECT_LT(peakKb, 1024 * 1024) << "KiB: the README says a credential stays under 1 GiB";

  const std::string page = gw.Metrics();
  // The newlines on both sides make the whole line match, so a value of 2 is not found in 20. The
  // three 429s are flood-1000, flood-1001 and the one refusal of "big".
  for (const char* series :
       {"sorvane_gateway_nodes_refused_total{bound=\"max_nodes_per_user\",user=\"ops\"} 2",
        "sorvane_gateway_nodes_refused_total{bound=\"max_series_per_user\",user=\"big\"} 1",
        "sorvane_gateway_uploads_total{code=\"429\"} 3"}) {
    EXPECT_NE(page.find(std::string("\n") + series + "\n"), std::string::npos) << series;
  }
  EXPECT_NE(gw.Log().find("refused node \"flood-1000\" of user \"ops\": user \"ops\" already "
                          "writes 1000 nodes"),
            std::string::npos)
      << gw.Log().substr(0, 2000);
}

// Two users allowed several nodes, and one of a single node: each user's own bound, and one for
// all of them together. Nodes forgotten after --node-ttl give their places back.
TEST(GatewayBounds, EachUserHasItsBoundAndAllTogetherOne) {
  testsupport::TempDir dir;
  const std::string hash = testsupport::HashPassword("pw");
  const std::string users =
      dir.Write("users", "any:" + hash + ":*\nlist:" + hash + ":b1,b2,b3,b4\nweb1:" + hash + "\n");
  // Two users with three nodes each fill all six places. The steps below count on earlier nodes
  // still being remembered, so they have to finish within the 3 s of --node-ttl.
  testsupport::GatewayProcess gw({"--auth-file", users, "--metrics-no-auth", "--max-nodes", "6",
                                  "--max-nodes-per-user", "3", "--node-ttl", "3s"});
  ASSERT_TRUE(gw.ok()) << gw.Log();
  auto post = [&](const std::string& user, const std::string& node) {
    return testsupport::HttpCall({.method = "POST",
                                  .url = gw.Url("/sr/agent/v1/add"),
                                  .authorization = testsupport::BasicAuth(user, "pw"),
                                  .body = Upload(node, Sample())});
  };
  // The order matters, as each step builds on the nodes taken before it. a4 meets the user's bound
  // with 3 of 6 places in use. At b4 both bounds are reached and the shared one is expected in the
  // reply. The last step passes although "any" has its three nodes, because b1 needs no new place.
  struct Step {
    std::string user, node;
    long status;
    std::string bound;  // in a refusal's body
  } steps[] = {
      {"any", "a1", 200, ""},
      {"any", "a2", 200, ""},
      {"any", "a3", 200, ""},
      {"any", "a4", 429, "--max-nodes-per-user"},
      {"list", "b1", 200, ""},
      {"list", "b2", 200, ""},
      {"list", "b3", 200, ""},
      {"list", "b4", 429, "the gateway already tracks 6 nodes"},
      {"web1", "web1", 429, "--max-nodes"},
      {"any", "b1", 200, ""},  // known: written by another user that may
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.user + " " + s.node);
    Reply r = post(s.user, s.node);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.bound.empty()) {
      EXPECT_NE(r.body.find(s.bound), std::string::npos) << r.body;
    }
  }
  const std::string page = gw.Metrics();
  // "--max-nodes" is also the start of "--max-nodes-per-user", so the reply to web1 does not tell
  // the two bounds apart. The `bound` label here does.
  for (const char* series :
       {"sorvane_gateway_nodes_refused_total{bound=\"max_nodes_per_user\",user=\"any\"} 1",
        "sorvane_gateway_nodes_refused_total{bound=\"max_nodes\",user=\"list\"} 1",
        "sorvane_gateway_nodes_refused_total{bound=\"max_nodes\",user=\"web1\"} 1"}) {
    EXPECT_NE(page.find(std::string("\n") + series + "\n"), std::string::npos) << series;
  }
  Reply status = testsupport::HttpCall({.url = gw.Url("/status.json")});
  ASSERT_EQ(status.status, 200);
  // The first two texts stop before the series count, which is left open. "any" still has 3 nodes
  // after writing b1, so that node stays counted for "list" alone.
  for (const char* user : {R"({"user":"any","nodes":3,)", R"({"user":"list","nodes":3,)",
                           R"({"user":"web1","nodes":0,"series":0,"bounded":false,"refused":1})"}) {
    EXPECT_NE(status.body.find(user), std::string::npos) << user << "\n" << status.body;
  }
  // a1 keeps uploading; the others fall silent and are forgotten, freeing their places.
  const auto until = std::chrono::steady_clock::now() + 30s;
  long web1 = 0;
  // web1 is refused until a place comes free, so it is retried about every half second, and the
  // loop gives up after 30 s. The pause is well under the 3 s after which a1 itself would be
  // forgotten.
  while (std::chrono::steady_clock::now() < until && web1 != 200) {
    EXPECT_EQ(post("any", "a1").status, 200);
    std::this_thread::sleep_for(500ms);
    web1 = post("web1", "web1").status;
  }
  EXPECT_EQ(web1, 200) << gw.Log();
  // Both ids were refused in the table above. With the silent nodes gone, their users are below
  // three nodes again and the gateway below six.
  EXPECT_EQ(post("any", "a4").status, 200);
  EXPECT_EQ(post("list", "b4").status, 200);
}

}  // namespace
