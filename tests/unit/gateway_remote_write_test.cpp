// The remote-write encoding read back with the protocol's own libraries, a request split by node,
// queue records, and Target (a memory queue and its Sender) against a small HTTP server of the test
// on loopback that answers as scripted: headers, batching, lanes, retries and backoff, redirects,
// refusals (one node's costing no other), refusals for age, a full queue, draining and the
// self-metrics.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <snappy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/flags.h"
#include "gateway/fleet.h"
#include "gateway/remote_write.h"
#include "gateway/target.h"
#include "remote.pb.h"
#include "tests/support/golden_sample.h"
#include "tests/support/silent_listener.h"
#include "tests/support/stores.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using gateway::Label;
using gateway::Sample;
using gateway::Target;
using gateway::TargetOptions;
using testsupport::Count;
using testsupport::StdoutCapture;
using testsupport::TargetMetric;

using Clock = std::chrono::steady_clock;

// A point as a store sees it: every label, __name__ included.
struct Point {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
  int64_t timestampMs = 0;
};

std::vector<Point> Decode(const std::string& body, std::string* error = nullptr) {
  std::string raw;
  prometheus::WriteRequest request;
  if (!snappy::Uncompress(body.data(), body.size(), &raw) || !request.ParseFromString(raw)) {
    if (error != nullptr) *error = "not a snappy'd WriteRequest";
    return {};
  }
  std::vector<Point> points;
  for (const prometheus::TimeSeries& ts : request.timeseries()) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (const prometheus::Label& l : ts.labels()) labels.emplace_back(l.name(), l.value());
    for (const prometheus::Sample& s : ts.samples()) {
      points.push_back({labels, s.value(), s.timestamp()});
    }
  }
  return points;
}

Sample MakeSample(std::string name, std::vector<Label> labels, double value, int64_t ts) {
  return Sample{std::move(name), std::move(labels), value, ts};
}

// `count` samples of one node at one time, told apart by a label.
std::vector<Sample> NodeSamples(const std::string& node, int64_t ts, int count = 1) {
  std::vector<Sample> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(MakeSample("sorvane_load1",
                             {{"gateway", "g"}, {"i", std::to_string(i)}, {"node", node}},
                             static_cast<double>(i), ts));
  }
  return out;
}

TEST(EncodeWriteRequest, RoundTripsThroughSnappyAndProtobuf) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Sample> cases = {
      MakeSample("sorvane_load1", {{"gateway", "gw:8480"}, {"node", "web-1"}}, 0.25, 1700000000123),
      MakeSample("sorvane_cpu_seconds_total",
                 {{"cpu", "0"}, {"gateway", "g"}, {"mode", "user"}, {"node", "n"}}, 12345.5,
                 1700000001000),
      // Label names sorting before __name__ (upper case) stay before it on the wire.
      MakeSample("m", {{"A", "upper"}, {"Z_", "z"}, {"a", "lower"}}, -1, 1),
      MakeSample("m", {{"name", "\xce\xbb \"quoted\" \\ new\nline"}}, inf, 0),
      MakeSample("m", {}, -inf, -5),
      MakeSample("m", {{"empty", ""}}, 1e308, std::numeric_limits<int64_t>::max()),
  };
  std::string error;
  std::vector<Point> got = Decode(gateway::EncodeWriteRequest(cases), &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::pair<std::string, std::string>> want;
    for (const Label& l : cases[i].labels) want.emplace_back(l.name, l.value);
    want.emplace_back("__name__", cases[i].name);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got[i].labels, want);  // sorted by name, __name__ in its place
    EXPECT_EQ(got[i].value, cases[i].value);
    EXPECT_EQ(got[i].timestampMs, cases[i].timestampMs);
  }
}

TEST(AppendWriteRequest, IsTheBytesOfTheProtocolsOwnSerializer) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Sample> cases = {
      MakeSample("sorvane_load1", {{"gateway", "gw:8480"}, {"node", "web-1"}}, 0.25, 1700000000123),
      MakeSample("m", {{"A", "upper"}, {"Z_", "z"}, {"a", "lower"}}, -1, 1),
      // Defaults proto3 leaves out: 0, an empty value, time 0; -0.0 is not the default.
      MakeSample("m", {{"empty", ""}}, 0, 0),
      MakeSample("m", {}, -0.0, -5),
      MakeSample("m", {{"name", "\xce\xbb \"quoted\" \\ new\nline"}}, inf, INT64_MIN),
      MakeSample("m", {}, std::numeric_limits<double>::quiet_NaN(), INT64_MAX),
      MakeSample(std::string(300, 'n'), {{std::string(200, 'k'), std::string(70000, 'v')}}, 1e-300,
                 7),
  };
  prometheus::WriteRequest scratch;
  gateway::EncodeWriteRequest(cases, scratch);  // leaves the message of the cases in scratch
  std::string want;
  ASSERT_TRUE(scratch.SerializeToString(&want));
  std::string got = "prefix";
  gateway::AppendWriteRequest(cases, got);
  EXPECT_EQ(got, "prefix" + want);
  // Pieces concatenate into the request of all of them.
  std::string joined;
  for (const Sample& s : cases) gateway::AppendWriteRequest({s}, joined);
  EXPECT_EQ(joined, want);
}

TEST(EncodeWriteRequest, KeepsNaNAndAnEmptyRequest) {
  std::vector<Point> got = Decode(gateway::EncodeWriteRequest(
      {MakeSample("m", {}, std::numeric_limits<double>::quiet_NaN(), 7)}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::isnan(got[0].value));
  std::string error;
  EXPECT_TRUE(Decode(gateway::EncodeWriteRequest({}), &error).empty());
  EXPECT_EQ(error, "");
}

// A store tells a staleness marker from any other NaN by its exact bits, on both encoders.
TEST(EncodeWriteRequest, WritesTheStalenessMarkersBitsExactly) {
  const std::vector<Sample> cases = {
      MakeSample("m", {}, gateway::kStaleMarker, 7),
      MakeSample("m", {}, std::numeric_limits<double>::quiet_NaN(), 8)};
  std::string appended;
  gateway::AppendWriteRequest(cases, appended);
  std::string compressed;
  snappy::Compress(appended.data(), appended.size(), &compressed);
  for (const std::string& body : {gateway::EncodeWriteRequest(cases), compressed}) {
    std::vector<Point> got = Decode(body);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::bit_cast<uint64_t>(got[0].value), 0x7ff0000000000002u);
    EXPECT_TRUE(gateway::IsStaleMarker(got[0].value));
    EXPECT_TRUE(std::isnan(got[1].value));
    EXPECT_FALSE(gateway::IsStaleMarker(got[1].value));
  }
}

TEST(EncodeWriteRequest, AReusedMessageHoldsOnlyTheLatestBatch) {
  prometheus::WriteRequest scratch;
  const std::vector<Sample> first = NodeSamples("a", 1000, 5);
  const std::vector<Sample> second = NodeSamples("b", 2000, 2);
  EXPECT_EQ(gateway::EncodeWriteRequest(first, scratch), gateway::EncodeWriteRequest(first));
  const std::string body = gateway::EncodeWriteRequest(second, scratch);
  EXPECT_EQ(body, gateway::EncodeWriteRequest(second));
  std::vector<Point> got = Decode(body);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].labels.back(), (std::pair<std::string, std::string>{"node", "b"}));
}

TEST(EncodeWriteRequest, CompressesARealisticBatch) {
  std::vector<Sample> batch;
  for (int n = 0; n < 50; ++n) {
    for (const Sample& s : NodeSamples("node-" + std::to_string(n), 1700000000000, 40)) {
      batch.push_back(s);
    }
  }
  prometheus::WriteRequest request;
  std::string body = gateway::EncodeWriteRequest(batch);
  std::string raw;
  ASSERT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  EXPECT_LT(body.size(), raw.size() / 2);
  EXPECT_EQ(Decode(body).size(), batch.size());
}

// The value of a point's `node` label, empty when it has none.
std::string NodeOf(const Point& p) {
  for (const auto& [k, v] : p.labels) {
    if (k == "node") return v;
  }
  return "";
}

TEST(SplitWriteRequestByNode, PutsEachNodeWholeInOneHalfInItsOrder) {
  struct Case {
    std::vector<std::string> order;  // the node of each sample; "-" for a series without one
    std::set<std::string> first;     // the nodes of the first half
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, {"a"}},
      {{"a", "b", "a", "c", "b", "a"}, {"a"}},
      {{"a", "b", "c", "d", "d", "c", "b", "a"}, {"a", "b"}},
      {{"a", "b", "c", "d", "e"}, {"a", "b"}},
      {{"-", "a", "-"}, {""}},  // points without the label keep together as one more node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.order));
    std::vector<Sample> batch;
    for (size_t i = 0; i < c.order.size(); ++i) {
      std::vector<Label> labels = {{"i", std::to_string(i)}};
      if (c.order[i] != "-") labels.push_back({"node", c.order[i]});
      batch.push_back(
          MakeSample("m", labels, static_cast<double>(i), 1000 + static_cast<int64_t>(i)));
    }
    std::optional<gateway::RequestHalves> halves =
        gateway::SplitWriteRequestByNode(gateway::EncodeWriteRequest(batch));
    ASSERT_TRUE(halves.has_value());
    std::vector<Point> first = Decode(halves->first);
    std::vector<Point> second = Decode(halves->second);
    EXPECT_EQ(halves->firstPoints, first.size());
    EXPECT_EQ(halves->secondPoints, second.size());
    ASSERT_EQ(first.size() + second.size(), batch.size());
    // Each sample once, in the half of its node, the batch's order kept within each half.
    std::vector<double> want[2];
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string node = c.order[i] == "-" ? "" : c.order[i];
      want[c.first.count(node) ? 0 : 1].push_back(static_cast<double>(i));
    }
    std::vector<double> got[2];
    for (const Point& p : first) got[0].push_back(p.value);
    for (const Point& p : second) got[1].push_back(p.value);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    for (const Point& p : first) {
      EXPECT_EQ(p.timestampMs, 1000 + static_cast<int64_t>(p.value));
      EXPECT_EQ(p.labels.front(), (std::pair<std::string, std::string>{"__name__", "m"}));
    }
  }
}

TEST(SplitWriteRequestByNode, LeavesOneNodeAndWhatItCannotReadWhole) {
  EXPECT_FALSE(
      gateway::SplitWriteRequestByNode(gateway::EncodeWriteRequest(NodeSamples("a", 1, 5))));
  EXPECT_FALSE(gateway::SplitWriteRequestByNode(gateway::EncodeWriteRequest({})));
  EXPECT_FALSE(gateway::SplitWriteRequestByNode("not snappy at all"));
  std::string notProtobuf;
  const std::string junk = "\xff\xff\xff\xff";
  snappy::Compress(junk.data(), junk.size(), &notProtobuf);
  EXPECT_FALSE(gateway::SplitWriteRequestByNode(notProtobuf));
}

// A remote-write receiver of the test on loopback: answers each request with the next scripted
// status (204 once the script is done) and keeps what it accepted. Plain sockets and poll, enough
// HTTP/1.1 for one client that keeps its connection alive.
class TestStore {
 public:
  explicit TestStore(int port = 0) : listener_("127.0.0.1", static_cast<uint16_t>(port)) {
    EXPECT_TRUE(listener_.ok()) << "cannot listen on port " << port;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestStore() {
    stop_ = true;
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/write"; }
  struct Scripted {
    int status;
    std::string headers = {};  // lines, each ending in \r\n
    std::string body = "refused for the test\nsecond line";
  };
  void Script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    script_.clear();
    for (int s : statuses) script_.push_back(Scripted{s});
  }
  void ScriptReplies(std::vector<Scripted> replies) {
    std::lock_guard lock(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  // Once the script is done, refuses with Prometheus's 400 "out of bounds" a whole request holding
  // a point before `ms`.
  void RefuseOlderThan(int64_t ms) {
    std::lock_guard lock(mu_);
    min_ms_ = ms;
  }
  // Once the script is done, takes each series' points only in time order, as Prometheus does:
  // a whole request holding a point older than its series' newest, or at that time with another
  // value, is refused with 400 "out of order sample"; the same point again is taken silently.
  void InOrderOnly() {
    std::lock_guard lock(mu_);
    in_order_ = true;
  }
  // Keeps the points of the next `n` requests and never answers them, as a store does that takes
  // a request just as the gateway stops.
  void KeepWithoutAnswer(int n) {
    std::lock_guard lock(mu_);
    silent_ = n;
  }
  // When each request arrived.
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Once the script is done, refuses with 400 a whole request holding a point of one of `nodes`, as
  // a store does for points it cannot take.
  void RefuseNodes(std::set<std::string> nodes) {
    std::lock_guard lock(mu_);
    refused_nodes_ = std::move(nodes);
  }
  std::vector<Point> points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<size_t> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // A header of the last request, by its lower-case name.
  std::string Header(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "<none>" : it->second;
  }
  // Waits until `n` points arrived or `limit` passed.
  bool WaitForPoints(size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (points().size() < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return points().size() >= n;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
  };

  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, ""});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        Conn& c = conns[i - 1];
        if (fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        while (Answer(c)) {
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const Conn& c : conns) ::close(c.fd);
  }

  // Answers the first request of `c.in` when it has arrived whole; false when it has not.
  bool Answer(Conn& c) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::map<std::string, std::string> headers;
    for (const std::string& line : testsupport::SplitLines(c.in.substr(0, end))) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      headers[name] = value;
    }
    size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
    if (c.in.size() < end + 4 + length) return false;
    std::string body = c.in.substr(end + 4, length);
    c.in.erase(0, end + 4 + length);
    Scripted answer{204, "", ""};
    {
      std::lock_guard lock(mu_);
      ++requests_;
      times_.push_back(Clock::now());
      headers_ = headers;
      std::vector<Point> got = Decode(body);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      } else if (std::any_of(got.begin(), got.end(),
                             [&](const Point& p) { return refused_nodes_.count(NodeOf(p)) > 0; })) {
        answer = Scripted{400};
      } else if (std::any_of(got.begin(), got.end(),
                             [&](const Point& p) { return p.timestampMs < min_ms_; })) {
        answer = Scripted{400, "", "out of bounds"};
      } else if (in_order_ && std::any_of(got.begin(), got.end(), [&](const Point& p) {
                   auto it = newest_.find(testing::PrintToString(p.labels));
                   return it != newest_.end() &&
                          (p.timestampMs < it->second.first ||
                           (p.timestampMs == it->second.first && p.value != it->second.second));
                 })) {
        answer = Scripted{400, "", "out of order sample"};
      }
      if (answer.status / 100 == 2) {
        batches_.push_back(got.size());
        for (Point& p : got) {
          const std::string key = testing::PrintToString(p.labels);
          if (in_order_) {
            auto it = newest_.find(key);
            if (it != newest_.end() && it->second.first == p.timestampMs) continue;
            newest_[key] = {p.timestampMs, p.value};
          }
          points_.push_back(std::move(p));
        }
      }
      if (silent_ > 0) {
        --silent_;
        return true;
      }
    }
    const std::string& reply = answer.body;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n" +
                      answer.headers + "Content-Length: " + std::to_string(reply.size()) +
                      "\r\n\r\n" + reply;
    EXPECT_EQ(::write(c.fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    return true;
  }

  testsupport::SilentListener listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<Scripted> script_;
  int64_t min_ms_ = INT64_MIN;
  bool in_order_ = false;
  int silent_ = 0;
  std::map<std::string, std::pair<int64_t, double>> newest_;
  std::vector<Clock::time_point> times_;
  std::set<std::string> refused_nodes_;
  std::vector<Point> points_;
  std::vector<size_t> batches_;
  std::map<std::string, std::string> headers_;
  int requests_ = 0;
};

// The value of one line of the metrics page, by its full series text; -1 when absent.
double MetricValue(const std::string& page, const std::string& series) {
  for (const std::string& line : testsupport::SplitLines(page)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TargetOptions Fast(const std::string& url, size_t lanes = 4) {
  TargetOptions o;
  o.url = url;
  o.queue.lanes = lanes;
  o.sender.batchDelay = 50ms;
  o.sender.minBackoff = 20ms;
  o.sender.maxBackoff = 200ms;
  o.sender.client.timeout = 5s;
  return o;
}

std::unique_ptr<Target> Open(const TargetOptions& o) {
  auto target = Target::Open(o);
  EXPECT_FALSE(target.error) << target.error.text();
  return std::move(target.value);
}

void Enqueue(Target& target, const std::string& node, const std::vector<Sample>& samples) {
  common::Error e = target.Enqueue(node, samples);
  EXPECT_FALSE(e) << e.text();
}

double Dropped(const Target& target, const std::string& reason) {
  return TargetMetric(target, "sorvane_gateway_dropped_samples_total",
                      ",reason=\"" + reason + "\"");
}

// Waits until `done` or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(Record, CarriesItsNodeTimeAndRequest) {
  for (const std::string& node : {std::string(), std::string("n"), std::string(300, 'x')}) {
    const std::string record = gateway::EncodeRecord(node, -5, "payload");
    auto view = gateway::ParseRecord(record);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->node, node);
    EXPECT_EQ(view->newestMs, -5);
    EXPECT_EQ(view->writeRequest, "payload");
    // Cut anywhere before the request, it is not a record.
    for (size_t cut = 0; cut < record.size() - 7; ++cut) {
      EXPECT_FALSE(gateway::ParseRecord(std::string_view(record).substr(0, cut))) << cut;
    }
  }
  EXPECT_FALSE(gateway::ParseRecord(std::string("\x02\x01n12345678", 11)));  // another version
  // An upload's record is the uncompressed request of its samples, which concatenate.
  const std::vector<Sample> a = NodeSamples("a", 1000, 2), b = NodeSamples("b", 2000, 1);
  const std::string recordA = gateway::EncodeUpload("a", a),
                    recordB = gateway::EncodeUpload("b", b);
  auto ra = gateway::ParseRecord(recordA);
  auto rb = gateway::ParseRecord(recordB);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->newestMs, 1000);
  std::string joined = std::string(ra->writeRequest) + std::string(rb->writeRequest);
  std::string body;
  snappy::Compress(joined.data(), joined.size(), &body);
  std::vector<Point> both = Decode(body);
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(NodeOf(both[0]), "a");
  EXPECT_EQ(NodeOf(both[2]), "b");
  EXPECT_EQ(both[2].timestampMs, 2000);
}

TEST(Record, TheDefaultQueueHoldsTwoHoursOfAThousandNodes) {
  // A typical upload: every section of the golden sample, through the fleet as the gateway maps it.
  gateway::Fleet fleet(gateway::FleetOptions{"gateway.example:8480", 100, 3600s});
  const common::Data sample = testsupport::GoldenSample();
  gateway::FleetUpdate u =
      fleet.Prepare("node-0001.example", sample, Clock::now(), sample.WhenSeconds * 1000);
  fleet.Commit(u);
  const size_t record = gateway::EncodeUpload("node-0001.example", u.samples).size() + 36;
  const size_t nodeHour = record * 60;
  std::printf("one upload: %zu series, %zu bytes queued; a node-hour at 60 s: %.2f MiB\n",
              u.samples.size(), record, static_cast<double>(nodeHour) / (1 << 20));
  EXPECT_GE(gateway::kDefaultQueueBytes, 2 * 1000 * nodeHour);
  EXPECT_LE(gateway::kDefaultQueueBytes, 3 * 2 * 1000 * nodeHour);  // and not wastefully more
}

TEST(Target, SendsTheProtocolHeadersAndTheSamples) {
  TestStore store;
  TargetOptions o = Fast(store.url());
  o.authorization = "Bearer t0ken";
  auto target = Open(o);
  std::vector<Sample> samples = NodeSamples("a", 1000, 3);
  Enqueue(*target, "a", samples);
  ASSERT_TRUE(store.WaitForPoints(3));
  EXPECT_EQ(store.Header("content-encoding"), "snappy");
  EXPECT_EQ(store.Header("content-type"), "application/x-protobuf");
  EXPECT_EQ(store.Header("x-prometheus-remote-write-version"), "0.1.0");
  EXPECT_TRUE(store.Header("user-agent").starts_with("sorvane-gateway/"))
      << store.Header("user-agent");
  EXPECT_EQ(store.Header("authorization"), "Bearer t0ken");
  std::vector<Point> got = store.points();
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(got[i].value, samples[i].value);
    EXPECT_EQ(got[i].timestampMs, 1000);
  }
  target->Drain(5s);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 3);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"204\""), 1);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_write_duration_seconds_count"), 1);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_queue_bytes"), 0);
}

TEST(Target, WithoutAuthorizationSendsNone) {
  TestStore store;
  auto target = Open(Fast(store.url()));
  Enqueue(*target, "a", NodeSamples("a", 1000));
  ASSERT_TRUE(store.WaitForPoints(1));
  EXPECT_EQ(store.Header("authorization"), "<none>");
}

TEST(Sender, BatchesBySizeThenByTime) {
  TestStore store;
  TargetOptions o = Fast(store.url(), 1);
  o.sender.batchSamples = 4;
  o.sender.batchDelay = 1s;  // long enough for the ten calls, even on a busy machine
  auto target = Open(o);
  for (int64_t t = 1; t <= 10; ++t) Enqueue(*target, "n" + std::to_string(t), NodeSamples("x", t));
  ASSERT_TRUE(store.WaitForPoints(10));
  EXPECT_EQ(store.batches(), (std::vector<size_t>{4, 4, 2}));
}

TEST(Sender, RetriesServerErrorsAndTooManyRequestsUntilDelivered) {
  TestStore store;
  store.Script({503, 500, 429});
  auto target = Open(Fast(store.url()));
  Enqueue(*target, "a", NodeSamples("a", 1000, 2));
  ASSERT_TRUE(store.WaitForPoints(2));
  target->Drain(5s);
  EXPECT_EQ(store.requests(), 4);
  EXPECT_EQ(store.points().size(), 2u);  // delivered once
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 3);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"503\""), 1);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"429\""), 1);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 2);
}

TEST(Sender, WaitsWhatTheStoreAsksThenBacksOffExponentiallyUpToItsCap) {
  TestStore store;
  // Retry-After of 1 s, then five failures that say nothing.
  store.ScriptReplies({{429, "Retry-After: 1\r\n"}, {503}, {503}, {503}, {503}, {503}});
  TargetOptions o = Fast(store.url(), 1);
  o.sender.minBackoff = 40ms;
  o.sender.maxBackoff = 160ms;
  StdoutCapture out;
  auto target = Open(o);
  Enqueue(*target, "a", NodeSamples("a", 1000));
  ASSERT_TRUE(store.WaitForPoints(1, 20s));
  std::vector<Clock::time_point> t = store.times();
  out.Finish();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_GE(t[1] - t[0], 1s);
  // Then each wait is at least half of minBackoff doubled per failure (the 429 was the first),
  // up to maxBackoff: the other half is random.
  const std::vector<std::chrono::milliseconds> floor = {40ms, 80ms, 80ms, 80ms, 80ms};
  for (size_t i = 0; i < floor.size(); ++i) EXPECT_GE(t[i + 2] - t[i + 1], floor[i]) << i;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 6);
}

TEST(Sender, DropsAndCountsABatchRefusedWithOtherClientErrors) {
  for (int status : {400, 401, 404, 413}) {
    SCOPED_TRACE(status);
    TestStore store;
    store.Script({status});
    TargetOptions o = Fast(store.url(), 1);
    o.authorization = "Basic c2VjcmV0";
    StdoutCapture out;
    auto target = Open(o);
    Enqueue(*target, "a", NodeSamples("a", 1000, 3));
    // The next batch goes out once the refused one is dropped.
    WaitUntil([&] { return Dropped(*target, "rejected") >= 3; }, 5s);
    Enqueue(*target, "a", NodeSamples("a", 2000, 2));
    ASSERT_TRUE(store.WaitForPoints(2));
    target->Drain(5s);
    std::string said = out.Finish();
    EXPECT_EQ(store.requests(), 2);
    EXPECT_EQ(store.points()[0].timestampMs, 2000);
    EXPECT_EQ(Dropped(*target, "rejected"), 3);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 0);
    EXPECT_NE(said.find("Remote write to " + store.url() + " refused 3 samples: HTTP " +
                        std::to_string(status) + " refused for the test\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("c2VjcmV0"), std::string::npos);
  }
}

TEST(Sender, ARefusedRequestOfSeveralNodesCostsOnlyTheNodesTheStoreRefuses) {
  struct Case {
    int nodes;
    std::set<std::string> refused;
    int requests;  // -1: at most two more per halving for each refused node
  };
  const std::vector<Case> cases = {
      {2, {"n0"}, 3},         // the whole, then each node alone
      {8, {"n5"}, 7},         // the whole, then a pair at each of 3 halvings
      {5, {"n0", "n4"}, -1},  // refused nodes in both halves
      {6, {"n0", "n1", "n2", "n3", "n4", "n5"}, 11},  // every node: each alone in the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.refused));
    TestStore store;
    store.RefuseNodes(c.refused);
    TargetOptions o = Fast(store.url(), 1);
    o.sender.batchDelay = 1s;  // one request for all, even on a busy machine
    StdoutCapture out;
    auto target = Open(o);
    const int perNode = 3;
    for (int n = 0; n < c.nodes; ++n) {
      const std::string node = "n" + std::to_string(n);
      Enqueue(*target, node, NodeSamples(node, 1000, perNode));
    }
    target->Drain(5s);
    std::string said = out.Finish();
    std::map<std::string, size_t> stored;
    for (const Point& p : store.points()) ++stored[NodeOf(p)];
    for (int n = 0; n < c.nodes; ++n) {
      const std::string node = "n" + std::to_string(n);
      EXPECT_EQ(stored[node], c.refused.count(node) ? 0u : static_cast<size_t>(perNode)) << node;
    }
    const double refused = static_cast<double>(c.refused.size() * perNode);
    EXPECT_EQ(Dropped(*target, "rejected"), refused);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"),
              c.nodes * perNode - refused);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_queue_bytes"), 0);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_split_requests_total"), store.requests() - 1);
    if (c.requests >= 0) {
      EXPECT_EQ(store.requests(), c.requests);
    } else {
      const int halvings = static_cast<int>(std::ceil(std::log2(c.nodes)));
      EXPECT_LE(store.requests(), 1 + 2 * halvings * static_cast<int>(c.refused.size()));
    }
    EXPECT_NE(said.find("refused " + std::to_string(perNode) + " samples: HTTP 400"),
              std::string::npos)
        << said;
  }
}

TEST(Sender, ARefusalOfTheWholeRequestIsNotSplit) {
  // Credentials, address or media type refused: each half would be refused the same.
  for (int status : {401, 403, 404, 415}) {
    SCOPED_TRACE(status);
    TestStore store;
    store.Script({status});
    TargetOptions o = Fast(store.url(), 1);
    o.sender.batchDelay = 1s;
    StdoutCapture out;
    auto target = Open(o);
    for (const char* node : {"a", "b", "c", "d"})
      Enqueue(*target, node, NodeSamples(node, 1000, 2));
    target->Drain(5s);
    out.Finish();
    EXPECT_EQ(store.requests(), 1);
    EXPECT_EQ(Dropped(*target, "rejected"), 8);
    EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_split_requests_total"), 0);
  }
}

TEST(Sender, ARedirectIsAConfigurationErrorRetriedWholeAndSaidOnce) {
  TestStore store;
  const std::string moved = "http://127.0.0.1:1/elsewhere";
  store.ScriptReplies({{307, "Location: " + moved + "\r\n"},
                       {307, "Location: " + moved + "\r\n"},
                       {308, "Location: " + moved + "\r\n"}});
  TargetOptions o = Fast(store.url(), 1);
  o.sender.batchDelay = 1s;
  StdoutCapture out;
  auto target = Open(o);
  for (const char* node : {"a", "b", "c", "d"}) Enqueue(*target, node, NodeSamples(node, 1000, 2));
  ASSERT_TRUE(store.WaitForPoints(8));
  target->Drain(5s);
  std::string said = out.Finish();
  EXPECT_EQ(store.requests(), 4);
  EXPECT_EQ(store.batches(), (std::vector<size_t>{8}));  // whole, never split
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_split_requests_total"), 0);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 3);
  EXPECT_EQ(Dropped(*target, "rejected"), 0);
  EXPECT_EQ(Count(said, "is redirected"), 1) << said;
  EXPECT_NE(said.find("to " + moved + ": a configuration error"), std::string::npos) << said;
}

TEST(Sender, HalvesOfARefusedRequestAreRetriedLikeAnyOther) {
  TestStore store;
  // The whole is refused for "b"; the first half then meets a 503 and is sent again.
  store.Script({400, 503});
  TargetOptions o = Fast(store.url(), 1);
  o.sender.batchDelay = 1s;
  StdoutCapture out;
  auto target = Open(o);
  for (const char* node : {"a", "b"}) Enqueue(*target, node, NodeSamples(node, 1000, 2));
  store.RefuseNodes({"b"});
  target->Drain(5s);
  out.Finish();
  std::map<std::string, size_t> stored;
  for (const Point& p : store.points()) ++stored[NodeOf(p)];
  EXPECT_EQ(stored, (std::map<std::string, size_t>{{"a", 2}}));
  EXPECT_EQ(store.requests(), 4);  // the whole, "a" twice, "b"
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_retries_total"), 1);
  EXPECT_EQ(Dropped(*target, "rejected"), 2);
}

TEST(Sender, LanesKeepEachNodesSamplesInOrder) {
  TestStore store;
  // Failures here and there, so lanes fall behind one another.
  store.Script({503, 204, 503, 204, 204, 503, 503});
  TargetOptions o = Fast(store.url(), 4);
  o.sender.batchSamples = 7;
  o.sender.batchDelay = 5ms;
  auto target = Open(o);
  const int nodes = 12, rounds = 15;
  for (int r = 0; r < rounds; ++r) {
    for (int n = 0; n < nodes; ++n) {
      const std::string node = "n" + std::to_string(n);
      Enqueue(*target, node, NodeSamples(node, 1000 + r));
    }
  }
  ASSERT_TRUE(store.WaitForPoints(nodes * rounds));
  target->Drain(5s);
  std::map<std::string, std::vector<int64_t>> times;
  for (const Point& p : store.points()) times[NodeOf(p)].push_back(p.timestampMs);
  ASSERT_EQ(times.size(), static_cast<size_t>(nodes));
  for (const auto& [node, t] : times) {
    EXPECT_EQ(t.size(), static_cast<size_t>(rounds)) << node;
    EXPECT_TRUE(std::is_sorted(t.begin(), t.end())) << node << testing::PrintToString(t);
  }
  EXPECT_GT(store.requests(), 4);
}

TEST(Sender, ABatchWhollyTooOldIsDroppedInAFewRequests) {
  TestStore store;
  store.RefuseOlderThan(INT64_MAX);  // everything
  TargetOptions o = Fast(store.url(), 1);
  o.sender.batchDelay = 1s;
  StdoutCapture out;
  auto target = Open(o);
  const int nodes = 64;
  for (int n = 0; n < nodes; ++n) {
    const std::string node = "n" + std::to_string(n);
    Enqueue(*target, node, NodeSamples(node, 1000 + n, 2));
  }
  target->Drain(5s);
  std::string said = out.Finish();
  EXPECT_EQ(Dropped(*target, "too_old"), 2 * nodes);
  EXPECT_EQ(Dropped(*target, "rejected"), 0);
  // The whole, then the nodes that start latest each time: each refusal proves the others too old.
  EXPECT_LE(store.requests(), 2 * 6 + 2) << said;
  EXPECT_NE(said.find("as too old: HTTP 400 out of bounds"), std::string::npos) << said;
}

TEST(Sender, OfABatchPartlyTooOldOnlyTheTooOldAreDropped) {
  TestStore store;
  const int nodes = 40;
  const int64_t bound = 1000 + 13;  // the first 13 nodes' samples are too old
  store.RefuseOlderThan(bound);
  TargetOptions o = Fast(store.url(), 1);
  o.sender.batchDelay = 1s;
  StdoutCapture out;
  auto target = Open(o);
  for (int n = 0; n < nodes; ++n) {
    const std::string node = "n" + std::to_string(n);
    Enqueue(*target, node, NodeSamples(node, 1000 + n));
  }
  target->Drain(5s);
  std::string said = out.Finish();
  std::set<int64_t> stored;
  for (const Point& p : store.points()) stored.insert(p.timestampMs);
  std::set<int64_t> want;
  for (int64_t t = bound; t < 1000 + nodes; ++t) want.insert(t);
  EXPECT_EQ(stored, want);
  EXPECT_EQ(Dropped(*target, "too_old"), 13);
  EXPECT_LE(store.requests(), 2 * 6 + 2) << said;  // a few per halving, never one per node
}

TEST(Sender, MaxSampleAgeDropsOlderSamplesBeforeSending) {
  TestStore store;
  TargetOptions o = Fast(store.url(), 1);
  o.sender.maxSampleAge = 3600s;
  o.sender.batchDelay = 1s;
  auto target = Open(o);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Enqueue(*target, "old", NodeSamples("old", now - 7200'000, 3));
  Enqueue(*target, "new", NodeSamples("new", now, 2));
  target->Drain(5s);
  ASSERT_EQ(store.points().size(), 2u);
  EXPECT_EQ(NodeOf(store.points()[0]), "new");
  EXPECT_EQ(store.requests(), 1);
  EXPECT_EQ(Dropped(*target, "too_old"), 3);
}

// A store asking to wait days is waited on for the bound, then asked again.
TEST(Sender, ARetryAfterOfDaysIsHonouredUpToTheCap) {
  TestStore store;
  store.ScriptReplies({{503, "Retry-After: 172800\r\n"}});
  TargetOptions o = Fast(store.url(), 1);
  o.sender.maxRetryAfter = 700ms;
  StdoutCapture out;
  auto target = Open(o);
  Enqueue(*target, "a", NodeSamples("a", 1000));
  ASSERT_TRUE(store.WaitForPoints(1, 30s)) << "still waiting after the cap";
  const std::vector<Clock::time_point> t = store.times();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(t[1] - t[0], 700ms);
  target->Drain(5s);
  out.Finish();
}

// Stopped while the store was taking a batch, the next start sends the batch again: a store that
// takes points only in order already holds it and refuses it, and that refusal costs none of the
// points it lacks, nor counts as a refusal.
TEST(Target, AfterARestartAStoreHoldingWhatWasBeingSentGetsTheRestInOrder) {
  testsupport::TempDir dir;
  TestStore store;
  store.InOrderOnly();
  TargetOptions o = Fast(store.url(), 1);
  o.queue.dir = dir.path() + "/q";
  o.sender.batchDelay = 200ms;
  StdoutCapture out;
  {
    store.KeepWithoutAnswer(1);
    auto target = Open(o);
    for (int64_t t = 1; t <= 6; ++t) Enqueue(*target, "a", NodeSamples("a", t * 1000, 2));
    ASSERT_TRUE(store.WaitForPoints(12));
    target->Drain(200ms);  // the request is under way: it stays queued, handed out
  }
  auto target = Open(o);
  for (int64_t t = 7; t <= 10; ++t) Enqueue(*target, "a", NodeSamples("a", t * 1000, 2));
  ASSERT_TRUE(store.WaitForPoints(20));
  target->Drain(5s);
  const std::string said = out.Finish();
  std::map<std::string, std::vector<int64_t>> series;
  for (const Point& p : store.points()) series[testing::PrintToString(p.labels)].push_back(p.timestampMs);
  ASSERT_EQ(series.size(), 2u);
  for (const auto& [key, times] : series) {
    EXPECT_EQ(times, (std::vector<int64_t>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000,
                                           10000}))
        << key;
  }
  EXPECT_EQ(Dropped(*target, "rejected"), 0) << said;
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_resent_samples_total"), 12);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_samples_sent_total"), 8);
  EXPECT_EQ(TargetMetric(*target, "sorvane_gateway_queue_bytes"), 0);
}

TEST(Target, AFullQueueDropsItsOldestAndDeliversTheNewestWhenTheStoreReturns) {
  const int port = testsupport::FreePort();  // nothing listens there yet
  TargetOptions o = Fast("http://127.0.0.1:" + std::to_string(port) + "/api/v1/write", 1);
  o.sender.batchSamples = 10;
  const size_t record = gateway::EncodeUpload("node", NodeSamples("node", 1000)).size() + 64;
  o.queue.maxBytes = record * 20;
  StdoutCapture out;
  auto target = Open(o);
  for (int64_t t = 1; t <= 200; ++t) Enqueue(*target, "node", NodeSamples("node", t * 1000));
  const double dropped = Dropped(*target, "queue_full");
  const double queued = TargetMetric(*target, "sorvane_gateway_queue_bytes");
  WaitUntil([&] {
    return TargetMetric(*target, "sorvane_gateway_write_requests_total", ",code=\"error\"") >= 1;
  });
  std::vector<Point> got;
  {
    TestStore store(port);
    target->Drain(10s);
    got = store.points();
  }
  const double sent = TargetMetric(*target, "sorvane_gateway_samples_sent_total");
  target.reset();
  std::string said = out.Finish();
  EXPECT_GE(dropped, 150);
  EXPECT_LE(queued, static_cast<double>(o.queue.maxBytes));
  ASSERT_EQ(got.size(), static_cast<size_t>(sent)) << said;
  ASSERT_EQ(static_cast<double>(got.size()), 200 - dropped) << said;  // nothing else lost
  EXPECT_EQ(got.back().timestampMs, 200000);                          // the newest kept
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].timestampMs, got[i - 1].timestampMs);
}

TEST(Target, DrainStopsWithinItsBudgetAndCountsWhatIsLeft) {
  const int port = testsupport::FreePort();
  StdoutCapture out;
  auto target = Open(Fast("http://127.0.0.1:" + std::to_string(port) + "/w"));
  Enqueue(*target, "a", NodeSamples("a", 1000, 5));
  auto start = Clock::now();
  target->Drain(300ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(Dropped(*target, "shutdown"), 5);
  // After Drain: refused, counted, never sent.
  EXPECT_TRUE(target->Enqueue("a", NodeSamples("a", 2000, 1)));
  EXPECT_EQ(Dropped(*target, "shutdown"), 6);
  EXPECT_NE(out.Finish().find("stopped with 5 samples unsent"), std::string::npos);
}

TEST(Target, DrainSendsWhatIsQueuedBeforeTheBatchDelay) {
  TestStore store;
  TargetOptions o = Fast(store.url());
  o.sender.batchDelay = 60s;
  auto target = Open(o);
  Enqueue(*target, "a", NodeSamples("a", 1000, 3));
  target->Drain(5s);
  EXPECT_EQ(store.points().size(), 3u);
}

TEST(Target, DrainEndsATransferThatHangs) {
  // A peer that accepts and never answers.
  testsupport::SilentListener listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  TargetOptions o = Fast("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/w");
  o.sender.client.timeout = 60s;
  auto target = Open(o);
  Enqueue(*target, "a", NodeSamples("a", 1000, 1));
  std::this_thread::sleep_for(200ms);  // the sender is now waiting for the reply
  auto start = Clock::now();
  target->Drain(200ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Dropped(*target, "shutdown"), 1);
}

// The status page's row of a store, from the target's own state: while the store fails, the
// samples wait in the queue, the lag grows from the oldest of them and the failure is told with
// its time; once delivered, the queue is empty and the failure stays as the last one.
TEST(Target, StatusTellsTheQueueTheLagAndTheLastFailure) {
  TestStore store;
  store.Script(std::vector<int>(100000, 503));
  auto target = Open(Fast(store.url()));
  const auto wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = wall();
  Enqueue(*target, "a", NodeSamples("a", before - 5000, 3));
  ASSERT_TRUE(WaitUntil([&] { return store.requests() >= 2; }));
  gateway::StoreStatus s = target->Status(before + 1000);
  EXPECT_EQ(s.name, store.url());
  EXPECT_EQ(s.queueSamples, 3u);
  EXPECT_GT(s.queueBytes.value_or(0), 0u);
  EXPECT_EQ(s.queueLimitBytes, gateway::QueueOptions{}.maxBytes);
  EXPECT_EQ(s.lagSeconds, 6.0);
  EXPECT_NE(s.lastError.find("503"), std::string::npos) << s.lastError;
  EXPECT_GE(s.lastErrorMs, before);
  EXPECT_LE(s.lastErrorMs, wall());
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].first, "503");
  EXPECT_GE(s.requests[0].second, 2u);
  EXPECT_EQ(s.dropped.size(), 6u);

  store.Script({});
  ASSERT_TRUE(store.WaitForPoints(3));
  ASSERT_TRUE(WaitUntil([&] { return target->Status(wall()).queueSamples == 0u; }));
  gateway::StoreStatus after = target->Status(wall());
  EXPECT_EQ(after.lagSeconds, std::nullopt);
  EXPECT_EQ(after.lastError, s.lastError);
  EXPECT_EQ(after.lastErrorMs >= s.lastErrorMs, true);
  EXPECT_EQ(after.requests.back().first, "503");
  EXPECT_EQ(after.requests.front().first, "204");
  target->Drain(5s);
}

TEST(Target, MetricsOfSeveralTargetsShareEachFamily) {
  TestStore store;
  auto one = Open(Fast(store.url()));
  auto two = Open(Fast("http://u:secret@127.0.0.1:1/api/v1/write"));
  std::string page = "# TYPE sorvane_gateway_nodes gauge\nsorvane_gateway_nodes 3\n";
  gateway::Target::WriteMetrics({one.get(), two.get()}, page);
  EXPECT_EQ(page.find("secret"), std::string::npos);
  std::vector<std::string> lines = testsupport::SplitLines(page);
  std::vector<std::string> families, helped;
  for (const std::string& l : lines) {
    if (l.starts_with("# TYPE ")) families.push_back(l.substr(7, l.find(' ', 7) - 7));
    if (l.starts_with("# HELP ")) helped.push_back(l.substr(7, l.find(' ', 7) - 7));
  }
  std::vector<std::string> sorted = families;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << page;
  // Every family of the targets has its HELP line, once.
  EXPECT_EQ(std::vector<std::string>(families.begin() + 1, families.end()), helped) << page;
  // Every sample line sits under its own family's TYPE line.
  std::string family;
  for (const std::string& l : lines) {
    if (l.starts_with("# HELP ")) continue;
    if (l.starts_with("# TYPE ")) {
      family = l.substr(7, l.find(' ', 7) - 7);
      continue;
    }
    EXPECT_TRUE(l.starts_with(family)) << l << " under " << family;
  }
  for (const std::string& t : {one->name(), std::string("http://127.0.0.1:1/api/v1/write")}) {
    EXPECT_EQ(MetricValue(page, "sorvane_gateway_samples_sent_total{target=\"" + t + "\"}"), 0)
        << page;
    for (const char* reason :
         {"too_old", "queue_full", "rejected", "out_of_order", "write_error", "shutdown"}) {
      EXPECT_EQ(
          MetricValue(page, fmt::format("sorvane_gateway_dropped_samples_total{{reason=\"{}\","
                                        "target=\"{}\"}}",
                                        reason, t)),
          0)
          << reason;
    }
  }
  EXPECT_EQ(Count(page, "sorvane_gateway_write_duration_seconds_bucket{"), 26);
}

}  // namespace
