// sorvane-gateway as a program: its answers to good and bad uploads over HTTP and HTTPS, its
// users and their reload on SIGHUP, /metrics and its readers, and what it prints.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/gzip_pool.h"
#include "common/data.h"
#include "gateway/auth.h"
#include "tests/support/gateway_process.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BasicAuth;
using testsupport::HashPassword;
using testsupport::Process;
using testsupport::TempDir;

std::string Gzip(const std::string& text) { return agent::GzipWriter().Compress(text); }

using Reply = testsupport::HttpReply;

// One request with its own connection; `cacert` names the CA to trust for https.
Reply Http(const std::string& method, const std::string& url, const std::string& authorization,
           const std::string& body = "", const std::string& cacert = "") {
  return testsupport::HttpCall({.method = method,
                                .url = url,
                                .authorization = authorization,
                                .body = body,
                                .cacert = cacert});
}

// A small sample of `node` with `groups` process groups named by `name(i)`.
std::string Envelope(const std::string& node, size_t groups = 2,
                     const std::function<std::string(size_t)>& name = nullptr) {
  common::Data data;
  data.TicksPerSecond = 100;
  data.UptimeTicks = 1000;
  data.WhenSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  data.Memory = std::make_unique<common::DataMemory>();
  data.Memory->RealUsed = 123456789;
  data.Memory->RealFree = 1000;
  for (size_t i = 0; i < groups; ++i) {
    auto p = std::make_unique<common::DataProcess>();
    p->Name = name ? name(i) : "proc" + std::to_string(i);
    p->User = "root";
    p->Count = 1;
    p->RSS = 4096 * (i + 1);
    p->CPUInstant = i;
    data.Processes.push_back(std::move(p));
  }
  common::PostData post{1, node, &data};
  auto json = common::EncodePostData(post);
  EXPECT_FALSE(json.error) << json.error.text();
  return json.value;
}

// The gateway program on a free loopback port, stopped by its PID at the end.
class Gateway : public testsupport::GatewayProcess {
 public:
  explicit Gateway(std::vector<std::string> args) : GatewayProcess(named(std::move(args))) {
    if (!ok()) ADD_FAILURE() << "the gateway did not start: " << Log();
  }
  std::string UploadUrl() const { return Url("/sr/agent/v1/add"); }

 private:
  static std::vector<std::string> named(std::vector<std::string> args) {
    args.insert(args.begin(), {"--instance", "test-gw"});
    return args;
  }
};

// The value of the self-metric line that starts with `series` ("name{labels}"), -1 when absent.
double Metric(const std::string& page, const std::string& series) {
  for (const std::string& line : testsupport::SplitLines(page)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

struct Users {
  TempDir dir;
  std::string uploads = dir.Write("users", "# the fleet\nweb1:" + HashPassword("pw-web1") +
                                               "\nops:" + HashPassword("pw-ops") + ":web1,web2\n");
  std::string scrapers = dir.Write("scrapers", "prom:" + HashPassword("pw-prom") + "\n");
};

TEST(GatewayServer, AnswersEveryRefusalInOrderAndKeepsServing) {
  Users users;
  Gateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  if (testing::Test::HasFailure()) return;

  std::mt19937 random(7);
  std::string noise(17u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string bomb = Gzip(std::string(size_t{100} << 20, ' '));
  const std::string good = Gzip(Envelope("web1"));
  const std::string web1 = BasicAuth("web1", "pw-web1");
  struct Case {
    std::string what;
    std::string authorization;
    std::string body;
    long status;
  } cases[] = {
      {"no credentials", "", good, 401},
      {"wrong password", BasicAuth("web1", "pw-web2"), good, 401},
      {"unknown user", BasicAuth("web9", "pw-web1"), good, 401},
      {"a bearer token", "Bearer pw-web1", good, 401},
      {"a scraper's credentials", BasicAuth("prom", "pw-prom"), good, 401},
      {"no credentials, too large", "", noise, 401},
      {"no credentials, a bomb", "", bomb, 401},
      {"too large", web1, noise, 413},
      {"a gzip bomb", web1, bomb, 413},
      {"not gzip", web1, Envelope("web1"), 400},
      {"an empty body", web1, "", 400},
      {"gzip, not JSON", web1, Gzip("{\"version\":1,"), 400},
      {"JSON, not the schema", web1, Gzip(R"({"version":1,"node":"web1","payload":{"x":1}})"), 400},
      {"no node id", web1, Gzip(Envelope("")), 400},
      {"bad gzip for another node", web1, Gzip(Envelope("web2")).substr(0, 40), 400},
      {"another node", web1, Gzip(Envelope("web2")), 403},
      {"a node in no list", BasicAuth("ops", "pw-ops"), Gzip(Envelope("ops")), 403},
      {"its own node", web1, good, 200},
      {"a listed node", BasicAuth("ops", "pw-ops"), Gzip(Envelope("web2")), 200},
  };
  std::map<long, int> counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Http("POST", gw.UploadUrl(), c.authorization, c.body);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    ++counts[c.status];
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm="), std::string::npos) << r.headers;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"backlog\":3600}");  // the offer to keep what cannot be sent
    }
    EXPECT_EQ(Http("GET", gw.Url("/healthz"), "").status, 200) << "still serving";
  }
  EXPECT_EQ(Http("GET", gw.UploadUrl(), web1).status, 405);
  EXPECT_EQ(Http("GET", gw.Url("/nothing"), web1).status, 404);

  Reply page = Http("GET", gw.Url("/metrics"), BasicAuth("prom", "pw-prom"));
  ASSERT_EQ(page.status, 200) << page.body;
  for (auto [code, n] : counts) {
    EXPECT_EQ(
        Metric(page.body, "sorvane_gateway_uploads_total{code=\"" + std::to_string(code) + "\"}"),
        n)
        << code;
  }
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"503\"}"), 0);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_decode_failures_total"), 3);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_nodes"), 2);
  // Only the accepted uploads left a trace: web1's, and web2's through "ops".
  std::smatch m;
  std::set<std::string> nodes;
  for (const std::string& line : testsupport::SplitLines(page.body)) {
    if (std::regex_search(line, m, std::regex("node=\"([^\"]*)\""))) nodes.insert(m[1]);
  }
  EXPECT_EQ(nodes, (std::set<std::string>{"web1", "web2"}));
  EXPECT_EQ(gw.process().Stderr(), "");
}

TEST(GatewayServer, HostileUploadsAreAnsweredAndBounded) {
  TempDir dir;
  Gateway gw({"--no-auth", "--metrics-no-auth", "--max-process-groups", "50", "--period", "30"});
  if (testing::Test::HasFailure()) return;
  // 10,000 groups, of which many share hostile names: quotes, backslashes, line feeds, invalid
  // UTF-8 and a would-be second series on one line.
  const std::string hostile[] = {"a\"b",
                                 "back\\slash",
                                 "line\nfeed",
                                 "bad\xff\xfe utf8",
                                 "x\"} 1\nsorvane_fake{node=\"victim\"} 99",
                                 ""};
  std::string envelope = Envelope("crowd", 10000, [&](size_t i) {
    return i < 600 ? hostile[i % std::size(hostile)] + std::to_string(i) : "p" + std::to_string(i);
  });
  Reply r = Http("POST", gw.UploadUrl(), "", Gzip(envelope));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"sleep\":30,\"backlog\":3600}");

  Reply page = Http("GET", gw.Url("/metrics"), "");
  ASSERT_EQ(page.status, 200);
  size_t groups = 0;
  // Every line is a comment or one well-formed sample of the exposition format.
  std::regex sample(
      R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*",?)*\})? [-+0-9.eE]+( -?[0-9]+)?$)");
  for (const std::string& line : testsupport::SplitLines(page.body)) {
    if (line.starts_with("#")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
    EXPECT_FALSE(line.starts_with("sorvane_fake")) << line;
    if (line.starts_with("sorvane_process_group_resident_bytes{")) ++groups;
  }
  EXPECT_EQ(groups, 51u) << "50 groups and _other";
  EXPECT_NE(page.body.find("name=\"_other\""), std::string::npos);
  EXPECT_EQ(Http("GET", gw.Url("/healthz"), "").status, 200);
}

// A client that may not upload is answered 401 whatever it sends, so its body is read and dropped
// rather than held: two dozen of them sending 15 MiB each cost the gateway no memory for it.
TEST(GatewayServer, BodiesOfUploadsWithoutCredentialsAreNotHeld) {
  Users users;
  Gateway gw({"--auth-file", users.uploads, "--metrics-no-auth"});
  if (testing::Test::HasFailure()) return;
  constexpr size_t kBody = size_t{15} << 20;
  const std::string chunk(1 << 20, 'x');
  std::vector<std::unique_ptr<testsupport::Fd>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(gw.Connect());
    ASSERT_NE(clients.back(), nullptr) << std::strerror(errno);
    const int fd = clients.back()->get();
    std::string head =
        "POST /sr/agent/v1/add HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (i % 2 == 0) head += "Authorization: " + BasicAuth("web1", "wrong") + "\r\n";
    head += "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // All but the last byte, so the request stays open while the memory is read.
    for (size_t sent = 0; sent + 1 < kBody;) {
      size_t n = std::min(chunk.size(), kBody - 1 - sent);
      ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
      ASSERT_GT(w, 0) << std::strerror(errno);
      sent += static_cast<size_t>(w);
    }
  }
  std::this_thread::sleep_for(300ms);  // the gateway reads what the last client sent
  std::string status =
      testsupport::ReadFile("/proc/" + std::to_string(gw.process().pid()) + "/status");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB"))) << status;
  EXPECT_LT(std::stol(m[1]), 120 * 1024) << "KiB resident with 24 refused bodies of 15 MiB open";
  for (const auto& fd : clients) {
    ASSERT_EQ(send(fd->get(), "x", 1, MSG_NOSIGNAL), 1);
    timeval limit{30, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64] = {};
    ASSERT_GT(recv(fd->get(), buf, sizeof buf - 1, 0), 12);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 401")) << buf;
  }
  Reply page = Http("GET", gw.Url("/metrics"), "");
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"401\"}"), 24) << page.body;
  EXPECT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "pw-web1"), Gzip(Envelope("web1"))).status,
      200);
}

// The page is sent while it is written, so it is never held whole: readers that leave early, a
// HEAD and a full read, after which the gateway still serves and stops at once.
TEST(GatewayServer, MetricsPageIsSentWhileItIsWritten) {
  Gateway gw({"--no-auth", "--metrics-no-auth", "--max-process-groups", "600"});
  if (testing::Test::HasFailure()) return;
  constexpr size_t kNodes = 20;
  constexpr size_t kGroups = 500;
  for (size_t n = 0; n < kNodes; ++n) {
    Reply r = Http("POST", gw.UploadUrl(), "", Gzip(Envelope("n" + std::to_string(n), kGroups)));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < 3; ++i) {
    auto fd = gw.Connect();
    ASSERT_TRUE(fd);
    const char get[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd->get(), get, sizeof get - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof get - 1));
    timeval limit{30, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    EXPECT_GT(recv(fd->get(), buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(Http("HEAD", gw.Url("/metrics"), "").status, 200);

  // Readers that left give their places back once the gateway sees them gone, which on a busy
  // machine may take a moment: until then a full read may be told to come back.
  Reply page = Http("GET", gw.Url("/metrics"), "");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       page.status == 503 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    page = Http("GET", gw.Url("/metrics"), "");
  }
  ASSERT_EQ(page.status, 200) << page.error;
  std::string headers = page.headers;
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(headers.find("transfer-encoding: chunked"), std::string::npos) << page.headers;
  EXPECT_GT(page.body.size(), size_t{1} << 20);
  std::map<std::string, size_t> groups;
  std::regex node("^sorvane_process_group_resident_bytes\\{.*node=\"(n[0-9]+)\"");
  for (const std::string& line : testsupport::SplitLines(page.body)) {
    std::smatch m;
    if (std::regex_search(line, m, node)) ++groups[m[1]];
  }
  EXPECT_EQ(groups.size(), kNodes);
  for (const auto& [name, count] : groups) EXPECT_EQ(count, kGroups) << name;
  // The gateway's own lines come first, before any node's.
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_nodes"), static_cast<double>(kNodes));
  EXPECT_LT(page.body.rfind("sorvane_gateway_nodes"),
            page.body.find("sorvane_process_group_resident_bytes{"));
  EXPECT_EQ(Http("GET", gw.Url("/healthz"), "").status, 200);
  EXPECT_EQ(gw.process().Stop(10s), 0) << gw.process().Stdout() << gw.process().Stderr();
}

TEST(GatewayServer, UsersRemovedOrChangedOnSighupAreRefused) {
  Users users;
  Gateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  if (testing::Test::HasFailure()) return;
  ASSERT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "pw-web1"), Gzip(Envelope("web1"))).status,
      200);
  ASSERT_EQ(Http("POST", gw.UploadUrl(), BasicAuth("ops", "pw-ops"), Gzip(Envelope("web2"))).status,
            200);

  // ops is removed and web1's password changes: both were verified (and cached) before.
  users.dir.Write("users", "web1:" + HashPassword("new-web1") + "\n");
  gw.Reload();
  EXPECT_EQ(Http("POST", gw.UploadUrl(), BasicAuth("ops", "pw-ops"), Gzip(Envelope("web2"))).status,
            401);
  EXPECT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "pw-web1"), Gzip(Envelope("web1"))).status,
      401);
  EXPECT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "new-web1"), Gzip(Envelope("web1"))).status,
      200);

  // A file that cannot be read, or is malformed, leaves the one in force.
  std::filesystem::remove(users.uploads);
  gw.Reload();
  EXPECT_NE(gw.process().Stdout().find("cannot reload --auth-file: open " + users.uploads),
            std::string::npos)
      << gw.process().Stdout();
  EXPECT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "new-web1"), Gzip(Envelope("web1"))).status,
      200);
  users.dir.Write("users", "web1 " + HashPassword("new-web1") + "\n");
  gw.Reload();
  EXPECT_EQ(
      Http("POST", gw.UploadUrl(), BasicAuth("web1", "new-web1"), Gzip(Envelope("web1"))).status,
      200);

  Reply page = Http("GET", gw.Url("/metrics"), BasicAuth("prom", "pw-prom"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_reload_failures_total"), 2);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"401\"}"), 2);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"200\"}"), 5);
}

TEST(GatewayServer, MetricsNeedAScraper) {
  Users users;
  Gateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  Gateway closed({"--auth-file", users.uploads});
  Gateway open({"--no-auth", "--metrics-no-auth"});
  if (testing::Test::HasFailure()) return;
  struct Case {
    Gateway* gw;
    std::string authorization;
    long status;
  } cases[] = {
      {&gw, "", 401},
      {&gw, BasicAuth("web1", "pw-web1"), 401},
      {&gw, BasicAuth("prom", "wrong"), 401},
      {&gw, BasicAuth("prom", "pw-prom"), 200},
      {&closed, BasicAuth("prom", "pw-prom"), 401},
      {&closed, BasicAuth("web1", "pw-web1"), 401},
      {&open, "", 200},
  };
  for (const Case& c : cases) {
    Reply r = Http("GET", c.gw->Url("/metrics"), c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("# TYPE sorvane_gateway_uploads_total counter"), std::string::npos);
    }
    EXPECT_EQ(Http("GET", c.gw->Url("/healthz"), "").status, 200);
  }
  // Without an auth file nor --no-auth, no upload is taken.
  EXPECT_EQ(Http("POST", open.UploadUrl(), "", Gzip(Envelope("web1"))).status, 200);
  Gateway none({"--metrics-no-auth"});
  if (testing::Test::HasFailure()) return;
  EXPECT_EQ(
      Http("POST", none.UploadUrl(), BasicAuth("web1", "pw-web1"), Gzip(Envelope("web1"))).status,
      401);
}

TEST(GatewayServer, FullQueuesAndDeadStoresRefuseNoUpload) {
  // Two stores on ports where nothing listens, with queues smaller than one upload: the agent
  // cannot hold an upload back, so each is taken and the queues drop their oldest instead.
  std::vector<std::string> urls;
  std::vector<std::string> args = {"--no-auth", "--metrics-no-auth", "--queue-dir",
                                   "",          "--queue-bytes",     "1KiB"};
  for (int i = 0; i < 2; ++i) {
    urls.push_back("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/api/v1/write");
    args.insert(args.end(), {"--remote-write", urls.back()});
  }
  Gateway gw(args);
  if (testing::Test::HasFailure()) return;
  // Nodes of their own: one node's uploads in the same second would be out of order.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(
        Http("POST", gw.UploadUrl(), "", Gzip(Envelope("web" + std::to_string(i), 50))).status, 200)
        << i;
  }
  // A new node too: it is in the fleet's state at once.
  Reply r = Http("POST", gw.UploadUrl(), "", Gzip(Envelope("newcomer", 50)));
  EXPECT_EQ(r.status, 200) << r.body;
  Reply page = Http("GET", gw.Url("/metrics"), "");
  EXPECT_NE(page.body.find("node=\"newcomer\""), std::string::npos);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_nodes"), 11);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"200\"}"), 11);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"503\"}"), 0);
  for (const std::string& url : urls) {
    EXPECT_GT(Metric(page.body,
                     "sorvane_gateway_dropped_samples_total{reason=\"queue_full\","
                     "target=\"" +
                         url + "\"}"),
              0)
        << page.body;
  }
  EXPECT_EQ(gw.process().Stop(20s), 0);
}

TEST(GatewayServer, SilentNodesAreForgotten) {
  Gateway gw({"--no-auth", "--metrics-no-auth", "--node-ttl", "2s"});
  if (testing::Test::HasFailure()) return;
  ASSERT_EQ(Http("POST", gw.UploadUrl(), "", Gzip(Envelope("brief"))).status, 200);
  EXPECT_EQ(Metric(Http("GET", gw.Url("/metrics"), "").body, "sorvane_gateway_nodes"), 1);
  ASSERT_TRUE(gw.process().WaitForOutput("forgot 1 nodes", 20s)) << gw.process().Stdout();
  Reply page = Http("GET", gw.Url("/metrics"), "");
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_nodes"), 0);
  EXPECT_EQ(page.body.find("brief"), std::string::npos);
}

// Everything a connection receives until the gateway closes it, or `limit` passes; `closed` says
// which.
std::string ReadToClose(int fd, bool& closed, std::chrono::seconds limit = 10s) {
  timeval t{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  std::string got;
  char buf[4096];
  closed = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    errno = 0;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    closed = n == 0 || errno == ECONNRESET;
    break;
  }
  return got;
}

// A body framed both by its length and by chunks: a proxy in front that reads it by its length
// would pass on what follows the chunks as part of it, and the gateway, reading chunks, would
// serve that as a request of its own. It gets 400 and the connection is closed unread.
TEST(GatewayServer, ABodyFramedTwiceIsRefusedAndWhatFollowsNeverServed) {
  Gateway gw({"--no-auth", "--metrics-no-auth"});
  if (testing::Test::HasFailure()) return;
  const std::string body = Gzip(Envelope("smuggled"));
  const std::string smuggled = "POST /sr/agent/v1/add HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;  // up to the blank line; the chunks' end and another request follow
    int responses;
    std::string first;
  } cases[] = {
      {"length, then chunks",
       "POST /sr/agent/v1/add HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n",
       1, "HTTP/1.1 400"},
      {"chunks, then length, in lower case",
       "POST /sr/agent/v1/add HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n"
       "content-length: 0\r\n",
       1, "HTTP/1.1 400"},
      {"on a page without credentials",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 1,
       "HTTP/1.1 400"},
      // Chunks alone are fine: the connection goes on to serve the request that follows.
      {"chunks alone", "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n", 2,
       "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fd = gw.Connect();
    ASSERT_TRUE(fd);
    const std::string next = c.responses == 2 ? healthz : smuggled;
    const std::string bytes = c.head + "\r\n0\r\n\r\n" + next;
    ASSERT_EQ(send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    bool closed = false;
    const std::string got = ReadToClose(fd->get(), closed);
    EXPECT_TRUE(closed) << got;
    EXPECT_TRUE(got.starts_with(c.first)) << got;
    EXPECT_EQ(testsupport::Count(got, "HTTP/1.1 "), c.responses) << got;
    if (c.responses == 1) {
      EXPECT_NE(got.find("both Content-Length and Transfer-Encoding"), std::string::npos) << got;
    }
  }
  Reply page = Http("GET", gw.Url("/metrics"), "");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("smuggled"), std::string::npos);
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_uploads_total{code=\"200\"}"), 0);
  // The gateway serves on.
  EXPECT_EQ(Http("POST", gw.UploadUrl(), "", Gzip(Envelope("after"))).status, 200);
}

// Names that would break or forge a log line, or reorder what follows them on the status page,
// are refused with 400 saying why; letters of any script, dots, dashes and spaces are taken.
TEST(GatewayServer, NodeIdsAndUserNamesWithControlsAreRefused) {
  Gateway gw({"--no-auth", "--metrics-no-auth"});
  if (testing::Test::HasFailure()) return;
  struct Case {
    std::string node;
    std::string refusal;  // in the 400's body; empty: taken
  } cases[] = {
      {std::string("nul\0x", 5), "a control character (U+0000)"},
      {"tab\there", "a control character (U+0009)"},
      {"forged\nsorvane-gateway listening", "a control character (U+000A)"},
      {"esc\x1b[31m", "a control character (U+001B)"},
      {"del\x7f", "a control character (U+007F)"},
      {"nel\xc2\x85", "a control character (U+0085)"},
      {"c1-\xc2\x9f", "a control character (U+009F)"},
      {"lre\xe2\x80\xaa", "a bidirectional control (U+202A)"},
      {"\xe2\x80\xae"
       "1-bew",
       "a bidirectional control (U+202E)"},
      {"lri\xe2\x81\xa6x", "a bidirectional control (U+2066)"},
      {"pdi\xe2\x81\xa9", "a bidirectional control (U+2069)"},
      {"web-01.example.com", ""},
      {"\xc3\x9cn\xc3\xaf"
       "code-h\xc3\xb6st",
       ""},                                        // Ünïcode-höst
      {"\xd7\xa9\xd7\xa8\xd7\xaa-1", ""},          // Hebrew
      {"\xd8\xae\xd8\xa7\xd8\xaf\xd9\x85-2", ""},  // Arabic
      {"\xe6\x97\xa5\xe6\x9c\xac-3", ""},          // Japanese
      {"rack 4 host", ""},                         // spaces
      {"nbsp\xc2\xa0"
       "after-c1",
       ""},  // U+00A0, just past C1
      {"nnbsp\xe2\x80\xaf"
       "after-overrides",
       ""},  // U+202F
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Reply r = Http("POST", gw.UploadUrl(), "", Gzip(Envelope(c.node)));
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "400 Bad Request: the node id holds " + c.refusal + "\n");
    }
  }
  Reply page = Http("GET", gw.Url("/metrics"), "");
  EXPECT_EQ(Metric(page.body, "sorvane_gateway_nodes"), 8) << page.body.substr(0, 3000);
  EXPECT_EQ(page.body.find("forged"), std::string::npos);

  // A user name in Basic credentials: 400 for uploads and scrapes alike, without a hash.
  Users users;
  Gateway authed({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers});
  if (testing::Test::HasFailure()) return;
  const std::string rlo = BasicAuth("web1\xe2\x80\xae", "pw-web1");
  Reply upload = Http("POST", authed.UploadUrl(), rlo, Gzip(Envelope("web1")));
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, "400 Bad Request: the user name holds a bidirectional control (U+202E)\n");
  Reply scrape = Http("GET", authed.Url("/metrics"), BasicAuth("prom\xc2\x9b", "pw-prom"));
  EXPECT_EQ(scrape.status, 400);
  EXPECT_NE(scrape.body.find("a control character (U+009B)"), std::string::npos) << scrape.body;
  Reply counted = Http("GET", authed.Url("/metrics"), BasicAuth("prom", "pw-prom"));
  EXPECT_EQ(Metric(counted.body, "sorvane_gateway_password_hashes_total"), 1);

  // In a user file: the file is refused, naming its line.
  TempDir dir;
  const std::string file = dir.Write(
      "users", "web1:" + HashPassword("pw") + "\nops\xe2\x81\xa7:" + HashPassword("pw") + ":*\n");
  auto refused = testsupport::Run(
      {testsupport::BinaryPath("sorvane-gateway"), "--auth-file", file, "--listen", "127.0.0.1:0"},
      10s);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(file + ":2: the user name holds a bidirectional control (U+2067)"),
            std::string::npos)
      << refused.err;
}

// A connection that sends nothing whole is closed once silent for a while, and while the cap of
// connections is reached the next client waits for a place instead of being refused.
TEST(GatewayServer, SlowClientsAreCutAndConnectionsCapped) {
  Gateway gw({"--no-auth", "--metrics-no-auth", "--max-connections", "4"});
  if (testing::Test::HasFailure()) return;
  std::vector<std::unique_ptr<testsupport::Fd>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(gw.Connect());
    ASSERT_NE(slow.back(), nullptr) << std::strerror(errno);
    const int fd = slow.back()->get();
    const char partial[] = "POST /sr/agent/v1/add HTTP/1.1\r\nHost: x\r\nContent-Le";
    ASSERT_EQ(send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof partial - 1));
  }
  // Served once the silent ones are cut: by then one of them has been closed.
  Reply r = Http("GET", gw.Url("/healthz"), "");
  EXPECT_EQ(r.status, 200) << r.error;
  char buf[256];
  int closed = 0;
  for (const auto& fd : slow) {
    closed += recv(fd->get(), buf, sizeof buf, MSG_DONTWAIT) == 0 ? 1 : 0;
  }
  EXPECT_GE(closed, 1) << "a fifth connection was served beside four open ones";
  for (const auto& fd : slow) {
    timeval limit{30, 0};
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    errno = 0;
    ssize_t n = recv(fd->get(), buf, sizeof buf, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
        << "a slow client is closed without an answer: " << n << " " << std::strerror(errno);
  }
}

TEST(GatewayServer, HttpsWithACertificateReloadedOnSighup) {
  Users users;
  TempDir dir;
  testsupport::MakeServerCertificate(dir, "first");
  testsupport::MakeServerCertificate(dir, "second");
  if (HasFatalFailure()) return;
  const std::string d = dir.path();
  std::filesystem::copy_file(d + "/first.pem", d + "/server.pem");
  std::filesystem::copy_file(d + "/first.key", d + "/server.key");
  Gateway gw({"--auth-file", users.uploads, "--tls-cert", d + "/server.pem", "--tls-key",
              d + "/server.key"});
  if (testing::Test::HasFailure()) return;
  const std::string body = Gzip(Envelope("web1"));
  const std::string web1 = BasicAuth("web1", "pw-web1");
  EXPECT_EQ(Http("POST", gw.UploadUrl(), web1, body, d + "/first-ca.pem").status, 200);
  Reply untrusted = Http("POST", gw.UploadUrl(), web1, body, d + "/second-ca.pem");
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_NE(untrusted.error, "");
  std::string plain = gw.UploadUrl().replace(0, 5, "http");
  EXPECT_NE(Http("POST", plain, web1, body).status, 200) << "plain HTTP on the TLS port";

  // A new pair is served from the next handshake on.
  std::filesystem::copy_file(d + "/second.pem", d + "/server.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(d + "/second.key", d + "/server.key",
                             std::filesystem::copy_options::overwrite_existing);
  gw.Reload();
  EXPECT_EQ(Http("POST", gw.UploadUrl(), web1, body, d + "/second-ca.pem").status, 200);
  EXPECT_EQ(Http("POST", gw.UploadUrl(), web1, body, d + "/first-ca.pem").status, 0);

  // A key that does not match its certificate is refused; the pair in force stays.
  std::filesystem::copy_file(d + "/first.key", d + "/server.key",
                             std::filesystem::copy_options::overwrite_existing);
  gw.Reload();
  EXPECT_NE(gw.process().Stdout().find("cannot reload --tls-cert/--tls-key"), std::string::npos);
  EXPECT_EQ(Http("POST", gw.UploadUrl(), web1, body, d + "/second-ca.pem").status, 200);
  EXPECT_EQ(testsupport::Count(testsupport::ReadFile(d + "/server.key"), "PRIVATE KEY"), 2);
  for (const std::string& out : {gw.process().Stdout(), gw.process().Stderr()}) {
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  }
}

// The real agent, trusting the test's CA only inside a mount namespace of its own.
std::unique_ptr<Process> AgentOverHttps(const TempDir& dir, const std::string& ca, int port,
                                        const std::string& user, const std::string& password) {
  std::string conf =
      dir.Write(user + "-" + password + ".conf", "node_id " + user + "\nauth_username " + user +
                                                     "\nauth_password " + password + "\n");
  Process::Options options;
  options.argv = testsupport::TrustingOnly(dir, ca,
                                           {testsupport::BinaryPath("sorvane-agent"), "-f", conf,
                                            "-s", "127.0.0.1:" + std::to_string(port), "-d", "1"});
  return std::make_unique<Process>(options);
}

TEST(GatewayServer, RealAgentsOverHttps) {
  Users users;
  TempDir dir;
  testsupport::MakeServerCertificate(dir, "server");
  if (HasFatalFailure()) return;
  const std::string d = dir.path();
  Gateway gw({"--auth-file", users.uploads, "--metrics-no-auth", "--period", "1", "--tls-cert",
              d + "/server.pem", "--tls-key", d + "/server.key"});
  if (testing::Test::HasFailure()) return;
  int port = gw.port();
  auto good = AgentOverHttps(dir, d + "/server-ca.pem", port, "web1", "pw-web1");
  auto bad = AgentOverHttps(dir, d + "/server-ca.pem", port, "web1", "pw-guess");
  EXPECT_TRUE(good->WaitForOutput("Sent data to https://127.0.0.1:", 30s)) << good->Stdout();
  EXPECT_TRUE(bad->WaitForOutput("Status code: 401, 401 Unauthorized", 30s)) << bad->Stdout();
  // Its second sample carries growth: the CPU counters are then in the fleet's page.
  Reply page;
  for (int i = 0; i < 100; ++i) {
    page = Http("GET", gw.Url("/metrics"), "", "", d + "/server-ca.pem");
    if (page.body.find("sorvane_cpu_seconds_total{") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(page.body.find("sorvane_load1{gateway=\"test-gw\",node=\"web1\"}"), std::string::npos)
      << page.body.substr(0, 2000);
  EXPECT_NE(page.body.find("sorvane_cpu_seconds_total{"), std::string::npos);
  EXPECT_EQ(good->Stdout().find("Status code"), std::string::npos) << good->Stdout();
  good->Stop();
  bad->Stop();
}

TEST(GatewayServer, SecretsNeverInItsOutput) {
  Users users;
  TempDir dir;
  // A store on a port where nothing listens: its failures are logged, with the target's name.
  int closed = testsupport::FreePort();
  std::string rw_auth = dir.Write("rw", "Bearer tok-3b1f9a7e5c\n");
  {
    std::string hash_web1 = testsupport::ReadFile(users.uploads);
    Gateway gw({"--auth-file", users.uploads, "--metrics-auth-file", users.scrapers,
                "--remote-write", "http://127.0.0.1:" + std::to_string(closed) + "/api/v1/write",
                "--remote-write-auth-file", rw_auth, "--queue-dir", dir.path() + "/queue"});
    if (testing::Test::HasFailure()) return;
    for (const auto& [auth, node] :
         std::vector<std::pair<std::string, std::string>>{{BasicAuth("web1", "pw-web1"), "web1"},
                                                          {BasicAuth("web1", "pw-wrong"), "web1"},
                                                          {BasicAuth("web1", "pw-web1"), "web2"},
                                                          {"Bearer tok-upload", "web1"}}) {
      Http("POST", gw.UploadUrl(), auth, Gzip(Envelope(node)));
    }
    Http("GET", gw.Url("/metrics"), BasicAuth("prom", "pw-prom"));
    Http("GET", gw.Url("/metrics"), BasicAuth("web1", "pw-web1"));
    users.dir.Write("users", "web1:" + HashPassword("pw-later") + ":*\nbroken line pw-broken\n");
    gw.Reload();
    std::this_thread::sleep_for(2s);  // the sender's first failures
    EXPECT_EQ(gw.process().Stop(15s), 0) << gw.process().Stdout() << gw.process().Stderr();
    std::string out = gw.process().Stdout() + gw.process().Stderr();
    std::vector<std::string> secrets = {"pw-web1",    "pw-wrong",      "pw-prom",
                                        "pw-later",   "pw-broken",     "tok-3b1f9a7e5c",
                                        "tok-upload", "Authorization", "$6$"};
    for (const char* user : {"web1:pw-web1", "web1:pw-wrong", "prom:pw-prom"}) {
      secrets.push_back(gateway::Base64Encode(user));
    }
    for (const std::string& s : secrets)
      EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_NE(out.find("cannot reload --auth-file: " + users.uploads + ":2: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;
  }
}

TEST(GatewayServer, CommandLine) {
  auto help = testsupport::Run({testsupport::BinaryPath("sorvane-gateway"), "--help"}, 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--remote-write-auth-file"), std::string::npos);
  auto version = testsupport::Run({testsupport::BinaryPath("sorvane-gateway"), "--version"}, 10s);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("sorvane-gateway ")) << version.out;
  auto bad = testsupport::Run({testsupport::BinaryPath("sorvane-gateway"), "--tls-cert", "x"}, 10s);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--tls-cert and --tls-key go together"), std::string::npos) << bad.err;
  TempDir dir;
  auto missing = testsupport::Run({testsupport::BinaryPath("sorvane-gateway"), "--auth-file",
                                   dir.path() + "/none", "--listen", "127.0.0.1:0"},
                                  10s);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(dir.path() + "/none"), std::string::npos) << missing.err;
}

}  // namespace
