// The real sorvane-agent against servers that misbehave: nothing listening, a peer that accepts
// and never answers, a reset in the middle of a reply, a run of 5xx replies, certificates that
// must be refused, and a reply far larger than the agent reads. In every case the agent keeps
// cycling with the right lines and periods, and its resident memory stays small.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ExpectLines;
using testsupport::AgentLines;
using testsupport::BinaryPath;
using testsupport::Count;
using testsupport::FaultServer;
using testsupport::Process;
using testsupport::Reply;
using testsupport::Seen;
using testsupport::SplitLines;
using testsupport::Step;
using testsupport::TempDir;

using Clock = std::chrono::steady_clock;

// Resident memory the agent may use while a fault lasts; an agent that buffered a 100 MiB reply
// would pass it many times over.
constexpr long kRssLimitKiB = 64 * 1024;

long RssKiB(pid_t pid) {
  for (const std::string& l :
       SplitLines(testsupport::ReadFile(fmt::format("/proc/{}/status", pid)))) {
    if (l.starts_with("VmRSS:")) return std::atol(l.c_str() + 6);
  }
  return 0;
}

struct AgentRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs the agent until it ends by itself, or until its output holds `stopAt` `times` times (then
// it is stopped), bounded by `limit`. Its resident memory is sampled all along.
AgentRun RunAgent(const std::vector<std::string>& argv, std::chrono::seconds limit,
                  const std::string& stopAt = "", int times = 1,
                  const std::map<std::string, std::string>& env = {}) {
  auto start = Clock::now();
  Process p({argv, env, "", "/dev/null"});
  AgentRun r;
  auto deadline = start + limit;
  while (p.Running() && Clock::now() < deadline) {
    r.maxRssKiB = std::max(r.maxRssKiB, RssKiB(p.pid()));
    if (!stopAt.empty() && Count(p.Stdout(), stopAt) >= times) break;
    std::this_thread::sleep_for(10ms);
  }
  if (p.Running()) {
    if (stopAt.empty()) ADD_FAILURE() << "agent still running after " << limit.count() << " s";
    r.status = p.Stop(2s);
  } else {
    r.status = p.Wait(0ms);
  }
  if (!stopAt.empty()) {
    EXPECT_GE(Count(p.Stdout(), stopAt), times) << p.Stdout();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

std::string Config(const TempDir& dir) {
  return dir.Write("sorvane.conf",
                   "nginx_location http://127.0.0.1:1/nginx_status\n"
                   "apache_location http://127.0.0.1:1/server-status?auto\n"
                   "node_id fault-node\n");
}

std::vector<std::string> Agent(const std::string& conf, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath("sorvane-agent"), "-f", conf};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> WithHead(const std::string& conf, std::vector<std::string> lines) {
  lines.insert(lines.begin(), {"Reading config from " + conf, "Server url: {url}"});
  return lines;
}

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> args;   // -d
  std::vector<std::string> lines;  // after "Reading config from" and "Server url:"
  double minSeconds;               // sleeps and waits the lines announce must really happen
  std::string stopAt = {};         // empty: the agent ends by itself on a die reply
  int times = 0;
};

void RunScenario(const Scenario& s, std::vector<Seen>* seen = nullptr) {
  SCOPED_TRACE(s.name);
  TempDir dir;
  std::string conf = Config(dir);
  FaultServer server(s.steps);
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::vector<std::string> args = {"-i", "-s", host};
  args.insert(args.end(), s.args.begin(), s.args.end());
  AgentRun run = RunAgent(Agent(conf, args), 60s, s.stopAt, s.times);
  if (s.stopAt.empty()) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  ExpectLines(AgentLines(run.out), WithHead(conf, s.lines), "http://" + host);
  EXPECT_EQ(run.err, "");
  EXPECT_GE(run.seconds, s.minSeconds);
  EXPECT_GT(run.maxRssKiB, 0);
  EXPECT_LT(run.maxRssKiB, kRssLimitKiB);
  if (seen != nullptr) *seen = server.seen();
}

const std::string kPost = "Cannot get http response data: POST {url}/sr/agent/v1/add: ";
const std::string kPostError = "Error sending data: POST {url}/sr/agent/v1/add: ";

TEST(ServerFaults, NothingListening) {
  // A server period first, so that the return to -d after the failures shows.
  RunScenario(
      {"connection refused",
       {Reply(R"({"sleep":2})"), {Step::Kind::kRefuse}},
       {"-d", "1"},
       {"Sent data to {url}", "Sleeping for 2 seconds", kPost + "*onnect*", kPostError + "*",
        "Sleeping for 1 seconds", kPost + "*onnect*", kPostError + "*", "Sleeping for 1 seconds"},
       3.0,
       "Sleeping for 1 seconds",
       2});
}

TEST(ServerFaults, SilentServerCostsTheTimeLimitOnly) {
  const Scenario scenarios[] = {
      {"accepts and never answers",
       {Reply(R"({"sleep":1})"), {Step::Kind::kHang}},
       {"-d", "0"},
       {"Sent data to {url}", "Sleeping for 1 seconds", kPost + "*timed out*", kPostError + "*",
        "Sleeping for 0 seconds", "Sent data to {url}", "Server told us to quit"},
       6.0},
      {"answers the head, then never sends the body",
       {Reply(R"({"sleep":1})"),
        {Step::Kind::kHang, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"sle"}},
       {"-d", "0"},
       {"Sent data to {url}", "Sleeping for 1 seconds", kPost + "*timed out*", kPostError + "*",
        "Sleeping for 0 seconds", "Sent data to {url}", "Server told us to quit"},
       6.0},
      // A status line alone is no reply: the refusal is not known until its headers end.
      {"answers a refusal's status line and a header, then nothing more",
       {Reply(R"({"sleep":1})"),
        {Step::Kind::kHang, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"}},
       {"-d", "0"},
       {"Sent data to {url}", "Sleeping for 1 seconds", kPost + "*timed out*", kPostError + "*",
        "Sleeping for 0 seconds", "Sent data to {url}", "Server told us to quit"},
       6.0},
  };
  for (const Scenario& s : scenarios) {
    std::vector<Seen> seen;
    RunScenario(s, &seen);
    ASSERT_GE(seen.size(), 2u) << s.name;
    EXPECT_TRUE(seen[1].peerClosed) << s.name;
    // The 5-second limit covers the whole request, not each read.
    EXPECT_GE(seen[1].heldSeconds, 4.5) << s.name;
    EXPECT_LT(seen[1].heldSeconds, 15.0) << s.name;
  }
}

TEST(ServerFaults, ResetInTheMiddleOfAReply) {
  const std::vector<std::pair<std::string, std::string>> cuts = {
      {"before the first byte", ""},
      {"inside the status line", "HTTP/1.1 20"},
      {"inside the headers", "HTTP/1.1 200 OK\r\nContent-Type: applica"},
      {"after a refusal's status line", "HTTP/1.1 503 Service Unavailable\r\n"},
      {"inside a refusal's headers", "HTTP/1.1 500 Internal Server Error\r\nContent-Type: te"},
      {"inside the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 30\r\n\r\n"
       "{\"sleep\":"},
  };
  for (const auto& [where, bytes] : cuts) {
    RunScenario({"reset " + where,
                 {Reply(R"({"sleep":1})"), {Step::Kind::kReset, bytes}},
                 {"-d", "0"},
                 {"Sent data to {url}", "Sleeping for 1 seconds", kPost + "*", kPostError + "*",
                  "Sleeping for 0 seconds", "Sent data to {url}", "Server told us to quit"},
                 1.0});
  }
}

TEST(ServerFaults, RefusalIsNotWaitedForItsBody) {
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"a body announced and never sent",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 40\r\n\r\n{\"sle"},
      {"a body that runs until the server closes",
       "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\nbusy"},
  };
  for (const auto& [what, head] : heads) {
    std::vector<Seen> seen;
    RunScenario({"refusal with " + what,
                 {Reply(R"({"sleep":1})"), {Step::Kind::kHang, head}},
                 {"-d", "0"},
                 {"Sent data to {url}", "Sleeping for 1 seconds", "Status code: 50*",
                  "Error sending data: status code: 50*", "Sleeping for 0 seconds",
                  "Sent data to {url}", "Server told us to quit"},
                 1.0},
                &seen);
    ASSERT_GE(seen.size(), 2u) << what;
    // The agent hangs up as soon as the header block ends, not at the 5-second limit.
    EXPECT_TRUE(seen[1].peerClosed) << what;
    EXPECT_LT(seen[1].heldSeconds, 4.0) << what;
  }
}

// A proxy that refuses the tunnel gave no reply from the server: the client's own error is
// printed, not a status of the server's.
TEST(ServerFaults, ProxyRefusingTheTunnel) {
  TempDir dir;
  std::string conf = Config(dir);
  FaultServer proxy({{Step::Kind::kReply,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"},
                     {Step::Kind::kReply,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}});
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  AgentRun run = RunAgent(Agent(conf, {"-s", host, "-d", "1"}), 30s, "Sleeping for 1 seconds", 2,
                          {{"https_proxy", proxyUrl}, {"HTTPS_PROXY", proxyUrl}});
  ExpectLines(AgentLines(run.out),
              WithHead(conf, {kPost + "*407*", kPostError + "*", "Sleeping for 1 seconds",
                              kPost + "*407*", kPostError + "*", "Sleeping for 1 seconds"}),
              "https://" + host);
  EXPECT_EQ(run.err, "");
  std::vector<Seen> seen = proxy.seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "CONNECT " + host + " HTTP/1.1");
}

TEST(ServerFaults, HundredMebibyteReplyIsCutAtFourMebibytes) {
  const uint64_t k100MiB = 100ull << 20;
  std::vector<Seen> seen;
  const std::string tooLarge = "reply body larger than 4194304 bytes";
  RunScenario({"100 MiB with a length, then 100 MiB in chunks",
               {Reply(R"({"sleep":1})"),
                {Step::Kind::kStream,
                 fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\nConnection: close\r\n\r\n",
                             k100MiB),
                 k100MiB},
                {Step::Kind::kStream,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
                 k100MiB, true},
                Reply(R"({"die":"please"})")},
               {"-d", "0"},
               {"Sent data to {url}", "Sleeping for 1 seconds",
                "Cannot get http response data: " + tooLarge, "Error sending data: " + tooLarge,
                "Sleeping for 0 seconds", "Cannot get http response data: " + tooLarge,
                "Error sending data: " + tooLarge, "Sleeping for 0 seconds", "Sent data to {url}",
                "Server told us to quit"},
               1.0},
              &seen);
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    // The agent hangs up once it has enough; only socket buffers add to the 4 MiB it read.
    EXPECT_TRUE(seen[i].peerClosed);
    EXPECT_GE(seen[i].bodyBytesSent, 4u << 20);
    EXPECT_LT(seen[i].bodyBytesSent, 32u << 20);
  }
}

// The receiver with scripted replies, on a free loopback port.
class Receiver {
 public:
  Receiver(const TempDir& dir, const std::vector<std::string>& replies,
           const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {
        BinaryPath("sorvane-receiver"), "--listen",   "127.0.0.1", "--port", "0", "--store",
        dir.path() + "/store.jsonl",    "--lifetime", "60",        "--quiet"};
    if (!replies.empty()) {
      std::string text;
      for (const auto& r : replies) text += r + "\n";
      argv.push_back("--replies");
      argv.push_back(dir.Write("replies.jsonl", text));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(Process::Options{argv, {}, "", "/dev/null"});
    if (!proc_->WaitForOutput("listening on", 10s)) {
      ADD_FAILURE() << "receiver did not start: " << proc_->Stdout() << proc_->Stderr();
      return;
    }
    std::string out = proc_->Stdout();
    port_ = std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1));
  }
  ~Receiver() { proc_->Stop(2s); }
  int port() const { return port_; }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

TEST(ServerFaults, FiveHundredStormKeepsTheCommandLinePeriod) {
  TempDir dir;
  std::string conf = Config(dir);
  struct Failure {
    int status;
    std::string text;
  } storm[] = {{500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
               {500, "500 Internal Server Error"}, {502, "502 Bad Gateway"},
               {504, "504 Gateway Timeout"},       {503, "503 Service Unavailable"},
               {500, "500 Internal Server Error"}};
  // Each failing reply also asks for a period, which must be ignored.
  std::vector<std::string> replies = {R"({"body":"{\"sleep\":1}"})"};
  std::vector<std::string> lines = {"Sent data to {url}", "Sleeping for 1 seconds"};
  for (const Failure& f : storm) {
    replies.push_back(fmt::format(R"({{"status":{},"body":"{{\"sleep\":7}}"}})", f.status));
    lines.push_back(fmt::format("Status code: {}, {}", f.status, f.text));
    lines.push_back(fmt::format("Error sending data: status code: {}", f.status));
    lines.push_back("Sleeping for 0 seconds");
  }
  replies.push_back(R"({"body":"{\"die\":\"please\"}"})");
  lines.push_back("Sent data to {url}");
  lines.push_back("Server told us to quit");
  Receiver receiver(dir, replies, {});
  std::string host = "127.0.0.1:" + std::to_string(receiver.port());
  AgentRun run = RunAgent(Agent(conf, {"-i", "-s", host, "-d", "0"}), 60s);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ExpectLines(AgentLines(run.out), WithHead(conf, lines), "http://" + host);
  EXPECT_EQ(run.err, "");
  EXPECT_LT(run.maxRssKiB, kRssLimitKiB);
  EXPECT_EQ(SplitLines(testsupport::ReadFile(dir.path() + "/store.jsonl")).size(),
            std::size(storm) + 2)
      << "each failing upload still reached the server";
}

TEST(ServerFaults, CertificatesThatMustBeRefused) {
  TempDir dir;
  const std::string d = dir.path();
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    testsupport::RunResult r = testsupport::Run(args, 30s);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  auto makeCa = [&](const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".pem", "-days", "2",
             "-subj", "/CN=sorvane throwaway " + name, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  };
  // A server certificate named `name`, for `san`, signed by `ca`, valid for `days` (-1: expired).
  auto makeCert = [&](const std::string& name, const std::string& ca, const std::string& san,
                      const std::string& cn, int days) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
             "/CN=" + cn});
    std::string ext = dir.Write(name + ".cnf", "subjectAltName=" + san +
                                                   "\nbasicConstraints=CA:FALSE\n"
                                                   "keyUsage=critical,digitalSignature\n"
                                                   "extendedKeyUsage=serverAuth\n");
    openssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/" + ca + ".pem", "-CAkey",
             d + "/" + ca + ".key", "-CAcreateserial", "-out", d + "/" + name + ".pem", "-days",
             std::to_string(days), "-extfile", ext});
  };
  makeCa("trusted-ca");
  makeCa("unknown-ca");
  makeCert("good", "trusted-ca", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", 2);
  makeCert("untrusted", "unknown-ca", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", 2);
  makeCert("expired", "trusted-ca", "IP:127.0.0.1,DNS:localhost", "127.0.0.1", -1);
  makeCert("wrong-name", "trusted-ca", "DNS:wrong.invalid", "wrong.invalid", 2);
  if (HasFatalFailure()) return;

  struct Case {
    std::string cert;
    std::string why;  // part of the client's error; empty: the upload is taken
  } cases[] = {
      {"good", ""},
      {"untrusted", "unable to get local issuer certificate"},
      {"expired", "certificate has expired"},
      {"wrong-name", "subject name"},
  };
  std::string conf = Config(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert);
    TempDir store;
    Receiver receiver(store, {},
                      {"--cert", d + "/" + c.cert + ".pem", "--key", d + "/" + c.cert + ".key",
                       "--die-after", "1"});
    std::string port = std::to_string(receiver.port());
    // Only the throwaway trusted CA is in the system store the agent sees.
    std::vector<std::string> argv = testsupport::TrustingOnly(
        dir, d + "/trusted-ca.pem", Agent(conf, {"-s", "127.0.0.1", "-p", port, "-d", "1"}));
    const std::string url = "https://127.0.0.1:" + port;
    size_t stored = 0;
    if (c.why.empty()) {
      AgentRun run = RunAgent(argv, 30s);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      ExpectLines(AgentLines(run.out),
                  WithHead(conf, {"Sent data to {url}", "Server told us to quit"}), url);
      EXPECT_LT(run.maxRssKiB, kRssLimitKiB);
      stored = 1;
    } else {
      AgentRun run = RunAgent(argv, 30s, "Sleeping for 1 seconds", 2);
      ExpectLines(
          AgentLines(run.out),
          WithHead(conf, {kPost + "*" + c.why + "*", kPostError + "*", "Sleeping for 1 seconds",
                          kPost + "*" + c.why + "*", kPostError + "*", "Sleeping for 1 seconds"}),
          url);
      EXPECT_EQ(run.err, "");
      EXPECT_GE(run.seconds, 1.0);
      EXPECT_LT(run.maxRssKiB, kRssLimitKiB);
    }
    EXPECT_EQ(SplitLines(testsupport::ReadFile(store.path() + "/store.jsonl")).size(), stored);
  }
}

}  // namespace
