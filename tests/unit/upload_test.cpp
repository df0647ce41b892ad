/*
 * Checks the upload calls against a scripted local server from two sides: what the caller gets
 * back (error, retry advice, backlog offer, posted body) and what the server received. The upload
 * tests build the same config and sample through shared helpers, so the posted body can be
 * predicted. A server gets its replies up front and must exist before the call, because its port
 * goes into the URL; its record of requests is read once the calls have returned. The date
 * formatter and the run id generator are checked alone, without a server.
 */
#include "agent/upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/http_client.h"
#include "common/data.h"
#include "common/util_config.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::FaultServer;
using testsupport::Seen;
using testsupport::Step;

TEST(FormatHttpDate, Table) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    // The clock's own duration, so that a row can hold milliseconds or a negative offset as well
    // as whole seconds.
    std::chrono::system_clock::duration sinceEpoch;
    std::string want;
  } cases[] = {
      {seconds(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {seconds(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
      // Fractions of a second are cut, never rounded up into the next second.
      {seconds(784111777) + milliseconds(999), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {seconds(951782400), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {seconds(1709337600), "Sat, 02 Mar 2024 00:00:00 GMT"},
      {seconds(1709510400), "Mon, 04 Mar 2024 00:00:00 GMT"},
      {seconds(2147483648), "Tue, 19 Jan 2038 03:14:08 GMT"},
      {seconds(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT"},
      // Before the epoch the second is the one the instant falls in.
      {-milliseconds(1), "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // Two rows guard the arithmetic: 2147483648 is one more than a signed 32-bit count can hold, and
  // -1 ms must round down to second -1 (23:59:59), where plain integer division would give second
  // 0 and the next day.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatHttpDate(std::chrono::system_clock::time_point(c.sinceEpoch)), c.want);
  }
}

TEST(NewRunId, ThirtyTwoLowerCaseHexDigitsFreshEachTime) {
  // A set drops duplicates, so its size reaches 100 only if no two ids were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewRunId();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The text is parsed from memory, so no file is needed. The node_id set here is the "node" value
// expected at the start of the posted JSON.
common::Config TestConfig() {
  common::Config c;
  c.readConfigFileImpl("node_id upload-test\n");
  return c;
}

common::Data TestSample() {
  common::Data d;
  d.WhenSeconds = 1700000000;
  return d;
}

// What a failure says about sending the same body again: only a missing reply, a time-out and the
// statuses that ask for a later try are worth it; every other refusal is of the content.
TEST(SendDataToServer, OutcomeOfEachKindOfReply) {
  // The header promises 30 body bytes but only 4 follow, so the reset comes while 26 are still
  // due: a 200 status alone must not count as success.
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 30\r\n\r\n{\"sl";
  // Some rows mark the edges of the rules: 599 is worth a retry and 600 is not; a 200 whose
  // "sleep" is a string loses its valid backlog of 60 as well, yet is still no failure.
  struct Case {
    std::string name;
    Step step;
    bool failed;
    bool retry;
    int64_t backlog;
  } cases[] = {
      {"offer", testsupport::Reply(R"({"backlog":60})"), false, false, 60},
      {"offer beside a stop request", testsupport::Reply(R"({"BackLog":5,"die":"please"})"), false,
       false, 5},
      {"no offer", testsupport::Reply(R"({"sleep":1})"), false, false, 0},
      {"empty 200", testsupport::Reply(""), false, false, 0},
      {"void 200", testsupport::Reply(R"({"backlog":60,"sleep":"1"})"), false, false, 0},
      {"offer of no integer", testsupport::Reply(R"({"backlog":"60"})"), false, false, 0},
      {"201", testsupport::Status(201, "Created"), true, false, 0},
      {"400", testsupport::Status(400, "Bad Request"), true, false, 0},
      {"401", testsupport::Status(401, "Unauthorized"), true, false, 0},
      {"404", testsupport::Status(404, "Not Found"), true, false, 0},
      {"413", testsupport::Status(413, "Payload Too Large"), true, false, 0},
      {"408", testsupport::Status(408, "Request Timeout"), true, true, 0},
      {"429", testsupport::Status(429, "Too Many Requests"), true, true, 0},
      {"500", testsupport::Status(500, "Internal Server Error"), true, true, 0},
      {"503", testsupport::Status(503, "Service Unavailable"), true, true, 0},
      {"599", testsupport::Status(599, "Whatever"), true, true, 0},
      {"600", testsupport::Status(600, "Beyond"), true, false, 0},
      {"reset before a reply", {Step::Kind::kReset, ""}, true, true, 0},
      {"reset inside a 200's body", {Step::Kind::kReset, cut}, true, true, 0},
      {"silence past the time limit", {Step::Kind::kHang, ""}, true, true, 0},
      {"nothing listening", {Step::Kind::kRefuse}, true, true, 0},
  };
  const common::Config config = TestConfig();
  const common::Data sample = TestSample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({c.step}, 20s);
    HttpClient client(std::chrono::milliseconds(500));
    // Capture has to begin before the call, because the last check is on what the call itself
    // prints.
    testsupport::StdoutCapture out;
    SendResult r = sendDataToServer(client, "http://127.0.0.1:" + std::to_string(server.port()),
                                    config, sample);
    std::string printed = out.Finish();
    EXPECT_EQ(static_cast<bool>(r.error), c.failed) << r.error.text();
    EXPECT_EQ(r.retry, c.retry);
    EXPECT_EQ(r.backlog, c.backlog);
    // The body posted comes back, whole, for keeping.
    std::string json = testsupport::Gunzip(r.body);
    EXPECT_TRUE(json.starts_with(R"({"version":1,"node":"upload-test","payload":{)")) << json;
    // Output and failure go together: a failed upload must print something and a successful one
    // nothing.
    EXPECT_EQ(printed.empty(), !c.failed) << printed;
  }
}

TEST(SendDataToServer, IdentityOnlyWhenGivenAndResendsTheSameBody) {
  // One reply for each of the three calls below, in order; only the last offers a backlog, which
  // shows that a resend reads its reply too.
  FaultServer server(
      {testsupport::Reply("{}"), testsupport::Reply("{}"), testsupport::Reply(R"({"backlog":1})")},
      20s);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  HttpClient client(2s);
  const common::Config config = TestConfig();
  const common::Data sample = TestSample();
  const std::string run = "0123456789abcdef0123456789abcdef";

  SendResult plain = sendDataToServer(client, url, config, sample);
  auto before = std::chrono::system_clock::now();
  SendResult first = sendDataToServer(client, url, config, sample, UploadIdentity{run, 7});
  SendResult again = ResendToServer(client, url, config, first.body, UploadIdentity{run, 7});
  auto after = std::chrono::system_clock::now();
  ASSERT_FALSE(plain.error || first.error || again.error);
  EXPECT_EQ(again.backlog, 1);

  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::string_view name : {"Sorvane-Run", "Sorvane-Sequence", "Date"}) {
    EXPECT_EQ(seen[0].Header(name), "") << name << " sent to a server that did not ask";
  }
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].Header("Sorvane-Run"), run);
    EXPECT_EQ(seen[i].Header("Sorvane-Sequence"), "7");
    // The clock when sending, in the one form a sender may use.
    const std::string date = seen[i].Header("Date");
    int64_t when = testsupport::ParseHttpDate(date);
    // Date holds whole seconds, so the lower bound is cut as well: with `before` at 10.9 s, a send
    // at 10.95 s reads 10, which is below 10.9 but not below 10.
    EXPECT_GE(when, std::chrono::floor<std::chrono::seconds>(before.time_since_epoch()).count())
        << date;
    EXPECT_LE(when, std::chrono::floor<std::chrono::seconds>(after.time_since_epoch()).count())
        << date;
    // Everything else as on the plain upload.
    std::vector<std::pair<std::string, std::string>> rest;
    // The three identity headers are taken out; what is left must equal the plain upload's list,
    // order included.
    for (const auto& h : seen[i].headers) {
      if (h.first != "Sorvane-Run" && h.first != "Sorvane-Sequence" && h.first != "Date") {
        rest.push_back(h);
      }
    }
    EXPECT_EQ(rest, seen[0].headers);
  }
  // The same sample, encoded once and sent twice byte for byte.
  EXPECT_EQ(seen[1].body, first.body);
  EXPECT_EQ(seen[2].body, first.body);
  EXPECT_EQ(seen[0].body, first.body) << "the identity is in the headers, not the body";
}

}  // namespace
}  // namespace agent
