#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "gateway/auth.h"
#include "gateway/fleet.h"
#include "gateway/server.h"
#include "gateway/target.h"

namespace gateway {

constexpr std::string_view kUploadPath = "/sr/agent/v1/add";

struct HandlerOptions {
  std::optional<int64_t> period;  // the "sleep" of every reply
  bool no_auth = false;           // uploads without credentials
  bool metrics_no_auth = false;   // /metrics without credentials
};

// What the gateway answers: uploads (checked for credentials, size, content and the node's owner,
// in that order, before anything changes; then queued for every store, refused only when no queue
// can be written or the gateway is stopping), /metrics and /healthz. Thread-safe.
class Handler {
 public:
  Handler(HandlerOptions options, Fleet& fleet, std::vector<Target*> targets,
          Authenticator& uploaders, Authenticator& scrapers);

  Response Handle(const Request& request);
  // Whether a request's body is worth keeping, told its headers: an upload without valid
  // credentials is refused whatever it carries, so its body is not held in memory.
  bool WantsBody(const Request& head);

  // A SIGHUP whose files could not all be read.
  void CountReloadFailure() { reload_failures_.fetch_add(1, std::memory_order_relaxed); }
  // The server whose open connections /metrics counts.
  void SetServer(const Server* server) { server_.store(server); }

 private:
  // The upload answers, in the order they are checked; index into uploads_.
  enum Code { k200, k400, k401, k403, k413, k503, kCodes };

  Response upload(const Request& request);
  Response metrics(const Request& request);
  Response refuse(Code code, std::string why);
  void writeSelfMetrics(std::string& out) const;

  const HandlerOptions options_;
  Fleet& fleet_;
  const std::vector<Target*> targets_;
  Authenticator& uploaders_;
  Authenticator& scrapers_;
  std::atomic<const Server*> server_{nullptr};
  std::array<std::atomic<uint64_t>, kCodes> uploads_{};
  std::atomic<uint64_t> decode_failures_{0};
  std::atomic<uint64_t> reload_failures_{0};
};

}  // namespace gateway
