/*
 * Runs a real Prometheus or VictoriaMetrics process for a test and turns its HTTP answers into
 * QueryResult values. Start spawns the program and polls its readiness path; after that, the query
 * methods build a URL, fetch it with Get and hand the answer to ParseQueryAnswer. WaitFor repeats
 * such a query, and PointsByTime builds on it to wait for written points. Port and data directory
 * belong to the Store and outlive each process, so Stop followed by Start continues with the same
 * data, while pastLog_ gathers the output of finished runs.
 */
#include "tests/support/stores.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/http_client.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

std::string Escape(const std::string& text) {
  // libcurl ignores the handle here; a null one is allowed.
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  // curl_easy_escape returns null on failure, which becomes an empty string here instead of
  // undefined behaviour in the std::string constructor.
  std::string out = e != nullptr ? e : "";
  curl_free(e);
  return out;
}

agent::HttpResult Get(const std::string& url, std::chrono::milliseconds timeout) {
  agent::HttpClient client(timeout);
  agent::HttpRequest request;
  request.url = url;
  return client.Do(request);
}

// The store's JSON answer to a query: a vector, a matrix or a scalar.
QueryResult ParseQueryAnswer(const agent::HttpResult& got) {
  QueryResult r;
  r.body = got.response.body;
  if (got.error) {
    r.error = got.error.text();
    return r;
  }
  // With the last argument false, a parse error gives a discarded value instead of an exception,
  // so an HTML or plain-text error page ends up in r.error with its status and at most 300 bytes
  // of text.
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    r.error = fmt::format("HTTP {}, not JSON: {}", got.response.status, r.body.substr(0, 300));
    return r;
  }
  if (j.value("status", "") != "success") {
    r.error = fmt::format("HTTP {}: {}", got.response.status, j.value("error", r.body));
    return r;
  }
  // A point arrives as a number and a string, so [1700000000.5, "3"] becomes (1700000000.5, 3.0).
  // The value is text because JSON numbers cannot express NaN or infinity, both of which std::stod
  // reads.
  auto point = [](const nlohmann::json& p) {
    return std::make_pair(p.at(0).get<double>(), std::stod(p.at(1).get<std::string>()));
  };
  const nlohmann::json& data = j["data"];
  if (data.value("resultType", "") == "scalar") {
    // A scalar's result is the bare point itself, not a list of series, so it becomes one series
    // without labels.
    r.series.push_back({{}, {point(data["result"])}});
  } else {
    for (const nlohmann::json& s : data["result"]) {
      QuerySeries one;
      for (const auto& [k, v] : s["metric"].items()) one.labels[k] = v.get<std::string>();
      // An instant vector carries a single "value" and a matrix carries a list under "values";
      // both end in the same points, so callers need not tell them apart.
      if (s.contains("value")) one.points.push_back(point(s["value"]));
      if (s.contains("values")) {
        for (const nlohmann::json& p : s["values"]) one.points.push_back(point(p));
      }
      r.series.push_back(std::move(one));
    }
  }
  // Set only after the whole answer has been read; the early returns above leave ok false and fill
  // in error.
  r.ok = true;
  return r;
}

}  // namespace

Store::Store(StoreKind kind) : kind_(kind), port_(FreePort()) {}

Store::~Store() { Stop(5s); }

const char* Store::name() const {
  return kind_ == StoreKind::kPrometheus ? "prometheus" : "victoria-metrics";
}

std::string Store::BaseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Store::WriteUrl() const { return BaseUrl() + "/api/v1/write"; }

std::string Store::Log() const {
  std::string log = pastLog_;
  // The current run is still in process_ and the earlier ones are in pastLog_. Stop moves the text
  // from one to the other, so no run appears twice.
  if (process_) log += process_->Stdout() + process_->Stderr();
  return log;
}

bool Store::Ready() const {
  const char* path = kind_ == StoreKind::kPrometheus ? "/-/ready" : "/health";
  agent::HttpResult r = Get(BaseUrl() + path, 2s);
  return !r.error && r.response.status == 200;
}

bool Store::Start(std::chrono::milliseconds limit) {
  if (process_ && process_->Running()) return true;
  // Saves the output of a process that has exited by itself before process_ is replaced below; on
  // a first start it does nothing.
  Stop();
  const std::string data = dir_.path() + "/data";
  const std::string listen = fmt::format("127.0.0.1:{}", port_);
  std::vector<std::string> argv;
  if (kind_ == StoreKind::kPrometheus) {
    // No scrape jobs: the store holds only what the test writes to it.
    std::string config = dir_.Write("prometheus.yml", "global:\n  scrape_interval: 1h\n");
    argv = {"prometheus",
            "--config.file=" + config,
            "--storage.tsdb.path=" + data,
            "--web.listen-address=" + listen,
            "--web.enable-remote-write-receiver",
            "--log.level=warn"};
  } else {
    // Points written a moment ago must be visible at once, not after the default 30 s.
    argv = {"victoria-metrics",         "-httpListenAddr=" + listen, "-storageDataPath=" + data,
            "-search.latencyOffset=0s", "-search.disableCache",      "-loggerLevel=WARN"};
  }
  ++runs_;
  process_ = std::make_unique<Process>(Process::Options{argv, {}, dir_.path(), "/dev/null"});
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A store that has exited, for example over a bad flag, cannot become ready, so this returns
    // without using up the limit. process_ is kept, which lets Log() show the reason.
    if (!process_->Running()) return false;
    if (Ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int Store::Stop(std::chrono::milliseconds grace) {
  if (!process_) return -1;
  int status = process_->Stop(grace);
  // The output has to be read before the reset below, since it is reached through the Process
  // object.
  pastLog_ += process_->Stdout() + process_->Stderr();
  process_.reset();
  return status;
}

bool Store::Running() { return process_ && process_->Running(); }

QueryResult Store::Query(const std::string& promql, double time) const {
  std::string url = BaseUrl() + "/api/v1/query?query=" + Escape(promql);
  if (time != 0) url += fmt::format("&time={:.3f}", time);
  return ParseQueryAnswer(Get(url, 10s));
}

QueryResult Store::QueryRange(const std::string& promql, double start, double end,
                              double step) const {
  std::string url = fmt::format("{}/api/v1/query_range?query={}&start={:.3f}&end={:.3f}&step={}",
                                BaseUrl(), Escape(promql), start, end, step);
  return ParseQueryAnswer(Get(url, 10s));
}

QueryResult Store::RawPoints(const std::string& selector, std::chrono::seconds window) const {
  // A selector up with a window of 30 minutes is sent as up[1800s], evaluated at the store's
  // current time.
  return Query(fmt::format("{}[{}s]", selector, window.count()));
}

QueryResult Store::WaitFor(const std::function<QueryResult()>& query,
                           const std::function<bool(const QueryResult&)>& done,
                           std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    QueryResult r = query();
    // The query runs at least once, even with a limit of zero, and done sees only results that are
    // ok. After the deadline the last result is returned whether accepted or not, so the caller
    // must check it.
    if ((r.ok && done(r)) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(200ms);
  }
}

const QuerySeries* FindSeries(const QueryResult& result,
                              const std::map<std::string, std::string>& labels) {
  // Labels beyond the requested ones are ignored, and an empty label set matches the first series.
  for (const QuerySeries& s : result.series) {
    bool all = true;
    for (const auto& [k, v] : labels) {
      auto it = s.labels.find(k);
      if (it == s.labels.end() || it->second != v) {
        all = false;
        break;
      }
    }
    if (all) return &s;
  }
  return nullptr;
}

double TargetMetric(const gateway::Target& target, const std::string& family,
                    const std::string& label) {
  std::string page;
  gateway::Target::WriteMetrics({&target}, page);
  // substr(1) drops the leading comma of label: family f, label ,code="200" and target a give
  // f{code="200",target="a"} with a space after it. Matching that from the start of the line
  // through the space leaves just the value for std::stod.
  const std::string series = family + "{" + (label.empty() ? "" : label.substr(1) + ",") +
                             "target=\"" + target.name() + "\"} ";
  for (const std::string& line : SplitLines(page)) {
    if (line.starts_with(series)) return std::stod(line.substr(series.size()));
  }
  return -1;
}

std::map<int64_t, std::vector<double>> PointsByTime(const Store& store, const std::string& selector,
                                                    size_t count) {
  QueryResult r = store.WaitFor([&] { return store.RawPoints(selector, std::chrono::minutes(60)); },
                                [&](const QueryResult& q) {
                                  size_t n = 0;
                                  // Counts points over all series, duplicates included, not
                                  // distinct times.
                                  for (const auto& s : q.series) n += s.points.size();
                                  return n >= count;
                                },
                                std::chrono::seconds(60));
  // Reports a failed query without ending the test. Too few points with a successful query pass
  // here, so the caller compares the counts.
  EXPECT_TRUE(r.ok) << r.error;
  std::map<int64_t, std::vector<double>> out;
  for (const auto& s : r.series) {
    // Rounds to the nearest second: 1699999999.6 and 1700000000.4 both land under 1700000000,
    // giving that key two values.
    for (const auto& [t, v] : s.points) out[std::llround(t)].push_back(v);
  }
  return out;
}

}  // namespace testsupport
