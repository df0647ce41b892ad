#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/target.h"
#include "tests/support/test_support.h"

// Real Prometheus and VictoriaMetrics for the gateway's tests: each on a free loopback port with a
// temporary data directory, stopped by its PID, restartable on the same port and data, and queried
// with PromQL over the HTTP API.
namespace testsupport {

enum class StoreKind { kPrometheus, kVictoriaMetrics };

// One series of a query result: its labels (__name__ included when the store returns it) and its
// points, oldest first. An instant vector has one point per series.
struct QuerySeries {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<double, double>> points;  // (seconds since the epoch, value)
};

struct QueryResult {
  bool ok = false;
  std::string error;  // why not ok: transport, HTTP status or the store's own error text
  std::string body;   // the raw answer
  std::vector<QuerySeries> series;
};

class Store {
 public:
  // Picks a port and a data directory; Start() runs the store.
  explicit Store(StoreKind kind);
  ~Store();  // stops the store if it runs
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the store (again, on the same port and data directory after Stop) and waits at most
  // `limit` for it to be ready; false when it is not, with the reason in Log().
  bool Start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM by PID, then SIGKILL after `grace`; returns the exit status as Process::Stop does.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  bool Running();

  StoreKind kind() const { return kind_; }
  const char* name() const;  // "prometheus" or "victoria-metrics"
  int port() const { return port_; }
  std::string BaseUrl() const;   // http://127.0.0.1:PORT
  std::string WriteUrl() const;  // its remote-write receiver
  // What the store printed on standard output and error, of every run.
  std::string Log() const;

  // An instant query at `time` (seconds since the epoch; 0: the store's now).
  QueryResult Query(const std::string& promql, double time = 0) const;
  // A range query over [start, end] with `step` seconds.
  QueryResult QueryRange(const std::string& promql, double start, double end, double step) const;
  // The raw points of every series `selector` matches over the last `window`, oldest first: an
  // instant query of a range selector, which both stores answer with the points as stored.
  QueryResult RawPoints(const std::string& selector,
                        std::chrono::seconds window = std::chrono::minutes(30)) const;
  // Repeats `query` until `done` accepts its result or `limit` passes; returns the last result.
  // Stores make a write visible to queries a moment after acknowledging it.
  QueryResult WaitFor(const std::function<QueryResult()>& query,
                      const std::function<bool(const QueryResult&)>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  bool Ready() const;

  StoreKind kind_;
  int port_;
  TempDir dir_;
  int runs_ = 0;
  std::unique_ptr<Process> process_;
  std::string pastLog_;
};

// The raw points of every series `selector` matches over the last hour, by their time in whole
// seconds (a time's values, so that a point stored twice shows), once at least `count` points are
// there or a minute has passed.
std::map<int64_t, std::vector<double>> PointsByTime(const Store& store, const std::string& selector,
                                                    size_t count);

// The first series of `result` that carries every one of `labels`, or nullptr.
const QuerySeries* FindSeries(const QueryResult& result,
                              const std::map<std::string, std::string>& labels);

// The value of one series of `target`'s self-metrics, -1 when it has none: `family` with the
// target's label and, when given, `label` (",name=\"value\"", a label sorting before "target").
double TargetMetric(const gateway::Target& target, const std::string& family,
                    const std::string& label = "");

}  // namespace testsupport
