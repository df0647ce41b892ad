#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/data/collectors.h"
#include "agent/data/data_app_apache.h"
#include "agent/data/data_app_nginx.h"
#include "agent/http_client.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::StdoutCapture;

constexpr uint64_t kMax = UINT64_MAX;

std::string fixture(const std::string& rel) {
  return testsupport::ReadFile(testsupport::FixturePath("web/" + rel));
}

std::string withCrlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A loopback HTTP server that answers each connection with the next canned reply and closes it.
// It waits at most 10 s for each connection and stops at once when destroyed.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, r = std::move(replies)] { serve(r); });
  }
  ~CannedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& pathAndQuery, const std::string& user = "") const {
    return "http://" + user + "127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve(const std::vector<std::string>& replies) {
    for (const std::string& reply : replies) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (!waitReadable(fd_, deadline)) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && waitReadable(c, deadline)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client may give up on a long body
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string reply(const std::string& status, const std::string& server, const std::string& body,
                  const std::string& extraHeaders = "") {
  std::string r = "HTTP/1.1 " + status + "\r\n";
  if (!server.empty()) r += "Server: " + server + "\r\n";
  r += extraHeaders;
  r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n";
  return r + body;
}

common::Config configWith(const std::string& key, const std::string& value) {
  common::Config c;
  c.readConfigFileImpl(key + " " + value + "\n");
  return c;
}

common::Data dataWithProcesses(const std::vector<std::string>& names) {
  common::Data d;
  for (const auto& name : names) {
    auto p = std::make_unique<common::DataProcess>();
    p->Name = name;
    p->Count = 1;
    d.Processes.push_back(std::move(p));
  }
  return d;
}

common::DataAppNginx nginxRecord(uint64_t active, uint64_t accepted, uint64_t handled,
                                 uint64_t requests, uint64_t reading, uint64_t writing,
                                 uint64_t waiting, std::string version) {
  common::DataAppNginx r;
  r.ConnActiveInstant = active;
  r.ConnAcceptedCumulative = accepted;
  r.ConnHandledCumulative = handled;
  r.TotalAccessCountCumulative = requests;
  r.WorkersReading = reading;
  r.WorkersWriting = writing;
  r.WorkersWaiting = waiting;
  r.Version = std::move(version);
  return r;
}

common::DataAppApache apacheRecord(uint64_t accesses, uint64_t bytes, uint64_t waiting,
                                   uint64_t reading, uint64_t writing, std::string version) {
  common::DataAppApache r;
  r.TotalAccessCountCumulative = accesses;
  r.TotalByteCountCumulative = bytes;
  r.WorkersWaiting = waiting;
  r.WorkersReading = reading;
  r.WorkersWriting = writing;
  r.Version = std::move(version);
  return r;
}

void expectNginx(const common::DataAppNginx& got, const common::DataAppNginx& want) {
  EXPECT_EQ(got.ConnActiveInstant, want.ConnActiveInstant);
  EXPECT_EQ(got.ConnAcceptedCumulative, want.ConnAcceptedCumulative);
  EXPECT_EQ(got.ConnHandledCumulative, want.ConnHandledCumulative);
  EXPECT_EQ(got.TotalAccessCountCumulative, want.TotalAccessCountCumulative);
  EXPECT_EQ(got.WorkersReading, want.WorkersReading);
  EXPECT_EQ(got.WorkersWriting, want.WorkersWriting);
  EXPECT_EQ(got.WorkersWaiting, want.WorkersWaiting);
  EXPECT_EQ(got.Version, want.Version);
  // Growth is the rate computation's job, never the parser's.
  EXPECT_EQ(got.ConnAcceptedInstant, 0u);
  EXPECT_EQ(got.ConnHandledInstant, 0u);
  EXPECT_EQ(got.TotalAccessCountInstant, 0u);
}

void expectApache(const common::DataAppApache& got, const common::DataAppApache& want) {
  EXPECT_EQ(got.TotalAccessCountCumulative, want.TotalAccessCountCumulative);
  EXPECT_EQ(got.TotalByteCountCumulative, want.TotalByteCountCumulative);
  EXPECT_EQ(got.WorkersWaiting, want.WorkersWaiting);
  EXPECT_EQ(got.WorkersReading, want.WorkersReading);
  EXPECT_EQ(got.WorkersWriting, want.WorkersWriting);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.TotalAccessCountInstant, 0u);
  EXPECT_EQ(got.TotalByteCountInstant, 0u);
}

// ---- Nginx page parsing ----

TEST(ParseNginxStatus, Pages) {
  struct Case {
    const char* name;
    const char* page;
    bool crlf;
    const char* server;
    common::DataAppNginx want;
  };
  const Case cases[] = {
      {"all three lines", "nginx/status.txt", false, "nginx/1.22.1",
       nginxRecord(291, 16630948, 16630947, 31070465, 6, 179, 106, "nginx/1.22.1")},
      {"carriage returns do not disturb the patterns", "nginx/status.txt", true, "nginx/1.22.1",
       nginxRecord(291, 16630948, 16630947, 31070465, 6, 179, 106, "nginx/1.22.1")},
      {"no Server header leaves the version empty", "nginx/status.txt", false, "",
       nginxRecord(291, 16630948, 16630947, 31070465, 6, 179, 106, "")},
      {"totals line with four numbers takes the first three", "nginx/four_numbers.txt", false,
       "nginx", nginxRecord(2, 11, 10, 9, 0, 1, 1, "nginx")},
      {"numbers of 2^64 and beyond read as the largest value", "nginx/big_numbers.txt", false,
       "nginx", nginxRecord(kMax, kMax, kMax - 1, kMax, 0, kMax, 3, "nginx")},
      {"missing lines leave their fields zero", "nginx/totals_only.txt", false, "nginx",
       nginxRecord(0, 5, 5, 12, 0, 0, 0, "nginx")},
      // The active line also holds three numbers and the workers line ends in three: the
      // pattern tried first decides each line.
      {"first matching pattern decides the line", "nginx/first_match.txt", false, "nginx",
       nginxRecord(7, 3, 4, 5, 0, 0, 0, "nginx")},
      {"the last matching line wins, last line without line end", "nginx/repeated.txt", false,
       "nginx", nginxRecord(4, 20, 19, 30, 1, 2, 1, "nginx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = fixture(c.page);
    ASSERT_FALSE(body.empty()) << c.page;
    if (c.crlf) body = withCrlf(body);
    common::DataAppNginx got;
    EXPECT_TRUE(data::ParseNginxStatus(body, c.server, &got));
    expectNginx(got, c.want);
  }
}

TEST(ParseNginxStatus, PagesWithoutTheTotalsHeaderAreRejectedUntouched) {
  const char* pages[] = {"nginx/not_found.html", "apache/scoreboard.txt",
                         "apache/status_html.html"};
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    std::string body = fixture(page);
    ASSERT_FALSE(body.empty());
    common::DataAppNginx got = nginxRecord(9, 9, 9, 9, 9, 9, 9, "before");
    EXPECT_FALSE(data::ParseNginxStatus(body, "nginx/1.22.1", &got));
    expectNginx(got, nginxRecord(9, 9, 9, 9, 9, 9, 9, "before"));
  }
  // The numbers alone, without the header line, are not a status page either.
  common::DataAppNginx got;
  EXPECT_FALSE(data::ParseNginxStatus("Active connections: 1\n 1 2 3\n", "nginx", &got));
  expectNginx(got, common::DataAppNginx{});
}

// ---- Apache page parsing ----

TEST(ParseApacheStatus, Pages) {
  struct Case {
    const char* name;
    const char* page;
    bool crlf;
    const char* server;
    common::DataAppApache want;
  };
  const Case cases[] = {
      {"scoreboard example", "apache/scoreboard.txt", false, "Apache/2.4.72 (Debian)",
       apacheRecord(10, 3072, 3, 1, 1, "Apache/2.4.72 (Debian)")},
      {"no ServerVersion and no Server header: no version", "apache/scoreboard.txt", false, "",
       apacheRecord(10, 3072, 3, 1, 1, "")},
      {"ServerVersion beats a different Server header", "apache/server_version.txt", false,
       "Apache", apacheRecord(1234567, 4194304, 7, 0, 1, "Apache/2.4.99 (Unix) OpenSSL/3.0.0")},
      {"ServerVersion without a Server header", "apache/server_version.txt", false, "",
       apacheRecord(1234567, 4194304, 7, 0, 1, "Apache/2.4.99 (Unix) OpenSSL/3.0.0")},
      // A carriage return stays in the value: numbers then read as 0, the version keeps it, and
      // the scoreboard still counts.
      {"carriage-return line ends", "apache/server_version.txt", true, "Apache",
       apacheRecord(0, 0, 7, 0, 1, "Apache/2.4.99 (Unix) OpenSSL/3.0.0\r")},
      {"carriage-return line ends, version from header", "apache/scoreboard.txt", true, "Apache",
       apacheRecord(0, 0, 3, 1, 1, "Apache")},
      {"keys in the wrong letter case are not recognised", "apache/wrong_case.txt", false, "Apache",
       apacheRecord(0, 0, 2, 1, 0, "Apache")},
      {"2^64 accesses read as the largest value; kBytes wrap modulo 2^64", "apache/big_numbers.txt",
       false, "Apache", apacheRecord(kMax, 1024, 1, 0, 0, "Apache")},
      {"kBytes of 2^64 read as the largest value, then times 1024", "apache/huge_kbytes.txt", false,
       "Apache", apacheRecord(kMax, kMax - 1023, 0, 0, 1, "Apache")},
      // Last line wins ("+7" reads 0), runs of white space after the colon are skipped, and a
      // key with a leading space is another key.
      {"repeated keys, signs, white space", "apache/odd_values.txt", false, "Apache",
       apacheRecord(0, 12288, 1, 1, 1, "Apache/2.4.99")},
      {"values that are not plain decimal numbers read as 0", "apache/not_plain.txt", false, "",
       apacheRecord(0, 0, 2, 0, 0, "")},
      {"multi-byte and invalid characters in the scoreboard never count", "apache/multibyte.txt",
       false, "Apache", apacheRecord(3, 0, 4, 2, 1, "Apache")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = fixture(c.page);
    ASSERT_FALSE(body.empty()) << c.page;
    if (c.crlf) body = withCrlf(body);
    common::DataAppApache got;
    EXPECT_TRUE(data::ParseApacheStatus(body, c.server, &got));
    expectApache(got, c.want);
  }
}

TEST(ParseApacheStatus, PagesWithoutTheScoreboardAreRejectedUntouched) {
  // The HTML form of the status page (asked for without "?auto") has no "Scoreboard:" either.
  const char* pages[] = {"apache/not_found.html", "apache/status_html.html", "nginx/status.txt"};
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    std::string body = fixture(page);
    ASSERT_FALSE(body.empty());
    common::DataAppApache got = apacheRecord(9, 9, 9, 9, 9, "before");
    EXPECT_FALSE(data::ParseApacheStatus(body, "Apache", &got));
    expectApache(got, apacheRecord(9, 9, 9, 9, 9, "before"));
  }
  common::DataAppApache got;
  EXPECT_FALSE(data::ParseApacheStatus("Total Accesses: 5\nscoreboard: ___\n", "Apache", &got));
  expectApache(got, common::DataAppApache{});
}

// ---- The collectors against a canned loopback server ----

enum class Kind { kNginx, kApache };

struct Collector {
  Kind kind;
  const char* key;
  const char* goodPage;
  const char* strange;
};

const Collector kNginx{Kind::kNginx, "nginx_location", "nginx/status.txt",
                       "Strange looking nginx response"};
const Collector kApache{Kind::kApache, "apache_location", "apache/server_version.txt",
                        "Strange looking apache response"};

common::Error collect(const Collector& c, agent::HttpClient& client, const common::Config& config,
                      common::Data& d) {
  return c.kind == Kind::kNginx ? data::GetDataAppNginx(client, config, d)
                                : data::GetDataAppApache(client, config, d);
}

bool hasSection(const Collector& c, const common::Data& d) {
  return c.kind == Kind::kNginx ? d.AppNginx != nullptr : d.AppApache != nullptr;
}

bool hasOtherSection(const Collector& c, const common::Data& d) {
  return c.kind == Kind::kNginx ? d.AppApache != nullptr : d.AppNginx != nullptr;
}

void expectZeroSection(const Collector& c, const common::Data& d) {
  ASSERT_TRUE(hasSection(c, d));
  if (c.kind == Kind::kNginx) {
    expectNginx(*d.AppNginx, common::DataAppNginx{});
  } else {
    expectApache(*d.AppApache, common::DataAppApache{});
  }
}

std::string sectionVersion(const Collector& c, const common::Data& d) {
  return c.kind == Kind::kNginx ? d.AppNginx->Version : d.AppApache->Version;
}

TEST(WebCollectors, GateOnProcessNames) {
  struct Case {
    const Collector* collector;
    std::vector<std::string> processes;
    bool runs;
  };
  const Case cases[] = {
      {&kNginx, {}, false},
      {&kNginx, {"nginx"}, true},
      {&kNginx, {"bash", "nginx.bin"}, true},
      {&kNginx, {"Nginx", "nginx-debug", "nginx:", "apache2"}, false},
      {&kApache, {}, false},
      {&kApache, {"apache2"}, true},
      {&kApache, {"httpd"}, true},
      {&kApache, {"sshd", "httpd.bin"}, true},
      {&kApache, {"apache", "httpd2", "Apache2", "nginx"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.collector->key) + " with " + std::to_string(c.processes.size()) +
                 " process names" + (c.processes.empty() ? "" : ", first " + c.processes[0]));
    CannedServer server({reply("200 OK", "served", fixture(c.collector->goodPage))});
    common::Config config = configWith(c.collector->key, server.Url("/status"));
    common::Data d = dataWithProcesses(c.processes);
    agent::HttpClient client(std::chrono::seconds(5));
    StdoutCapture out;
    common::Error err = collect(*c.collector, client, config, d);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(hasSection(*c.collector, d), c.runs);
    EXPECT_FALSE(hasOtherSection(*c.collector, d));
    EXPECT_EQ(server.Requests().size(), c.runs ? 1u : 0u);
    if (c.runs && hasSection(*c.collector, d)) {
      EXPECT_NE(sectionVersion(*c.collector, d), "");
    }
  }
}

// nginx_enabled and apache_enabled are on when absent and off for any value but yes or true in any
// case, each for its own server only. Off, the collector asks nothing and prints nothing: the page
// served here is not a status page, so a request would print a line.
TEST(WebCollectors, EnabledKeysTurnACollectorOffBeforeItsRequest) {
  struct Case {
    const Collector* collector;
    std::string lines;  // besides the location
    bool runs;
  };
  const Case cases[] = {
      {&kNginx, "", true},
      {&kNginx, "nginx_enabled yes\n", true},
      {&kNginx, "nginx_enabled: TRUE\n", true},
      {&kNginx, "nginx_enabled no\n", false},
      {&kNginx, "nginx_enabled: False\n", false},
      {&kNginx, "nginx_enabled off\n", false},
      {&kNginx, "nginx_enabled no\nnginx_enabled Yes\n", true},
      {&kNginx, "apache_enabled no\nmysql_enabled no\n", true},
      {&kApache, "", true},
      {&kApache, "apache_enabled true\n", true},
      {&kApache, "apache_enabled NO\n", false},
      {&kApache, "apache_enabled: false\n", false},
      {&kApache, "nginx_enabled no\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.collector->key) + " with \"" + c.lines + "\"");
    CannedServer server({reply("404 Not Found", "s", fixture("nginx/not_found.html"))});
    common::Config config;
    config.readConfigFileImpl(std::string(c.collector->key) + " " + server.Url("/status") + "\n" +
                              c.lines);
    common::Data d = dataWithProcesses({"nginx", "apache2"});
    agent::HttpClient client(std::chrono::seconds(5));
    StdoutCapture out;
    common::Error err = collect(*c.collector, client, config, d);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(out.Finish(), c.runs ? c.collector->strange : "");
    EXPECT_EQ(server.Requests().size(), c.runs ? 1u : 0u);
    EXPECT_EQ(hasSection(*c.collector, d), c.runs);
    EXPECT_FALSE(hasOtherSection(*c.collector, d));
  }
}

TEST(WebCollectors, StatusCodeIsNotExaminedAndVersionComesFromTheReply) {
  for (const Collector* c : {&kNginx, &kApache}) {
    SCOPED_TRACE(c->key);
    CannedServer server(
        {reply("500 Internal Server Error", "test-server/9.9", fixture(c->goodPage))});
    common::Config config = configWith(c->key, server.Url("/status"));
    common::Data d = dataWithProcesses({c->kind == Kind::kNginx ? "nginx" : "apache2"});
    agent::HttpClient client(std::chrono::seconds(5));
    StdoutCapture out;
    common::Error err = collect(*c, client, config, d);
    EXPECT_EQ(out.Finish(), "");
    EXPECT_FALSE(err) << err.text();
    ASSERT_TRUE(hasSection(*c, d));
    if (c->kind == Kind::kNginx) {
      expectNginx(*d.AppNginx,
                  nginxRecord(291, 16630948, 16630947, 31070465, 6, 179, 106, "test-server/9.9"));
    } else {
      expectApache(*d.AppApache,
                   apacheRecord(1234567, 4194304, 7, 0, 1, "Apache/2.4.99 (Unix) OpenSSL/3.0.0"));
    }
  }
}

TEST(WebCollectors, UnrecognisedPagePrintsWithoutLineEndAndLeavesZeroSection) {
  for (const Collector* c : {&kNginx, &kApache}) {
    for (const char* page : {"nginx/not_found.html", "apache/status_html.html"}) {
      SCOPED_TRACE(std::string(c->key) + " " + page);
      CannedServer server({reply("404 Not Found", "nginx/1.22.1", fixture(page))});
      common::Config config = configWith(c->key, server.Url("/status"));
      common::Data d = dataWithProcesses({c->kind == Kind::kNginx ? "nginx" : "apache2"});
      agent::HttpClient client(std::chrono::seconds(5));
      StdoutCapture out;
      common::Error err = collect(*c, client, config, d);
      // No line end: the agent's next message continues on the same line.
      EXPECT_EQ(out.Finish(), c->strange);
      EXPECT_FALSE(err) << err.text();
      expectZeroSection(*c, d);
    }
  }
}

TEST(WebCollectors, LocationIsUsedUnchangedWithItsCredentialsAsBasicAuth) {
  for (const Collector* c : {&kNginx, &kApache}) {
    SCOPED_TRACE(c->key);
    CannedServer server({reply("200 OK", "s", fixture(c->goodPage))});
    common::Config config = configWith(c->key, server.Url("/custom/page?x=1&y", "sorv:pa55@"));
    common::Data d = dataWithProcesses({c->kind == Kind::kNginx ? "nginx.bin" : "httpd.bin"});
    agent::HttpClient client(std::chrono::seconds(5));
    StdoutCapture out;
    EXPECT_FALSE(collect(*c, client, config, d));
    EXPECT_EQ(out.Finish(), "");
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /custom/page?x=1&y HTTP/1.1\r\n")) << requests[0];
    // "sorv:pa55" in base64.
    EXPECT_NE(requests[0].find("\r\nAuthorization: Basic c29ydjpwYTU1\r\n"), std::string::npos)
        << requests[0];
    EXPECT_TRUE(hasSection(*c, d));
  }
}

TEST(WebCollectors, RedirectsAreFollowed) {
  for (const Collector* c : {&kNginx, &kApache}) {
    SCOPED_TRACE(c->key);
    CannedServer server({reply("302 Found", "first", "moved\n", "Location: /real-status\r\n"),
                         reply("200 OK", "second/1.0", fixture(c->goodPage))});
    common::Config config = configWith(c->key, server.Url("/status"));
    common::Data d = dataWithProcesses({c->kind == Kind::kNginx ? "nginx" : "httpd"});
    agent::HttpClient client(std::chrono::seconds(5));
    StdoutCapture out;
    EXPECT_FALSE(collect(*c, client, config, d));
    EXPECT_EQ(out.Finish(), "");
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("GET /real-status HTTP/1.1\r\n")) << requests[1];
    ASSERT_TRUE(hasSection(*c, d));
    if (c->kind == Kind::kNginx) {
      EXPECT_EQ(d.AppNginx->Version, "second/1.0");
      EXPECT_EQ(d.AppNginx->TotalAccessCountCumulative, 31070465u);
    } else {
      EXPECT_EQ(d.AppApache->TotalAccessCountCumulative, 1234567u);
    }
  }
}

TEST(WebCollectors, FailedRequestOrBodyPrintsErrorLineWithoutCredentials) {
  enum class Failure { kRefused, kBodyTooLarge, kBadUrl, kSlashInPassword };
  for (const Collector* c : {&kNginx, &kApache}) {
    for (Failure f :
         {Failure::kRefused, Failure::kBodyTooLarge, Failure::kBadUrl, Failure::kSlashInPassword}) {
      SCOPED_TRACE(std::string(c->key) + " failure " + std::to_string(static_cast<int>(f)));
      // The large body holds a valid page first, so a partial parse would show.
      std::string big = fixture(c->goodPage) + std::string(agent::HttpClient::kMaxBody, 'x');
      CannedServer server({reply("200 OK", "s", big)});
      std::string location;
      switch (f) {
        case Failure::kRefused:
          location = "http://admin:s3cret@127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                     "/status";
          break;
        case Failure::kBodyTooLarge:
          location = server.Url("/status", "admin:s3cret@");
          break;
        case Failure::kBadUrl:
          location = "gopher://admin:s3cret@127.0.0.1/status";
          break;
        case Failure::kSlashInPassword:
          // Unescaped, the "/" ends the authority early and the URL no longer parses.
          location = "http://admin:s3c/ret@127.0.0.1:1/status";
          break;
      }
      common::Config config = configWith(c->key, location);
      common::Data d = dataWithProcesses({c->kind == Kind::kNginx ? "nginx" : "apache2"});
      agent::HttpClient client(std::chrono::seconds(5));
      StdoutCapture out;
      common::Error err = collect(*c, client, config, d);
      std::string printed = out.Finish();
      ASSERT_TRUE(err);
      EXPECT_EQ(printed, "Cannot get http response data: " + err.text() + "\n");
      EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("s3c/"), std::string::npos) << printed;
      expectZeroSection(*c, d);
    }
  }
}

}  // namespace
