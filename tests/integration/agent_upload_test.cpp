// The real sorvane-agent against the real sorvane-receiver on loopback: the messages of each
// exchange, the periods, the wire form of the upload, authentication and TLS.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/gzip_pool.h"
#include "agent/http_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentLines;
using testsupport::BinaryPath;
using testsupport::Process;
using testsupport::Replace;
using testsupport::SplitLines;
using testsupport::TempDir;

// Runs the agent and the receiver as child processes and compares what they print, write and
// return with fixed expectations. A test writes a config with Config, starts a Receiver, and hands
// the command line from Agent to RunAgent, which gathers output, exit status and elapsed time.
// ExpectLines then checks the printed lines, and the receiver's two files show what arrived. The
// receiver has to be up before the agent starts, because its port goes into the agent's arguments.
// One test drives agent::HttpClient directly, and the last two run the agent without a receiver.
constexpr std::string_view kPath = "/sr/agent/v1/add";
const std::string kDie = R"({"die":"please"})";

// Compares line by line; an expected line ending in "*" matches any line with that beginning.
void ExpectLines(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const std::string& url) {
  std::string all;
  for (const auto& l : got) all += "  " + l + "\n";
  // Stops on a different count, since the loop below indexes got by want's positions. ASSERT
  // leaves only this function; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << "agent printed:\n" << all;
  for (size_t i = 0; i < want.size(); ++i) {
    // The url is filled in before the star is looked at, so an expected line can hold both. A star
    // inside a line is compared literally.
    std::string w = Replace(want[i], "{url}", url);
    if (w.ends_with('*')) {
      w.pop_back();
      EXPECT_TRUE(got[i].starts_with(w))
          << "line " << i << ": " << got[i] << "\nwant: " << w << "…\nagent printed:\n"
          << all;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i << "\nagent printed:\n" << all;
    }
  }
}

// Binds the port on loopback and gives it up at once, so the answer describes that moment only. A
// failed socket call leaves fd at -1, bind then fails too, and the port counts as taken.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without SO_REUSEADDR, connections of an earlier run still in TIME_WAIT could make the port
  // look taken; a port with a listener is refused on Linux all the same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Owns one receiver process for the length of a scope: the constructor waits until it listens, the
// destructor stops it. It keeps a reference to the TempDir, so the directory must be declared
// first and outlive it. Both files are read anew at each call, which lets a test look at them
// between agent runs.
class Receiver {
 public:
  struct Options {
    std::vector<std::string> replies;  // one JSON object per upload
    std::vector<std::string> extra;    // further command-line options
    int port = 0;
  };

  Receiver(const TempDir& dir, const Options& o) : dir_(dir) {
    std::vector<std::string> argv = {BinaryPath("sorvane-receiver"),
                                     "--listen",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(o.port),
                                     "--store",
                                     dir.path() + "/store.jsonl",
                                     "--requests",
                                     dir.path() + "/requests.jsonl",
                                     "--lifetime",
                                     "60"};
    if (!o.replies.empty()) {
      std::string text;
      for (const auto& r : o.replies) text += r + "\n";
      argv.push_back("--replies");
      argv.push_back(dir.Write("replies.jsonl", text));
    }
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    proc_ = std::make_unique<Process>(Process::Options{argv, {}, "", "/dev/null"});
    // With port 0 the real port is known only from this output, so it must appear before port() is
    // used. A constructor cannot use ASSERT, so a failed start records a failure and leaves port_
    // at 0.
    if (!proc_->WaitForOutput("listening on", 10s)) {
      ADD_FAILURE() << "receiver did not start: " << proc_->Stdout() << proc_->Stderr();
      return;
    }
    std::string out = proc_->Stdout();
    size_t colon = out.find(':', out.find("127.0.0.1"));
    port_ = std::stoi(out.substr(colon + 1));
  }
  ~Receiver() { proc_->Stop(2s); }

  int port() const { return port_; }
  std::string Stdout() const { return proc_->Stdout() + proc_->Stderr(); }
  std::vector<std::string> Stored() const {
    return SplitLines(testsupport::ReadFile(dir_.path() + "/store.jsonl"));
  }
  // Holds refused uploads too, unlike Stored; the authentication test finds its two 401 requests
  // here. A line that is not JSON makes parse throw, which fails the test.
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& l : SplitLines(testsupport::ReadFile(dir_.path() + "/requests.jsonl"))) {
      out.push_back(json::parse(l));
    }
    return out;
  }

 private:
  const TempDir& dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The extra text replaces the default node_id line instead of adding to it, so a caller with its
// own settings has to name the node itself or run without one. Both status pages point at port 1,
// so a web server on the machine's usual port is not the one configured.
std::string Config(const TempDir& dir, const std::string& extra = "node_id test-node\n") {
  return dir.Write("sorvane.conf",
                   "nginx_location http://127.0.0.1:1/nginx_status\n"
                   "apache_location http://127.0.0.1:1/server-status?auto\n" +
                       extra);
}

// In a run left to end by itself, a status of -1 means it was still going at the limit. The
// seconds include process start, so they serve only as a lower bound.
struct AgentRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Runs the agent until it ends by itself (bounded by `limit`), or until its output holds `stopAt`
// `times` times, when it is stopped.
AgentRun RunAgent(std::vector<std::string> argv, std::chrono::seconds limit,
                  const std::string& stopAt = "", int times = 1) {
  auto start = std::chrono::steady_clock::now();
  Process p({argv, {}, "", "/dev/null"});
  AgentRun r;
  if (stopAt.empty()) {
    r.status = p.Wait(limit);
    if (r.status == -1) {
      ADD_FAILURE() << "agent still running after " << limit.count() << " s";
      p.Stop(2s);
    }
  } else {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto count = [&] {
      int n = 0;
      std::string out = p.Stdout();
      for (size_t at = out.find(stopAt); at != std::string::npos; at = out.find(stopAt, at + 1))
        ++n;
      return n;
    };
    // Three things end the wait: enough matches, an agent that has exited, and the deadline. The
    // count is taken again afterwards, because output can arrive between the last count and the
    // exit.
    while (count() < times && p.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(count(), times) << p.Stdout();
    // The agent runs on until this stop, so its output may hold more lines than were waited for;
    // callers cut the list to the lines they compare.
    r.status = p.Stop(2s);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Without -i among args the agent uses TLS, so the plain HTTP tests pass it.
std::vector<std::string> Agent(const std::string& conf, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryPath("sorvane-agent"), "-f", conf};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Leaves {url} unexpanded, so the result has to go through ExpectLines and cannot be compared
// directly.
std::vector<std::string> WithHead(const std::string& conf, std::vector<std::string> lines) {
  lines.insert(lines.begin(), {"Reading config from " + conf, "Server url: {url}"});
  return lines;
}

// Plays each list of replies to a fresh agent started with -d 0, so the waits come from the
// periods the server sets or from a slow reply. In the first scenario a sleep of 1 sets the
// period, a reply without sleep keeps it, and the 500 brings back 0 although its body says 7: 1 +
// 1 + 0 gives the minimum of 2 seconds.
TEST(AgentUpload, ReplyScenarios) {
  // The die scenario ends on its sixth reply: the key DIE is accepted, while the value must be
  // exactly "please". A die request beside a sleep of the wrong type is not obeyed, nor is one
  // with text after the object.
  struct Scenario {
    std::string name;
    // The size scenario counts bytes: {"die":"please"} has 16, so a pad of 4194288 makes exactly
    // 4194304 and is read, while 4194289 is one byte too many and its die request is lost.
    std::vector<std::string> replies;
    // Only status 200 is a success here: the 204 ends the period of 1 and brings back 0, and the
    // die request inside the 201 is not obeyed.
    std::vector<std::string> lines;  // after "Reading config from" and "Server url:"
    double minSeconds;               // the sleeps the lines announce must really happen
  } scenarios[] = {
      {"a server period holds until an upload fails, then -d is back",
       {R"({"body":"{\"sleep\":1}"})", R"({"body":"{\"other\":1}"})",
        R"({"status":500,"body":"{\"sleep\":7}"})", R"({"body":"{\"die\":\"please\"}"})"},
       {"Sent data to {url}", "Sleeping for 1 seconds", "Sent data to {url}",
        "Sleeping for 1 seconds", "Status code: 500, 500 Internal Server Error",
        "Error sending data: status code: 500", "Sleeping for 0 seconds", "Sent data to {url}",
        "Server told us to quit"},
       2.0},
      {"periods below 1 and periods that are not integers change nothing",
       {R"({"body":"{\"sleep\":0}"})", R"({"body":"{\"sleep\":-5}"})",
        R"({"body":"{\"sleep\":\"30\"}"})", R"({"body":"{\"sleep\":1}"})",
        R"({"body":"{\"sleep\":0}"})", R"({"body":"{\"sleep\":\"30\"}"})",
        R"({"body":"{\"die\":\"please\"}"})"},
       {"Sent data to {url}", "Sleeping for 0 seconds", "Sent data to {url}",
        "Sleeping for 0 seconds", "Sent data to {url}", "Sleeping for 0 seconds",
        "Sent data to {url}", "Sleeping for 1 seconds", "Sent data to {url}",
        "Sleeping for 1 seconds", "Sent data to {url}", "Sleeping for 1 seconds",
        "Sent data to {url}", "Server told us to quit"},
       3.0},
      {"only an exact and well-formed die request ends the agent",
       {R"({"body":"{\"die\":\"Please\"}"})", R"({"body":"{\"die\":\"yes\"}"})",
        R"({"body":"{\"die\":\"please\",\"sleep\":\"1\"}"})",
        R"({"body":"{\"die\":\"please\"} x"})",
        // A byte-order mark before the object: not JSON.
        R"({"body":"\ufeff{\"die\":\"please\"}"})", R"({"body":"{\"DIE\":\"please\"}"})"},
       {"Sent data to {url}", "Sleeping for 0 seconds", "Sent data to {url}",
        "Sleeping for 0 seconds", "Sent data to {url}", "Sleeping for 0 seconds",
        "Sent data to {url}", "Sleeping for 0 seconds", "Sent data to {url}",
        "Sleeping for 0 seconds", "Sent data to {url}", "Server told us to quit"},
       0},
      {"204 with an empty body fails, 200 with an empty body succeeds",
       {R"({"body":"{\"sleep\":1}"})", R"({"status":204,"body":""})", R"({"body":""})",
        R"({"status":201,"body":"{\"die\":\"please\"}"})", R"({"body":"{\"die\":\"please\"}"})"},
       {"Sent data to {url}", "Sleeping for 1 seconds", "Status code: 204, 204 No Content",
        "Error sending data: status code: 204", "Sleeping for 0 seconds", "Sent data to {url}",
        "Sleeping for 0 seconds", "Status code: 201, 201 Created",
        "Error sending data: status code: 201", "Sleeping for 0 seconds", "Sent data to {url}",
        "Server told us to quit"},
       1.0},
      {"a reply body beyond 4 MiB is a read failure; exactly 4 MiB is read",
       {R"({"body":"{\"die\":\"please\"}","pad":4194289})",
        R"({"body":"{\"sleep\":1}","pad":4194292})",
        R"({"body":"{\"die\":\"please\"}","pad":4194288})"},
       {"Cannot get http response data: reply body larger than 4194304 bytes",
        "Error sending data: reply body larger than 4194304 bytes", "Sleeping for 0 seconds",
        "Sent data to {url}", "Sleeping for 1 seconds", "Sent data to {url}",
        "Server told us to quit"},
       1.0},
      {"a reply slower than the 5-second limit is no reply",
       {R"({"body":"{\"die\":\"please\"}","delay_ms":7000})", R"({"body":"{\"sleep\":1}"})",
        R"({"body":"{\"die\":\"please\"}"})"},
       {"Cannot get http response data: POST {url}/sr/agent/v1/add: *",
        "Error sending data: POST {url}/sr/agent/v1/add: *", "Sleeping for 0 seconds",
        "Sent data to {url}", "Sleeping for 1 seconds", "Sent data to {url}",
        "Server told us to quit"},
       5.5},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    TempDir dir;
    std::string conf = Config(dir);
    Receiver receiver(dir, {s.replies, {}, 0});
    std::string url = "http://127.0.0.1:" + std::to_string(receiver.port());
    AgentRun run = RunAgent(
        Agent(conf, {"-i", "-s", "127.0.0.1:" + std::to_string(receiver.port()), "-d", "0"}), 40s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ExpectLines(AgentLines(run.out), WithHead(conf, s.lines), url);
    EXPECT_EQ(run.err, "");
    EXPECT_GE(run.seconds, s.minSeconds);
  }
}

// Two uploads are enough: the first has no earlier sample to measure from, and the second must
// show the slept second. Clock readings taken around the run bracket the times the agent reports.
TEST(AgentUpload, EnvelopeAndRequestOnTheWire) {
  TempDir dir;
  std::string conf = Config(dir);
  Receiver receiver(dir,
                    {{R"({"body":"{\"sleep\":1}"})", R"({"body":"{\"die\":\"please\"}"})"}, {}, 0});
  long ticks = ::sysconf(_SC_CLK_TCK);
  // stoull stops at the decimal point, so 5123.87 gives 5123, and the comparison with the agent's
  // value is in whole seconds.
  auto uptime = [] { return std::stoull(testsupport::ReadFile("/proc/uptime")); };
  uint64_t uptimeBefore = uptime();
  int64_t wallBefore = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  AgentRun run = RunAgent(
      Agent(conf, {"-i", "-s", "127.0.0.1:" + std::to_string(receiver.port()), "-d", "0"}), 30s);
  int64_t wallAfter = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  uint64_t uptimeAfter = uptime();
  ASSERT_EQ(run.status, 0) << run.out;

  std::vector<json> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const json& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], kPath);
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["content_encoding"], "gzip");
    std::string length = r["content_length"];
    EXPECT_FALSE(length.empty()) << "the body's length is stated in advance";
    EXPECT_EQ(r["transfer_encoding"], "");
    EXPECT_EQ(r["expect"], "") << "a POST must not wait for a 100 reply";
    EXPECT_EQ(r["authorization"], "none");
  }

  std::vector<std::string> stored = receiver.Stored();
  ASSERT_EQ(stored.size(), 2u);
  int64_t previousWhen = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = stored[i];
    EXPECT_TRUE(line.starts_with(R"({"version":1,"node":"test-node","payload":{"ticks":)"))
        << line.substr(0, 100);
    EXPECT_TRUE(line.ends_with("}}")) << line.substr(line.size() - 50);
    json envelope = json::parse(line);
    const json& p = envelope["payload"];
    // nlohmann sorts keys, so the order is checked on the text instead.
    size_t at = 0;
    for (std::string key : {"ticks", "uptime", "network", "memory", "cpu", "disk", "processes",
                            "ports", "sysinfo", "when", "duration"}) {
      size_t found = line.find("\"" + key + "\":", at);
      EXPECT_NE(found, std::string::npos) << key;
      // A missing key leaves the search position where it was, so the keys after it are still
      // checked.
      at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(p["ticks"], ticks);
    EXPECT_GE(p["uptime"].get<uint64_t>(), uptimeBefore);
    EXPECT_LE(p["uptime"].get<uint64_t>(), uptimeAfter);
    int64_t when = p["when"];
    EXPECT_GE(when, wallBefore);
    EXPECT_LE(when, wallAfter);
    if (i == 0) {
      EXPECT_EQ(p["duration"], 0) << "first sample";
    } else {
      // The agent slept one second between the two samples.
      EXPECT_GE(p["duration"].get<uint64_t>(), 1000u);
      // Times at least one second apart also differ by at least 1 when cut to whole seconds: 10.9
      // and 11.9 give 10 and 11.
      EXPECT_GE(when, previousWhen + 1);
    }
    previousWhen = when;
  }
}

// The config names a server at port 1, yet the expected url is the receiver's, so -s outranks
// server_addr. A missing node_id is no reason to exit: the agent reports it in each round and
// keeps its period.
TEST(AgentUpload, WithoutNodeIdNothingIsSent) {
  TempDir dir;
  std::string conf = Config(dir, "server_addr 127.0.0.1:1\n");
  Receiver receiver(dir, {{}, {}, 0});
  AgentRun run =
      RunAgent(Agent(conf, {"-i", "-s", "127.0.0.1:" + std::to_string(receiver.port()), "-d", "1"}),
               20s, "Sleeping for 1 seconds", 2);
  std::vector<std::string> lines = AgentLines(run.out);
  ASSERT_GE(lines.size(), 6u) << run.out;
  lines.resize(6);
  ExpectLines(
      lines,
      WithHead(conf, {"Error sending data: need node_id in config file", "Sleeping for 1 seconds",
                      "Error sending data: need node_id in config file", "Sleeping for 1 seconds"}),
      "http://127.0.0.1:" + std::to_string(receiver.port()));
  EXPECT_TRUE(receiver.Requests().empty());
}

// One receiver serves three runs, so the request list at the end follows the order of the blocks.
// The first two runs are stopped at their first sleep line, well within the 1-second period, so
// each leaves one request. The third is the first to be accepted and gets the stop request.
TEST(AgentUpload, BasicAuthenticationOnlyWithUserAndPassword) {
  // The colon matters: Basic credentials are split at the first one, so a password holding another
  // must still arrive whole.
  const std::string password = "pa55:w0rd!";
  const std::string base64 = "YWdlbnQ6cGE1NTp3MHJkIQ==";  // agent:pa55:w0rd!
  TempDir dir;
  std::string authFile = dir.Write("auth", "agent:" + password + "\n");
  Receiver receiver(dir, {{}, {"--auth-file", authFile, "--die-after", "1"}, 0});
  std::string server = "127.0.0.1:" + std::to_string(receiver.port());
  std::string url = "http://" + server;
  std::vector<std::string> secrets = {password, base64, "Authorization", "authorization"};

  // A user name without a password sends no Authorization header at all.
  {
    std::string conf = Config(dir, "node_id test-node\nauth_username agent\n");
    AgentRun run =
        RunAgent(Agent(conf, {"-i", "-s", server, "-d", "1"}), 20s, "Sleeping for 1 seconds", 1);
    std::vector<std::string> lines = AgentLines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    lines.resize(5);
    ExpectLines(lines,
                WithHead(conf, {"Status code: 401, 401 Unauthorized",
                                "Error sending data: status code: 401", "Sleeping for 1 seconds"}),
                url);
    for (const auto& s : secrets) {
      EXPECT_EQ(run.out.find(s), std::string::npos) << s;
      EXPECT_EQ(run.err.find(s), std::string::npos) << s;
    }
  }
  // A password without a user name: the same.
  {
    std::string conf = Config(dir, "node_id test-node\nauth_password " + password + "\n");
    AgentRun run =
        RunAgent(Agent(conf, {"-i", "-s", server, "-d", "1"}), 20s, "Sleeping for 1 seconds", 1);
    EXPECT_NE(run.out.find("Status code: 401, 401 Unauthorized"), std::string::npos) << run.out;
    for (const auto& s : secrets) EXPECT_EQ(run.out.find(s), std::string::npos) << s;
  }
  // Both: the header is right and the upload is taken.
  {
    std::string conf =
        Config(dir, "node_id test-node\nauth_username agent\nauth_password " + password + "\n");
    AgentRun run = RunAgent(Agent(conf, {"-i", "-s", server, "-d", "1"}), 20s);
    EXPECT_EQ(run.status, 0);
    ExpectLines(AgentLines(run.out),
                WithHead(conf, {"Sent data to {url}", "Server told us to quit"}), url);
    for (const auto& s : secrets) {
      EXPECT_EQ(run.out.find(s), std::string::npos) << s;
      EXPECT_EQ(run.err.find(s), std::string::npos) << s;
    }
  }
  std::vector<json> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["authorization"], "none");
  EXPECT_EQ(requests[0]["status"], 401);
  EXPECT_EQ(requests[1]["authorization"], "none");
  EXPECT_EQ(requests[2]["authorization"], "basic");
  EXPECT_EQ(requests[2]["auth_user"], "agent");
  EXPECT_EQ(requests[2]["status"], 200);
  EXPECT_EQ(receiver.Stored().size(), 1u);
  for (const auto& s : {password, base64}) {
    EXPECT_EQ(receiver.Stdout().find(s), std::string::npos) << s;
  }
}

// Creates a CA and a server certificate for this run, then starts the same agent command twice:
// once with the machine's trust store, once with a store holding the test CA. Only the store
// differs, so the second run's success comes from there.
TEST(AgentUpload, HttpsTrustedOnlyThroughTheSystemStore) {
  if (!PortFree(8443)) GTEST_SKIP() << "127.0.0.1:8443 is taken by another program";
  TempDir dir;
  // ASSERT leaves only the lambda, so a failed step does not stop the ones after it; the
  // HasFatalFailure check below ends the test.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    testsupport::RunResult r = testsupport::Run(args, 30s);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  std::string d = dir.path();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
           "/CN=sorvane throwaway test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  // The agent connects by address, and an address is matched against the IP entries of
  // subjectAltName. The file must exist before the signing command reads it.
  dir.Write("ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
  if (HasFatalFailure()) return;

  Receiver receiver(
      dir,
      {{}, {"--cert", d + "/server.pem", "--key", d + "/server.key", "--die-after", "1"}, 8443});
  ASSERT_EQ(receiver.port(), 8443);
  std::string conf = Config(dir);
  const std::string url = "https://127.0.0.1:8443";

  // Outside the namespace the throwaway CA is unknown: the certificate is refused.
  {
    // A refused certificate fails the upload but does not end the agent, so this run has to be
    // stopped at its first sleep line.
    AgentRun run = RunAgent(Agent(conf, {"-s", "127.0.0.1", "-p", "8443", "-d", "1"}), 20s,
                            "Sleeping for 1 seconds", 1);
    std::vector<std::string> lines = AgentLines(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    lines.resize(5);
    ExpectLines(lines,
                WithHead(conf, {"Cannot get http response data: POST {url}/sr/agent/v1/add: *",
                                "Error sending data: POST {url}/sr/agent/v1/add: *",
                                "Sleeping for 1 seconds"}),
                url);
    // The starred lines accept any reason, so this makes sure that the certificate, and not a
    // refused connection, stopped the upload.
    EXPECT_NE(lines[2].find("certificate"), std::string::npos) << lines[2];
    EXPECT_TRUE(receiver.Stored().empty());
  }
  // Inside a private mount namespace whose system store holds the test's CA.
  {
    AgentRun run =
        RunAgent(testsupport::TrustingOnly(
                     dir, d + "/ca.pem", Agent(conf, {"-s", "127.0.0.1", "-p", "8443", "-d", "1"})),
                 20s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ExpectLines(AgentLines(run.out),
                WithHead(conf, {"Sent data to {url}", "Server told us to quit"}), url);
    EXPECT_EQ(receiver.Stored().size(), 1u);
  }
}

// The client's side of the wire, with a body large enough that libcurl would otherwise ask for a
// 100 reply first, and the receiver's refusals.
TEST(HttpClientOnTheWire, LengthNoExpectKeepAliveAndStatusTexts) {
  TempDir dir;
  Receiver receiver(dir, {{}, {}, 0});
  std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  agent::HttpClient client;

  // About 2 MiB after compression: hex digits of a pseudo-random sequence.
  std::string filler;
  // A xorshift generator with a fixed start gives the same digits in each run; the start must not
  // be zero, or it would stay at zero. Each round adds 16 digits, so 262144 rounds reach 4194304
  // exactly. A hex digit carries 4 bits in 8, hence the halving by gzip.
  uint64_t x = 88172645463325252ull;
  while (filler.size() < 4u << 20) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    filler += fmt::format("{:016x}", x);
  }
  std::string envelope = R"({"version":1,"node":"big","payload":{"filler":")" + filler + "\"}}";
  agent::HttpRequest big;
  big.method = "POST";
  big.url = base + std::string(kPath);
  big.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  big.body = agent::GzipWriter().Compress(envelope);
  // Guards the premise of the test: a smaller body could go out without an Expect header anyway.
  ASSERT_GT(big.body.size(), 1u << 20);
  agent::HttpResult r = client.Do(big);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.statusText, "200 OK");

  agent::HttpRequest small = big;
  small.body = agent::GzipWriter().Compress(R"({"version":1,"node":"small","payload":{}})");
  r = client.Do(small);
  EXPECT_EQ(r.response.status, 200);

  std::vector<json> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["expect"], "");
  EXPECT_EQ(requests[0]["transfer_encoding"], "");
  EXPECT_EQ(requests[0]["content_length"], std::to_string(big.body.size()));
  // content_length counts the compressed bytes on the wire, body_bytes the envelope after
  // decompression, so the two differ for the same request.
  EXPECT_EQ(requests[0]["body_bytes"], envelope.size());
  // One handle for the program's life: the second request reuses the connection.
  EXPECT_EQ(requests[0]["remote_port"], requests[1]["remote_port"]);
  std::vector<std::string> stored = receiver.Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], envelope);

  // The cases vary the path, the method, the Content-Encoding header, the gzip data, the payload
  // member and the top-level type. The last sends 17 MiB of plain x characters and expects 413
  // instead of 400, so the size is judged before the content.
  struct Refusal {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long status;
    std::string statusText;
  } refusals[] = {
      {"GET", "/", {}, "", 404, "404 Not Found"},
      {"POST", "/sr/agent/v1/ad", small.headers, small.body, 404, "404 Not Found"},
      {"GET", std::string(kPath), {}, "", 405, "405 Method Not Allowed"},
      {"PUT", std::string(kPath), small.headers, small.body, 405, "405 Method Not Allowed"},
      {"POST",
       std::string(kPath),
       {{"Content-Type", "application/json"}},
       R"({"version":1,"node":"n","payload":{}})",
       400,
       "400 Bad Request"},
      {"POST", std::string(kPath), small.headers, "not gzip at all", 400, "400 Bad Request"},
      {"POST", std::string(kPath), small.headers,
       agent::GzipWriter().Compress(R"({"version":1,"node":"n"})"), 400, "400 Bad Request"},
      {"POST", std::string(kPath), small.headers, agent::GzipWriter().Compress("[1,2]"), 400,
       "400 Bad Request"},
      {"POST", std::string(kPath), small.headers, std::string(17u << 20, 'x'), 413,
       "413 Payload Too Large"},
  };
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.method + " " + f.path + " " + std::to_string(f.status));
    agent::HttpRequest req;
    req.method = f.method;
    req.url = base + f.path;
    req.headers = f.headers;
    req.body = f.body;
    // The same client makes all these requests, so a refusal must not leave it unable to send the
    // next.
    agent::HttpResult res = client.Do(req);
    EXPECT_EQ(res.response.status, f.status) << res.error.text();
    EXPECT_EQ(res.response.statusText, f.statusText);
    // One line saying why.
    EXPECT_TRUE(res.response.body.starts_with(std::to_string(f.status) + " ")) << res.response.body;
    EXPECT_TRUE(res.response.body.ends_with("\n")) << res.response.body;
    // The first newline is also the last byte, so the body is exactly one line.
    EXPECT_EQ(res.response.body.find('\n'), res.response.body.size() - 1) << res.response.body;
  }
  EXPECT_EQ(receiver.Stored().size(), 2u) << "refused bodies are not stored";
}

TEST(AgentCommandLine, BadOptionsAndHelpExitTwoWithUsageOnStandardError) {
  // 9223372036854775808 is one more than the largest signed 64-bit value and must be refused, not
  // wrapped. In the last case h is the value of -s, and -help with one dash still asks for help.
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"-p", "abc"}, false}, {{"-d", "1.5"}, false}, {{"--p=9223372036854775808"}, false},
      {{"-x"}, false},        {{"-s"}, false},        {{"-i=perhaps"}, false},
      {{"-h"}, true},         {{"--help"}, true},     {{"-s", "h", "-help"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BinaryPath("sorvane-agent")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::RunResult r = testsupport::Run(argv, 10s);
    std::vector<std::string> err = SplitLines(r.err);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "nothing on standard output, not even the config line";
    ASSERT_GE(err.size(), 2u);
    // On an error the complaint comes first and the usage second; for help the usage starts at
    // once.
    size_t usageLine = c.help ? 0 : 1;
    EXPECT_TRUE(err[usageLine].starts_with("Usage")) << err[usageLine];
    if (!c.help) {
      EXPECT_FALSE(err[0].starts_with("Usage"));
    }
    for (std::string_view text :
         {"Server address", "Server port", "(default 443)", "Duration of sleep between data points",
          "(default 60)", "Do not use tls (https) for connecting to server",
          "The config file to use", "/etc/sorvane.conf"}) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text;
    }
  }
}

// Both lines are expected on standard output, unlike the usage text. The run ends before a server
// url is printed, so the address given with -s plays no part.
TEST(AgentCommandLine, UnreadableConfigFileExitsOne) {
  TempDir dir;
  std::string missing = dir.path() + "/missing.conf";
  testsupport::RunResult r = testsupport::Run(
      {BinaryPath("sorvane-agent"), "-f", missing, "-i", "-s", "127.0.0.1:1"}, 10s);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "Reading config from " + missing);
  EXPECT_TRUE(lines[1].starts_with("Cannot read config file " + missing + ": ")) << lines[1];
  EXPECT_NE(lines[1].find("No such file"), std::string::npos) << lines[1];
}

}  // namespace
