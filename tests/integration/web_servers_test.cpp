// The Nginx and Apache status collectors against real nginx and apache2 servers, each started
// from a temporary directory on its own loopback port and stopped by its PID; and the agent's
// uploads carrying both sections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/http_client.h"
#include "agent/upload.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultServer;
using testsupport::Process;
using testsupport::Seen;
using testsupport::StdoutCapture;
using testsupport::TempDir;

constexpr uint64_t kRequests = 25;
constexpr size_t kBlobSize = 4096;
// Apache's scoreboard has ServerLimit × ThreadLimit slots.
constexpr uint64_t kApacheSlots = 2 * 4;

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The process group of `pid` from /proc/PID/stat, or -1 when it is gone.
long processGroup(const std::string& pid) {
  std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  in >> state >> ppid >> pgrp;
  if (state == "Z") return -1;  // exited, waiting to be reaped by its parent
  return pgrp;
}

// Waits (at most `limit`) until no live process is left in the group a server was started in:
// the server's children end after it.
bool groupGone(pid_t group, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool found = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (processGroup(name) == group) {
        found = true;
        break;
      }
    }
    if (!found) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A real web server in a temporary directory; stopped by its PID when destroyed.
class WebServer {
 public:
  enum class Kind { kNginx, kApache };

  explicit WebServer(Kind kind) : kind_(kind), port_(testsupport::FreePort()) {
    // Apache's workers run as www-data and must reach the document root.
    ::chmod(dir_.path().c_str(), 0755);
    dir_.Write("htdocs/blob.bin", std::string(kBlobSize, 'b'));
    const std::string d = dir_.path();
    std::vector<std::string> argv;
    if (kind == Kind::kNginx) {
      dir_.Write("tmp/.keep", "");
      std::string conf = fill(R"(pid @DIR@/nginx.pid;
error_log @DIR@/error.log warn;
worker_processes 2;
events { worker_connections 64; }
http {
  access_log @DIR@/access.log;
  client_body_temp_path @DIR@/tmp/body;
  proxy_temp_path @DIR@/tmp/proxy;
  fastcgi_temp_path @DIR@/tmp/fastcgi;
  uwsgi_temp_path @DIR@/tmp/uwsgi;
  scgi_temp_path @DIR@/tmp/scgi;
  server {
    listen 127.0.0.1:@PORT@;
    location = /nginx_status { stub_status; }
    location / { return 200 "hello\n"; }
  }
}
)");
      std::string confPath = dir_.Write("nginx.conf", conf);
      argv = {"nginx", "-p", d, "-e", d + "/error.log", "-c", confPath, "-g", "daemon off;"};
    } else {
      // "ServerTokens Prod" makes the Server header say only "Apache": the version must then
      // come from the page's own ServerVersion line.
      std::string conf = fill(R"(ServerRoot "@DIR@"
ServerName 127.0.0.1
DefaultRuntimeDir "@DIR@"
PidFile "@DIR@/apache.pid"
ErrorLog "@DIR@/error.log"
LogLevel warn
Listen 127.0.0.1:@PORT@
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule status_module /usr/lib/apache2/modules/mod_status.so
User www-data
Group www-data
ServerTokens Prod
ExtendedStatus On
StartServers 1
ServerLimit 2
ThreadLimit 4
ThreadsPerChild 4
MaxRequestWorkers 8
<Directory />
  AllowOverride None
</Directory>
DocumentRoot "@DIR@/htdocs"
<Directory "@DIR@/htdocs">
  Require all granted
</Directory>
<Location "/server-status">
  SetHandler server-status
</Location>
)");
      argv = {"apache2", "-f", dir_.Write("apache.conf", conf), "-DFOREGROUND"};
    }
    process_ = std::make_unique<Process>(Process::Options{argv, {}, dir_.path(), "/dev/null"});
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!accepts(port_) && process_->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ready_ = accepts(port_);
  }

  ~WebServer() { Stop(); }

  // Stops the server and waits for its workers; true when all of them are gone.
  bool Stop() {
    if (stopped_) return true;
    stopped_ = true;
    pid_t pid = process_->pid();
    process_->Stop(10s);
    return groupGone(pid, 10s);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string StatusUrl() const {
    return Url(kind_ == Kind::kNginx ? "/nginx_status" : "/server-status?auto");
  }
  // Nginx's access log: a line per request it has finished.
  std::string AccessLog() const { return testsupport::ReadFile(dir_.path() + "/access.log"); }
  std::string Diagnostics() const {
    return "stdout: " + process_->Stdout() + "\nstderr: " + process_->Stderr() +
           "\nerror log: " + testsupport::ReadFile(dir_.path() + "/error.log");
  }

 private:
  // The configuration text with this server's directory and port filled in.
  std::string fill(std::string text) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@DIR@", dir_.path()},
                                   {"@PORT@", std::to_string(port_)}}) {
      for (size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }

  Kind kind_;
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
  bool stopped_ = false;
};

common::Config configWith(const std::string& text) {
  common::Config c;
  c.readConfigFileImpl(text);
  return c;
}

// A sample holding the process table as the agent builds it from the real /proc, which the
// collectors consult to decide whether their server runs.
common::Data sample() {
  common::Data d;
  d.TicksPerSecond = 100;
  common::Error err = data::GetDataProcessesPorts(d);
  EXPECT_FALSE(err) << err.text();
  return d;
}

// The version a program prints for -v: the text after `prefix` on that line.
std::string versionOf(const std::vector<std::string>& argv, const std::string& prefix) {
  testsupport::RunResult r = testsupport::Run(argv, 10s);
  std::string all = r.out + r.err;
  size_t at = all.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return all.substr(at, all.find('\n', at) - at);
}

// Sends `n` GET requests, each on a connection of its own; returns how many got a 200 reply.
uint64_t sendRequests(const std::string& url, uint64_t n) {
  uint64_t ok = 0;
  for (uint64_t i = 0; i < n; ++i) {
    agent::HttpClient client(5s);
    agent::HttpRequest request;
    request.url = url;
    agent::HttpResult r = client.Do(request);
    if (!r.error && r.response.status == 200) ++ok;
  }
  return ok;
}

class WebServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new WebServer(WebServer::Kind::kNginx);
    apache_ = new WebServer(WebServer::Kind::kApache);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete apache_;
    nginx_ = apache_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ready()) << nginx_->Diagnostics();
    ASSERT_TRUE(apache_->ready()) << apache_->Diagnostics();
  }
  common::Data Sample() { return sample(); }
  // Reads both status pages into `d`, quietly and without failing.
  static void CollectBothPages(agent::HttpClient& client, const common::Config& config,
                               common::Data& d) {
    StdoutCapture out;
    EXPECT_FALSE(data::GetDataAppNginx(client, config, d));
    EXPECT_FALSE(data::GetDataAppApache(client, config, d));
    EXPECT_EQ(out.Finish(), "");
    ASSERT_TRUE(d.AppNginx);
    ASSERT_TRUE(d.AppApache);
  }

  static WebServer* nginx_;
  static WebServer* apache_;
};

WebServer* WebServers::nginx_ = nullptr;
WebServer* WebServers::apache_ = nullptr;

TEST_F(WebServers, ProcessTableShowsBothServers) {
  common::Data d = Sample();
  EXPECT_TRUE(d.HasProcess("nginx"));
  EXPECT_TRUE(d.HasProcess("apache2"));
}

TEST_F(WebServers, NginxGrowthMatchesTraffic) {
  common::Config config = configWith("nginx_location " + nginx_->StatusUrl() + "\n");
  agent::HttpClient client(5s);
  common::Data prev = Sample();
  ASSERT_FALSE(data::GetDataAppNginx(client, config, prev));
  ASSERT_TRUE(prev.AppNginx);

  ASSERT_EQ(sendRequests(nginx_->Url("/"), kRequests), kRequests);

  // A request is counted once it is processed, which may trail its reply a little.
  std::unique_ptr<common::Data> curr;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    curr = std::make_unique<common::Data>(Sample());
    ASSERT_FALSE(data::GetDataAppNginx(client, config, *curr));
    ASSERT_TRUE(curr->AppNginx);
    curr->CalculateInstant(prev);
  } while (curr->AppNginx->TotalAccessCountInstant < kRequests &&
           std::chrono::steady_clock::now() < deadline);

  const common::DataAppNginx& n = *curr->AppNginx;
  // Our requests plus the status requests, and nobody else knows the port.
  EXPECT_GE(n.TotalAccessCountInstant, kRequests);
  EXPECT_LE(n.TotalAccessCountInstant, kRequests + 10);
  EXPECT_GE(n.ConnAcceptedInstant, kRequests);
  EXPECT_GE(n.ConnHandledInstant, kRequests);
  EXPECT_LE(n.ConnAcceptedInstant, kRequests + 10);
  EXPECT_LE(n.ConnHandledCumulative, n.ConnAcceptedCumulative);
  // The status request itself is an open connection being written to.
  EXPECT_GE(n.ConnActiveInstant, 1u);
  EXPECT_GE(n.WorkersWriting, 1u);
  EXPECT_LE(n.WorkersReading + n.WorkersWriting + n.WorkersWaiting, n.ConnActiveInstant + 1);
  EXPECT_LE(n.ConnActiveInstant, 64u * 2);

  std::string version = versionOf({"nginx", "-v"}, "nginx version: ");
  ASSERT_TRUE(version.starts_with("nginx/")) << version;
  EXPECT_EQ(n.Version, version);
}

TEST_F(WebServers, ApacheGrowthMatchesTraffic) {
  common::Config config = configWith("apache_location " + apache_->StatusUrl() + "\n");
  agent::HttpClient client(5s);
  common::Data prev = Sample();
  ASSERT_FALSE(data::GetDataAppApache(client, config, prev));
  ASSERT_TRUE(prev.AppApache);

  ASSERT_EQ(sendRequests(apache_->Url("/blob.bin"), kRequests), kRequests);

  const uint64_t wantBytes = kRequests * kBlobSize;
  std::unique_ptr<common::Data> curr;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    curr = std::make_unique<common::Data>(Sample());
    ASSERT_FALSE(data::GetDataAppApache(client, config, *curr));
    ASSERT_TRUE(curr->AppApache);
    curr->CalculateInstant(prev);
  } while ((curr->AppApache->TotalAccessCountInstant < kRequests ||
            curr->AppApache->TotalByteCountInstant < wantBytes) &&
           std::chrono::steady_clock::now() < deadline);

  const common::DataAppApache& a = *curr->AppApache;
  EXPECT_GE(a.TotalAccessCountInstant, kRequests);
  EXPECT_LE(a.TotalAccessCountInstant, kRequests + 10);
  // Apache reports whole kilobytes; the blobs alone make wantBytes.
  EXPECT_GE(a.TotalByteCountInstant, wantBytes);
  EXPECT_EQ(a.TotalByteCountInstant % 1024, 0u);
  EXPECT_EQ(a.TotalByteCountCumulative % 1024, 0u);
  EXPECT_LE(a.TotalByteCountInstant, wantBytes + 64 * 1024);
  // The status request occupies a writing slot; with so little traffic another waits.
  EXPECT_GE(a.WorkersWriting, 1u);
  EXPECT_GE(a.WorkersWaiting, 1u);
  EXPECT_LE(a.WorkersWaiting + a.WorkersReading + a.WorkersWriting, kApacheSlots);

  // With "ServerTokens Prod" the header says less than the page's ServerVersion line.
  agent::HttpRequest request;
  request.url = apache_->StatusUrl();
  agent::HttpResult r = client.Do(request);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.response.Header("Server"), "Apache");
  std::string version = versionOf({"apache2", "-v"}, "Server version: ");
  ASSERT_TRUE(version.starts_with("Apache/")) << version;
  EXPECT_EQ(a.Version, version);
}

TEST_F(WebServers, FirstSampleSendsNoGrowthButCurrentCounts) {
  common::Config config = configWith("nginx_location " + nginx_->StatusUrl() +
                                     "\napache_location " + apache_->StatusUrl() + "\n");
  agent::HttpClient client(5s);
  common::Data d = Sample();
  ASSERT_NO_FATAL_FAILURE(CollectBothPages(client, config, d));
  EXPECT_GE(d.AppNginx->TotalAccessCountCumulative, 1u);
  EXPECT_EQ(d.AppNginx->TotalAccessCountInstant, 0u);
  EXPECT_GE(d.AppNginx->ConnActiveInstant, 1u);
  EXPECT_EQ(d.AppApache->TotalAccessCountInstant, 0u);
  EXPECT_GE(d.AppApache->WorkersWriting, 1u);
}

TEST_F(WebServers, UnreachableOrWrongPageLeavesZeroSection) {
  struct Case {
    const char* name;
    bool nginx;
    std::string location;
    bool requestFails;
    std::string printed;  // exact text, or the beginning of a failure line
  };
  const int closed = testsupport::FreePort();
  const Case cases[] = {
      {"nginx, nothing listening", true,
       "http://watcher:hunter2@127.0.0.1:" + std::to_string(closed) + "/nginx_status", true,
       "Cannot get http response data: "},
      {"nginx, page not found", true, nginx_->Url("/no_such_status"), false,
       "Strange looking nginx response"},
      // Apache's status page without "?auto" is HTML.
      {"apache, HTML form of the page", false, apache_->Url("/server-status"), false,
       "Strange looking apache response"},
      {"apache, nothing listening", false,
       "http://watcher:hunter2@127.0.0.1:" + std::to_string(closed) + "/server-status?auto", true,
       "Cannot get http response data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::HttpClient client(5s);
    common::Config config = configWith(
        std::string(c.nginx ? "nginx_location " : "apache_location ") + c.location + "\n");
    common::Data d = Sample();
    StdoutCapture out;
    common::Error err = c.nginx ? data::GetDataAppNginx(client, config, d)
                                : data::GetDataAppApache(client, config, d);
    std::string printed = out.Finish();
    EXPECT_EQ(static_cast<bool>(err), c.requestFails) << err.text();
    if (c.requestFails) {
      EXPECT_EQ(printed, "Cannot get http response data: " + err.text() + "\n");
      EXPECT_EQ(printed.find("hunter2"), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, c.printed);
    }
    if (c.nginx) {
      ASSERT_TRUE(d.AppNginx);
      const common::DataAppNginx& n = *d.AppNginx;
      EXPECT_EQ(n.Version, "");
      EXPECT_EQ(n.ConnActiveInstant + n.ConnAcceptedCumulative + n.ConnHandledCumulative +
                    n.TotalAccessCountCumulative + n.WorkersReading + n.WorkersWriting +
                    n.WorkersWaiting,
                0u);
    } else {
      ASSERT_TRUE(d.AppApache);
      const common::DataAppApache& a = *d.AppApache;
      EXPECT_EQ(a.Version, "");
      EXPECT_EQ(a.TotalAccessCountCumulative + a.TotalByteCountCumulative + a.WorkersWaiting +
                    a.WorkersReading + a.WorkersWriting,
                0u);
    }
  }
}

// An nginx that is not to be read (one that only balances, without a status page) is left alone
// with nginx_enabled off: no request reaches it and nothing is printed. Its access log shows it;
// the same location with the key on shows that a request would be seen there.
TEST_F(WebServers, NginxDisabledIsNeverAsked) {
  struct Case {
    const char* enabled;
    const char* marker;
    bool asked;
  };
  for (const Case& c :
       {Case{"no", "off", false}, Case{"FALSE", "off-too", false}, Case{"yes", "on", true}}) {
    SCOPED_TRACE(std::string("nginx_enabled ") + c.enabled);
    const std::string location = nginx_->Url(std::string("/no_such_status?") + c.marker);
    common::Config config =
        configWith("nginx_location " + location + "\nnginx_enabled " + c.enabled + "\n");
    agent::HttpClient client(5s);
    common::Data d = Sample();
    ASSERT_TRUE(d.HasProcess("nginx"));
    StdoutCapture out;
    common::Error err = data::GetDataAppNginx(client, config, d);
    EXPECT_EQ(out.Finish(), c.asked ? "Strange looking nginx response" : "");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(d.AppNginx != nullptr, c.asked);

    // Nginx logs a request once it is done: one of our own, after the collector's, marks the point
    // by which the collector's would be logged too.
    agent::HttpRequest request;
    request.url = location;
    ASSERT_FALSE(client.Do(request).error);
    const std::string line = std::string("GET /no_such_status?") + c.marker + " ";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (testsupport::Count(nginx_->AccessLog(), line) < (c.asked ? 2 : 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(testsupport::Count(nginx_->AccessLog(), line), c.asked ? 2 : 1)
        << nginx_->AccessLog();
  }
}

// Sets environment variables for the life of a test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::vector<std::pair<std::string, std::string>> set, std::vector<std::string> unset) {
    for (auto& [name, value] : set) {
      remember(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const std::string& name : unset) {
      remember(name);
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// With proxy variables in the environment, the status pages are still read straight from the
// local servers (a proxy would serve another machine's page and see the location's password),
// while the upload on the same client goes through the proxy.
TEST_F(WebServers, StatusPagesBypassTheProxyUploadsUseIt) {
  // Answers every request it gets with an end request, and keeps the request lines.
  FaultServer proxy({}, 30s);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env({{"http_proxy", proxyUrl},
                 {"HTTP_PROXY", proxyUrl},
                 {"all_proxy", proxyUrl},
                 {"ALL_PROXY", proxyUrl}},
                {"no_proxy", "NO_PROXY"});

  const std::string closed = std::to_string(testsupport::FreePort());
  common::Config config = configWith("node_id proxy-node\nnginx_location http://watcher:hunter2@" +
                                     nginx_->StatusUrl().substr(7) + "\napache_location " +
                                     apache_->StatusUrl() + "\n");
  agent::HttpClient client(5s);
  common::Data d = Sample();
  ASSERT_NO_FATAL_FAILURE(CollectBothPages(client, config, d));
  EXPECT_TRUE(d.AppNginx->Version.starts_with("nginx/")) << d.AppNginx->Version;
  EXPECT_TRUE(d.AppApache->Version.starts_with("Apache/")) << d.AppApache->Version;
  EXPECT_GE(d.AppNginx->ConnActiveInstant, 1u);
  EXPECT_GE(d.AppApache->WorkersWriting, 1u);
  std::vector<Seen> seen = proxy.seen();
  for (const Seen& s : seen) ADD_FAILURE() << "the proxy saw: " << s.requestLine;

  // Nothing listens on the upload's port: only the proxy can answer.
  agent::SendResult sent = agent::sendDataToServer(client, "http://127.0.0.1:" + closed, config, d);
  EXPECT_FALSE(sent.error) << sent.error.text();
  EXPECT_TRUE(sent.die);
  seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "POST http://127.0.0.1:" + closed + "/sr/agent/v1/add HTTP/1.1");
}

// Runs after the suite above has stopped its servers.
TEST(WebServersStopped, NoProcessNoSection) {
  for (WebServer::Kind kind : {WebServer::Kind::kNginx, WebServer::Kind::kApache}) {
    const bool isNginx = kind == WebServer::Kind::kNginx;
    SCOPED_TRACE(isNginx ? "nginx" : "apache2");
    WebServer server(kind);
    ASSERT_TRUE(server.ready()) << server.Diagnostics();
    common::Config config = configWith(
        std::string(isNginx ? "nginx_location " : "apache_location ") + server.StatusUrl() + "\n");
    agent::HttpClient client(5s);
    auto collect = [&](common::Data& d) {
      return isNginx ? data::GetDataAppNginx(client, config, d)
                     : data::GetDataAppApache(client, config, d);
    };
    auto present = [&](const common::Data& d) {
      return isNginx ? d.AppNginx != nullptr : d.AppApache != nullptr;
    };
    auto running = [&](const common::Data& d) {
      return isNginx
                 ? d.HasProcess("nginx") || d.HasProcess("nginx.bin")
                 : d.HasProcess("apache2") || d.HasProcess("httpd") || d.HasProcess("httpd.bin");
    };

    common::Data before = sample();
    EXPECT_FALSE(collect(before));
    EXPECT_TRUE(present(before));

    ASSERT_TRUE(server.Stop()) << "server processes still running";
    common::Data after = sample();
    // Another program of that name elsewhere on the host (another test's, say) rightly opens the
    // gate, and its page is then not ours: nothing to check in that case.
    if (running(after)) {
      std::printf("note: another %s runs on this host; not checked\n",
                  isNginx ? "nginx" : "apache2");
      continue;
    }
    StdoutCapture out;
    EXPECT_FALSE(collect(after));
    EXPECT_EQ(out.Finish(), "");
    EXPECT_FALSE(present(after));
  }
}

// The agent program itself: its uploads carry both sections, and their growth covers the
// traffic sent between its samples.
TEST(WebServersAgent, UploadsCarryBothSections) {
  WebServer nginx(WebServer::Kind::kNginx);
  WebServer apache(WebServer::Kind::kApache);
  ASSERT_TRUE(nginx.ready()) << nginx.Diagnostics();
  ASSERT_TRUE(apache.ready()) << apache.Diagnostics();

  TempDir dir;
  std::string conf =
      dir.Write("sorvane.conf", "node_id web-node\nnginx_location " + nginx.StatusUrl() +
                                    "\napache_location " + apache.StatusUrl() + "\n");
  const int uploads = 3;
  Process receiver({{testsupport::BinaryPath("sorvane-receiver"), "--listen", "127.0.0.1", "--port",
                     "0", "--store", dir.path() + "/store.jsonl", "--die-after",
                     std::to_string(uploads), "--sleep", "1", "--lifetime", "60", "--quiet"},
                    {},
                    "",
                    "/dev/null"});
  ASSERT_TRUE(receiver.WaitForOutput("listening on", 10s))
      << receiver.Stdout() << receiver.Stderr();
  std::string said = receiver.Stdout();
  size_t colon = said.find(':', said.find("127.0.0.1"));
  ASSERT_NE(colon, std::string::npos) << said;
  int port = std::stoi(said.substr(colon + 1));

  Process agentProcess({{testsupport::BinaryPath("sorvane-agent"), "-i", "-s",
                         "127.0.0.1:" + std::to_string(port), "-d", "1", "-f", conf},
                        {},
                        "",
                        "/dev/null"});
  auto stored = [&] {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(dir.path() + "/store.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // The traffic goes between the first upload and the last sample.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (stored().empty() && agentProcess.Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(stored().empty()) << agentProcess.Stdout();
  EXPECT_EQ(sendRequests(nginx.Url("/"), kRequests), kRequests);
  EXPECT_EQ(sendRequests(apache.Url("/blob.bin"), kRequests), kRequests);
  int status = agentProcess.Wait(30s);
  if (status == -1) agentProcess.Stop(2s);
  EXPECT_EQ(status, 0) << agentProcess.Stdout();
  receiver.Stop(2s);

  std::vector<std::string> lines = stored();
  ASSERT_EQ(lines.size(), static_cast<size_t>(uploads));
  uint64_t nginxRequests = 0, nginxAccepted = 0, apacheRequests = 0, apacheBytes = 0;
  std::string nginxVersion = versionOf({"nginx", "-v"}, "nginx version: ");
  std::string apacheVersion = versionOf({"apache2", "-v"}, "Server version: ");
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    nlohmann::json p = nlohmann::json::parse(lines[i])["payload"];
    ASSERT_TRUE(p.contains("app_nginx")) << lines[i].substr(0, 300);
    ASSERT_TRUE(p.contains("app_apache")) << lines[i].substr(0, 300);
    const nlohmann::json& n = p["app_nginx"];
    const nlohmann::json& a = p["app_apache"];
    EXPECT_EQ(n["version"], nginxVersion);
    EXPECT_EQ(a["version"], apacheVersion);
    EXPECT_GE(n["conn_active"].get<uint64_t>(), 1u);
    EXPECT_GE(a["workers_writing"].get<uint64_t>(), 1u);
    if (i == 0) {
      // Nothing to compare the first sample with.
      EXPECT_EQ(n["total_access_count"].get<uint64_t>(), 0u);
      EXPECT_EQ(a["total_access_count"].get<uint64_t>(), 0u);
    }
    nginxRequests += n["total_access_count"].get<uint64_t>();
    nginxAccepted += n["conn_accepted"].get<uint64_t>();
    apacheRequests += a["total_access_count"].get<uint64_t>();
    apacheBytes += a["total_byte_count"].get<uint64_t>();
  }
  EXPECT_GE(nginxRequests, kRequests);
  EXPECT_LE(nginxRequests, kRequests + 10);
  EXPECT_GE(nginxAccepted, kRequests);
  EXPECT_GE(apacheRequests, kRequests);
  EXPECT_LE(apacheRequests, kRequests + 10);
  EXPECT_GE(apacheBytes, kRequests * kBlobSize);
}

}  // namespace
