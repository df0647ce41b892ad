#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/refusal.h"

namespace gateway {

// What became of one remote-write request.
struct WriteOutcome {
  enum class Kind {
    kSent,      // 2xx: the store has it
    kRetry,     // no answer, 429 or 5xx: the same request may succeed later
    kRefused,   // another 4xx: the store will not take this request as it is
    kTooOld,    // a 4xx saying samples are older than the store accepts
    kRedirect,  // 3xx: the URL is wrong for the whole request; never followed (a body is not
                // re-posted to a place the operator did not name)
    kAborted,   // ended by the caller's abort flag
  };
  Kind kind = Kind::kRetry;
  long status = 0;  // the HTTP status; 0 when none came
  // On 429 and 503: how long the store asked us to wait, when it said.
  std::optional<std::chrono::milliseconds> retryAfter;
  Refusal refusal = Refusal::kOther;  // of kRefused and kTooOld: what the refusal concerns
  std::string location;               // of a redirect
  std::string detail;  // for a message: the transport error or the status and reply's first line
};

// The classification of a store's HTTP reply: `body` is the start of the reply,
// `retryAfter` and `location` the header values (empty when absent), `now` the wall clock for an
// HTTP-date Retry-After.
WriteOutcome ClassifyReply(long status, std::string_view body, std::string_view retryAfter,
                           std::string_view location, std::chrono::system_clock::time_point now);

// A Retry-After value: delay-seconds or an HTTP-date; nothing when malformed.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

struct WriteClientOptions {
  std::string url;
  std::string authorization;                 // the whole Authorization header value, or empty
  std::chrono::milliseconds timeout{30000};  // one request, connection included
};

// One HTTP client for one store: POSTs snappy'd remote-write bodies over a kept-alive connection.
// Not thread-safe, but for SetAuthorization: one per sender lane.
class WriteClient {
 public:
  explicit WriteClient(WriteClientOptions options);
  ~WriteClient();
  WriteClient(const WriteClient&) = delete;
  WriteClient& operator=(const WriteClient&) = delete;

  // POSTs `body` and classifies the outcome. `abort`, when set during the transfer, ends it
  // (kAborted).
  WriteOutcome Post(std::string_view body, const std::atomic<bool>* abort = nullptr);
  // The Authorization header value (empty: none) of the next request; a request under way keeps
  // the one it was sent with. Thread-safe.
  void SetAuthorization(std::string authorization);

 private:
  const WriteClientOptions options_;
  void* curl_ = nullptr;     // CURL*
  void* headers_ = nullptr;  // curl_slist*, built for headersGeneration_
  uint64_t headersGeneration_ = 0;

  std::mutex authMu_;
  std::string authorization_;    // guarded by authMu_
  uint64_t authGeneration_ = 0;  // guarded by authMu_; raised by each SetAuthorization
};

}  // namespace gateway
