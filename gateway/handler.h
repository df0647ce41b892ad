#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "gateway/auth.h"
#include "gateway/fleet.h"
#include "gateway/liveness.h"
#include "gateway/node_bounds.h"
#include "gateway/node_journal.h"
#include "gateway/server.h"
#include "gateway/status_page.h"
#include "gateway/target.h"

namespace gateway {

constexpr std::string_view kUploadPath = "/sr/agent/v1/add";

struct HandlerOptions {
  std::optional<int64_t> period;  // the "sleep" of every reply
  // The "backlog" of every reply: how long, in seconds, an agent may keep samples it could not
  // send, to send them again with their identity; 0: not offered.
  int64_t agentBacklogSeconds = 0;
  // Where each node's state is kept across restarts, written before an upload is queued; none:
  // not kept.
  NodeJournal* journal = nullptr;
  bool noAuth = false;                 // uploads without credentials
  bool metricsNoAuth = false;          // /metrics without credentials
  size_t metricsMaxSeries = SIZE_MAX;  // the fleet's series on /metrics
};

// What the gateway answers: uploads (checked for credentials, size, content, the node's owner
// and the bounds on nodes, in that order, before anything changes; then queued for every store,
// refused only when no queue can be written or the gateway is stopping), /metrics, the status page
// (/ and /status.json, readable by the same users as /metrics) and /healthz. Thread-safe.
class Handler {
 public:
  // `stores` tells the status page how each store is doing; it is called once per page.
  Handler(HandlerOptions options, Fleet& fleet, std::vector<Target*> targets,
          Authenticator& uploaders, Authenticator& scrapers, Liveness& liveness, NodeBounds& bounds,
          StoreStatusSource stores = {});

  Response Handle(const Request& request);
  // The body gate: checks the credentials of uploads and scrapes off the server's threads. Only an
  // upload whose credentials verify has its body kept; every other body is worth nothing.
  std::optional<GateAnswer> Gate(const Request& head, std::function<void(GateAnswer)> done);

  // A SIGHUP whose files could not all be read.
  void CountReloadFailure() { reloadFailures_.fetch_add(1, std::memory_order_relaxed); }
  // The server whose open connections /metrics counts.
  void SetServer(const Server* server) { server_.store(server); }

 private:
  // The upload answers, in the order they are checked; index into uploads_.
  enum Code { k200, k400, k401, k403, k413, k429, k503, kCodes };

  Response upload(const Request& request);
  Response metrics(const Request& request);
  Response status(const Request& request);
  bool mayScrape(const Request& request);
  // A 400 for a scraper whose user name no user can have; none otherwise.
  std::optional<Response> badScraper(const Request& request) const;
  Response refuse(Code code, std::string why);
  // A 503 with Retry-After, counted as an upload's answer unless code is kCodes.
  Response unavailable(Code code, std::string_view why);
  void writeSelfMetrics(std::string& out) const;
  // The 200's body: the period and the offer of resends, as configured.
  std::string reply() const;
  // Writes `record` to the node journal; a failure is counted and logged, at most every 10 s.
  void journal(std::string_view record);

  const HandlerOptions options_;
  Fleet& fleet_;
  const std::vector<Target*> targets_;
  Authenticator& uploaders_;
  Authenticator& scrapers_;
  Liveness& liveness_;
  NodeBounds& bounds_;
  const StoreStatusSource stores_;
  std::atomic<const Server*> server_{nullptr};
  std::array<std::atomic<uint64_t>, kCodes> uploads_{};
  std::atomic<uint64_t> decodeFailures_{0};
  std::atomic<uint64_t> duplicates_{0};
  std::atomic<uint64_t> reloadFailures_{0};
  std::atomic<uint64_t> metricsCut_{0};
};

}  // namespace gateway
