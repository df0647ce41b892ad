// The write client against a scripted loopback server: every kind of reply a store gives, and
// no reply at all, classified as the sender needs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/write_client.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using gateway::WriteClient;
using gateway::WriteClientOptions;
using gateway::WriteOutcome;
using Kind = gateway::WriteOutcome::Kind;
using testsupport::FaultServer;
using testsupport::Step;

std::string Reply(int status, const std::string& headers, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     headers, body.size(), body);
}

TEST(WriteClient, ClassifiesEveryKindOfReply) {
  struct Case {
    std::string name;
    int status;
    std::string headers, body;
    Kind kind;
    std::optional<std::chrono::milliseconds> retryAfter;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"204", 204, "", "", Kind::kSent, {}, ""},
      {"200 with a body", 200, "", "ok", Kind::kSent, {}, ""},
      {"307 elsewhere",
       307,
       "Location: http://127.0.0.1:1/moved\r\n",
       "",
       Kind::kRedirect,
       {},
       "http://127.0.0.1:1/moved"},
      {"301", 301, "Location: /other\r\n", "moved", Kind::kRedirect, {}, "/other"},
      {"400 of one series", 400, "", "out of order sample\n", Kind::kRefused, {}, ""},
      // Prometheus 2.42: a sample before its head block, and past its out-of-order window.
      {"400 out of bounds", 400, "", "out of bounds\n", Kind::kTooOld, {}, ""},
      {"400 too old", 400, "", "too old sample\n", Kind::kTooOld, {}, ""},
      {"400 too old, other words",
       400,
       "",
       "the sample has been rejected because its timestamp is Too Old",
       Kind::kTooOld,
       {},
       ""},
      {"401", 401, "", "unauthorized", Kind::kRefused, {}, ""},
      {"403", 403, "", "", Kind::kRefused, {}, ""},
      {"404", 404, "", "404 page not found", Kind::kRefused, {}, ""},
      {"429 with Retry-After", 429, "Retry-After: 7\r\n", "", Kind::kRetry, 7s, ""},
      {"429 without", 429, "", "", Kind::kRetry, {}, ""},
      {"503 with a malformed Retry-After", 503, "Retry-After: soon\r\n", "", Kind::kRetry, {}, ""},
      {"503 with Retry-After in the past", 503, "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "", Kind::kRetry, 0ms, ""},
      // Only 429 and 503 carry a wait that means "try again then".
      {"500 with Retry-After", 500, "Retry-After: 9\r\n", "boom", Kind::kRetry, {}, ""},
      {"502", 502, "", "", Kind::kRetry, {}, ""},
  };
  std::vector<Step> steps;
  for (const Case& c : cases)
    steps.push_back({Step::Kind::kReply, Reply(c.status, c.headers, c.body)});
  FaultServer server(steps);
  WriteClient client(WriteClientOptions{
      fmt::format("http://127.0.0.1:{}/api/v1/write", server.port()), "Bearer tok", 5s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteOutcome got = client.Post("body");
    EXPECT_EQ(got.kind, c.kind) << got.detail;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.retryAfter, c.retryAfter);
    EXPECT_EQ(got.location, c.location);
    if (c.kind != Kind::kSent) {
      EXPECT_TRUE(got.detail.starts_with(fmt::format("HTTP {}", c.status))) << got.detail;
      EXPECT_EQ(got.detail.find('\n'), std::string::npos) << got.detail;
    }
  }
  // One request each: a redirect is not followed.
  std::vector<testsupport::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), cases.size());
  for (const auto& s : seen) EXPECT_EQ(s.requestLine, "POST /api/v1/write HTTP/1.1");
}

TEST(WriteClient, RetryAfterAsAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37
  EXPECT_EQ(gateway::ParseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), 30s);
  EXPECT_EQ(gateway::ParseRetryAfter(" 120 ", now), 120s);
  EXPECT_EQ(gateway::ParseRetryAfter("-1", now), std::nullopt);
  EXPECT_EQ(gateway::ParseRetryAfter("12abc", now), std::nullopt);
  EXPECT_EQ(gateway::ParseRetryAfter("", now), std::nullopt);
}

TEST(WriteClient, NoAnswerIsRetried) {
  {
    SCOPED_TRACE("connection refused");
    WriteClient client(
        WriteClientOptions{fmt::format("http://127.0.0.1:{}/w", testsupport::FreePort()), "", 5s});
    WriteOutcome got = client.Post("body");
    EXPECT_EQ(got.kind, Kind::kRetry);
    EXPECT_EQ(got.status, 0);
    EXPECT_FALSE(got.detail.empty());
  }
  {
    SCOPED_TRACE("no reply in time");
    FaultServer server({{Step::Kind::kHang}}, 10s);
    WriteClient client(
        WriteClientOptions{fmt::format("http://127.0.0.1:{}/w", server.port()), "", 300ms});
    const auto start = std::chrono::steady_clock::now();
    WriteOutcome got = client.Post("body");
    EXPECT_EQ(got.kind, Kind::kRetry);
    EXPECT_EQ(got.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    SCOPED_TRACE("the connection reset before a reply");
    FaultServer server({{Step::Kind::kReset}});
    WriteClient client(
        WriteClientOptions{fmt::format("http://127.0.0.1:{}/w", server.port()), "", 5s});
    EXPECT_EQ(client.Post("body").kind, Kind::kRetry);
  }
}

TEST(WriteClient, AnAbortEndsATransferUnderWay) {
  FaultServer server({{Step::Kind::kHang}}, 10s);
  WriteClient client(
      WriteClientOptions{fmt::format("http://127.0.0.1:{}/w", server.port()), "", 30s});
  std::atomic<bool> abort{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    abort = true;
  });
  const auto start = std::chrono::steady_clock::now();
  WriteOutcome got = client.Post("body", &abort);
  stopper.join();
  EXPECT_EQ(got.kind, Kind::kAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
