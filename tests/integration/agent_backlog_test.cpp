// The real sorvane-agent against a loopback server that asks for the samples it could not take
// and fails on purpose: what is kept, resent (in order, once, unchanged) or dropped, what the
// agent prints, and that a server that does not ask sees exactly the uploads it always saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ExpectLines;
using testsupport::AgentLines;
using testsupport::BinaryPath;
using testsupport::FaultServer;
using testsupport::Process;
using testsupport::Reply;
using testsupport::Seen;
using testsupport::Status;
using testsupport::Step;
using testsupport::TempDir;

const std::string kPost = "Cannot get http response data: POST {url}/sr/agent/v1/add: ";
const std::string kPostError = "Error sending data: POST {url}/sr/agent/v1/add: ";
const std::string k503[] = {"Status code: 503, 503 Service Unavailable",
                            "Error sending data: status code: 503"};

// Bytes received on the loopback interface so far, as /proc/net/dev counts them.
uint64_t LoopbackRxBytes() {
  for (const std::string& l : testsupport::SplitLines(testsupport::ReadFile("/proc/net/dev"))) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string name = l.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") return std::stoull(l.substr(colon + 1));
  }
  return 0;
}

// One upload as the server saw it.
struct Upload {
  std::string run;                   // Sorvane-Run, empty when absent
  std::optional<uint64_t> sequence;  // Sorvane-Sequence
  std::string date;                  // Date, empty when absent
  std::string body;                  // as sent, compressed
  std::vector<std::string> headerNames;
  json payload;
};

std::vector<Upload> Uploads(const std::vector<Seen>& seen) {
  std::vector<Upload> out;
  for (const Seen& s : seen) {
    Upload u;
    u.run = s.Header("Sorvane-Run");
    std::string seq = s.Header("Sorvane-Sequence");
    if (!seq.empty()) u.sequence = std::stoull(seq);
    u.date = s.Header("Date");
    u.body = s.body;
    for (const auto& h : s.headers) u.headerNames.push_back(h.first);
    json envelope = json::parse(testsupport::Gunzip(s.body), nullptr, false);
    EXPECT_FALSE(envelope.is_discarded()) << "upload " << out.size() << " is no gzip'd JSON";
    if (!envelope.is_discarded()) u.payload = envelope["payload"];
    out.push_back(std::move(u));
  }
  return out;
}

struct AgentRun {
  int status = -1;
  std::vector<std::string> lines;  // after "Reading config from" and "Server url:"
  std::string err;
  std::string url;
  std::vector<Upload> uploads;  // one per connection, in order
  int64_t wallBefore = 0;
  int64_t wallAfter = 0;
};

// Runs the agent at -d 1 against a fault server playing `steps`, until the server's die reply
// (a connection beyond the script gets one) ends it, within 60 s.
AgentRun RunAgent(const std::vector<Step>& steps) {
  TempDir dir;
  std::string conf = dir.Write("sorvane.conf",
                               "nginx_location http://127.0.0.1:1/nginx_status\n"
                               "apache_location http://127.0.0.1:1/server-status?auto\n"
                               "node_id backlog-node\n");
  FaultServer server(steps, 90s);
  AgentRun r;
  r.url = "http://127.0.0.1:" + std::to_string(server.port());
  r.wallBefore = testsupport::NowSeconds();
  Process p({{BinaryPath("sorvane-agent"), "-f", conf, "-i", "-s",
              "127.0.0.1:" + std::to_string(server.port()), "-d", "1"},
             {},
             "",
             "/dev/null"});
  r.status = p.Wait(60s);
  if (r.status == -1) {
    ADD_FAILURE() << "agent still running after 60 s";
    p.Stop(2s);
  }
  r.wallAfter = testsupport::NowSeconds();
  r.err = p.Stderr();
  r.uploads = Uploads(server.seen());
  r.lines = AgentLines(p.Stdout());
  EXPECT_GE(r.lines.size(), 2u);
  if (r.lines.size() >= 2) {
    EXPECT_EQ(r.lines[0], "Reading config from " + conf);
    EXPECT_EQ(r.lines[1], "Server url: " + r.url);
    r.lines.erase(r.lines.begin(), r.lines.begin() + 2);
  }
  return r;
}

TEST(AgentBacklog, FailedSamplesAreResentInOrderOnceAndUnchanged) {
  const std::string offer = R"({"backlog":3600})";
  const std::vector<Step> steps = {
      Reply(R"({"backlog":3600,"sleep":2})"),       // 1: the first upload, and the offer
      Status(503, "Service Unavailable"),           // 2 kept
      Status(503, "Service Unavailable"),           // 2 again; 3 kept behind it
      {Step::Kind::kReset, ""},                     // 2 again; 4 kept
      {Step::Kind::kHang, ""},                      // 2 again, past the 5-second limit; 5 kept
      Reply(R"({"backlog":3600,"sleep":2})"),       // 2
      Status(400, "Bad Request"),                   // 3 refused: dropped, the round goes on
      Reply(offer),                                 // 4
      Reply(offer),                                 // 5
      Reply(offer),                                 // 6, the new one
      Status(400, "Bad Request"),                   // 7 refused: not kept
      Reply(offer),                                 // 8
      Status(429, "Too Many Requests"),             // 9 kept
      Reply(R"({"backlog":3600,"die":"please"})"),  // 9, and the end: 10 is never sent
  };
  const uint64_t lo0 = LoopbackRxBytes();
  AgentRun run = RunAgent(steps);
  const uint64_t lo1 = LoopbackRxBytes();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  ExpectLines(run.lines,
              {"Sent data to {url}",
               "Sleeping for 2 seconds",
               k503[0],
               k503[1],
               "Keeping sample 2 for a later upload (1 kept)",
               "Sleeping for 1 seconds",
               k503[0],
               k503[1],
               "Keeping sample 3 for a later upload (2 kept)",
               "Sleeping for 1 seconds",
               kPost + "*",
               kPostError + "*",
               "Keeping sample 4 for a later upload (3 kept)",
               "Sleeping for 1 seconds",
               kPost + "*timed out*",
               kPostError + "*timed out*",
               "Keeping sample 5 for a later upload (4 kept)",
               "Sleeping for 1 seconds",
               "Sent data to {url}",
               "Status code: 400, 400 Bad Request",
               "Error sending data: status code: 400",
               "Sent data to {url}",
               "Sent data to {url}",
               "Sent data to {url}",
               "Sleeping for 1 seconds",
               "Status code: 400, 400 Bad Request",
               "Error sending data: status code: 400",
               "Sleeping for 1 seconds",
               "Sent data to {url}",
               "Sleeping for 1 seconds",
               "Status code: 429, 429 Too Many Requests",
               "Error sending data: status code: 429",
               "Keeping sample 9 for a later upload (1 kept)",
               "Sleeping for 1 seconds",
               "Sent data to {url}",
               "Server told us to quit"},
              run.url);

  const std::vector<Upload>& up = run.uploads;
  ASSERT_EQ(up.size(), steps.size());
  // The first upload goes out before any offer: exactly as to any server.
  EXPECT_EQ(up[0].run, "");
  EXPECT_FALSE(up[0].sequence.has_value());
  EXPECT_EQ(up[0].date, "");
  const std::vector<uint64_t> sequences = {2, 2, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 9};
  std::map<uint64_t, std::string> bodyOf;
  std::map<uint64_t, int64_t> firstDateOf;
  for (size_t i = 1; i < up.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    EXPECT_EQ(up[i].run, up[1].run);
    ASSERT_TRUE(up[i].sequence.has_value());
    EXPECT_EQ(*up[i].sequence, sequences[i - 1]);
    int64_t date = testsupport::ParseHttpDate(up[i].date);
    EXPECT_GE(date, run.wallBefore) << up[i].date;
    EXPECT_LE(date, run.wallAfter) << up[i].date;
    auto [it, fresh] = bodyOf.emplace(*up[i].sequence, up[i].body);
    if (fresh) {
      firstDateOf[*up[i].sequence] = date;
    } else {
      // A resend: the very bytes of the first attempt, under a Date of its own.
      EXPECT_EQ(up[i].body, it->second);
      EXPECT_GT(date, firstDateOf[*up[i].sequence]) << up[i].date;
    }
  }
  ASSERT_EQ(up[1].run.size(), 32u);
  EXPECT_EQ(up[1].run.find_first_not_of("0123456789abcdef"), std::string::npos) << up[1].run;

  // What the server took (its 200 replies), by sequence: every sample once, refused ones never.
  std::map<uint64_t, json> taken;
  taken[1] = up[0].payload;
  for (size_t i = 1; i < up.size(); ++i) {
    bool ok = steps[i].kind == Step::Kind::kReply && steps[i].bytes.starts_with("HTTP/1.1 200");
    if (!ok) continue;
    EXPECT_TRUE(taken.emplace(*up[i].sequence, up[i].payload).second)
        << "sample " << *up[i].sequence << " taken twice";
  }
  std::vector<uint64_t> takenSequences;
  for (const auto& [s, p] : taken) takenSequences.push_back(s);
  EXPECT_EQ(takenSequences, (std::vector<uint64_t>{1, 2, 4, 5, 6, 8, 9}));

  // Each sample's growth is its own, against the sample taken just before it: over every run of
  // consecutive samples taken, the durations add up to the distance between its first and last
  // sample, and the loopback bytes to no more than the interface counted during the test.
  uint64_t loSum = 0;
  for (auto first = taken.begin(); first != taken.end();) {
    auto last = first;
    uint64_t durations = 0;
    for (auto next = std::next(last); next != taken.end() && next->first == last->first + 1;
         last = next++) {
      SCOPED_TRACE("sample " + std::to_string(next->first));
      const json& p = next->second;
      EXPECT_GE(p["duration"].get<uint64_t>(), 1000u);
      durations += p["duration"].get<uint64_t>();
      for (const json& i : p["network"]["interface_list"]) {
        if (i["name"] == "lo") loSum += i["rx"].get<uint64_t>();
      }
    }
    SCOPED_TRACE("samples " + std::to_string(first->first) + " to " + std::to_string(last->first));
    // `when` is whole seconds of the wall clock, `duration` milliseconds of the monotonic one.
    int64_t span = last->second["when"].get<int64_t>() - first->second["when"].get<int64_t>();
    EXPECT_NEAR(static_cast<double>(durations) / 1000, static_cast<double>(span), 1.05);
    first = std::next(last);
  }
  // Sample 6 was taken after the 5-second silence.
  EXPECT_GE(taken[6]["duration"].get<uint64_t>(), 5000u);
  EXPECT_GT(loSum, 0u);
  EXPECT_LE(loSum, lo1 - lo0);
}

TEST(AgentBacklog, PlainServerSeesNoIdentityAndNoResend) {
  const std::vector<Step> steps = {Reply("{}"),
                                   Status(503, "Service Unavailable"),
                                   {Step::Kind::kReset, ""},
                                   Reply(R"({"sleep":1})")};
  AgentRun run = RunAgent(steps);
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectLines(
      run.lines,
      {"Sent data to {url}", "Sleeping for 1 seconds", k503[0], k503[1], "Sleeping for 1 seconds",
       kPost + "*", kPostError + "*", "Sleeping for 1 seconds", "Sent data to {url}",
       "Sleeping for 1 seconds", "Sent data to {url}", "Server told us to quit"},
      run.url);
  const std::vector<Upload>& up = run.uploads;
  ASSERT_EQ(up.size(), steps.size() + 1) << "one upload per sample, and no more";
  std::set<std::string> bodies;
  for (size_t i = 0; i < up.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    EXPECT_EQ(up[i].run, "");
    EXPECT_FALSE(up[i].sequence.has_value());
    EXPECT_EQ(up[i].date, "");
    // The request as it always was: libcurl's own headers and the upload's two.
    EXPECT_EQ(up[i].headerNames, (std::vector<std::string>{"Host", "Accept", "Content-Type",
                                                           "Content-Encoding", "Content-Length"}));
    EXPECT_TRUE(bodies.insert(up[i].body).second) << "a body sent twice";
    // A failed upload's sample is still the one the next grows from.
    if (i > 0) {
      EXPECT_GE(up[i].payload["duration"].get<uint64_t>(), 1000u);
    }
  }
}

// A 200 reply without "backlog" ends the offer: what is still kept goes, with one line, and the
// uploads after it are plain again, failures included.
TEST(AgentBacklog, WithdrawnOfferDropsWhatIsKept) {
  const std::vector<Step> steps = {
      Reply(R"({"backlog":60})"),          // 1
      Status(503, "Service Unavailable"),  // 2 kept
      Status(503, "Service Unavailable"),  // 2 again; 3 kept
      Reply("{}"),                         // 2 taken, the offer withdrawn: 3 dropped
      Reply("{}"),                         // 4
      Status(503, "Service Unavailable"),  // 5, not kept
  };
  AgentRun run = RunAgent(steps);
  EXPECT_EQ(run.status, 0) << run.err;
  ExpectLines(run.lines,
              {"Sent data to {url}", "Sleeping for 1 seconds", k503[0], k503[1],
               "Keeping sample 2 for a later upload (1 kept)", "Sleeping for 1 seconds", k503[0],
               k503[1], "Keeping sample 3 for a later upload (2 kept)", "Sleeping for 1 seconds",
               "Sent data to {url}", "Dropping 1 kept sample: the server no longer asks for them",
               "Sent data to {url}", "Sleeping for 1 seconds", k503[0], k503[1],
               "Sleeping for 1 seconds", "Sent data to {url}", "Server told us to quit"},
              run.url);
  const std::vector<Upload>& up = run.uploads;
  ASSERT_EQ(up.size(), steps.size() + 1);
  for (size_t i = 0; i < up.size(); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    bool identified = i >= 1 && i <= 3;
    EXPECT_EQ(up[i].sequence.has_value(), identified);
    EXPECT_EQ(!up[i].run.empty(), identified);
    EXPECT_EQ(!up[i].date.empty(), identified);
    if (identified) {
      EXPECT_EQ(*up[i].sequence, 2u);
      EXPECT_EQ(up[i].body, up[1].body);
    }
  }
  // Sample 3 never went out again: the uploads after the withdrawal are samples 4, 5 and 6.
  for (size_t i : {4u, 5u, 6u}) {
    EXPECT_NE(up[i].body, up[1].body);
    EXPECT_GE(up[i].payload["duration"].get<uint64_t>(), 1000u);
    EXPECT_LT(up[i].payload["duration"].get<uint64_t>(), 5000u) << "grown from the sample before";
  }
}

// With an offer of 3 seconds and a server that fails for longer, the oldest kept samples go as
// they pass 3 seconds; the rest arrive in order once the server takes them. How many survive
// depends on how long the cycles take, so the test counts rather than lists them.
TEST(AgentBacklog, AgeBoundDropsTheOldest) {
  const size_t kFailures = 7;  // uploads 2 to 8: sample 2, then each time the oldest kept
  std::vector<Step> steps = {Reply(R"({"backlog":3})")};
  for (size_t i = 0; i < kFailures; ++i) steps.push_back(Status(503, "Service Unavailable"));
  for (int i = 0; i < 3; ++i) steps.push_back(Reply(R"({"backlog":3})"));
  AgentRun run = RunAgent(steps);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string all;
  for (const auto& l : run.lines) all += "  " + l + "\n";
  SCOPED_TRACE("agent printed:\n" + all);

  std::vector<uint64_t> dropped;
  const std::string drop = "Dropping kept sample ";
  for (const std::string& l : run.lines) {
    if (!l.starts_with(drop)) continue;
    size_t colon = l.find(':');
    ASSERT_NE(colon, std::string::npos) << l;
    EXPECT_EQ(l.substr(colon), ": older than 3 seconds");
    dropped.push_back(std::stoull(l.substr(drop.size(), colon - drop.size())));
  }
  EXPECT_TRUE(std::is_sorted(dropped.begin(), dropped.end()));
  // Taken at cycle 9, samples 2 to 4 are 5 seconds old or more.
  ASSERT_GE(dropped.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(dropped.begin(), dropped.begin() + 3),
            (std::vector<uint64_t>{2, 3, 4}));

  const std::vector<Upload>& up = run.uploads;
  ASSERT_GE(up.size(), steps.size() + 1);
  // Taken by a 200 reply, the last one (the stop request) included.
  std::vector<uint64_t> delivered;
  for (size_t i = 1 + kFailures; i < up.size(); ++i) {
    ASSERT_TRUE(up[i].sequence.has_value());
    delivered.push_back(*up[i].sequence);
    // Sent within the bound (`when` and Date are whole seconds).
    EXPECT_LE(testsupport::ParseHttpDate(up[i].date) - up[i].payload["when"].get<int64_t>(), 5)
        << "sample " << *up[i].sequence;
  }
  // Every sample from 2 on is either dropped once or delivered once, in the order taken.
  std::vector<uint64_t> accounted = dropped;
  accounted.insert(accounted.end(), delivered.begin(), delivered.end());
  std::vector<uint64_t> want;
  for (uint64_t s = 2; s < 2 + accounted.size(); ++s) want.push_back(s);
  EXPECT_EQ(accounted, want);
  EXPECT_GE(want.back(), 9u);
  EXPECT_EQ(run.lines.back(), "Server told us to quit");
}

}  // namespace
